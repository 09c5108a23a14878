// A downloaded Windows setup program's certificate table, on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/formats/pe_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read_at = [&](std::uint64_t offset, void* out, std::size_t count) {
    if (offset > size || count > size - offset) return false;
    std::memcpy(out, data + offset, count);
    return true;
  };
  const std::optional<quorb::FileRange> found = quorb::FindSoleAuthenticodeSignature(size, read_at);
  if (!found) return 0;
  // The signature is one SEQUENCE inside the file, after its entry's header, and only the zeros
  // that align it follow it.
  if (found->offset < 8 || found->offset > size || found->size > size - found->offset) __builtin_trap();
  if (data[found->offset] != 0x30) __builtin_trap();
  const std::size_t end = found->offset + found->size;
  if (size - end >= 8) __builtin_trap();
  for (std::size_t i = end; i < size; ++i) {
    if (data[i] != 0) __builtin_trap();
  }
  return 0;
}
