#include "platform/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

DWORD GetLastError() { return static_cast<DWORD>(errno); }

void SetLastError(DWORD code) { errno = static_cast<int>(code); }

DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD message_id, DWORD /*language_id*/, LPSTR buffer,
                     DWORD /*size*/, void* /*arguments*/) {
  const DWORD wanted = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  if ((flags & wanted) != wanted || buffer == nullptr) {
    errno = EINVAL;
    return 0;
  }
  auto** out = reinterpret_cast<char**>(buffer);
  *out = nullptr;
  // strerror_r (GNU form) follows LC_MESSAGES, which the framework set from the environment.
  char scratch[256];
  const char* text = strerror_r(static_cast<int>(message_id), scratch, sizeof(scratch));
  // glibc answers "Unknown error N" for a code it has no text for; Windows gives nothing then.
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
    errno = EINVAL;
    return 0;
  }
  const std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  std::memcpy(copy, text, length + 1);
  *out = copy;
  return static_cast<DWORD>(length);
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

namespace quorb {

const DWORD kErrorPathTooLong = ENAMETOOLONG;
const DWORD kErrorFileNotFound = ENOENT;
const DWORD kErrorInvalidData = EINVAL;

}  // namespace quorb
