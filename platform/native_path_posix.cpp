/*
 * Maps Windows-style paths to file-system ones, picks the folder that stands for the Windows
 * machine from the environment, and reads whole files under a size cap. ReadWholeFile changes
 * `out` only on success.
 */
#include "platform/native_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorb {

std::string ToNativePath(const char* path) {
  std::string native = path != nullptr ? path : "";
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

std::string MachinePrefix() {
  const char* prefix = std::getenv("QUORB_PREFIX");
  // An empty value counts as unset: with QUORB_PREFIX empty, XDG_DATA_HOME unset and HOME=/h, the
  // result is /h/.local/share/quorb.
  if (prefix != nullptr && *prefix != '\0') return prefix;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && *data_home != '\0') return std::string(data_home) + "/quorb";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share/quorb";
  return {};
}

bool ReadWholeFile(const std::string& native_path, std::size_t limit, std::string& out) {
  const int fd = ::open(native_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  struct stat st {};
  // The size only presizes the buffer; the limit is enforced while reading, since the file may
  // grow.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char chunk[16384];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    // With a limit of 20, chunks of 16 and then 8 stop here at 24, with EFBIG.
    if (data.size() + static_cast<std::size_t>(got) > limit) {
      ok = false;
      errno = EFBIG;
      break;
    }
    data.append(chunk, static_cast<std::size_t>(got));
  }
  // close may change errno, which the caller reads after a failure.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (ok) out.swap(data);
  return ok;
}

}  // namespace quorb
