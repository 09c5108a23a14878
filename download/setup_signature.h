// The signature appended to a setup program, in the layout of Linux kernel module signing:
//
//   content | CMS SignedData (DER, detached, SHA-256) | info (12 bytes) | "~Module signature appended~\n"
//
// A setup program may run only when its signature checks over exactly the content, its signer
// chains to one of the launcher's own roots and is valid now, may sign code, and is named by the
// expected publisher. A certificate that must not vouch for code fails even under the right root
// and name: a signer that is an authority, or whose key usage lacks digitalSignature, and a chain
// with a certificate whose extended key usage allows neither code signing nor any use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/opened_file.h"

namespace quorb {

inline constexpr std::string_view kSignatureMagic = "~Module signature appended~\n";
inline constexpr std::size_t kSignatureInfoSize = 12;
inline constexpr std::size_t kSignatureTrailerSize = kSignatureInfoSize + 28;
// A signature with its certificates is a few kilobytes; more is not a signature.
inline constexpr std::uint32_t kMaxSignatureSize = 1u << 20;

struct SignatureTrailer {
  std::uint64_t content_size = 0;
  std::uint64_t signature_offset = 0;  // == content_size
  std::uint32_t signature_size = 0;
};

// Reads the last kSignatureTrailerSize bytes of a file of `file_size` bytes. Nothing unless the
// magic is there, the info says PKCS#7 with no signer or key id, and the signature's length fits
// the file (and kMaxSignatureSize).
[[nodiscard]] std::optional<SignatureTrailer> ParseSignatureTrailer(std::uint64_t file_size,
                                                                    std::span<const std::uint8_t> tail);

// The trailer that follows a signature of `signature_size` bytes: the info (PKCS#7, no signer or
// key id, the length big-endian) and the magic. What ParseSignatureTrailer reads back.
[[nodiscard]] std::array<std::uint8_t, kSignatureTrailerSize> MakeSignatureTrailer(std::uint32_t signature_size);

enum class SignatureCheck {
  kValid,
  kNoSignature,     // no trailer, or one that does not parse
  kMalformed,       // the signature is not a detached SHA-256 CMS SignedData of plain data with one signer
  kBadSignature,    // it does not check over the content
  kUntrusted,       // the signer does not chain to a root, or is not valid now
  kNotCodeSigning,  // the signer's certificate, or one above it, does not allow code signing
  kWrongPublisher,  // the signer's Common Name is not the publisher's
  kUnreadable,      // the file could not be read
};

[[nodiscard]] const char* DescribeSignatureCheck(SignatureCheck check);

// A signed setup program, checked as its bytes go by: they are hashed as they arrive, except for
// the last ones, which may be the signature and its trailer and are held back until the end. So
// a download is checked without reading the file again, in the same memory whatever its size.
//
// A large file is hashed on a thread of the stream's own, from a ring buffer of fixed size that
// Append copies into, so that the hash runs beside the transfer instead of adding to it. Append
// waits only when the hash falls a whole ring behind. The caller's bytes are never kept: its
// buffer is free again when Append returns. One caller thread at a time.
class SetupSignatureStream {
 public:
  SetupSignatureStream();
  SetupSignatureStream(const SetupSignatureStream&) = delete;
  SetupSignatureStream& operator=(const SetupSignatureStream&) = delete;
  ~SetupSignatureStream();

  // Forgets everything taken so far (a download that starts again).
  void Reset();
  // The whole file will be `size` bytes (an HTTP Content-Length): all but its last bytes can be
  // hashed straight away, without being held. Only before the first Append.
  void ExpectSize(std::uint64_t size);
  // Takes the next bytes of the file; false when hashing failed (nothing verifies then). Bytes
  // still being hashed when Append returns true may fail later: the next Append, or Finish, says so.
  [[nodiscard]] bool Append(const void* data, std::size_t size);
  [[nodiscard]] std::uint64_t size() const { return total_; }

  // Verifies what was taken as a whole file against the roots in `roots_pem` (PEM certificates;
  // none means nothing verifies) and the publisher's Common Name. Ends the stream.
  [[nodiscard]] SignatureCheck Finish(std::string_view publisher, std::string_view roots_pem);
  // Once Finish has said kValid: how many of the file's first bytes the signature covers, which
  // is the program without its appended signature. 0 before, and after any other outcome.
  [[nodiscard]] std::uint64_t signed_size() const { return signed_size_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t total_ = 0;
  std::uint64_t signed_size_ = 0;
};

// Verifies a whole file the same way, reading it a megabyte at a time.
[[nodiscard]] SignatureCheck VerifySetupSignature(const OpenedFile& file, std::string_view publisher,
                                                  std::string_view roots_pem);

}  // namespace quorb
