// DNS servers for resolver tests on loopback port 53: a real dnsmasq and a scripted UDP responder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <thread>
#include <vector>

#include "core/host_files.h"
#include "net/resolver.h"
#include "net_test_support.h"

namespace net_test {

using datagram = std::vector<uint8_t>;

// dnsmasq answering from its own records only (never forwarding), on a random 127/8 address.
class dnsmasq_server {
 public:
  // records: extra dnsmasq options such as "--host-record=pool.test,127.0.0.1".
  explicit dnsmasq_server(const std::vector<std::string>& records) {
    for (int attempt = 0; attempt < 5 && address_.empty(); attempt++) {
      std::string address = random_loopback_address();
      auto child = std::make_unique<vek_test::child_process>();
      std::vector<std::string> args = {"--no-resolv", "--no-hosts", "--keep-in-foreground",
                                       "--conf-file=/dev/null", "--bind-interfaces",
                                       "--listen-address=" + address, "--port=53",
                                       "--pid-file=" + dir_.file("pid"),
                                       "--log-facility=" + dir_.file("log"), "--log-queries"};
      args.insert(args.end(), records.begin(), records.end());
      if (!child->start("/usr/sbin/dnsmasq", args)) continue;
      // Ready when it answers its own record; a bind failure ends the child instead.
      for (int i = 0; i < 100 && child->running(); i++) {
        if (dns_lookup_with_server("ready.test", address)) {
          address_ = address;
          process_ = std::move(child);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  const std::string& address() const { return address_; }
  std::string log() const {
    std::ifstream in(dir_.file("log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  vek_test::temp_dir dir_;
  std::string address_;
  std::unique_ptr<vek_test::child_process> process_;
};

// Answers one query with scripted datagrams (built from the query), optionally first from a second
// socket on another port, as a forger on the path would.
class scripted_dns {
 public:
  scripted_dns() {
    for (int attempt = 0; attempt < 5 && !fd_.valid(); attempt++) {
      std::string address = random_loopback_address();
      fd_ = bind_udp(address, 53);
      if (fd_.valid()) {
        address_ = address;
        forger_ = bind_udp(address, 0);
      }
    }
  }
  ~scripted_dns() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }

  void serve(std::function<std::vector<datagram>(const datagram&)> real,
             std::function<std::vector<datagram>(const datagram&)> forged = nullptr) {
    thread_ = std::thread([this, real, forged] {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (poll(&pfd, 1, 4000) <= 0) return;
      datagram query(512);
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t n = recvfrom(fd_.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) return;
      query.resize(static_cast<size_t>(n));
      queries_++;
      if (forged)
        for (const datagram& d : forged(query))
          sendto(forger_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      for (const datagram& d : real(query))
        sendto(fd_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int queries() const { return queries_; }

 private:
  // A UDP socket bound to address:port; not valid when the address or port is taken.
  static vek_test::unique_fd bind_udp(const std::string& address, int port) {
    vek_test::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return {};
    return fd;
  }
  vek_test::unique_fd fd_, forger_;
  std::string address_;
  std::thread thread_;
  std::atomic<int> queries_{0};
};

// An answer to query: header copied with QR set, the question echoed, then the given records.
inline datagram dns_reply(const datagram& query, uint16_t answer_count, const datagram& records,
                          int id_delta = 0) {
  datagram reply(query);
  uint16_t id = static_cast<uint16_t>(((query[0] << 8) | query[1]) + id_delta);
  reply[0] = static_cast<uint8_t>(id >> 8);
  reply[1] = static_cast<uint8_t>(id);
  reply[2] |= 0x80;
  reply[6] = static_cast<uint8_t>(answer_count >> 8);
  reply[7] = static_cast<uint8_t>(answer_count);
  reply.insert(reply.end(), records.begin(), records.end());
  return reply;
}

// One A record whose name is a pointer to the question (offset 12).
inline datagram a_record(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a, b, c, d};
}

// Points host_path at a folder holding etc/resolv.conf with the given text (no file when empty).
class resolv_conf_fixture {
 public:
  explicit resolv_conf_fixture(const std::string& text) : saved_(host_root()) {
    std::filesystem::create_directories(dir_.file("etc"));
    if (!text.empty()) std::ofstream(dir_.file("etc/resolv.conf")) << text;
    set_host_root(dir_.path());
  }
  ~resolv_conf_fixture() { set_host_root(saved_); }

 private:
  vek_test::temp_dir dir_;
  std::string saved_;
};

// Sets (or with nullptr removes) an environment variable for the scope.
class env_override {
 public:
  env_override(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~env_override() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace net_test
