#include "platform/posix/native_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorb {

std::string ToNativePath(const char* path) {
  std::string native = path != nullptr ? path : "";
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

std::string ExecutablePath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  return path.substr(0, path.rfind('/') + 1);
}

std::string MachinePrefix() {
  const char* prefix = std::getenv("QUORB_PREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && *data_home != '\0') return std::string(data_home) + "/quorb";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share/quorb";
  return {};
}

bool IsTrustedFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool IsTrustedFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsTrustedFolderPath(const std::string& native_path) {
  if (native_path.empty()) {
    errno = ENOENT;
    return false;
  }
  // Resolved one name at a time from the root, as the system resolves it, so that every folder on
  // the way is looked at: a folder that someone else may write to (and that is not sticky) lets
  // them rename what lies below and put their own in its place, and a link that someone else owns
  // may lead elsewhere by the time the path is used.
  std::vector<std::string> pending;  // names still to resolve, the next one last
  auto push_path = [&pending](const std::string& path) {
    std::vector<std::string> names;
    for (std::string::size_type at = 0; at < path.size();) {
      const std::string::size_type end = std::min(path.find('/', at), path.size());
      if (end > at) names.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  std::string current = "/";
  if (native_path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    push_path(cwd);
  }
  push_path(native_path);
  struct stat st {};
  if (::stat("/", &st) != 0 || !IsTrustedFolder(st)) {
    errno = EPERM;
    return false;
  }
  for (int links = 0; !pending.empty();) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      current = ParentFolder(current);
      continue;
    }
    const std::string next = current == "/" ? "/" + name : current + "/" + name;
    if (::lstat(next.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      // Only its owner can change where a link leads (it lies in a trusted folder).
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        errno = EPERM;
        return false;
      }
      if (++links > 40) {
        errno = ELOOP;
        return false;
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
      target.resize(static_cast<std::size_t>(length));
      if (target.front() == '/') current = "/";
      push_path(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    if (!IsTrustedFolder(st)) {
      errno = EPERM;
      return false;
    }
    current = next;
  }
  return true;
}

bool IsOwnFolderPath(const std::string& native_path) {
  struct stat st {};
  if (!IsTrustedFolderPath(native_path) || ::stat(native_path.c_str(), &st) != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

std::string ParentFolder(const std::string& native_path) {
  std::string::size_type end = native_path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const std::string::size_type slash = native_path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  const std::string::size_type parent_end = native_path.find_last_not_of('/', slash);
  return parent_end == std::string::npos ? "/" : native_path.substr(0, parent_end + 1);
}

std::string UserCacheFolder(const std::string& below) {
  std::string cache;
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache_home != nullptr && *cache_home != '\0') {
    cache = cache_home;
  } else if (home != nullptr && *home != '\0') {
    cache = std::string(home) + "/.cache";
  } else {
    return {};
  }
  // Each missing level is made for this user alone, and only inside a folder that is trusted
  // already: a link on the way to another user's folder must not get a folder of this user's
  // made in there. Levels that exist are taken as they are, and the whole path must then be
  // trusted.
  const std::string full = cache + "/" + below;
  for (std::string::size_type at = 0; at != std::string::npos;) {
    const std::string::size_type next = full.find('/', at + 1);
    const std::string path = full.substr(0, next);
    at = next;
    if (path.empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) continue;
    if (errno != ENOENT || !IsTrustedFolderPath(ParentFolder(path))) return {};
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  }
  // The folder itself is this user's alone: what it holds (a kept download and its record) is
  // taken as this user's own, so a folder that others may write in, even sticky, is not used.
  if (!IsOwnFolderPath(full)) return {};
  return full + "/";
}

std::string UserTempFolder() { return UserCacheFolder("quorb/Temp"); }

int OpenRegularFileForReading(const std::string& native_path, struct stat& st) {
  // O_NONBLOCK: a FIFO in the file's place would otherwise hold open() until a writer comes. It is
  // left on, since it means nothing to a regular file's reads.
  ScopedFd fd(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return fd.release();
}

bool ReadWholeFile(const std::string& native_path, std::size_t limit, std::string& out, struct stat* opened) {
  struct stat st {};
  const ScopedFd fd(OpenRegularFileForReading(native_path, st));
  if (!fd.valid()) return false;
  // The whole file as it was when opened in the first read, then on until a read finds its end
  // (a short read is no proof of one on every file system).
  std::string data;
  std::size_t want = static_cast<std::size_t>(st.st_size) < limit ? static_cast<std::size_t>(st.st_size) + 1 : 16384;
  for (;;) {
    const std::size_t at = data.size();
    data.resize(at + want);
    const ssize_t got = ::read(fd.get(), data.data() + at, want);
    if (got < 0 && errno == EINTR) {
      data.resize(at);
      continue;
    }
    if (got < 0) return false;
    data.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (data.size() > limit) {
      errno = EFBIG;
      return false;
    }
    want = 16384;
  }
  out.swap(data);
  if (opened != nullptr) *opened = st;
  return true;
}

int OpenOwnRegularFile(const std::string& native_path, int flags, mode_t mode, struct stat& st) {
  ScopedFd fd(::open(native_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return -1;
  }
  return fd.release();  // O_NONBLOCK left on: it means nothing to a regular file
}

bool OverwriteFile(int fd, const void* data, std::size_t size, struct stat& after) {
  const auto* p = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  if (::fstat(fd, &after) != 0) return false;
  if (static_cast<std::uint64_t>(after.st_size) <= size) return true;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fstat(fd, &after) == 0;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool ReadExactlyAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t got = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace quorb
