// Helpers that the POSIX implementations of the platform operations share. Not for app/,
// params/, env/ or download/: those speak only the Win32-shaped operations.
#pragma once

#include <string>

namespace quorb {

// The file-system form of a path handed to a platform operation: `\` becomes `/`. Only paths
// that reach the file system go through here; text passed on to a client is never rewritten.
std::string ToNativePath(const char* path);

// The directory that stands for the Windows machine: $QUORB_PREFIX, else
// $XDG_DATA_HOME/quorb, else $HOME/.local/share/quorb. Empty when none of them is set.
std::string MachinePrefix();

// Reads a whole file, at most `limit` bytes. False when it cannot be opened or read, or when it
// is larger than the limit; `out` is then left as it was.
[[nodiscard]] bool ReadWholeFile(const std::string& native_path, std::size_t limit, std::string& out);

}  // namespace quorb
