#include "platform/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/native_path.h"

namespace quorb {
namespace {

// A lock file only this user can open: another user holding flock on a file they could open
// would stop every update of this user's.
bool IsOwnLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600;
}

int OpenLockFile(const std::string& path) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  ScopedFd fd(::open(path.c_str(), flags | O_CREAT, 0600));
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && IsOwnLockFile(st)) return fd.release();
  // Anything else in its place (a file others may open, another user's, a link, a FIFO) is
  // replaced: whoever holds that one holds nothing that this launcher waits for.
  fd = ScopedFd();
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && !S_ISDIR(named.st_mode)) ::unlink(path.c_str());
  fd = ScopedFd(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !IsOwnLockFile(st)) return -1;
  return fd.release();
}

}  // namespace

UpdateLock::Attempt UpdateLock::TryTake() {
  if (m_held) return Attempt::kTaken;
  if (m_file < 0) {
    const std::string prefix = MachinePrefix();
    // The prefix is where this user's machine lives; one that is not trusted is not there.
    if (prefix.empty() || !IsOwnFolderPath(prefix)) return Attempt::kNoPlace;
    m_file = OpenLockFile(prefix + "/update.lock");
    if (m_file < 0) return Attempt::kRefused;
  }
  if (::flock(m_file, LOCK_EX | LOCK_NB) == 0) {
    m_held = true;
    MarkProgress();
    return Attempt::kTaken;
  }
  if (errno != EWOULDBLOCK && errno != EINTR) return Attempt::kRefused;
  // The holder may have replaced the file meanwhile (see OpenLockFile): look at the one its name
  // stands for now, next time.
  struct stat held {};
  struct stat named {};
  if (::fstat(m_file, &held) == 0 && (::lstat((MachinePrefix() + "/update.lock").c_str(), &named) != 0 ||
                                      named.st_ino != held.st_ino || named.st_dev != held.st_dev)) {
    ClosePlatformFile(m_file);
    m_file = InvalidPlatformFile();
  }
  return Attempt::kBusy;
}

std::uint64_t UpdateLock::ReadMark() const {
  struct stat st {};
  if (m_file < 0) {
    const std::string prefix = MachinePrefix();
    if (prefix.empty() || ::stat((prefix + "/update.lock").c_str(), &st) != 0) return 0;
  } else if (::fstat(m_file, &st) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

void UpdateLock::WriteMark() {
  // The lock file's modification time is the mark: a waiting launcher compares it.
  (void)::futimens(m_file, nullptr);
}

UpdateLock::~UpdateLock() {
  // Closing the descriptor releases the lock.
  ClosePlatformFile(m_file);
}

}  // namespace quorb
