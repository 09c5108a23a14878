#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/posix/native_path.h"

namespace quorb {
namespace {

constexpr std::chrono::milliseconds kRetryPause{5};

// flock needs no more than a descriptor that reads: a lock file that anyone else may open, or
// that has a second name elsewhere, would let someone else stop this user's records.
bool IsOwnLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

}  // namespace

RecordLock::~RecordLock() {
  // Closing the only descriptor of the open file lets go of its flock.
  ClosePlatformFile(m_file);
}

RecordLock::Attempt RecordLock::Take(const char* record_path, std::chrono::milliseconds wait) {
  if (m_held) return Attempt::kTaken;
  if (m_file < 0) {
    const std::string path = ToNativePath(record_path) + ".lock";
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd.valid()) return Attempt::kRefused;
    if (::fstat(fd.get(), &st) != 0) return Attempt::kRefused;
    if (!IsOwnLockFile(st)) {
      errno = EPERM;
      return Attempt::kRefused;
    }
    m_file = fd.release();
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(m_file, LOCK_EX | LOCK_NB) == 0) {
      m_held = true;
      return Attempt::kTaken;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Attempt::kRefused;
    if (std::chrono::steady_clock::now() >= until) return Attempt::kBusy;
    std::this_thread::sleep_for(kRetryPause);
  }
}

bool ReplaceRecordFile(const char* path, const void* data, std::size_t size) {
  const std::string target = ToNativePath(path);
  const std::string folder = ParentFolder(target);
  char temporary[MAX_PATH];
  if (GetTempFileNameA(folder.c_str(), "Qsn", 0, temporary) == 0) return false;
  const std::string made = ToNativePath(temporary);
  const auto fail = [&made]() {
    const int reason = errno;
    (void)::unlink(made.c_str());
    errno = reason;
    return false;
  };
  ScopedFd out(::open(made.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  // The bytes reach the disk before the name does: a crash after the rename finds them.
  if (!out.valid() || !WriteAll(out.get(), data, size) || ::fsync(out.get()) != 0) return fail();
  if (::close(out.release()) != 0) return fail();
  if (::rename(made.c_str(), target.c_str()) != 0) return fail();
  // The rename itself is the folder's: it survives a crash once the folder is synced.
  const ScopedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return true;
}

}  // namespace quorb
