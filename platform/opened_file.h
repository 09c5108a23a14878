// A program file held open from the moment it is checked until it is started, so that the file
// that was verified is the file that runs, whatever happens to its name in between (POSIX: cut
// to what its signature covers first, see CutTo).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/platform_file.h"
#include "platform/win_types.h"

namespace quorb {

// Which file on which device: the same id means the same file, whatever its names.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The id of an open stream's file; all zero when it cannot be told.
[[nodiscard]] FileId IdentifyFile(std::FILE* file);

class OpenedFile {
 public:
  // Opens `path` for reading: never through a symbolic link, only a regular file of this user's
  // that no one else may write to. Nothing, with the reason in GetLastError, otherwise.
  // POSIX: O_NOFOLLOW; the owner must be the effective user and the mode must lack group and
  // other write bits.
  // Windows: never a reparse point (a link or junction); the owner must be the user (or the
  // user's default owner, such as Administrators); the share mode is FILE_SHARE_READ only, so
  // nobody can write, rename or delete the file while this object holds it.
  [[nodiscard]] static std::optional<OpenedFile> OpenProgram(const char* path);

  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  [[nodiscard]] std::uint64_t size() const { return m_size; }
  [[nodiscard]] FileId id() const { return m_id; }
  // The path it was opened from, and the system's open file, for checks that the system makes on
  // the file itself (Windows: its Authenticode signature). Still owned by this object.
  [[nodiscard]] const std::string& path() const { return m_path; }
  [[nodiscard]] PlatformFile platform_file() const { return m_file; }
  // Reads exactly `size` bytes at `offset`; false when they are not all there.
  [[nodiscard]] bool ReadAt(std::uint64_t offset, void* out, std::size_t size) const;
#ifndef _WIN32
  // Cuts the file to its first `size` bytes (no more than it has), through the descriptor held
  // since it was opened (never its name), after making sure that it is still this very file of
  // the size that was checked; false, with the reason in GetLastError, otherwise. (POSIX: how a
  // setup program loses its appended signature before it starts.)
  [[nodiscard]] bool CutTo(std::uint64_t size);
#endif

  // Starts this very file as a program, as CreateProcessA does (same arguments and results);
  // `application` is the text the program gets as argv[0]. Whatever the program is, a compiled
  // one or a `#!` script, it starts. The caller keeps the file where only it can change it (a
  // private folder), so the file that was checked is the file that runs.
  // POSIX: through descriptors, never a path another user could redirect: a compiled program
  // through the held one (fexecve); a `#!` script, whose interpreter opens the file again, as
  // /proc/self/fd/<n>/<name> through its folder's descriptor (which it inherits), after making
  // sure that the name there is still this file.
  // Windows: by its path, which the held file keeps from being written, renamed or deleted, and
  // with no handle of the launcher's inherited, whatever the launcher itself inherited. A
  // program that needs administrator rights (CreateProcessA fails with ERROR_ELEVATION_REQUIRED)
  // is started elevated through the shell instead, the user asked to allow it; `info` then holds
  // only the process handle, and a declined prompt fails with ERROR_CANCELLED.
  BOOL CreateProcess(LPCSTR application, LPSTR command_line, LPSTARTUPINFOA startup_info,
                     LPPROCESS_INFORMATION info) const;

 private:
  OpenedFile(PlatformFile file, std::string path, std::uint64_t size, FileId id)
      : m_file(file), m_path(std::move(path)), m_size(size), m_id(id) {}
  PlatformFile m_file = InvalidPlatformFile();
  std::string m_path;
  std::uint64_t m_size = 0;
  FileId m_id;
};

}  // namespace quorb
