// The spawn behind CreateProcessA, shared by the POSIX implementations that start programs.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace quorb {

// Starts `program` (a file-system path) with argv[0] = `application` and, when `command_line`
// begins with `application` and one blank, argv[1] = the rest; see CreateProcessA.
BOOL SpawnProcess(const std::string& program, LPCSTR application, LPCSTR command_line, LPPROCESS_INFORMATION info);

// The same for the program open at `fd` (a regular file opened for reading), started through the
// descriptor itself (fexecve), never a path. A `#!` script gets a copy of the descriptor that
// stays open in it, so that its interpreter can read it as /dev/fd/<n>.
BOOL SpawnOpenedProgram(int fd, LPCSTR application, LPCSTR command_line, LPPROCESS_INFORMATION info);

}  // namespace quorb
