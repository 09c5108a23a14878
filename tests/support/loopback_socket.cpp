#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace quorb::testing {

bool SendAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // test; EINTR is retried.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int ListenLoopback(std::uint16_t port, std::string_view what, std::uint16_t& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ADD_FAILURE() << what << " cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::optional<std::string> ReadRequestHead(int fd) {
  std::string request;
  char chunk[16384];
  // Reads in 16 KiB steps, so a head without its blank line can pass 64 KiB by less than one read.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return std::nullopt;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  return request;
}

std::optional<RequestTarget> FindRequestTarget(std::string_view request) {
  const auto first_space = request.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  const auto second_space = request.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return std::nullopt;
  // For "GET /path HTTP/1.1" this gives at 4 and size 5.
  return RequestTarget{first_space + 1, second_space - first_space - 1};
}

LoopbackListener::LoopbackListener(std::uint16_t port, std::string_view what, std::function<void(int fd)> answer)
    : m_answer(std::move(answer)) {
  m_listenFd = ListenLoopback(port, what, m_port);
  if (m_listenFd >= 0) m_thread = std::thread([this] { Accept(); });
}

LoopbackListener::~LoopbackListener() {
  // The accepting thread is joined first, so m_answers gets no new threads while it is being
  // walked.
  m_stopping = true;
  if (m_thread.joinable()) m_thread.join();
  for (std::thread& answer : m_answers) answer.join();
  if (m_listenFd >= 0) ::close(m_listenFd);
}

void LoopbackListener::Accept() {
  while (!m_stopping) {
    pollfd pfd{m_listenFd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    m_answers.emplace_back([this, fd] {
      m_answer(fd);
      ::close(fd);
    });
  }
}

}  // namespace quorb::testing
