#include "platform/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/native_path.h"

namespace quorb {

UpdateLock::UpdateLock(bool& waited) {
  waited = false;
  const std::string prefix = MachinePrefix();
  if (prefix.empty()) return;
  // Readable by all, so that every user of a shared machine prefix can take the same lock.
  const int fd = ::open((prefix + "/update.lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    waited = true;
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      ::close(fd);
      return;
    }
  }
  file_ = fd;
}

UpdateLock::~UpdateLock() {
  // Closing the descriptor releases the lock.
  if (file_ >= 0) ::close(file_);
}

}  // namespace quorb
