// The API server: listening socket, the loop that serves many short-lived clients at once, and
// its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/api_access.h"
#include "monitor/api_history.h"
#include "monitor/api_replies.h"

struct thread_info;

struct api_server_config {
  std::string address_text = "127.0.0.1";  // allowed list; the bind address is derived from it
  int port = 4048;                         // 0 in tests: any free port
  bool remote = false;                     // --api-remote
  bool debug = false;
  bool protocol_dump = false;
  bool quiet = false;
  int receive_timeout_ms =
      2000;  // time a client has to send its request, and again to read the reply
  size_t max_connections = 16;  // open clients; a new one replaces the oldest still silent one
  int bind_retry_seconds = 20;
  int bind_give_up_seconds = 61;
};

class api_server {
 public:
  explicit api_server(api_server_config config, api_environment env);
  ~api_server();
  api_server(const api_server&) = delete;
  api_server& operator=(const api_server&) = delete;

  // Socket, bind (with the retry rule) and listen; false after logging why the API is unavailable.
  bool open();
  int port() const { return port_; }
  // Serves until `quit` or until stop (or keep_running) clears; true when it ended through `quit`.
  bool serve(const std::atomic<bool>& stop);

 private:
  // One client between accept and close: waiting for its request, then sending the reply.
  struct client {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string reply;  // empty while the request is awaited
    size_t sent = 0;
    bool quit_after = false;
    std::string received;  // an HTTP request whose headers have not all come yet
  };

  bool accept_client();
  bool receive_request(client& c);  // false: close the connection
  bool answer_text(client& c, const char* data, size_t length);  // the text protocol's answer
  void sample_history();
  bool send_reply(client& c);       // false: done or failed, close the connection
  int poll_timeout_ms() const;
  void drop_client(size_t index);

  api_server_config config_;
  api_environment env_;
  std::vector<api_allow_entry> allowed_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::unique_ptr<api_reply_buffer> reply_;
  std::vector<client> clients_;
  api_history history_;
  std::chrono::steady_clock::time_point next_sample_;
};

// Thread body (slot thread_count + 4) and its start-up step; the step does nothing when the API
// port is 0. Returns the start_thread result; on failure it has already logged "api thread create
// failed".
void api_thread(thread_info* thr);
int start_api_thread();
