// The desktop's user-dirs.dirs file, which any program of the user's session may write.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/formats/user_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kHome = "/home/fuzz";
  const std::optional<std::string> desktop = quorb::ReadUserDirsDesktop(text, kHome);
  if (!desktop) return 0;
  // Always an absolute path, never longer than the home and the file together, without a control
  // character and without a trailing slash unless it is the root.
  if (desktop->empty() || desktop->front() != '/') __builtin_trap();
  if (desktop->size() > kHome.size() + text.size()) __builtin_trap();
  for (const char c : *desktop) {
    if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
  }
  if (desktop->size() > 1 && desktop->back() == '/') __builtin_trap();
  return 0;
}
