// The required version from the parameter file against an installed version text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "env/version_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Installed text, a NUL, the required text (at most 255 characters, as the record holds).
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  std::string installed = input.substr(0, split == std::string::npos ? 0 : split).substr(0, 23);
  std::string required = (split == std::string::npos ? input : input.substr(split + 1)).substr(0, 255);
  installed.push_back('\0');
  required.push_back('\0');
  const int result = quorb::CompareVersionTexts(installed.data(), required.data());
  if (result != 0 && result != 1) __builtin_trap();
  (void)quorb::ReadVersionPiece(required.c_str());
  return 0;
}
