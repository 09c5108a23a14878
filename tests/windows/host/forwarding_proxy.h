// An HTTP proxy on loopback for the tests under wine: it carries each request to its origin (on
// loopback only) and the answer back, and records what it carried.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace quorb::testing {

class ForwardingProxy {
 public:
  // Listens on a free loopback port; fails the calling test (port() 0) when it cannot.
  ForwardingProxy();
  ForwardingProxy(const ForwardingProxy&) = delete;
  ForwardingProxy& operator=(const ForwardingProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return m_listener.port(); }
  // The targets of the requests carried so far, as the client named them ("http://host:port/path").
  [[nodiscard]] std::vector<std::string> Carried() const;

 private:
  void Carry(int client);

  mutable std::mutex m_mutex;
  std::vector<std::string> m_carried;
  // Last, so that it stops, and its carriers end, before anything they use goes.
  LoopbackListener m_listener;
};

}  // namespace quorb::testing
