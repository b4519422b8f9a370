// A JSON configuration file: loaded, checked to be an object and applied option by option, every
// value going through the same rules as on the command line (a refused value comes back as
// fuzz::refused_option). Keys that only print and exit are taken out, and "config" names the file itself
// (so the loop check runs and no other file or URL is ever loaded).
#include <jansson.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/config.h"
#include "core/handles.h"
#include "core/options.h"
#include "fuzz_option_exits.h"
#include "fuzz_support.h"

namespace {

std::string config_path;

void remove_config_file() { unlink(config_path.c_str()); }

bool write_file(const std::string& text) {
  owned_file file(fopen(config_path.c_str(), "wb"));
  if (!file) return false;
  return fwrite(text.data(), 1, text.size(), file.get()) == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  config_path = "/tmp/vek-fuzz-config-" + std::to_string(getpid()) + ".json";
  atexit(remove_config_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string file_text = text;
  json_error_t error;
  json_ref object(json_loadb(text.data(), text.size(), 0, &error));
  if (object && json_is_object(object.get())) {
    for (const char* key : {"help", "version", "cputest", "list-gpu"}) json_object_del(object.get(), key);
    if (json_object_get(object.get(), "config"))
      json_object_set_new(object.get(), "config", json_string(config_path.c_str()));
    char* dumped = json_dumps(object.get(), JSON_COMPACT);
    if (!dumped) return 0;
    file_text = dumped;
    free(dumped);
  }
  if (!write_file(file_text)) abort();

  reset_options_state();
  runtime_modes_reset();
  config_error problem;
  bool applied = false;
  try {
    applied = load_config(config_path.c_str(), &problem);
    // Whatever was applied, the text was a JSON object; anything else is refused with a reason.
    if (!applied) FUZZ_CHECK(!problem.text.empty());
    if (applied) FUZZ_CHECK(object && json_is_object(object.get()));
  } catch (const fuzz::refused_option& refused) {
    FUZZ_CHECK(refused.status == 1 || refused.status == 0);
    FUZZ_CHECK(object && json_is_object(object.get()));
  }
  reset_options_state();
  runtime_modes_reset();
  return 0;
}
