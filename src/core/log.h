// One logging function for every thread: timestamped, coloured, whole lines (or the system log with -S).
#pragma once

#include <cstddef>
#include <mutex>
#include <syslog.h>

#include "core/thread_annotations.h"

// The program's own level for hardware and tuning reports: cyan on the console, LOG_NOTICE in syslog.
constexpr int LOG_HIGHLIGHT = 16;

// Serialises console output; always the innermost lock.
extern annotated_mutex log_lock;

// printf-style; the format must not end with a newline (one is added). Never filters by level.
void log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes a rate in H/s as "12.34 kH/s" and the like into buffer (at least 16 bytes); returns its length.
int format_hashrate(char* buffer, double rate);

// The console prefix colour of a level ("" for levels without one) and its system-log priority.
const char* log_level_colour(int level);
int log_syslog_priority(int level);

// Where the console line buffer comes from; tests install a failing allocator to reach the plain path.
using log_buffer_allocator = void* (*)(size_t);  // must return memory that free() accepts
void set_log_buffer_allocator(log_buffer_allocator allocator);  // nullptr restores malloc
