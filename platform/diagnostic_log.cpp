#include "platform/diagnostic_log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace quorb {
namespace {

const std::string& LogPath() {
  static const std::string path = [] {
    const char* value = std::getenv("QUORB_LOG");
    return std::string(value != nullptr ? value : "");
  }();
  return path;
}

// The length of the well-formed UTF-8 sequence at the start of `text` that is no control
// character, or 0 when it starts with anything else (a lone continuation byte, an overlong form,
// a surrogate, a cut sequence, or U+0080 to U+009F, which terminals take as commands).
std::size_t PrintableUtf8Length(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7f && lead != '\\' ? 1 : 0;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrowed where the lead requires
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    if (lead == 0xc2) low = 0xa0;  // U+0080 to U+009F: the C1 controls
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong below
    if (lead == 0xed) high = 0x9f;  // the surrogates above
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong below
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF above
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// Keeps the caller's last error through the log's own file operations: a failure is logged
// before it is shown, and must be shown with its own reason.
class KeptLastError {
 public:
  KeptLastError()
      : m_savedErrno(errno)
#ifdef _WIN32
        ,
        m_savedError(GetLastError())
#endif
  {
  }
  KeptLastError(const KeptLastError&) = delete;
  KeptLastError& operator=(const KeptLastError&) = delete;
  ~KeptLastError() {
    errno = m_savedErrno;
#ifdef _WIN32
    SetLastError(m_savedError);
#endif
  }

 private:
  int m_savedErrno;
#ifdef _WIN32
  DWORD m_savedError;
#endif
};

unsigned long CurrentProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

}  // namespace

bool DiagnosticLogEnabled() { return !LogPath().empty(); }

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = PrintableUtf8Length(text);
    if (length > 0) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[0])));
    out += escaped;
    text.remove_prefix(1);
  }
  return out;
}

void LogStep(const char* step, const char* outcome, const char* cause_format, ...) {
  if (!DiagnosticLogEnabled()) return;
  const KeptLastError kept;
  // A cause longer than this (a very long URL) is cut: the line stays a line.
  char cause[4096];
  va_list args;
  va_start(args, cause_format);
  const int formatted = std::vsnprintf(cause, sizeof(cause), cause_format, args);
  va_end(args);
  if (formatted < 0) return;
  const std::size_t cause_length = std::min(static_cast<std::size_t>(formatted), sizeof(cause) - 1);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char head[64];
  const std::size_t head_length = std::strftime(head, sizeof(head), "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line(head, head_length);
  line += " [" + std::to_string(CurrentProcessId()) + "] ";
  line += step;
  line += ' ';
  line += outcome;
  line += ' ';
  line += EscapeLogText(std::string_view(cause, cause_length));
  line += '\n';
  // One write per line, appended: lines of the transfer's thread and of the main thread, or of
  // two launchers, never run into each other; the lock also keeps this process's threads from
  // both moving a full log aside.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  (void)AppendLogLine(LogPath().c_str(), line);
}

}  // namespace quorb
