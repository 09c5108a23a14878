#include "platform/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/formats/profile_text.h"

namespace {

// A profile file is a few kilobytes; anything past this is not a profile file, and reading it
// whole 18 times over would only waste the user's time.
constexpr std::size_t kMaxProfileBytes = 16u << 20;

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
  if (section != nullptr && key != nullptr && file != nullptr &&
      quorb::ReadWholeFile(quorb::ToNativePath(file), kMaxProfileBytes, text)) {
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
  if (!quorb::ReadWholeFile(path, kMaxProfileBytes, text) && errno != ENOENT) return FALSE;
  const std::string edited = quorb::EditProfileText(text, section, key, value);

  // Written in place so that the file keeps its owner and mode (a hand-off file is 0600).
  const quorb::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return FALSE;
  std::size_t done = 0;
  while (done < edited.size()) {
    const ssize_t wrote = ::write(fd.get(), edited.data() + done, edited.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return FALSE;  // a failed write leaves the file longer, never shorter
    done += static_cast<std::size_t>(wrote);
  }
  // Only a complete write may drop the old tail.
  return ::ftruncate(fd.get(), static_cast<off_t>(edited.size())) == 0 ? TRUE : FALSE;
}
