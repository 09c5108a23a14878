#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/formats/profile_text.h"

namespace {

// A profile file is a few kilobytes; anything past this is not a profile file.
constexpr std::size_t kMaxProfileBytes = 16u << 20;

// The last profile file read or written, as Windows keeps one: a launcher reads the same file
// key after key, and writes the hand-off file key after key. It stands for the file as long as
// the file has the same identity, size and change times. A file read within two seconds of its
// last change is not kept: a file system's clock may tick that coarsely, and a rewrite of the
// same size within the same tick would go unseen.
class LastProfile {
 public:
  // The text of the file at `path`, from the cache when the file is unchanged. False as
  // ReadWholeFile.
  bool Read(const std::string& path, std::string& text) {
    const std::lock_guard lock(mutex_);
    struct stat st {};
    if (path == path_ && ::stat(path.c_str(), &st) == 0 && Same(st)) {
      text = text_;
      return true;
    }
    path_.clear();
    if (!quorb::ReadWholeFile(path, kMaxProfileBytes, text, &st)) return false;
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec - st.st_mtim.tv_sec > 2) Keep(path, st, text);
    return true;
  }

  // What the file at `path`, described by `st`, holds now that `text` was written into it by
  // this process.
  void Wrote(const std::string& path, const struct stat& st, const std::string& text) {
    const std::lock_guard lock(mutex_);
    Keep(path, st, text);
  }

 private:
  bool Same(const struct stat& st) const {
    return S_ISREG(st.st_mode) && st.st_dev == stat_.st_dev && st.st_ino == stat_.st_ino &&
           st.st_size == stat_.st_size && st.st_mtim.tv_sec == stat_.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == stat_.st_mtim.tv_nsec && st.st_ctim.tv_sec == stat_.st_ctim.tv_sec &&
           st.st_ctim.tv_nsec == stat_.st_ctim.tv_nsec;
  }
  void Keep(const std::string& path, const struct stat& st, const std::string& text) {
    path_ = path;
    stat_ = st;
    text_ = text;
  }

  std::mutex mutex_;
  std::string path_;  // empty: nothing kept
  struct stat stat_ {};
  std::string text_;
};

LastProfile& Cache() {
  static LastProfile cache;
  return cache;
}

DWORD StoreCut(const std::string& text, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  const std::size_t count = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  // An embedded NUL ends the value as the caller sees it.
  return static_cast<DWORD>(std::strlen(buffer));
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size,
                               LPCSTR file) {
  std::optional<std::string> value;
  std::string text;
  if (section != nullptr && key != nullptr && file != nullptr && Cache().Read(quorb::ToNativePath(file), text)) {
    value = quorb::FindProfileValue(text, section, key);
  }
  if (section == nullptr || key == nullptr) return StoreCut(std::string(), buffer, size);
  if (!value) {
    std::string fallback = default_value != nullptr ? default_value : "";
    while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
    return StoreCut(fallback, buffer, size);
  }
  return StoreCut(*value, buffer, size);
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  if (section == nullptr || file == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  const std::string path = quorb::ToNativePath(file);
  std::string text;
  if (!Cache().Read(path, text) && errno != ENOENT) return FALSE;
  const std::string edited = quorb::EditProfileText(text, section, key, value);

  // Written in place so that the file keeps its owner and mode (a hand-off file is 0600).
  const quorb::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  struct stat st {};
  if (!fd.valid() || !quorb::OverwriteFile(fd.get(), edited.data(), edited.size(), st)) return FALSE;
  Cache().Wrote(path, st, edited);
  return TRUE;
}
