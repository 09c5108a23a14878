// Registry export files written by setup programs: the REGEDIT4 reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/formats/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quorb::RegistryHive hive = quorb::ParseRegistryFile(text, "HKEY_LOCAL_MACHINE");
  (void)hive.FindKey("Software\\Ardenvolke\\Korvimbale");
  (void)hive.FindKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  for (const quorb::RegistryKey& key : hive.keys) (void)hive.FindKey(key.path);
  return 0;
}
