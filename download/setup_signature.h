// The signature appended to a setup program, in the layout of Linux kernel module signing:
//
//   content | CMS SignedData (DER, detached, SHA-256) | info (12 bytes) | "~Module signature appended~\n"
//
// A setup program may run only when its signature checks over exactly the content and the one
// signer policy (download/signer_policy.h) accepts its signer: chained to one of the launcher's
// own roots, valid now or at the time of a timestamp that counts, allowed to sign code, and named
// by the expected publisher. The timestamp is a time-stamping authority's token (RFC 3161) in the
// signer's unsigned attribute id-aa-timeStampToken, over the SHA-256 of the signer's signature
// value; it lies in the part that is cut off before the program starts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "download/signer_policy.h"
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
  [[nodiscard]] std::uint64_t size() const { return m_total; }

  // Verifies what was taken as a whole file against the roots in `roots_pem` (PEM certificates;
  // none means nothing verifies) and the publisher's Common Name. A timestamp counts only when its
  // authority chains to `timestamp_roots_pem` (none: no timestamp counts, the signer must be valid
  // now). Ends the stream.
  [[nodiscard]] SignatureCheck Finish(std::string_view publisher, std::string_view roots_pem,
                                      std::string_view timestamp_roots_pem = {});
  // Once Finish has said kValid: how many of the file's first bytes the signature covers, which
  // is the program without its appended signature. 0 before, and after any other outcome.
  [[nodiscard]] std::uint64_t signed_size() const { return m_signedSize; }
  // Once Finish has decided: the time of the timestamp that counted, at which the signer was
  // checked; nothing when none counted and the signer was checked at the current time.
  [[nodiscard]] std::optional<std::int64_t> stamped_at() const { return m_stampedAt; }
  // Once Finish has said kValid: the SHA-256 of the whole file, its signature included, taken
  // from the hash the check computed anyway (so a published digest costs no second pass).
  // Nothing before and after any other outcome. On Windows, where the system checks the file's
  // Authenticode signature, the stream hashes only for this, and it is set once
  // VerifyDownloadedSetup has said kValid.
  [[nodiscard]] const std::optional<std::array<std::uint8_t, 32>>& whole_sha256() const { return m_wholeSha256; }

 private:
  friend SignatureCheck VerifyDownloadedSetup(SetupSignatureStream& stream, const OpenedFile& setup,
                                              std::string_view publisher, std::string_view roots_pem,
                                              std::string_view timestamp_roots_pem);
  struct State;
  std::unique_ptr<State> m_state;
  std::uint64_t m_total = 0;
  std::uint64_t m_signedSize = 0;
  std::optional<std::int64_t> m_stampedAt;
  std::optional<std::array<std::uint8_t, 32>> m_wholeSha256;
};

// Verifies a whole file the same way (POSIX: reading it a megabyte at a time; Windows: its
// Authenticode signature). `stamped_at`, when given, receives what stamped_at() says.
[[nodiscard]] SignatureCheck VerifySetupSignature(const OpenedFile& file, std::string_view publisher,
                                                  std::string_view roots_pem, std::string_view timestamp_roots_pem = {},
                                                  std::optional<std::int64_t>* stamped_at = nullptr);

// The check of a downloaded setup program, `setup`, whose bytes went through `stream` as they
// were written: POSIX decides on what the stream took (Finish), Windows on the file's own
// Authenticode signature. Either way the stream is used up.
[[nodiscard]] SignatureCheck VerifyDownloadedSetup(SetupSignatureStream& stream, const OpenedFile& setup,
                                                   std::string_view publisher, std::string_view roots_pem,
                                                   std::string_view timestamp_roots_pem);

// Once VerifyDownloadedSetup has said kValid: leaves `setup` holding exactly what its signature
// covers. POSIX: cuts the appended signature off (OpenedFile::CutTo to stream.signed_size());
// false, with the reason in GetLastError, when that fails. Windows: Authenticode covers the
// whole file, which stays as it is.
[[nodiscard]] bool CutToSignedContent(OpenedFile& setup, const SetupSignatureStream& stream);

// Verifies `signature`, a DER CMS SignedData with detached content, over exactly the bytes of
// `content` (the parameter file), by the same rules and the same signer policy as a setup
// program's appended signature: SHA-256, one signer, chained to `roots_pem`, named `publisher`.
// POSIX reads it with OpenSSL, where a timestamp under `timestamp_roots_pem` may count; Windows
// with CryptoAPI (platform/code_signature.h), where the signer is decided at the current time.
[[nodiscard]] SignatureCheck VerifyDetachedSignature(std::span<const std::uint8_t> content,
                                                     std::span<const std::uint8_t> signature,
                                                     std::string_view publisher, std::string_view roots_pem,
                                                     std::string_view timestamp_roots_pem = {});

// The same check of a parameter file's signature, begun before the file arrives. OpenSSL's first
// use costs milliseconds (decoding the roots, finding SHA-256 and the signature algorithms among
// its provider's), more than the check itself: the constructor starts that work on a thread of
// its own, so that it runs while the file and its signature download, and Verify uses what it
// prepared. Verify says exactly what VerifyDetachedSignature says for the same roots and
// arguments; when no thread can be had, it prepares on the caller, as that would. Windows, where
// CryptoAPI checks, prepares nothing. `roots_pem` must outlive the object, which waits for its
// thread when it goes. One caller thread at a time.
class DetachedSignatureCheck {
 public:
  explicit DetachedSignatureCheck(std::string_view roots_pem);
  DetachedSignatureCheck(const DetachedSignatureCheck&) = delete;
  DetachedSignatureCheck& operator=(const DetachedSignatureCheck&) = delete;
  ~DetachedSignatureCheck();

  [[nodiscard]] SignatureCheck Verify(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
                                      std::string_view publisher, std::string_view timestamp_roots_pem = {});

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace quorb
