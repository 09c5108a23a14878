/*
 * Answers each accepted connection on the listener's thread for it. The request head is read, its
 * target and its User-Agent, Range and If-Range headers are parsed and recorded under the server's
 * mutex, and the matching route's response (or a 404) is copied so that ApplyRange can turn it
 * into a 206 without changing the route. The copy's mode picks one behaviour function, which sends
 * through a Reply; Reply writes the head and the body and reports each body byte to CountSent,
 * keyed by the target. Every behaviour that waits or loops watches the listener's stopping(), so
 * that the listener's destructor can join it.
 */
#include "tests/support/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace quorb::testing {
namespace {

// Chunked framing gives each chunk's size in hex: 1024 bytes gives "400".
std::string HexSize(std::size_t size) {
  char text[32];
  std::snprintf(text, sizeof(text), "%zx", size);
  return text;
}

// Only the status line's reason phrase; a status not listed, such as the 206 of a range, goes out
// with "Status".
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

// What the server keeps of a request: its target and the headers that the tests look at.
struct Request {
  std::string target;
  std::string user_agent;
  RangeRequest range;
  std::vector<std::string> headers;
};

// Nothing when the request line lacks its two blanks. Each line of the head after the request line
// is kept whole, and the three named headers are matched by name without regard to case.
std::optional<Request> ParseRequest(const std::string& text) {
  const std::optional<RequestTarget> target = FindRequestTarget(text);
  if (!target) return std::nullopt;
  Request request;
  request.target = text.substr(target->at, target->size);
  const std::string head = text.substr(0, text.find("\r\n\r\n"));
  // `at` stands on each CRLF of the head; the line after it ends at the next CRLF, or at the
  // head's end when find gives npos, because substr clamps the length.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    request.headers.push_back(line);
    // A name matches only when ':' follows it at once, so "Range : x" and "Ranges: x" do not.
    // Leading blanks of the value are dropped and trailing ones kept; when a header repeats, the
    // last one wins.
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
    // A request without User-Agent keeps "", so UserAgents() still has one entry per request.
    if (auto value = header("User-Agent")) request.user_agent = *value;
    if (auto value = header("Range")) request.range.range = *value;
    if (auto value = header("If-Range")) request.range.if_range = *value;
  }
  return request;
}

// A route with `ranges` answers `Range: bytes=<n>-` as a file server does: 206 with the body from
// byte n, when If-Range is absent or names the route's validator.
void ApplyRange(const RangeRequest& asked, HttpResponse& response) {
  // Only an open-ended "bytes=<n>-" is served; "bytes=0-99" keeps the whole body and the route's
  // status.
  if (!response.ranges || !asked.range.starts_with("bytes=") || !asked.range.ends_with("-")) return;
  // If-Range holds an ETag, or else the Last-Modified date.
  std::string etag, modified;
  for (const auto& [name, value] : response.headers) {
    if (name == "ETag") etag = value;
    if (name == "Last-Modified") modified = value;
  }
  // With no ETag, Last-Modified is the validator; with neither, any non-empty If-Range fails and
  // the whole body goes out.
  if (etag.empty()) etag = modified;
  // The digits after "bytes="; with none, as in "bytes=-", strtoull gives 0.
  const std::size_t from = std::strtoull(asked.range.c_str() + 6, nullptr, 10);
  // A start at or past the body's end gets the whole body with the route's status, not a 206.
  if ((!asked.if_range.empty() && asked.if_range != etag) || from >= response.body.size()) return;
  // A 1000-byte body asked for "bytes=400-" gets "bytes 400-999/1000" and 600 bytes; with
  // range_from_start it gets "bytes 0-999/1000" and all 1000.
  const std::size_t first = response.range_from_start ? 0 : from;
  response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                     std::to_string(response.body.size() - 1) + "/" +
                                                     std::to_string(response.body.size()));
  response.body = response.body.substr(first);
  response.status = 206;
  // Where the cut falls is counted in the whole file's bytes.
  response.hold_after = response.hold_after > first ? response.hold_after - first : 0;
}

// The server's state that an answer reports to and watches.
struct AnswerState {
  // References into the server. They outlive every answer because the listener, the server's last
  // member, joins all answers before the others go.
  const LoopbackListener& listener;
  std::atomic<int>& holding;
  const std::atomic<bool>& released;
  // Called with the body bytes of each send that succeeded.
  std::function<void(std::uint64_t)> count_sent;
};

// One answer on its way: the route's response (as the request's range left it), and what every
// mode sends it with. Body bytes are counted as they go, in every mode.
class Reply {
 public:
  // Keeps a reference to `response`, which must outlive the Reply; Answer holds both on its stack.
  Reply(int fd, const HttpResponse& response, AnswerState state)
      : m_response(response), m_fd(fd), m_state(std::move(state)) {}

  [[nodiscard]] const HttpResponse& response() const { return m_response; }
  [[nodiscard]] bool stopping() const { return m_state.listener.stopping(); }

  // The status line, the route's headers, Connection: close and how the body is framed.
  [[nodiscard]] bool Head(const std::string& framing) {
    std::string head = "HTTP/1.1 " + std::to_string(m_response.status) + " " + Reason(m_response.status) + "\r\n";
    for (const auto& [name, value] : m_response.headers) head += name + ": " + value + "\r\n";
    // The framing header ends the last header line, and the extra CRLF is the blank line that ends
    // the head; the socket is closed once the behaviour returns.
    head += "Connection: close\r\n" + framing + "\r\n\r\n";
    return SendAll(m_fd, head);
  }
  [[nodiscard]] bool HeadWithLength(std::size_t length) { return Head("Content-Length: " + std::to_string(length)); }
  [[nodiscard]] bool HeadChunked() { return Head("Transfer-Encoding: chunked"); }

  [[nodiscard]] bool Body(std::string_view bytes) { return Counted(bytes, bytes.size()); }
  // Size in hex, CRLF, the bytes, CRLF; only the payload counts toward BodyBytesSent.
  [[nodiscard]] bool Chunk(std::string_view bytes) {
    return Counted(HexSize(bytes.size()) + "\r\n" + std::string(bytes) + "\r\n", bytes.size());
  }
  // The zero-size chunk and empty trailer that end a chunked body; its bytes are not counted.
  bool LastChunk() { return SendAll(m_fd, "0\r\n\r\n"); }

  // Silence until the client gives up (or the server stops), without ever closing first.
  void WaitForHangUp() {
    // Polls in 100 ms steps so that stopping() is checked at least that often; what the client
    // sends is read and dropped, and a recv of 0 or an error means it has hung up.
    while (!stopping()) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) {
        char scratch[256];
        if (::recv(m_fd, scratch, sizeof(scratch), 0) <= 0) return;
      }
    }
  }

  // Counted among the server's Holding() until it is released or stops.
  void HoldUntilReleased() {
    // Raised only after the head and the first part have been sent, so a test that sees Holding()
    // above 0 knows those bytes are out.
    ++m_state.holding;
    while (!m_state.released && !stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --m_state.holding;
  }

 private:
  // A send that fails counts none of its bytes, even those that got out before the peer went.
  bool Counted(std::string_view wire, std::size_t body_bytes) {
    if (!SendAll(m_fd, wire)) return false;
    m_state.count_sent(body_bytes);
    return true;
  }

  const HttpResponse& m_response;
  int m_fd;
  AnswerState m_state;
};

// The behaviours, one for each mode of HttpResponse.

void SendComplete(Reply& reply) {
  if (reply.HeadWithLength(reply.response().body.size())) (void)reply.Body(reply.response().body);
}

void SendShortBody(Reply& reply) {
  // Promises 1000 bytes more than it sends; the connection then closes, so the client finds its
  // body exactly 1000 bytes short.
  if (reply.HeadWithLength(reply.response().body.size() + 1000)) (void)reply.Body(reply.response().body);
}

void SendHeadersThenClose(Reply& reply) { (void)reply.HeadWithLength(reply.response().body.size()); }

void SendChunksForever(Reply& reply) {
  if (!reply.HeadChunked()) return;
  // 1 KiB chunks; 256 * 1024 of them make the 256 MiB bound.
  const std::string piece(0x400, 'A');
  // Bounded: 256 MiB at the most, or until the client hangs up.
  for (int i = 0; i < 256 * 1024 && !reply.stopping(); ++i) {
    if (!reply.Chunk(piece)) return;
  }
}

void SendSlowly(Reply& reply) {
  const HttpResponse& response = reply.response();
  if (!(response.chunked ? reply.HeadChunked() : reply.HeadWithLength(response.body.size()))) return;
  constexpr std::size_t kPieces = 16;
  // Rounded up, so at most 16 pieces cover the body: 1000 bytes makes 15 pieces of 63 and a last
  // one of 55. An empty body sends no piece.
  const std::size_t piece = (response.body.size() + kPieces - 1) / kPieces;
  for (std::size_t at = 0; at < response.body.size() && !reply.stopping(); at += piece) {
    // Each piece waits slow_ms / 16 before it: 1600 ms gives 100 ms gaps, and under 16 ms gives
    // none.
    std::this_thread::sleep_for(std::chrono::milliseconds(response.slow_ms / static_cast<int>(kPieces)));
    const std::string_view bytes = std::string_view(response.body).substr(at, piece);
    if (!(response.chunked ? reply.Chunk(bytes) : reply.Body(bytes))) return;
  }
  if (response.chunked) reply.LastChunk();
}

void NeverAnswer(Reply& reply) { reply.WaitForHangUp(); }

void StallAfterHeaders(Reply& reply) {
  if (reply.HeadWithLength(reply.response().body.size())) reply.WaitForHangUp();
}

void Trickle(Reply& reply) {
  const HttpResponse& response = reply.response();
  if (!reply.HeadWithLength(response.body.size())) return;
  // Pieces of trickle_bytes, the last one possibly shorter, with slow_ms waited after each one,
  // the last included.
  for (std::size_t at = 0; at < response.body.size() && !reply.stopping(); at += response.trickle_bytes) {
    if (!reply.Body(std::string_view(response.body).substr(at, response.trickle_bytes))) return;
    // Waits in short steps, so that a stopping server is not held up.
    for (int waited = 0; waited < response.slow_ms && !reply.stopping(); waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void HoldAfter(Reply& reply) {
  const HttpResponse& response = reply.response();
  const std::string_view body = response.body;
  // A hold_after past the body's end sends the whole body before holding, since substr clamps; the
  // rest sent after release is then empty.
  if (!reply.HeadWithLength(body.size()) || !reply.Body(body.substr(0, response.hold_after))) return;
  reply.HoldUntilReleased();
  (void)reply.Body(body.substr(std::min(response.hold_after, body.size())));
}

void CutAfter(Reply& reply) {
  const HttpResponse& response = reply.response();
  // The socket closes when this returns, so the client gets hold_after bytes of the announced
  // length.
  if (reply.HeadWithLength(response.body.size())) {
    (void)reply.Body(std::string_view(response.body).substr(0, response.hold_after));
  }
}

using Behaviour = void (*)(Reply&);

// The last return covers a value outside the enum.
Behaviour BehaviourOf(HttpResponse::Mode mode) {
  using Mode = HttpResponse::Mode;
  switch (mode) {
    case Mode::kComplete:
      return SendComplete;
    case Mode::kShortBody:
      return SendShortBody;
    case Mode::kCloseAfterHeaders:
      return SendHeadersThenClose;
    case Mode::kChunkedForever:
      return SendChunksForever;
    case Mode::kSlowBody:
      return SendSlowly;
    case Mode::kNeverAnswer:
      return NeverAnswer;
    case Mode::kStallAfterHeaders:
      return StallAfterHeaders;
    case Mode::kTrickle:
      return Trickle;
    case Mode::kHoldAfter:
      return HoldAfter;
    case Mode::kCutAfter:
      return CutAfter;
  }
  return SendComplete;
}

}  // namespace

// The listener calls Answer on a thread for each connection; being the last member, it starts
// after everything that Answer uses exists.
LoopbackHttpServer::LoopbackHttpServer(std::uint16_t port)
    : m_listener(port, "the download server", [this](int fd) { Answer(fd); }) {}

// Replaces any route with the same path and applies to requests answered later; the target must
// match exactly, query included.
void LoopbackHttpServer::Route(const std::string& path, HttpResponse response) {
  const std::lock_guard lock(m_mutex);
  m_routes[path] = std::move(response);
}

void LoopbackHttpServer::Redirect(const std::string& path, const std::string& location) {
  HttpResponse response;
  response.status = 302;
  response.body = "moved";
  response.headers.emplace_back("Location", location);
  Route(path, std::move(response));
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> LoopbackHttpServer::Requests() const {
  const std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<std::string> LoopbackHttpServer::UserAgents() const {
  const std::lock_guard lock(m_mutex);
  return m_userAgents;
}

std::vector<std::vector<std::string>> LoopbackHttpServer::RequestHeaders() const {
  const std::lock_guard lock(m_mutex);
  return m_requestHeaders;
}

int LoopbackHttpServer::Holding() const { return m_holding; }

// Never reset, so a kHoldAfter answer that starts afterwards holds no time at all.
void LoopbackHttpServer::Release() { m_released = true; }

void LoopbackHttpServer::Answer(int fd) {
  // A peer that hangs up or stays silent first, or a request line without its blanks, leaves
  // nothing recorded and closes the socket.
  const std::optional<std::string> text = ReadRequestHead(fd);
  if (!text) return;
  const std::optional<Request> request = ParseRequest(*text);
  if (!request) return;

  // A copy, so that ApplyRange's changes stay with this answer and the route is served whole next
  // time.
  HttpResponse response;
  {
    // Filling all four lists under one lock keeps their entries lined up by index, one per
    // request.
    const std::lock_guard lock(m_mutex);
    m_requests.push_back(request->target);
    m_userAgents.push_back(request->user_agent);
    m_rangeRequests.push_back(request->range);
    m_requestHeaders.push_back(request->headers);
    const auto it = m_routes.find(request->target);
    if (it != m_routes.end()) {
      response = it->second;
      ApplyRange(request->range, response);
    } else {
      response.status = 404;
      response.body = "<html><body>404 Not Found</body></html>";
    }
  }

  // `request` is captured by reference; that is sound because the Reply ends before Answer
  // returns.
  Reply reply(fd, response, {m_listener, m_holding, m_released, [this, &request](std::uint64_t bytes) {
                               CountSent(request->target, bytes);
                             }});
  // Runs outside the lock, so a slow or holding answer does not block other connections or the
  // test's queries.
  BehaviourOf(response.mode)(reply);
}

// Keyed by target, so 404 answers are counted too.
void LoopbackHttpServer::CountSent(const std::string& path, std::uint64_t bytes) {
  const std::lock_guard lock(m_mutex);
  m_bodyBytesSent[path] += bytes;
}

// 0 for a path that no answer has sent body bytes for.
std::uint64_t LoopbackHttpServer::BodyBytesSent(const std::string& path) const {
  const std::lock_guard lock(m_mutex);
  const auto it = m_bodyBytesSent.find(path);
  return it == m_bodyBytesSent.end() ? 0 : it->second;
}

std::vector<RangeRequest> LoopbackHttpServer::RangeRequests() const {
  const std::lock_guard lock(m_mutex);
  return m_rangeRequests;
}

}  // namespace quorb::testing
