#include "platform/diagnostic_log.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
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

}  // namespace

bool DiagnosticLogEnabled() { return !LogPath().empty(); }

namespace {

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

}  // namespace

void LogStep(const char* step, const char* outcome, const char* cause_format, ...) {
  if (!DiagnosticLogEnabled()) return;
  const KeptLastError kept;
  char cause[1024];
  va_list args;
  va_start(args, cause_format);
  std::vsnprintf(cause, sizeof(cause), cause_format, args);
  va_end(args);
  for (char* c = cause; *c != '\0'; ++c) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char when[32];
  std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &utc);
  char line[1200];
  const int length = std::snprintf(line, sizeof(line), "%s %s %s %s\n", when, step, outcome, cause);
  if (length <= 0) return;
  // One write per line, appended: lines of the transfer's thread and of the main thread, or of
  // two launchers, never run into each other.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(LogPath().c_str(), "ab"), &std::fclose);
  if (!file) return;
  std::fwrite(line, 1, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof(line) - 1), file.get());
}

}  // namespace quorb
