// Downloaded setup programs: the appended-signature trailer and the CMS signature, on any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "download/setup_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= quorb::kSignatureTrailerSize) {
    const auto trailer = quorb::ParseSignatureTrailer(
        size, std::span<const std::uint8_t>(data + size - quorb::kSignatureTrailerSize, quorb::kSignatureTrailerSize));
    if (trailer && trailer->content_size + trailer->signature_size + quorb::kSignatureTrailerSize != size) {
      __builtin_trap();
    }
  }
  // No roots: nothing may ever verify, whatever the bytes.
  quorb::SetupSignatureStream stream;
  const std::size_t half = size / 2;
  if (!stream.Append(data, half) || !stream.Append(data + half, size - half)) return 0;
  if (stream.Finish("QuorbLauncher Fuzz Publisher", "") == quorb::SignatureCheck::kValid) __builtin_trap();
  return 0;
}
