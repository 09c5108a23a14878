// How each system names an open file, for the few shared headers that hold one.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace quorb {

#ifdef _WIN32
using PlatformFile = HANDLE;
#else
using PlatformFile = int;  // a file descriptor
#endif

// No file: INVALID_HANDLE_VALUE on Windows, -1 on POSIX.
[[nodiscard]] inline PlatformFile InvalidPlatformFile() {
#ifdef _WIN32
  return INVALID_HANDLE_VALUE;
#else
  return -1;
#endif
}

// Closes `file` (nothing for InvalidPlatformFile()), leaving the error code of a failure being
// reported as it was. Each system's; for the shared code that owns a PlatformFile.
void ClosePlatformFile(PlatformFile file);

}  // namespace quorb
