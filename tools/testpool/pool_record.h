// The JSON-lines record of a test pool run: every line received and sent, connection events and
// share verdicts, with connection number and time, for tests to read back.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/handles.h"

class pool_record {
 public:
  // An empty path records nothing. False when the file cannot be created.
  bool open(const std::string& path);
  // {"ts":MS,"conn":N,"dir":"in"|"out","line":"..."} (+ "reads":K when a line came in K > 1 reads)
  void line(int conn, const char* dir, std::string_view text, int reads = 1);
  // {"ts":MS,"conn":N,"event":"NAME"<,extra members>}; extra is "" or ',"key":value...'
  void event(int conn, std::string_view name, std::string_view extra = {});

 private:
  void write(const std::string& text);
  std::mutex lock_;
  owned_file file_;  // guarded by lock_
};

// Milliseconds since the epoch.
long long pool_now_ms();
