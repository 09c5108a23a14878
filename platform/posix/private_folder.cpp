#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/native_path.h"
#include "platform/win_types.h"

namespace quorb {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the folder open at `fd` holds nothing but "." and "..".
bool IsEmptyFolder(int fd) {
  ScopedFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return false;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
  if (dir == nullptr) return false;
  (void)copy.release();  // the stream owns it now
  bool empty = true;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  }
  return empty;
}

// The names in the folder open at `fd`, without "." and "..".
std::optional<std::vector<std::string>> FolderEntries(int fd) {
  ScopedFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return std::nullopt;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
  if (dir == nullptr) return std::nullopt;
  (void)copy.release();  // the stream owns it now
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  return names;
}

// A name that PrivateFolder::Create gives: `prefix` and mkdtemp's six letters or digits.
bool IsMadeName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// What a setup program may have made in its folder, nested deeper than this, stays.
constexpr int kMaxRemovedDepth = 16;

// Removes everything in the folder open at `fd`, through that descriptor: a link is removed as a
// name, never followed.
void RemoveContents(int fd, int depth) {
  const std::optional<std::vector<std::string>> names = FolderEntries(fd);
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      (void)::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    if (depth >= kMaxRemovedDepth) continue;
    ScopedFd inner(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid()) continue;
    RemoveContents(inner.get(), depth + 1);
    (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

void RemoveLeftoversIn(const std::string& folder, const std::string& prefix) {
  if (folder.empty() || !IsTrustedFolderPath(folder)) return;
  ScopedFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return;
  const std::optional<std::vector<std::string>> names = FolderEntries(parent.get());
  if (!names) return;
  for (const std::string& name : *names) {
    if (!IsMadeName(name, prefix)) continue;
    ScopedFd left(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!left.valid() || ::fstat(left.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // The launcher that made it holds it for as long as it lives (a launcher of another machine
    // prefix may share this temporary folder); one that cannot be told free stays.
    if (::flock(left.get(), LOCK_EX | LOCK_NB) != 0) continue;
    RemoveContents(left.get(), 1);
    struct stat named {};
    if (::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, named)) {
      (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
}

}  // namespace

void PrivateFolder::RemoveLeftovers(const char* temp_dir, const char* prefix) {
  if (temp_dir == nullptr || prefix == nullptr || *prefix == '\0') return;
  const int saved = errno;
  std::string folder = ToNativePath(temp_dir);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  RemoveLeftoversIn(folder, prefix);
  // Where Create puts updates when this folder cannot run programs.
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
    std::string own = UserTempFolder();
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    if (own != folder) RemoveLeftoversIn(own, prefix);
  }
  errno = saved;
}

std::optional<PrivateFolder> PrivateFolder::Create(const char* temp_dir, const char* prefix) {
  if (temp_dir == nullptr || prefix == nullptr) {
    errno = EINVAL;
    return std::nullopt;
  }
  auto make_in = [prefix](const std::string& folder) -> std::optional<PrivateFolder> {
    if (!IsTrustedFolderPath(folder)) return std::nullopt;
    std::string name = folder;
    if (!name.empty() && name.back() != '/') name += '/';
    name += prefix;
    name += "XXXXXX";
    if (name.size() >= MAX_PATH) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
    // Between mkdtemp and this open, a user who may rename entries of the temporary folder could
    // put a folder of theirs under the name: what is opened must be this user's, private and
    // empty, or it is not the one just made. (Then it is not ours to remove either.)
    ScopedFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Held while this launcher lives, so that another one's RemoveLeftovers leaves it alone. A
    // lock that cannot be had means that one is removing this very folder as a leftover.
    if (fd.valid() && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return std::nullopt;
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 ||
        !IsEmptyFolder(fd.get())) {
      errno = EPERM;
      return std::nullopt;
    }
    // Its files are reached through the descriptor; the system must offer that.
    std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    struct stat through {};
    if (::stat(path.c_str(), &through) != 0 || !SameFile(st, through)) {
      ::rmdir(name.c_str());
      errno = ENOENT;
      return std::nullopt;
    }
    return PrivateFolder(fd.release(), std::move(name), std::move(path));
  };

  std::optional<PrivateFolder> made = make_in(ToNativePath(temp_dir));
  struct statvfs fs {};
  if (made && ::fstatvfs(made->m_folder, &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
    // A temporary folder that cannot run programs would refuse every setup program: the user's
    // own folder takes the update.
    const std::string own = UserTempFolder();
    if (!own.empty()) {
      std::optional<PrivateFolder> other = make_in(own);
      if (other) return other;
    }
  }
  return made;
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : m_folder(other.m_folder),
      m_name(std::move(other.m_name)),
      m_path(std::move(other.m_path)),
      m_files(std::move(other.m_files)) {
  other.m_folder = InvalidPlatformFile();
  other.m_files.clear();
}

PrivateFolder::~PrivateFolder() {
  if (m_folder < 0) return;
  const int saved = errno;
  for (const std::string& file : m_files) ::unlinkat(m_folder, file.c_str(), 0);
  // Removed by its name only while that name still stands for this folder: a folder someone put
  // in its place is not ours.
  struct stat held {};
  struct stat named {};
  if (::fstat(m_folder, &held) == 0 && ::lstat(m_name.c_str(), &named) == 0 && SameFile(held, named)) {
    ::rmdir(m_name.c_str());
  }
  ClosePlatformFile(m_folder);
  errno = saved;
}

std::string PrivateFolder::File(const char* name) {
  m_files.emplace_back(name);
  return m_path + "/" + name;
}

}  // namespace quorb
