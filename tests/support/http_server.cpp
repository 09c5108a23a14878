#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace quorb::testing {

bool SendAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

std::string HexSize(std::size_t size) {
  char text[32];
  std::snprintf(text, sizeof(text), "%zx", size);
  return text;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (std::thread& answer : answers_) answer.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void LoopbackHttpServer::Route(const std::string& path, HttpResponse response) {
  const std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

void LoopbackHttpServer::Redirect(const std::string& path, const std::string& location) {
  HttpResponse response;
  response.status = 302;
  response.body = "moved";
  response.headers.emplace_back("Location", location);
  Route(path, std::move(response));
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> LoopbackHttpServer::UserAgents() const {
  const std::lock_guard lock(mutex_);
  return user_agents_;
}

int LoopbackHttpServer::Holding() const { return holding_; }

void LoopbackHttpServer::Release() { released_ = true; }

void LoopbackHttpServer::Serve() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this thread touches the list; the destructor joins them all after it ends.
    answers_.emplace_back([this, fd] {
      Answer(fd);
      ::close(fd);
    });
  }
}

void LoopbackHttpServer::Answer(int fd) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  const std::string target = request.substr(first_space + 1, second_space - first_space - 1);

  std::string user_agent;
  RangeRequest range_request;
  const std::string head_text = request.substr(0, request.find("\r\n\r\n"));
  for (std::size_t at = head_text.find("\r\n"); at != std::string::npos; at = head_text.find("\r\n", at + 2)) {
    const std::string line = head_text.substr(at + 2, head_text.find("\r\n", at + 2) - at - 2);
    constexpr char kName[] = "user-agent:";
    if (line.size() > sizeof(kName) - 1 &&
        std::equal(kName, kName + sizeof(kName) - 1, line.begin(), [](char a, char b) {
          return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
        })) {
      user_agent = line.substr(sizeof(kName) - 1);
      while (!user_agent.empty() && user_agent.front() == ' ') user_agent.erase(0, 1);
    }
    const auto header = [&line](std::string_view name) -> std::optional<std::string> {
      if (line.size() <= name.size() || line[name.size()] != ':' ||
          !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return std::nullopt;
      }
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    };
    if (auto value = header("Range")) range_request.range = *value;
    if (auto value = header("If-Range")) range_request.if_range = *value;
  }

  HttpResponse response;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(target);
    user_agents_.push_back(user_agent);
    range_requests_.push_back(range_request);
    const auto it = routes_.find(target);
    if (it != routes_.end()) {
      response = it->second;
      if (response.ranges && range_request.range.starts_with("bytes=") && range_request.range.ends_with("-")) {
        // If-Range holds an ETag, or else the Last-Modified date.
        std::string etag, modified;
        for (const auto& [name, value] : response.headers) {
          if (name == "ETag") etag = value;
          if (name == "Last-Modified") modified = value;
        }
        if (etag.empty()) etag = modified;
        const std::size_t from = std::strtoull(range_request.range.c_str() + 6, nullptr, 10);
        if ((range_request.if_range.empty() || range_request.if_range == etag) && from < response.body.size()) {
          const std::size_t first = response.range_from_start ? 0 : from;
          response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                             std::to_string(response.body.size() - 1) + "/" +
                                                             std::to_string(response.body.size()));
          response.body = response.body.substr(first);
          response.status = 206;
          // Where the cut fell is counted in the whole file's bytes.
          response.hold_after = response.hold_after > first ? response.hold_after - first : 0;
        }
      }
    } else {
      response.status = 404;
      response.body = "<html><body>404 Not Found</body></html>";
    }
  }

  // Silence until the client gives up (or the server stops), without ever closing first.
  auto wait_for_hang_up = [&] {
    while (!stopping_) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) {
        char scratch[256];
        if (::recv(fd, scratch, sizeof(scratch), 0) <= 0) return;
      }
    }
  };
  if (response.mode == HttpResponse::Mode::kNeverAnswer) {
    wait_for_hang_up();
    return;
  }

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "Connection: close\r\n";
  if (response.mode == HttpResponse::Mode::kChunkedForever) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!SendAll(fd, head)) return;
    const std::string piece = "400\r\n" + std::string(0x400, 'A') + "\r\n";
    // Bounded: 256 MiB at the most, or until the client hangs up.
    for (int i = 0; i < 256 * 1024 && !stopping_; ++i) {
      if (!SendAll(fd, piece)) return;
    }
    return;
  }
  const bool chunked = response.mode == HttpResponse::Mode::kSlowBody && response.chunked;
  const std::size_t promised = response.body.size() + (response.mode == HttpResponse::Mode::kShortBody ? 1000 : 0);
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                  : "Content-Length: " + std::to_string(promised) + "\r\n\r\n";
  if (!SendAll(fd, head)) return;
  if (response.mode == HttpResponse::Mode::kCloseAfterHeaders) return;
  if (response.mode == HttpResponse::Mode::kStallAfterHeaders) {
    wait_for_hang_up();
    return;
  }
  if (response.mode == HttpResponse::Mode::kTrickle) {
    for (std::size_t at = 0; at < response.body.size() && !stopping_; at += response.trickle_bytes) {
      if (!SendAll(fd, response.body.substr(at, response.trickle_bytes))) return;
      // Waits in short steps, so that a stopping server is not held up.
      for (int waited = 0; waited < response.slow_ms && !stopping_; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return;
  }
  if (response.mode == HttpResponse::Mode::kCutAfter) {
    const std::string part = response.body.substr(0, std::min(response.hold_after, response.body.size()));
    if (SendAll(fd, part)) CountSent(target, part.size());
    return;
  }
  if (response.mode == HttpResponse::Mode::kHoldAfter) {
    if (!SendAll(fd, response.body.substr(0, response.hold_after))) return;
    ++holding_;
    while (!released_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --holding_;
    SendAll(fd, response.body.substr(std::min(response.hold_after, response.body.size())));
    return;
  }
  if (response.mode == HttpResponse::Mode::kSlowBody) {
    constexpr std::size_t kPieces = 16;
    const std::size_t piece = (response.body.size() + kPieces - 1) / kPieces;
    for (std::size_t at = 0; at < response.body.size() && !stopping_; at += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(response.slow_ms / static_cast<int>(kPieces)));
      const std::string bytes = response.body.substr(at, piece);
      if (!SendAll(fd, chunked ? HexSize(bytes.size()) + "\r\n" + bytes + "\r\n" : bytes)) return;
    }
    if (chunked) SendAll(fd, "0\r\n\r\n");
    return;
  }
  if (SendAll(fd, response.body)) CountSent(target, response.body.size());
}

void LoopbackHttpServer::CountSent(const std::string& path, std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  body_bytes_sent_[path] += bytes;
}

std::uint64_t LoopbackHttpServer::BodyBytesSent(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto it = body_bytes_sent_.find(path);
  return it == body_bytes_sent_.end() ? 0 : it->second;
}

std::vector<RangeRequest> LoopbackHttpServer::RangeRequests() const {
  const std::lock_guard lock(mutex_);
  return range_requests_;
}

}  // namespace quorb::testing
