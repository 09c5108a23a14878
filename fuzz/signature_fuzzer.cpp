// Downloaded setup programs: the appended-signature trailer and the CMS signature, on any bytes,
// checked against a fixed test root, so that a signature which chains to it reaches the chain,
// usage and publisher checks, and against a fixed root of time-stamping authorities, so that a
// token in it reaches the timestamp's reading (the token, its TSTInfo, its authority's chain). The input's first byte
// says how the bytes arrive: whether the download announced a length (the hash then runs ahead of the held-back
// window), and in how many pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "download/setup_signature.h"
#include "platform/formats/signature_der.h"

namespace {

std::string g_roots;
std::string g_timestamp_roots;

std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_roots = ReadText(QUORB_FUZZ_PKI "/root.pem");
  g_timestamp_roots = ReadText(QUORB_FUZZ_PKI "/tsa-root.pem");
  if (g_roots.empty() || g_timestamp_roots.empty()) __builtin_trap();  // the fixed roots were not built
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t how = data[0];
  ++data;
  --size;
  if (size >= quorb::kSignatureTrailerSize) {
    const auto trailer = quorb::ParseSignatureTrailer(
        size, std::span<const std::uint8_t>(data + size - quorb::kSignatureTrailerSize, quorb::kSignatureTrailerSize));
    if (trailer && trailer->content_size + trailer->signature_size + quorb::kSignatureTrailerSize != size) {
      __builtin_trap();
    }
  }
  // A token's ESS attribute lies behind the token's own signature, which a fuzzer cannot forge:
  // its reader takes the bytes directly. Bit 5: as a signingCertificateV2.
  (void)quorb::ReadSigningCertificate({data, size}, (how & 0x20) != 0);
  quorb::SetupSignatureStream stream;
  // Bit 0: the length is announced; bit 1: a wrong length is (a server that lies).
  if ((how & 1) != 0) stream.ExpectSize((how & 2) != 0 ? size / 2 + 1 : size);
  const std::size_t pieces = 1 + (how >> 2) % 8;
  const std::size_t piece = size / pieces + 1;
  for (std::size_t at = 0; at < size; at += piece) {
    if (!stream.Append(data + at, std::min(piece, size - at))) return 0;
  }
  const quorb::SignatureCheck check = stream.Finish(QUORB_FUZZ_PUBLISHER, g_roots, g_timestamp_roots);
  // Only a file whose content the publisher's key really signed may verify: a fuzzer cannot forge
  // one, so a valid verdict on anything but the seeds' own bytes is a fault. The seeds carry the
  // marker below in their content.
  if (check == quorb::SignatureCheck::kValid) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("quorb fuzz seed content") == std::string::npos) __builtin_trap();
  }
  return 0;
}
