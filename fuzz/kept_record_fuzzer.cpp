// The kept download record's texts for the hash's state and the kept file's stamp: whatever the
// record holds (a user's editor, a crash, another program), reading it never fails but by saying
// nothing, and what reads is exactly what the writer writes for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/kept_download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto state = quorb::ReadHashState(text)) {
    if (state->bytes % 64 != 0 || quorb::WriteHashState(*state) != text) __builtin_trap();
  }
  if (const auto stamp = quorb::ReadFileStamp(text)) {
    if (quorb::WriteFileStamp(*stamp) != text) __builtin_trap();
  }
  return 0;
}
