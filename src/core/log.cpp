// Timestamped, coloured, line-atomic console logging (or the system log with -S) and hashrate text.
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "core/thread_annotations.h"
#include "core/settings.h"

annotated_mutex log_lock;

namespace {

std::atomic<log_buffer_allocator> line_allocator{nullptr};

void* allocate_line(size_t size) {
  log_buffer_allocator allocator = line_allocator.load(std::memory_order_relaxed);
  return allocator != nullptr ? allocator(size) : malloc(size);
}

void log_to_syslog(int level, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  // Short messages stay on the stack; long ones (a pool's whole line, say) must not overflow a
  // small thread stack, so they go to the heap.
  char small[512];
  char* text = small;
  if (static_cast<size_t>(length) >= sizeof small) {
    text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return;
  }
  if (vsnprintf(text, static_cast<size_t>(length) + 1, format, args) >= 0)
    syslog(log_syslog_priority(level), "%s", text);
  if (text != small) free(text);
}

void local_now(struct tm* tm, int* millis) {
  struct timespec ts;
  time_t seconds;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
    seconds = ts.tv_sec;
    *millis = static_cast<int>(ts.tv_nsec / 1000000);
  } else {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    seconds = tv.tv_sec;
    *millis = static_cast<int>(tv.tv_usec / 1000);
  }
  localtime_r(&seconds, tm);
}

}  // namespace

const char* log_level_colour(int level) {
  switch (level) {
    case LOG_ERR: return "\033[31m";
    case LOG_WARNING: return "\033[33m";
    case LOG_NOTICE: return "\033[01;37m";
    case LOG_DEBUG: return "\033[90m";
    case LOG_HIGHLIGHT: return "\033[36m";
    default: return "";
  }
}

int log_syslog_priority(int level) { return level == LOG_HIGHLIGHT ? LOG_NOTICE : level; }

void set_log_buffer_allocator(log_buffer_allocator allocator) {
  line_allocator.store(allocator, std::memory_order_relaxed);
}

void log_printf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (settings.use_syslog) {
    log_to_syslog(level, format, args);
    va_end(args);
    return;
  }

  struct tm tm;
  int millis = 0;
  local_now(&tm, &millis);
  // The reset follows every line while colours are on: messages carry their own escapes (the rolling
  // hashrate line is LOG_INFO with a cyan escape) and must not colour the next line's timestamp.
  const char* colour = settings.no_color ? "" : log_level_colour(level);
  const char* reset = settings.no_color ? "" : "\033[0m";

  size_t size = strlen(format) + 128;
  char* line = static_cast<char*>(allocate_line(size));
  if (line == nullptr) {
    mutex_lock guard(log_lock);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
    return;
  }
  // The caller's format is copied in as text, so its conversions stay live for vfprintf below.
  snprintf(line, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %s%s\n", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, colour, format, reset);
  {
    mutex_lock guard(log_lock);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(stdout, line, args);
#pragma GCC diagnostic pop
    fflush(stdout);
  }
  free(line);
  va_end(args);
}

int format_hashrate(char* buffer, double rate) {
  static const struct {
    double below;
    double scale;
    char unit;
  } steps[] = {{1e4, 1.0, '\0'}, {1e7, 1e-3, 'k'}, {1e10, 1e-6, 'M'}, {1e13, 1e-9, 'G'}};
  double value = rate * 1e-12;
  char unit = 'T';
  for (const auto& step : steps) {
    if (rate < step.below) {
      value = rate * step.scale;
      unit = step.unit;
      break;
    }
  }
  // Bounded to the caller's 16 bytes, so an absurd rate is cut rather than overflowing the buffer.
  int length = unit == '\0' ? snprintf(buffer, 16, "%.2f H/s", value)
                             : snprintf(buffer, 16, "%.2f %cH/s", value, unit);
  return length < 16 ? length : 15;
}
