#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/shell.h"

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES /*security*/) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return FALSE;
  }
  return ::mkdir(quorb::ToNativePath(path).c_str(), 0755) == 0 ? TRUE : FALSE;
}

BOOL DeleteFileA(LPCSTR path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return FALSE;
  }
  // unlink also removes a symbolic link itself, never what it points to.
  return ::unlink(quorb::ToNativePath(path).c_str()) == 0 ? TRUE : FALSE;
}

BOOL RemoveDirectoryA(LPCSTR path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return FALSE;
  }
  return ::rmdir(quorb::ToNativePath(path).c_str()) == 0 ? TRUE : FALSE;
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  // The user's own, as on Windows: a folder that another user may write to would let them take
  // every hand-off name or swap an update's folder for their own.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path;
  if (tmpdir != nullptr && *tmpdir != '\0' && quorb::IsTrustedFolderPath(quorb::ToNativePath(tmpdir))) {
    path = tmpdir;
  } else if (const char* home = std::getenv("HOME");
             (home == nullptr || *home == '\0') &&
             (std::getenv("XDG_CACHE_HOME") == nullptr || *std::getenv("XDG_CACHE_HOME") == '\0')) {
    path = "/tmp";
  } else {
    path = quorb::UserTempFolder();
    if (path.empty()) {
      if (errno == 0) errno = EPERM;
      return 0;
    }
  }
  if (path.back() != '/' && path.back() != '\\') path += '/';
  const std::size_t needed = path.size() + 1;
  if (needed > 0xFFFFFFFFu) {
    errno = ENAMETOOLONG;
    return 0;
  }
  if (buffer == nullptr || size < needed) return static_cast<DWORD>(needed);
  std::memcpy(buffer, path.c_str(), needed);
  return static_cast<DWORD>(path.size());
}

UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR temp_file) {
  if (folder == nullptr || temp_file == nullptr) {
    errno = EINVAL;
    return 0;
  }
  std::string base = folder;
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
  if (prefix != nullptr) base.append(prefix, strnlen(prefix, 3));

  auto form = [&](UINT number) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%X.tmp", number);
    return base + hex;
  };
  auto store = [&](const std::string& name) { std::memcpy(temp_file, name.c_str(), name.size() + 1); };

  if (unique != 0) {
    // A given number only forms the name; nothing is created.
    const std::string name = form(unique);
    if (name.size() >= MAX_PATH) {
      errno = ENAMETOOLONG;
      return 0;
    }
    store(name);
    return unique;
  }

  // Windows counts through 16-bit numbers; so do we, starting from the clock.
  UINT number = static_cast<UINT>(std::time(nullptr) ^ (::getpid() << 4)) & 0xFFFF;
  if (number == 0) number = 1;
  for (UINT tries = 0; tries < 0x10000; ++tries) {
    const std::string name = form(number);
    if (name.size() >= MAX_PATH) {
      errno = ENAMETOOLONG;
      return 0;
    }
    const quorb::ScopedFd made(
        ::open(quorb::ToNativePath(name.c_str()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (made.valid()) {
      store(name);
      return number;
    }
    if (errno != EEXIST) return 0;
    number = (number % 0xFFFF) + 1;
  }
  errno = EEXIST;
  return 0;
}

namespace quorb {

DWORD GetAnsiTempPath(DWORD size, LPSTR buffer) { return GetTempPathA(size, buffer); }

bool GetAnsiLocalAppDataPath(char* path) {
  path[0] = '\0';
  LPITEMIDLIST list = nullptr;
  if (SHGetSpecialFolderLocation(nullptr, CSIDL_LOCAL_APPDATA, &list) != S_OK) return false;
  const bool found = SHGetPathFromIDListA(list, path) != FALSE;
  ILFree(list);
  return found;
}

bool CreatePrivateFolder(const char* temp_dir, const char* prefix, char* folder) {
  if (temp_dir == nullptr || prefix == nullptr || folder == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string name = ToNativePath(temp_dir);
  if (!name.empty() && name.back() != '/') name += '/';
  name += prefix;
  name += "XXXXXX";
  if (name.size() >= MAX_PATH) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Looked at before anything is made in it: nothing of this user's goes into a folder that
  // someone else may change, nor through a link into one.
  if (!IsTrustedFolderPath(ParentFolder(name))) return false;
  if (::mkdtemp(name.data()) == nullptr) return false;
  std::memcpy(folder, name.c_str(), name.size() + 1);
  return true;
}

std::FILE* OpenDownloadFile(const char* path, DownloadFileKind kind) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  const bool program = kind == DownloadFileKind::kNewProgram;
  const bool kept = kind == DownloadFileKind::kKeptProgram;
  // A folder that someone else may change could have its file swapped after the download.
  const std::string native = ToNativePath(path);
  if (!IsTrustedFolderPath(ParentFolder(native))) return nullptr;
  // A document keeps its content until ReplaceFileContent: a file we may not write into must not
  // lose it on the way to a "no", nor a download that fails. A program is never an existing file:
  // whatever was there before is not what gets verified.
  struct stat st {};
  ScopedFd fd(
      kept ? OpenOwnRegularFile(native, O_RDWR, 0, st)
           : OpenOwnRegularFile(native, (program ? O_WRONLY | O_EXCL : O_RDWR) | O_CREAT, program ? 0700 : 0666, st));
  if (!fd.valid()) return nullptr;
  // Kept bytes that someone else could have changed are not what gets continued, nor a file
  // with another name, which the rest of the download would be written into as well.
  if (kept && ((st.st_mode & 077) != 0 || st.st_nlink != 1)) {
    errno = EPERM;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd.get(), program ? "wb" : "r+b");
  if (file != nullptr) (void)fd.release();  // the stream owns it now
  return file;
}

bool ReplaceFileContent(std::FILE* file, const void* data, std::size_t size) {
  const int fd = ::fileno(file);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The parameter file is mostly what it was on the last run: then nothing is written at all.
  if (static_cast<std::uint64_t>(st.st_size) == size) {
    std::string old(size, '\0');
    if (ReadExactlyAt(fd, 0, old.data(), size) && std::memcmp(old.data(), data, size) == 0) return true;
  }
  // A write that fails part-way, on a full disk, leaves new bytes before old ones, as a failed
  // write always left a broken file; the next run downloads it again.
  return OverwriteFile(fd, data, size, st);
}

bool WriteDocumentFile(const char* path, const void* data, std::size_t size) {
  std::FILE* const file = OpenDownloadFile(path, DownloadFileKind::kDocument);
  if (file == nullptr) return false;
  const bool written = ReplaceFileContent(file, data, size);
  const int error = errno;
  if (std::fclose(file) != 0 || !written) {
    if (!written) errno = error;
    return false;
  }
  return true;
}

std::optional<std::uint64_t> FreeSpaceFor(std::FILE* file) {
  struct statvfs fs {};
  if (file == nullptr || ::fstatvfs(::fileno(file), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

bool RestartDownloadFile(std::FILE* file) {
  if (std::fflush(file) != 0 || ::ftruncate(::fileno(file), 0) != 0) return false;
  std::rewind(file);
  return true;
}

bool GetKeptDownloadDir(char* path) {
  path[0] = '\0';
  const std::string folder = UserCacheFolder("quorb");
  if (folder.empty() || folder.size() >= MAX_PATH) return false;
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return true;
}

RewritableFile CheckRewritableFile(const char* path) {
  struct stat st {};
  if (path == nullptr || *path == '\0' || ::lstat(ToNativePath(path).c_str(), &st) != 0) {
    if (path != nullptr && *path != '\0' && errno == ENOENT) return RewritableFile::kMissing;
    return RewritableFile::kRefused;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    errno = EPERM;
    return RewritableFile::kRefused;
  }
  return RewritableFile::kUsable;
}

bool MoveDownloadFile(const char* from, const char* to) {
  const std::string source = ToNativePath(from);
  const std::string target = ToNativePath(to);
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // A name already taken at the target stays as it is (rename would replace it).
  if (struct stat there{}; ::lstat(target.c_str(), &there) == 0) {
    errno = EEXIST;
    return false;
  }
  if (::rename(source.c_str(), target.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  // Another file system (a temporary folder of its own): the bytes are copied.
  const ScopedFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return false;
  ScopedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0700));
  if (!out.valid()) return false;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    bool failed = got < 0;
    for (ssize_t at = 0; !failed && at < got;) {
      const ssize_t put = ::write(out.get(), buffer.data() + at, static_cast<std::size_t>(got - at));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        failed = true;
        break;
      }
      at += put;
    }
    if (failed) {
      const int reason = errno;
      (void)::unlink(target.c_str());
      errno = reason;
      return false;
    }
    if (got == 0) break;
  }
  (void)::unlink(source.c_str());
  return true;
}

}  // namespace quorb
