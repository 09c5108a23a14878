// An HTTP proxy on loopback for the tests under wine: it carries each request to its origin (on
// loopback only) and the answer back, and records what it carried.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorb::testing {

class ForwardingProxy {
 public:
  // Listens on a free loopback port; fails the calling test (port() 0) when it cannot.
  ForwardingProxy();
  ForwardingProxy(const ForwardingProxy&) = delete;
  ForwardingProxy& operator=(const ForwardingProxy&) = delete;
  ~ForwardingProxy();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The targets of the requests carried so far, as the client named them ("http://host:port/path").
  [[nodiscard]] std::vector<std::string> Carried() const;

 private:
  void Serve();
  void Carry(int client);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> carried_;
  std::vector<std::thread> carriers_;
  std::thread thread_;
};

}  // namespace quorb::testing
