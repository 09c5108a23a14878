// The user's desktop folder as the desktop's user-dirs.dirs file names it (xdg-user-dirs):
// lines `XDG_DESKTOP_DIR="$HOME/Desktop"` or `XDG_DESKTOP_DIR="/an/absolute/path"`, '#' comments.
// Bytes in, result out, so that tests and a fuzzer drive it directly; the file itself is read by
// the POSIX shell layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorb {

// The folder that the first valid XDG_DESKTOP_DIR line of `text` names, with `home` put for a
// leading "$HOME" and without trailing slashes (the root stays "/"). A line is valid when, after
// leading blanks, it is `XDG_DESKTOP_DIR=` and a value in double quotes with nothing but blanks or
// a CR after it; inside the quotes a backslash takes the next character as it is, "$HOME" counts
// only at the start and followed by '/' or by the end, and any other value must be an absolute
// path. A line that is not valid (a relative path, no quotes, an empty value, a control character
// in the folder's name, which is no part of a folder's name) is passed over. Nothing when no line
// is valid.
[[nodiscard]] std::optional<std::string> ReadUserDirsDesktop(std::string_view text, std::string_view home);

}  // namespace quorb
