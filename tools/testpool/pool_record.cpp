// JSON-lines record writer: one line per entry, flushed at once so tests see it immediately.
#include "pool_record.h"

#include <chrono>

#include "pool_text.h"

long long pool_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool pool_record::open(const std::string& path) {
  if (path.empty()) return true;
  std::lock_guard<std::mutex> guard(lock_);
  file_.reset(std::fopen(path.c_str(), "w"));
  return file_ != nullptr;
}

void pool_record::write(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!file_) return;
  std::fputs(text.c_str(), file_.get());
  std::fputc('\n', file_.get());
  std::fflush(file_.get());
}

void pool_record::line(int conn, const char* dir, std::string_view text, int reads) {
  std::string out = "{\"ts\":" + std::to_string(pool_now_ms()) + ",\"conn\":" + std::to_string(conn) +
                    ",\"dir\":\"" + dir + "\",\"line\":" + json_quote(text);
  if (reads > 1) out += ",\"reads\":" + std::to_string(reads);
  write(out + "}");
}

void pool_record::event(int conn, std::string_view name, std::string_view extra) {
  write("{\"ts\":" + std::to_string(pool_now_ms()) + ",\"conn\":" + std::to_string(conn) +
        ",\"event\":" + json_quote(name) + std::string(extra) + "}");
}
