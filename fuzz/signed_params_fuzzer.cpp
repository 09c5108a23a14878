// Section [SIGNED] of a parameter file as the server sends it: its serial, expiry and setup digest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "params/signed_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto read = quorb::ReadSignedParams(text)) {
    // What was accepted must read back as itself.
    if (read->serial == 0 || read->serial > 0x7fffffffffffffffull) __builtin_trap();
    if (read->setup_sha256 &&
        quorb::ParseSha256Hex(quorb::FormatSha256Hex(*read->setup_sha256).data()) != read->setup_sha256) {
      __builtin_trap();
    }
  }
  (void)quorb::ParseUtcTime(text);
  (void)quorb::ParseSerial(text);
  return 0;
}
