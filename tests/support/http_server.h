// A real HTTP/1.1 server on the loopback interface, for tests of downloads. It answers each
// connection on a thread of its own (so that two launchers can download at once), from routes
// that the test sets up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace quorb::testing {

struct HttpResponse {
  enum class Mode {
    kComplete,           // headers and the whole body
    kShortBody,          // Content-Length promises more than is sent, then the connection closes
    kCloseAfterHeaders,  // headers, then nothing, then the connection closes
    kChunkedForever,     // a chunked body that never ends (bounded by the client hanging up)
    kSlowBody,           // the whole body, in 16 pieces spread over `slow_ms`
    kNeverAnswer,        // reads the request, then says nothing until the client hangs up
    kStallAfterHeaders,  // headers with the whole length, then nothing until the client hangs up
    kTrickle,            // the body `trickle_bytes` at a time, one piece every `slow_ms`
    kHoldAfter,          // the first `hold_after` bytes of the body, then the rest once Release()d
    kCutAfter,           // the whole length announced, the first `hold_after` bytes, then the connection closes
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::kComplete;
  int slow_ms = 0;
  std::size_t trickle_bytes = 0;
  std::size_t hold_after = 0;
  // kSlowBody only: chunked, so the client is never told the length.
  bool chunked = false;
  // Ranges as a file server does them: a `Range: bytes=<n>-` (with an If-Range that equals the
  // ETag among `headers`, or none) is answered 206 with the body from byte n and its
  // Content-Range; any other request gets the whole body with `status`.
  bool ranges = false;
  // With `ranges`: a 206 that ignores where the range begins, always the whole body from byte 0.
  bool range_from_start = false;
};

// What a request asked about ranges: its Range and If-Range headers ("" for none).
struct RangeRequest {
  std::string range;
  std::string if_range;
  bool operator==(const RangeRequest&) const = default;
};

class LoopbackHttpServer {
 public:
  // Port 0 picks a free one. Fails the calling test (and leaves port() 0) when it cannot listen.
  explicit LoopbackHttpServer(std::uint16_t port = 0);
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  void Route(const std::string& path, HttpResponse response);
  // A 302 to `location`.
  void Redirect(const std::string& path, const std::string& location);

  [[nodiscard]] std::uint16_t port() const { return m_listener.port(); }
  [[nodiscard]] std::string Url(const std::string& path) const;
  // The request targets received so far, in order.
  [[nodiscard]] std::vector<std::string> Requests() const;
  // The User-Agent header of each request so far, in order ("" when it had none).
  [[nodiscard]] std::vector<std::string> UserAgents() const;
  // The Range and If-Range headers of each request so far, in order.
  [[nodiscard]] std::vector<RangeRequest> RangeRequests() const;
  // The header lines of each request so far, in order, as "Name: value" (the name as sent).
  [[nodiscard]] std::vector<std::vector<std::string>> RequestHeaders() const;
  // The body bytes sent so far by the answers to `path`, whatever their mode (a chunk's framing is
  // no part of them).
  [[nodiscard]] std::uint64_t BodyBytesSent(const std::string& path) const;
  // How many kHoldAfter answers are holding now.
  [[nodiscard]] int Holding() const;
  // Lets every kHoldAfter answer, now and later, send the rest of its body.
  void Release();

 private:
  void Answer(int fd);
  void CountSent(const std::string& path, std::uint64_t bytes);

  mutable std::mutex m_mutex;
  std::map<std::string, HttpResponse> m_routes;
  std::vector<std::string> m_requests;
  std::vector<std::string> m_userAgents;
  std::vector<RangeRequest> m_rangeRequests;
  std::vector<std::vector<std::string>> m_requestHeaders;
  std::map<std::string, std::uint64_t> m_bodyBytesSent;  // guarded by m_mutex
  std::atomic<int> m_holding{0};
  std::atomic<bool> m_released{false};
  // Last, so that it stops, and its answers end, before anything they use goes.
  LoopbackListener m_listener;
};

}  // namespace quorb::testing
