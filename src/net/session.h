// Stratum session protocol: subscribe, authorize, and the handlers for requests a pool sends.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>

#include "net/stratum_ctx.h"

bool stratum_subscribe(stratum_ctx* ctx, const std::string& user);
bool stratum_authorize(stratum_ctx* ctx, const std::string& user, const std::string& password);

// Reads extranonce1 from params[index] and the extranonce2 size from params[index + 1].
bool parse_extranonce(stratum_ctx* ctx, json_t* params, int index);
// XELIS "mining.set_extranonce" ["<64 hex>"]: the session's miner work takes the new extra nonce
// and the work being mined on ctx is rebuilt with it.
bool xelis_set_extranonce(stratum_ctx* ctx, json_t* params);

// True when line was a pool request that was handled; false for replies (pass them on to
// stratum_handle_response) and for failed requests.
bool stratum_handle_method(stratum_ctx* ctx, const std::string& line);

// The request handlers, on the parsed params (and id where a reply is sent).
bool stratum_set_difficulty(stratum_ctx* ctx, json_t* params);
bool stratum_reconnect(stratum_ctx* ctx, json_t* params);

// The "client.get_stats" result object (new reference).
json_t* stratum_stats_object();

// Height from a generic job's coinbase (0 when not found).
int get_block_height(const uint8_t* coinbase, size_t size);

// Sets every miner's restart flag when ctx is the connection being mined right now.
void stratum_restart_if_mined(const stratum_ctx* ctx);

// text as a JSON string literal with its quotes (so user and pool text cannot change a request).
std::string json_quote(const std::string& text);

// The algorithm name of algo_index ("hoohashv110" or "xelisv3").
const char* stratum_algo_name();
