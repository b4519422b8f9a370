#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "core/settings.h"

std::mutex log_lock;

namespace {

const char* level_colour(int level) {
  switch (level) {
    case LOG_ERR: return "\033[31m";
    case LOG_WARNING: return "\033[33m";
    case LOG_NOTICE: return "\033[01;37m";
    case LOG_DEBUG: return "\033[90m";
    case LOG_HIGHLIGHT: return "\033[36m";
    default: return "";
  }
}

void log_to_syslog(int level, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  char text[length + 1];
  if (vsnprintf(text, sizeof text, format, args) < 0) return;
  syslog(level == LOG_HIGHLIGHT ? LOG_NOTICE : level, "%s", text);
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
  const char* colour = settings.no_color ? "" : level_colour(level);
  const char* reset = (settings.no_color || colour[0] == '\0') ? "" : "\033[0m";

  size_t size = strlen(format) + 128;
  char* line = static_cast<char*>(malloc(size));
  if (line == nullptr) {
    std::lock_guard<std::mutex> guard(log_lock);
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
    std::lock_guard<std::mutex> guard(log_lock);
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
  } steps[] = {{1e7, 1e-3, 'k'}, {1e10, 1e-6, 'M'}, {1e13, 1e-9, 'G'}};
  if (rate < 1e4) return sprintf(buffer, "%.2f H/s", rate);
  for (const auto& step : steps)
    if (rate < step.below) return sprintf(buffer, "%.2f %cH/s", rate * step.scale, step.unit);
  return sprintf(buffer, "%.2f %cH/s", rate * 1e-12, 'T');
}
