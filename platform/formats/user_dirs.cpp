#include "platform/formats/user_dirs.h"

namespace quorb {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The folder that one line's quoted value names, or nothing when the line is no valid entry.
std::optional<std::string> DesktopFromValue(std::string_view value, std::string_view home) {
  if (value.empty() || value.front() != '"') return std::nullopt;
  value.remove_prefix(1);
  // The writer of this file escapes '"', '\\', '$' and '`' with a backslash, as a shell would.
  std::string name;
  std::size_t i = 0;
  bool closed = false;
  bool home_relative = false;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\' && i + 1 < value.size()) {
      c = value[++i];
    } else if (c == '$' && name.empty() && !home_relative && value.substr(i, 5) == "$HOME") {
      i += 4;
      home_relative = true;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    name.push_back(c);
  }
  if (!closed) return std::nullopt;
  for (++i; i < value.size(); ++i) {
    if (!IsBlank(value[i]) && value[i] != '\r') return std::nullopt;
  }
  std::string path;
  if (home_relative) {
    // "$HOMEfoo" names no folder under the home; taken as it stands it would be a sibling of it.
    if (!name.empty() && name.front() != '/') return std::nullopt;
    path.assign(home);
    path += name;
  } else if (!name.empty() && name.front() == '/') {
    path = std::move(name);
  } else {
    return std::nullopt;  // relative paths are not valid in this file
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<std::string> ReadUserDirsDesktop(std::string_view text, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.substr(0, kKey.size()) != kKey) continue;
    if (std::optional<std::string> path = DesktopFromValue(line.substr(kKey.size()), home)) return path;
  }
  return std::nullopt;
}

}  // namespace quorb
