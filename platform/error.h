// The thread's last-error code and the system's texts for it.
//
// POSIX: the codes are errno values, and the texts are strerror's in the user's locale.
#pragma once

#include "platform/win_types.h"

#ifdef _WIN32
#include <windows.h>
#else
DWORD GetLastError();
void SetLastError(DWORD code);

// Supports the one form the launcher uses: FORMAT_MESSAGE_FROM_SYSTEM with
// FORMAT_MESSAGE_ALLOCATE_BUFFER (and FORMAT_MESSAGE_IGNORE_INSERTS or
// FORMAT_MESSAGE_ARGUMENT_ARRAY: strerror's texts have no inserts). `buffer` is then really a
// `char**` that receives a text to release with LocalFree. Returns the text's length without the
// NUL, or 0 (and no allocation) when the system has no text for the code or the form is another.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer, DWORD size,
                     void* arguments);

// Releases a buffer that FormatMessageA allocated; null is allowed. Returns null on success.
HLOCAL LocalFree(HLOCAL memory);
#endif  // _WIN32

namespace quorb {

// The error code for a path, or a command line, that does not fit its MAX_PATH buffer.
extern const DWORD kErrorPathTooLong;
// The error code for data that cannot be written as it is (a line break inside a value).
extern const DWORD kErrorInvalidData;
// The error code for a file that is not there.
extern const DWORD kErrorFileNotFound;

}  // namespace quorb
