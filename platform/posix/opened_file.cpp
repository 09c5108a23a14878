#include "platform/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/posix/process_spawn.h"
#include "platform/process.h"

namespace quorb {

FileId IdentifyFile(std::FILE* file) {
  struct stat st {};
  if (file == nullptr || ::fstat(::fileno(file), &st) != 0) return {};
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<OpenedFile> OpenedFile::OpenProgram(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return std::nullopt;
  }
  struct stat st {};
  ScopedFd fd(OpenOwnRegularFile(ToNativePath(path), O_RDONLY, 0, st));
  if (!fd.valid()) return std::nullopt;
  // Nobody else may change the program between its check and its start.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return std::nullopt;
  }
  return OpenedFile(fd.release(), ToNativePath(path), static_cast<std::uint64_t>(st.st_size),
                    FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

void ClosePlatformFile(PlatformFile file) { ScopedFd closed(file); }

bool OpenedFile::ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
  return ReadExactlyAt(m_file, offset, out, size);
}

bool OpenedFile::CutTo(std::uint64_t size) {
  if (size > m_size) {
    errno = EINVAL;
    return false;
  }
  // Cut through the descriptor held since the check, never through a name: the file reopened
  // for writing is this very file, whatever became of its name and its folder.
  struct stat st {};
  const std::string self = "/proc/self/fd/" + std::to_string(m_file);
  const ScopedFd fd(::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  // Another file in its place, or this one shorter than it was: a cut would not give the bytes
  // that were checked (ftruncate would fill a shortened file with zeros).
  if (!S_ISREG(st.st_mode) ||
      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != m_id ||
      static_cast<std::uint64_t>(st.st_size) != m_size) {
    errno = EPERM;
    return false;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return false;
  m_size = size;
  return true;
}

BOOL OpenedFile::CreateProcess(LPCSTR application, LPSTR command_line, LPSTARTUPINFOA /*startup_info*/,
                               LPPROCESS_INFORMATION info) const {
  // Started through the descriptor held since the check, never by a path that another user
  // could redirect: the program that runs is the file that was checked, of the size it had.
  struct stat st {};
  if (::fstat(m_file, &st) != 0 || !S_ISREG(st.st_mode) ||
      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != m_id ||
      static_cast<std::uint64_t>(st.st_size) != m_size) {
    errno = EPERM;
    return FALSE;
  }
  // A script is started by its name in its folder, reached through the folder's descriptor (the
  // private folder that only this user can change), and must still be this very file there.
  const std::string::size_type slash = m_path.rfind('/');
  const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
  const ScopedFd folder(::open(ParentFolder(m_path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat named {};
  if (!folder.valid() || ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    errno = EPERM;
    return FALSE;
  }
  return SpawnOpenedProgram(m_file, folder.get(), name.c_str(), application, command_line, info);
}

}  // namespace quorb
