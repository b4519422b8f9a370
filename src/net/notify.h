// Job notifications of the three dialects, each a function of the connection and the parsed params.
#pragma once

#include <jansson.h>

#include <string_view>

#include "net/stratum_ctx.h"

// HTN notify on the JSON text of "params" (header words must be unsigned 64-bit integer literals).
bool stratum_vek_notify(stratum_ctx* ctx, std::string_view params_json);

// The HTN fast path over a whole line: -1 when the line is not a "mining.notify" request (or does not
// parse here), otherwise the notify result (0 or 1).
int stratum_vek_notify_line(stratum_ctx* ctx, std::string_view line);

bool stratum_xelis_notify(stratum_ctx* ctx, json_t* params);
bool stratum_generic_notify(stratum_ctx* ctx, json_t* params);
