// Starting programs and waiting for them.
#pragma once

#include "platform/win_types.h"

// Starts `application` (never searched for on a path) with `command_line`. Nonzero once the
// process exists; `info` then holds a process and a thread handle, to close with CloseHandle.
// POSIX: posix_spawn in a session of its own. argv[0] is `application` as given; when the
// command line begins with that text followed by one blank, argv[1] is all the rest, as one
// argument. The child gets the launcher's environment and folder; handles are not inherited.
BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup_info,
                    LPPROCESS_INFORMATION info);

// Waits for a process handle. With INFINITE it returns WAIT_OBJECT_0 once the process has ended
// (also when it had ended before), WAIT_FAILED for a handle that is not a process.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Releases a handle from CreateProcessA; the process itself runs on. Null is refused.
BOOL CloseHandle(HANDLE handle);
