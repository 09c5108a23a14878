#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/formats/profile_text.h"
#include "platform/posix/native_path.h"

namespace quorb {
namespace {

// A profile file is a few kilobytes; anything past this is not a profile file.
constexpr std::size_t kMaxProfileBytes = 16u << 20;

// The last profile file read or written, read once, as Windows keeps one: a launcher reads the
// same file key after key, and writes the hand-off file key after key. Its index stands for the
// file as long as the file has the same identity, size and change times; a file changed within
// two seconds before it was read is read again on each use (a file system's clock may tick that
// coarsely, and a rewrite of the same size within the same tick would go unseen), but its text
// is indexed again only when it differs.
class LastProfile {
 public:
  // The index of the file at `path`. Null, with errno set, when ReadWholeFile fails.
  std::shared_ptr<const quorb::ProfileIndex> Read(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    struct stat st {};
    if (m_index && path == m_path && m_settled && ::stat(path.c_str(), &st) == 0 && Same(st)) return m_index;
    std::string text;
    if (!quorb::ReadWholeFile(path, kMaxProfileBytes, text, &st)) return nullptr;
    if (!m_index || path != m_path || text != m_index->text()) {
      m_index = std::make_shared<const quorb::ProfileIndex>(std::move(text));
    }
    m_path = path;
    m_stat = st;
    struct timespec now {};
    m_settled = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec - st.st_mtim.tv_sec > 2;
    return m_index;
  }
  // What the file at `path`, described by `st`, holds now that `text` was written into it by
  // this process.
  void Wrote(const std::string& path, const struct stat& st, std::string text) {
    const std::lock_guard lock(m_mutex);
    m_index = std::make_shared<const quorb::ProfileIndex>(std::move(text));
    m_path = path;
    m_stat = st;
    m_settled = true;
  }

 private:
  bool Same(const struct stat& st) const {
    return S_ISREG(st.st_mode) && st.st_dev == m_stat.st_dev && st.st_ino == m_stat.st_ino &&
           st.st_size == m_stat.st_size && st.st_mtim.tv_sec == m_stat.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == m_stat.st_mtim.tv_nsec && st.st_ctim.tv_sec == m_stat.st_ctim.tv_sec &&
           st.st_ctim.tv_nsec == m_stat.st_ctim.tv_nsec;
  }

  std::mutex m_mutex;
  std::string m_path;
  struct stat m_stat {};
  bool m_settled = false;  // m_stat alone tells whether the file changed
  std::shared_ptr<const quorb::ProfileIndex> m_index;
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
}  // namespace quorb

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size,
                               LPCSTR file) {
  std::optional<std::string> value;
  if (section != nullptr && key != nullptr && file != nullptr) {
    if (const auto index = quorb::Cache().Read(quorb::ToNativePath(file))) value = index->Find(section, key);
  }
  if (section == nullptr || key == nullptr) return quorb::StoreCut(std::string(), buffer, size);
  if (!value) {
    std::string fallback = default_value != nullptr ? default_value : "";
    while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
    return quorb::StoreCut(fallback, buffer, size);
  }
  return quorb::StoreCut(*value, buffer, size);
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  if (section == nullptr || file == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  const std::string path = quorb::ToNativePath(file);
  const auto index = quorb::Cache().Read(path);
  if (!index && errno != ENOENT) return FALSE;
  std::string edited = quorb::EditProfileText(index ? index->text() : std::string(), section, key, value);

  // Written in place so that the file keeps its owner and mode (a hand-off file is 0600).
  const quorb::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  struct stat st {};
  if (!fd.valid() || !quorb::OverwriteFile(fd.get(), edited.data(), edited.size(), st)) return FALSE;
  quorb::Cache().Wrote(path, st, std::move(edited));
  return TRUE;
}
