// Helpers that the POSIX implementations of the platform operations share. Not for app/,
// params/, env/ or download/: those speak only the Win32-shaped operations.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace quorb {

// A file descriptor, closed when this goes; closing never changes errno, so a failure's reason
// survives the clean-up on its way out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : m_fd(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Close();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { Close(); }

  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool valid() const { return m_fd >= 0; }
  // Gives the descriptor up: the caller closes it now.
  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

 private:
  void Close() {
    if (m_fd < 0) return;
    const int saved = errno;
    ::close(m_fd);
    errno = saved;
    m_fd = -1;
  }
  int m_fd;
};

// The file-system form of a path handed to a platform operation: `\` becomes `/`. Only paths
// that reach the file system go through here; text passed on to a client is never rewritten.
std::string ToNativePath(const char* path);

// The running executable's full path (/proc/self/exe); empty when it cannot be told.
std::string ExecutablePath();

// The folder of the running executable, with its final '/'; empty when it cannot be told.
std::string ExecutableFolder();

// The directory that stands for the Windows machine: $QUORB_PREFIX, else
// $XDG_DATA_HOME/quorb, else $HOME/.local/share/quorb. Empty when none of them is set.
std::string MachinePrefix();

// Whether the folder that `st` describes may be used: owned by the effective user or by root,
// and writable by no one else unless it is sticky (as /tmp is), where nobody can rename or remove
// what another user made. (The owner of a sticky folder can, so a sticky folder of another user
// is not trusted.)
[[nodiscard]] bool IsTrustedFolder(const struct stat& st);

// Whether the file that `st` describes may be read as the machine's own: a regular file owned by
// the effective user or by root that no one else may write to.
[[nodiscard]] bool IsTrustedFile(const struct stat& st);

// Whether the folder at `native_path` and every folder on the way to it are trusted
// (IsTrustedFolder), and every link on the way is the user's or root's: then nobody else can
// change what it holds, nor swap it, a folder above it or a link to it for one of their own. False,
// with errno set, for a path that is missing or not a folder.
[[nodiscard]] bool IsTrustedFolderPath(const std::string& native_path);

// As IsTrustedFolderPath, and the folder itself writable by no one else, sticky or not: the
// machine prefix and its Program Files are one user's, and a name that another user made in
// them first (the update lock, the client's folder) would stop that user's runs.
[[nodiscard]] bool IsOwnFolderPath(const std::string& native_path);

// The folder that holds `native_path` (all before its last '/'; "." without one, "/" for a file
// in the root).
[[nodiscard]] std::string ParentFolder(const std::string& native_path);

// The user's own temporary folder, with its final '/': $XDG_CACHE_HOME/quorb/Temp, else
// $HOME/.cache/quorb/Temp, made (mode 0700) when missing; empty when neither variable is set, or
// when it cannot be made or is not trusted (IsTrustedFolderPath).
[[nodiscard]] std::string UserTempFolder();

// The folder `below` (such as "quorb/Temp") inside $XDG_CACHE_HOME, else $HOME/.cache, with its
// final '/', made (mode 0700) level by level when missing, each level only inside a folder that
// is trusted (IsTrustedFolderPath) already, so that nothing is made through a link into another
// user's folder; empty as for UserTempFolder.
[[nodiscard]] std::string UserCacheFolder(const std::string& below);

// Opens a file of anyone's for reading, without blocking, only when it is a regular file: a FIFO
// or a device in its place is "not there", never a hang. -1, with errno set, otherwise.
[[nodiscard]] int OpenRegularFileForReading(const std::string& native_path, struct stat& st);

// Reads a whole regular file (see OpenRegularFileForReading), at most `limit` bytes, and stores
// in `opened` (when given) what fstat said of it when opened. False when it cannot be opened or
// read, or when it is larger than the limit; `out` and `opened` are then left as they were.
[[nodiscard]] bool ReadWholeFile(const std::string& native_path, std::size_t limit, std::string& out,
                                 struct stat* opened = nullptr);

// Opens `native_path` with `flags` (and `mode` for a file it creates), never through a symbolic
// link and without blocking on a FIFO, and checks that it is a regular file of the effective
// user's; `st` describes it. -1, with errno set and nothing left open, otherwise.
[[nodiscard]] int OpenOwnRegularFile(const std::string& native_path, int flags, mode_t mode, struct stat& st);

// Reads exactly `size` bytes at `offset`; false when they are not all there.
[[nodiscard]] bool ReadExactlyAt(int fd, std::uint64_t offset, void* out, std::size_t size);

// Writes all `size` bytes at the descriptor's position (or its end, with O_APPEND), going on after
// a short write or a signal; false, with errno set, when they cannot all be written.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t size);

// Writes `size` bytes over the file from its start, then cuts what is left of its old content
// beyond them; `after` then describes the file. Only a complete write cuts: one that fails leaves
// the file longer, never shorter. (Never emptied first: ext4 flushes a file emptied and
// rewritten to disk when it is closed.) False, with errno set, on failure.
[[nodiscard]] bool OverwriteFile(int fd, const void* data, std::size_t size, struct stat& after);

}  // namespace quorb
