// Client executables: the ELF section finder, the .res reader and the records inside, on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/formats/resource_data.h"

namespace {

void ReadRecords(std::span<const std::uint8_t> res) {
  const auto entries = quorb::ParseResFile(res);
  if (!entries) return;
  for (const quorb::ResourceEntry& entry : *entries) {
    (void)quorb::FindFixedFileInfo(entry.data);
    (void)quorb::ParseDialogTemplate(entry.data);
    for (unsigned slot = 0; slot < 16; ++slot) (void)quorb::FindStringInBlock(entry.data, slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // The bytes as a .res file, and as an executable whose .rsrc holds one.
  ReadRecords(bytes);
  const auto read_at = [&](std::uint64_t offset, void* out, std::size_t count) {
    if (offset > size || count > size - offset) return false;
    std::memcpy(out, data + offset, count);
    return true;
  };
  if (const auto range = quorb::FindElfSection(size, read_at, ".rsrc")) {
    if (range->offset > size || range->size > size - range->offset) __builtin_trap();
    ReadRecords(bytes.subspan(static_cast<std::size_t>(range->offset), static_cast<std::size_t>(range->size)));
  }
  return 0;
}
