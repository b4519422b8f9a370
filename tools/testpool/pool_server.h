// The test pool's listener: accepts connections (one thread each), reads control commands and
// runs the pool-wide parts of the script.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pool_control.h"
#include "pool_options.h"
#include "pool_record.h"
#include "pool_session.h"
#include "pool_stream.h"

class pool_server {
 public:
  explicit pool_server(const pool_config& config);
  ~pool_server();
  pool_server(const pool_server&) = delete;
  pool_server& operator=(const pool_server&) = delete;

  // Loads TLS material, opens the record and starts listening on 127.0.0.1.
  bool start(std::string& error);
  int port() const { return port_; }
  // Serves until an exit command or the scripted exit; returns the exit status.
  int run();

 private:
  bool open_listener(std::string& error);
  void close_listener();
  void accept_pending();
  void execute(const std::string& line);
  void read_stdin();
  void read_control_file();
  void feed(std::string& buffer, const char* data, size_t size);

  pool_config config_;
  control_board control_;
  pool_record record_;
  std::atomic<bool> stop_{false};
  pool_shared shared_;
  ssl_ctx_ptr tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  int connections_ = 0;
  int exit_status_ = -1;  // set by "exit"
  bool stdin_open_ = true;
  std::string stdin_buffer_, file_buffer_;
  long long file_offset_ = 0;
  std::vector<std::thread> sessions_;
};
