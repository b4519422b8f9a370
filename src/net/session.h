// Stratum session protocol: subscribe, authorize, and the handlers for requests a pool sends.
#pragma once

#include <jansson.h>

#include <string>

#include "net/stratum_ctx.h"

bool stratum_subscribe(stratum_ctx* ctx, const std::string& user);
bool stratum_authorize(stratum_ctx* ctx, const std::string& user, const std::string& password);

// Reads extranonce1 from params[index] and the extranonce2 size from params[index + 1].
bool parse_extranonce(stratum_ctx* ctx, json_t* params, int index);

// True when line was a pool request that was handled; false for replies (pass them on to
// stratum_handle_response) and for failed requests.
bool stratum_handle_method(stratum_ctx* ctx, const std::string& line);

// Height from a generic job's coinbase (0 when not found).
int get_block_height(const uint8_t* coinbase, size_t size);

// Sets every miner's restart flag when ctx is the connection being mined right now.
void stratum_restart_if_mined(const stratum_ctx* ctx);
