// JSON forms of the API's records, for tools that prefer JSON to the text protocol
// (GET /json/summary, /json/threads, /json/gpus, /json/history).
#pragma once

#include <string>
#include <vector>

#include "monitor/api_history.h"
#include "monitor/api_replies.h"

// The summary record's keys in lower case, same values, plus "pool".
std::string api_json_summary(const api_summary_values& v);
// [{"cpu": 0, "khs": 1.25}, ...]
std::string api_json_threads(const std::vector<double>& rates);
// [{"gpu": 0, "khs": ..., "solv": ..., "acc": ..., "rej": 0, "temp": ..., "fan": ..., "pow": ...,
//   "c": ..., "m": ..., "busid": "..."}, ...]
std::string api_json_gpus(const std::vector<api_gpu_values>& gpus);
// {"interval_s": 5, "capacity": 720, "devices": ["CPU", "GPU 0"],
//  "samples": [{"uptime": 12, "khs": [cpu, gpu0, ...]}, ...]} oldest first.
std::string api_json_history(const std::vector<api_history_sample>& samples, int interval_s,
                             size_t capacity);
