/*
 * Opens a program under ownership and permission checks, reads it at fixed offsets and starts it
 * through /proc/self/fd. The one descriptor serves the checks, the reads and the start, so all
 * three see the same file. A move hands it on and leaves -1, which the destructor and move
 * assignment skip.
 */
#include "platform/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/native_path.h"
#include "platform/process.h"
#include "platform/process_spawn_posix.h"

namespace quorb {

std::optional<OpenedFile> OpenedFile::OpenProgram(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return std::nullopt;
  }
  // O_NOFOLLOW fails on a final symbolic link; O_NONBLOCK keeps open from waiting on a FIFO at the
  // name.
  const int fd = ::open(ToNativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = EPERM;
  }
  // close may change errno, so the reason is kept and restored.
  if (error != 0) {
    ::close(fd);
    errno = error;
    return std::nullopt;
  }
  return OpenedFile(fd, static_cast<std::uint64_t>(st.st_size));
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenedFile::ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    // pread leaves the file offset alone; a short read loops, and end of file fails.
    const ssize_t got = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

BOOL OpenedFile::CreateProcess(LPCSTR application, LPSTR command_line, LPSTARTUPINFOA /*startup_info*/,
                               LPPROCESS_INFORMATION info) const {
  // The descriptor is close-on-exec: it is open while the kernel loads the program through it,
  // and closed once the program runs.
  const std::string program = "/proc/self/fd/" + std::to_string(fd_);
  return SpawnProcess(program, application, command_line, info);
}

}  // namespace quorb
