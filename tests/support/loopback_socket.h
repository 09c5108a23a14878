// The sockets of the tests' own servers on the loopback interface (the download server, the
// proxy of the tests under wine): a listener that hands each connection to a thread of its own,
// the reading of a request's head, and sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorb::testing {

// Sends all of `data` on socket `fd`, without SIGPIPE; false when the peer has gone.
bool SendAll(int fd, std::string_view data);

// A socket listening on 127.0.0.1:`port` (0: a free one), with the port it got in `bound`; -1 when
// it cannot listen, and then the calling test fails with `what` in the message.
[[nodiscard]] int ListenLoopback(std::uint16_t port, std::string_view what, std::uint16_t& bound);

// A socket connected to 127.0.0.1:`port`; -1 when nothing listens there.
[[nodiscard]] int ConnectLoopback(std::uint16_t port);

// The bytes of a request up to its blank line (with whatever came along with them), or the first
// 64 KiB of one whose head does not end by then. Nothing when the peer hangs up, or says nothing
// for 5 s, first.
[[nodiscard]] std::optional<std::string> ReadRequestHead(int fd);

// Where the target stands in a request's first line ("GET /path HTTP/1.1": "/path"), as an offset
// and a length; nothing when the line lacks its two blanks.
struct RequestTarget {
  std::size_t at = 0;
  std::size_t size = 0;
};
[[nodiscard]] std::optional<RequestTarget> FindRequestTarget(std::string_view request);

// Listens on 127.0.0.1 and hands each connection, on a thread of its own, to `answer`, closing
// it after. Port 0 picks a free one; when it cannot listen it fails the calling test with `what`
// in the message and port() stays 0.
class LoopbackListener {
 public:
  LoopbackListener(std::uint16_t port, std::string_view what, std::function<void(int fd)> answer);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  // Stops accepting and waits for every answer to end: answers that wait or loop watch stopping().
  ~LoopbackListener();

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] bool stopping() const { return m_stopping; }

 private:
  void Accept();

  int m_listenFd = -1;
  std::uint16_t m_port = 0;
  std::function<void(int fd)> m_answer;
  std::atomic<bool> m_stopping{false};
  std::vector<std::thread> m_answers;  // only the accepting thread adds to it; joined after it ends
  std::thread m_thread;
};

}  // namespace quorb::testing
