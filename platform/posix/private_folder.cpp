#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

}  // namespace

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
