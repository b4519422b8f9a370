// Captures what the code under test writes to standard output or standard error.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

// Redirects one stream (stdout or stderr) into a temporary file until text() is called.
class stream_capture {
 public:
  explicit stream_capture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    fflush(stream_);
    file_ = tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~stream_capture() { text(); }
  stream_capture(const stream_capture&) = delete;
  stream_capture& operator=(const stream_capture&) = delete;

  // Restores the stream and returns everything written since construction.
  std::string text() {
    if (file_ == nullptr) return captured_;
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    rewind(file_);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file_)) > 0) captured_.append(buffer, got);
    fclose(file_);
    file_ = nullptr;
    return captured_;
  }

 private:
  FILE* stream_;
  int fd_;
  int saved_ = -1;
  FILE* file_ = nullptr;
  std::string captured_;
};
