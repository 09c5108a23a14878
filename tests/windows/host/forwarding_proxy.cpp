#include "tests/windows/host/forwarding_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/http_server.h"

namespace quorb::testing {
namespace {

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

}  // namespace

ForwardingProxy::ForwardingProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "the proxy cannot listen: " << std::strerror(errno);
    return;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ForwardingProxy::~ForwardingProxy() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (std::thread& carrier : carriers_) carrier.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<std::string> ForwardingProxy::Carried() const {
  const std::lock_guard lock(mutex_);
  return carried_;
}

void ForwardingProxy::Serve() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    carriers_.emplace_back([this, fd] {
      Carry(fd);
      ::close(fd);
    });
  }
}

void ForwardingProxy::Carry(int client) {
  std::string request;
  char chunk[16384];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd pfd{client, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  // "GET http://127.0.0.1:<port>/path HTTP/1.1": only plain HTTP to loopback is carried.
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
  {
    const std::lock_guard lock(mutex_);
    carried_.push_back(target);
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
  const std::string forwarded = request.substr(0, first_space) + " " + path + request.substr(second_space);
  // The origin answers with Connection: close: its answer ends when it hangs up.
  if (SendAll(origin, forwarded)) {
    while (!stopping_) {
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
