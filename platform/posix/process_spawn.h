// The spawn behind CreateProcessA, shared by the POSIX implementations that start programs.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace quorb {

// Starts `program` (a file-system path) with argv[0] = `application` and, when `command_line`
// begins with `application` and one blank, argv[1] = the rest; see CreateProcessA. The program
// gets the null device on descriptors 0-2 and no other descriptor of the launcher's.
BOOL SpawnProcess(const std::string& program, LPCSTR application, LPCSTR command_line, LPPROCESS_INFORMATION info);

// The same for the program open at `fd` (a regular file opened for reading), named `name` in the
// folder open at `folder`, started through descriptors, never a path: a compiled program through
// its own (fexecve), a `#!` script as /proc/self/fd/<folder>/<name>, the folder's descriptor
// staying open in it, so that its interpreter reads the file there and $0 names it.
BOOL SpawnOpenedProgram(int fd, int folder, const char* name, LPCSTR application, LPCSTR command_line,
                        LPPROCESS_INFORMATION info);

}  // namespace quorb
