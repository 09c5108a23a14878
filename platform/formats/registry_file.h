// REGEDIT4 registry export files, parsed from text in memory. The registry operations read the
// local-machine hive from such a file; fuzzers and tests drive the parser directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorb {

struct RegistryValue {
  std::string name;  // "" is the default value (@)
  std::uint32_t type = 0;
  std::string data;  // the bytes RegQueryValueExA returns; a string ends in its NUL
};

struct RegistryKey {
  std::string path;  // below the root, e.g. "Software\Ardenvolke\Korvimbale"
  std::vector<RegistryValue> values;

  // Case-insensitive lookup ("" is the default value); null when absent.
  [[nodiscard]] const RegistryValue* FindValue(std::string_view name) const;
};

struct RegistryHive {
  std::vector<RegistryKey> keys;

  // Case-insensitive lookups; null when absent.
  [[nodiscard]] const RegistryKey* FindKey(std::string_view path) const;
};

// Every key of `root` (e.g. "HKEY_LOCAL_MACHINE") that the file defines, with its values after
// the whole file has been applied in order (later lines win, `[-key]` and `"v"=-` delete).
// A file without the REGEDIT4 (or version 5.00) header is an empty hive; a line that does not
// parse is skipped. Never fails on any input.
[[nodiscard]] RegistryHive ParseRegistryFile(std::string_view text, std::string_view root);

}  // namespace quorb
