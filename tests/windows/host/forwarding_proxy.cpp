/*
 * Carries each request that reaches the listener to an origin on loopback and streams the answer
 * back. The listener calls Carry with each accepted client; Carry reads the request head, records
 * its target under m_mutex, rewrites the absolute target into a plain path, sends that to the
 * origin, and relays the origin's bytes. Carried copies the list under the same mutex, so a test
 * can read it while carriers still run.
 */
#include "tests/windows/host/forwarding_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace quorb::testing {

ForwardingProxy::ForwardingProxy() : m_listener(0, "the proxy", [this](int client) { Carry(client); }) {}

std::vector<std::string> ForwardingProxy::Carried() const {
  const std::lock_guard lock(m_mutex);
  return m_carried;
}

void ForwardingProxy::Carry(int client) {
  const std::optional<std::string> request = ReadRequestHead(client);
  if (!request) return;
  // "GET http://127.0.0.1:<port>/path HTTP/1.1": only plain HTTP to loopback is carried.
  const std::optional<RequestTarget> span = FindRequestTarget(*request);
  if (!span) return;
  const std::string target = request->substr(span->at, span->size);
  {
    // Recorded before the origin check, so refused targets show in Carried too.
    const std::lock_guard lock(m_mutex);
    m_carried.push_back(target);
  }
  constexpr char kOrigin[] = "http://127.0.0.1:";
  if (target.rfind(kOrigin, 0) != 0) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::size_t path_at = target.find('/', sizeof(kOrigin) - 1);
  const int port = std::atoi(target.substr(sizeof(kOrigin) - 1, path_at - (sizeof(kOrigin) - 1)).c_str());
  const int origin = ConnectLoopback(static_cast<std::uint16_t>(port));
  if (origin < 0) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
  // Only the target span changes: the method, version and headers go on as received.
  const std::string forwarded = request->substr(0, span->at) + path + request->substr(span->at + span->size);
  // The origin answers with Connection: close: its answer ends when it hangs up.
  if (SendAll(origin, forwarded)) {
    char chunk[16384];
    // Polls in 100 ms steps rather than blocking in recv, so a stopping listener ends the relay
    // within about 100 ms.
    while (!m_listener.stopping()) {
      pollfd pfd{origin, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 100);
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t n = ::recv(origin, chunk, sizeof(chunk), 0);
      if (n <= 0 || !SendAll(client, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(origin);
}

}  // namespace quorb::testing
