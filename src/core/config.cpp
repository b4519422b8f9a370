// The JSON configuration: loading from a file or an http(s) URL and applying it through the options.
#include "core/handles.h"
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/options_table.h"

namespace {

// Sources being applied right now, outermost first: a "config" key naming one of them is a loop.
std::vector<std::string>& active_sources() {
  static std::vector<std::string> sources;
  return sources;
}

struct active_source_guard {
  explicit active_source_guard(const std::string& source) { active_sources().push_back(source); }
  ~active_source_guard() { active_sources().pop_back(); }
  active_source_guard(const active_source_guard&) = delete;
  active_source_guard& operator=(const active_source_guard&) = delete;
};

bool is_remote(const char* source) { return strstr(source, "://") != nullptr; }

// The same file reached by another spelling is still the same file.
std::string canonical_source(const char* source) {
  if (is_remote(source)) return source;
  char resolved[PATH_MAX];
  return realpath(source, resolved) != nullptr ? std::string(resolved) : std::string(source);
}

// Only a regular file is read: a FIFO or a device could block start-up for ever or never end.
bool read_file(const char* path, std::string* text, config_error* error) {
  // Non-blocking, so opening a FIFO without a writer returns at once instead of waiting for one.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error->text = std::string("unable to open ") + path + ": " + strerror(errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error->text = std::string(path) + " is not a regular file";
    return false;
  }
  owned_file file(fdopen(fd, "rb"));
  if (file == nullptr) {
    close(fd);
    error->text = std::string("unable to open ") + path + ": " + strerror(errno);
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    text->append(buffer.data(), got);
    if (text->size() > max_config_bytes) break;
  }
  const bool failed = ferror(file.get()) != 0;
  if (failed) {
    error->text = std::string("unable to read ") + path;
    return false;
  }
  if (text->size() > max_config_bytes) {
    error->text = std::string(path) + " is larger than " + std::to_string(max_config_bytes) + " bytes";
    return false;
  }
  return true;
}

struct download {
  std::string body;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<download*>(user);
  size_t bytes = size * count;
  if (target->body.size() + bytes > max_config_bytes) {
    target->too_large = true;
    return 0;
  }
  target->body.append(data, bytes);
  return bytes;
}

// Failures are logged here, so error->text stays empty.
bool fetch_remote(const char* url, std::string* text) {
  curl_handle curl(curl_easy_init());
  if (curl == nullptr) {
    log_printf(LOG_ERR, "Remote config init failed!");
    return false;
  }
  download result;
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);  // a server that stalls must not hold start-up forever
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");  // no file://, no other schemes
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result);
  if (getenv("http_proxy") != nullptr) {
    const char* proxy = getenv("all_proxy");
    if (proxy == nullptr) proxy = getenv("ALL_PROXY");
    curl_easy_setopt(h, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  }
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string why = result.too_large ? "configuration larger than " + std::to_string(max_config_bytes) + " bytes"
                      : error_text[0] != '\0' ? std::string(error_text)
                                              : std::string(curl_easy_strerror(code));
    log_printf(LOG_ERR, "Remote config read failed: %s", why.c_str());
    return false;
  }
  if (result.body.empty()) {
    log_printf(LOG_ERR, "Empty data received for config");
    return false;
  }
  *text = std::move(result.body);
  return true;
}

}  // namespace

bool load_config(const char* source, config_error* error) {
  error->source = source;
  error->line = -1;
  error->text.clear();
  std::string key = canonical_source(source);
  for (const std::string& active : active_sources()) {
    if (active == key) {
      error->text = std::string(source) + " loads itself again through \"config\"; not loading it again";
      return false;
    }
  }
  if (active_sources().size() >= max_config_depth) {
    error->text = std::string(source) + ": configurations nested deeper than " +
                  std::to_string(max_config_depth) + "; not loading it";
    return false;
  }
  std::string text;
  bool loaded = is_remote(source) ? fetch_remote(source, &text) : read_file(source, &text, error);
  if (!loaded) return false;
  json_error_t parse_error;
  json_ref value(json_loadb(text.data(), text.size(), 0, &parse_error));
  if (value == nullptr) {
    error->line = parse_error.line;
    error->text = parse_error.text;
    return false;
  }
  if (!json_is_object(value.get())) {
    error->text = std::string(source) + ": configuration is not a JSON object";
    return false;
  }
  {
    active_source_guard guard(key);
    apply_json_config(value.get());
  }
  return true;
}

void apply_json_config(json_t* object) {
  for (size_t i = 0; i < long_option_count(); i++) {
    const struct option& option = long_options[i];
    json_t* value = json_object_get(object, option.name);
    if (value == nullptr) continue;
    if (option.has_arg == no_argument) {
      char empty[] = "";
      if (json_is_true(value)) apply_option(option.val, empty, nullptr);
      continue;
    }
    std::string argument;
    if (json_is_string(value)) {
      argument.assign(json_string_value(value), json_string_length(value));
    } else if (json_is_integer(value)) {
      // The full value, so an out-of-range number is refused rather than wrapped into range.
      argument = std::to_string(static_cast<long long>(json_integer_value(value)));
    } else if (json_is_real(value)) {
      char text[512];
      snprintf(text, sizeof text, "%f", json_real_value(value));
      argument = text;
    } else {
      log_printf(LOG_ERR, "JSON option %s invalid", option.name);
      continue;
    }
    std::vector<char> buffer(argument.begin(), argument.end());
    buffer.push_back('\0');
    apply_option(option.val, buffer.data(), nullptr);
  }
}

void apply_config_option(const char* source) {
  config_error error;
  if (load_config(source, &error) || error.text.empty()) return;
  if (error.line > 0)
    fprintf(stderr, "%s:%d: %s\n", error.source.c_str(), error.line, error.text.c_str());
  else
    fprintf(stderr, "%s\n", error.text.c_str());
  fflush(stderr);
}
