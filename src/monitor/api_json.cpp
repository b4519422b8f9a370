// JSON documents of the API records, written with jansson.
#include "monitor/api_json.h"

#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

struct json_deleter {
  void operator()(json_t* value) const { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// jansson refuses NaN and infinities; a rate that is not a number is shown as 0.
json_t* real(double value) { return json_real(std::isfinite(value) ? value : 0.0); }

std::string dump(json_t* value) {
  json_ptr owner(value);
  char* text = json_dumps(value, JSON_COMPACT);
  if (text == nullptr) return "null";
  std::string out(text);
  free(text);
  return out;
}

// jansson copies the text only when it is valid UTF-8; anything else becomes an empty string.
json_t* text(const std::string& value) {
  json_t* out = json_stringn(value.data(), value.size());
  return out ? out : json_string("");
}

}  // namespace

std::string api_json_summary(const api_summary_values& v) {
  json_t* o = json_object();
  json_object_set_new(o, "name", json_string(api_program_name));
  json_object_set_new(o, "ver", json_string(api_program_version));
  json_object_set_new(o, "api", json_string(api_protocol_version));
  json_object_set_new(o, "algo", text(v.algo));
  json_object_set_new(o, "pool", text(v.pool));
  json_object_set_new(o, "cpus", json_integer(v.cpus));
  json_object_set_new(o, "khs", real(v.khs));
  json_object_set_new(o, "gpus", json_integer(v.gpus));
  json_object_set_new(o, "gkhs", real(v.gkhs));
  json_object_set_new(o, "gsolv", json_integer(static_cast<json_int_t>(v.gsolv)));
  json_object_set_new(o, "gacc", json_integer(static_cast<json_int_t>(v.gacc)));
  json_object_set_new(o, "grej", json_integer(static_cast<json_int_t>(v.grej)));
  json_object_set_new(o, "solv", json_integer(v.solv));
  json_object_set_new(o, "acc", json_integer(v.acc));
  json_object_set_new(o, "rej", json_integer(v.rej));
  json_object_set_new(o, "accmn", real(v.accmn));
  json_object_set_new(o, "diff", real(v.diff));
  json_object_set_new(o, "temp", real(v.temp));
  json_object_set_new(o, "fan", json_integer(0));
  json_object_set_new(o, "freq", json_integer(v.freq));
  json_object_set_new(o, "uptime", real(v.uptime));
  json_object_set_new(o, "ts", json_integer(v.ts));
  return dump(o);
}

std::string api_json_threads(const std::vector<double>& rates) {
  json_t* a = json_array();
  for (size_t i = 0; i < rates.size(); i++) {
    json_t* o = json_object();
    json_object_set_new(o, "cpu", json_integer(static_cast<json_int_t>(i)));
    json_object_set_new(o, "khs", real(rates[i] / 1000.0));
    json_array_append_new(a, o);
  }
  return dump(a);
}

std::string api_json_gpus(const std::vector<api_gpu_values>& gpus) {
  json_t* a = json_array();
  for (size_t i = 0; i < gpus.size(); i++) {
    const api_gpu_values& g = gpus[i];
    json_t* o = json_object();
    json_object_set_new(o, "gpu", json_integer(static_cast<json_int_t>(i)));
    json_object_set_new(o, "khs", real(g.khs));
    json_object_set_new(o, "solv", json_integer(static_cast<json_int_t>(g.solved)));
    json_object_set_new(o, "acc", json_integer(static_cast<json_int_t>(g.accepted)));
    json_object_set_new(o, "rej", json_integer(0));
    json_object_set_new(o, "temp", json_integer(g.temperature_c));
    json_object_set_new(o, "fan", json_integer(g.fan_percent));
    json_object_set_new(o, "pow", real(g.power_w));
    json_object_set_new(o, "c", json_integer(g.core_mhz));
    json_object_set_new(o, "m", json_integer(g.memory_mhz));
    json_object_set_new(o, "busid", text(g.bus_id));
    json_array_append_new(a, o);
  }
  return dump(a);
}

std::string api_json_history(const std::vector<api_history_sample>& samples, int interval_s,
                             size_t capacity) {
  json_t* o = json_object();
  json_object_set_new(o, "interval_s", json_integer(interval_s));
  json_object_set_new(o, "capacity", json_integer(static_cast<json_int_t>(capacity)));
  size_t devices = samples.empty() ? 1 : samples.back().khs.size();
  json_t* names = json_array();
  for (size_t d = 0; d < devices; d++)
    json_array_append_new(
        names, d == 0 ? json_string("CPU") : json_string(("GPU " + std::to_string(d - 1)).c_str()));
  json_object_set_new(o, "devices", names);
  json_t* list = json_array();
  for (const api_history_sample& s : samples) {
    json_t* sample = json_object();
    json_object_set_new(sample, "uptime", real(s.uptime_s));
    json_t* rates = json_array();
    for (double khs : s.khs) json_array_append_new(rates, real(khs));
    json_object_set_new(sample, "khs", rates);
    json_array_append_new(list, sample);
  }
  json_object_set_new(o, "samples", list);
  return dump(o);
}
