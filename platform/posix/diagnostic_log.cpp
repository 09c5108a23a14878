#include "platform/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/posix/native_path.h"

namespace quorb {
namespace {

// The log as it may be written: this user's regular file, opened where the name itself is
// (never through a link, never blocking on a FIFO), with no other name that another file of the
// user's could be reached by. -1 otherwise, with nothing written.
ScopedFd OpenLog(const std::string& native_path, struct stat& st) {
  ScopedFd fd(OpenOwnRegularFile(native_path, O_WRONLY | O_APPEND | O_CREAT, 0600, st));
  if (fd.valid() && st.st_nlink != 1) {
    errno = EMLINK;
    return ScopedFd();
  }
  return fd;
}

}  // namespace

bool AppendLogLine(const char* path, std::string_view line) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return false;
  }
  const std::string native = ToNativePath(path);
  // In a folder that someone else may change, the log could be swapped for their file, or its
  // older generation for a link, between the check and the write.
  if (!IsTrustedFolderPath(ParentFolder(native))) return false;
  struct stat st {};
  ScopedFd fd = OpenLog(native, st);
  if (!fd.valid()) return false;
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > kMaxLogBytes) {
    // rename replaces the name "<name>.1", never what a link there leads to; a file of someone
    // else's there stays theirs. When the log cannot be moved the line is dropped: it never
    // grows past its limit.
    const std::string older = native + ".1";
    struct stat older_st {};
    if (::lstat(older.c_str(), &older_st) == 0 && older_st.st_uid != ::geteuid()) {
      errno = EPERM;
      return false;
    }
    if (::rename(native.c_str(), older.c_str()) != 0) return false;
    fd = OpenLog(native, st);
    if (!fd.valid()) return false;
  }
  return WriteAll(fd.get(), line.data(), line.size());
}

}  // namespace quorb
