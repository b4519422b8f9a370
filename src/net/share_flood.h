// A bound on the solutions one job may report and submit per second.
#pragma once

#include <cstdint>

struct work;

// More than this many solutions of one job in one second means the share target is far too easy
// (a pool sent a tiny difficulty): the rest of that second is dropped instead of flooding the pool
// and the log.
constexpr int share_flood_per_second = 20;

// True when w's job has used up this second's budget, so a scanner skips its "found" line as well;
// the solution then counts as dropped. Within the budget it counts nothing (share_flood_admit
// does).
bool share_flood_blocked(const work& w);

// Counts one solution of w's job; false when it is over the budget (it is then dropped, with one
// warning per job and second).
bool share_flood_admit(const work& w);

// Solutions dropped by the bound since start.
uint64_t share_flood_dropped();

// Forgets every budget (tests that count solutions start from a fresh second).
void share_flood_reset();
