// A local HTTPS server (openssl s_server -WWW) with a CA made at test time, serving files (the fee's
// candidate lists) from a private folder on 127.0.0.1.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "loopback_listener.h"
#include "process_harness.h"

namespace vek_test {

// Owns the certificate folder, the openssl server process and its port; port(), base_url() and
// ca_file() mean something only after start() returns true.
class https_list_server {
 public:
  // Makes a CA and a server certificate for 127.0.0.1, writes files and starts the server.
  bool start(const std::map<std::string, std::string>& files) {
    // temp_dir leaves its path empty when the folder could not be made.
    if (dir_.path().empty()) return false;
    const std::string d = dir_.path();
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // The steps run in order, each using files from the one before: a self-signed CA, a server key
    // and request, then that request signed by the CA with ext.cnf's subjectAltName, so clients
    // trusting ca.pem accept 127.0.0.1.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=vek test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
    };
    // A step that fails, or runs longer than 20 seconds, ends start() with false.
    for (const auto& args : steps)
      if (run_to_exit("/usr/bin/openssl", args, milliseconds(20000)) != 0) return false;
    // s_server -WWW serves paths relative to its working folder, which is set to d below.
    for (const auto& [name, body] : files) std::ofstream(d + "/" + name, std::ios::binary) << body;
    // Up to three tries, each on a newly reserved port.
    for (int attempt = 0; attempt < 3; attempt++) {
      port_ = free_loopback_port();
      spawn_options options;
      options.cwd = d;
      // Replacing server_ destroys the previous try's child_process, which kills and reaps that
      // server.
      server_ = std::make_unique<child_process>();
      if (!server_->start("/usr/bin/openssl",
                          {"s_server", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port_),
                           "-cert", d + "/server.pem", "-key", d + "/server.key", "-quiet"},
                          options))
        return false;
      if (wait_listening(milliseconds(5000))) return true;
    }
    return false;
  }

  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return dir_.path() + "/ca.pem"; }
  std::string folder() const { return dir_.path(); }

 private:
  // Connects every 20 ms until one connection succeeds; gives up early if the server has already
  // exited.
  bool wait_listening(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!server_->running()) return false;
      unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Declared before server_, so the folder is removed only after the server has been killed.
  temp_dir dir_;
  std::unique_ptr<child_process> server_;
  int port_ = 0;
};

}  // namespace vek_test
