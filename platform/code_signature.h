// The code signature of a setup program as facts: what each system's reader finds in the
// signature and its certificates, for the one signer policy (download/signer_policy.h) to decide.
//
// POSIX: the signature appended to the program, read with OpenSSL (download/setup_signature.cpp).
// Windows: Authenticode, read with the system's WinVerifyTrust and CryptoAPI (ReadCodeSignature).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opened_file.h"

namespace quorb {

// The verdict on a setup program's signature, the same on every system.
enum class SignatureCheck {
  kValid,
  kNoSignature,     // no signature (POSIX: no trailer, or one that does not parse)
  kMalformed,       // the signature is not a detached SHA-256 CMS SignedData of plain data with one signer
  kBadSignature,    // it does not check over the content
  kUntrusted,       // the signer does not chain to a root, is revoked, or is not valid at the time that applies
  kNotCodeSigning,  // the signer's certificate, or one above it, does not allow code signing
  kWrongPublisher,  // the signer's Common Name is not the publisher's
  kUnreadable,      // the file could not be read
};

inline constexpr char kCodeSigningUsage[] = "1.3.6.1.5.5.7.3.3";
inline constexpr char kTimeStampingUsage[] = "1.3.6.1.5.5.7.3.8";
inline constexpr char kAnyExtendedKeyUsage[] = "2.5.29.37.0";

// What the policy needs to know of one certificate.
struct CertificateFacts {
  // Every Common Name of the subject, each byte kept (platform/formats/signature_der.h); nothing
  // when the subject does not read.
  std::optional<std::vector<std::string>> common_names;
  // The extended key usage extension: whether there is one, whether it reads, whether it is
  // critical, and its usages (dotted object identifiers).
  bool has_extended_key_usage = false;
  bool extended_key_usage_unreadable = false;
  bool extended_key_usage_critical = false;
  std::vector<std::string> extended_key_usages;
  // Basic constraints CA:TRUE (an extension that does not read counts as an authority).
  bool is_authority = false;
  // The key usage extension, when there is one: whether it allows digitalSignature.
  bool has_key_usage = false;
  bool allows_digital_signature = false;
  // The validity, seconds since 1970-01-01 00:00:00 UTC, both ends included.
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// A certificate's chain as the reader built it, without regard to time (the policy decides which
// time applies).
struct ChainFacts {
  // The chain ends at one of the roots given, and every signature on it holds.
  bool ends_at_given_root = false;
  // A certificate of the chain is revoked (Windows, where it names a distribution point).
  bool revoked = false;
  std::vector<CertificateFacts> certificates;  // the certificate itself first, the root last
};

// A time-stamping authority's token on the signer's signature, as found.
struct TimestampFacts {
  bool found = false;
  bool token_signature_holds = false;  // the token's own signature, over what it says
  bool imprint_matches = false;        // it vouches for this signer's signature value
  std::int64_t time = 0;               // when, by the authority
  // The token's signed ESS signingCertificate or signingCertificateV2 attribute (RFC 3161, RFC
  // 5816) names the certificate that signed it: its first certificate identifier's hash is that
  // certificate's, by the algorithm the attribute names.
  bool names_authority = false;
  ChainFacts authority;  // the token's signer, chained to the timestamp roots
};

struct CodeSignatureFacts {
  // What the reader itself refused the file for; kValid when the facts below are to decide.
  SignatureCheck refused = SignatureCheck::kValid;
  ChainFacts signer;
  TimestampFacts timestamp;
};

// Windows only: reads the Authenticode signature of the open program `file`. The system's
// WinVerifyTrust (WINTRUST_ACTION_GENERIC_VERIFY_V2, no user interface) must accept the file,
// apart from the signer's time and the system's own roots, which the policy and the launcher's
// roots decide: a file it finds unsigned or changed is refused here. So is, as kMalformed, a file
// whose certificate table holds bytes after its one signature other than the zeros that align
// it, since the signature's hash does not cover that table (platform/formats/pe_signature.h).
// The signer's chain is built with the PEM certificates of `roots_pem` as the only roots (the
// system's trusted roots count for nothing; none given means no chain ends at a given root), and
// checked for revocation where its certificates name a distribution point: a revoked certificate
// is reported, a list that cannot be fetched is not. An RFC 3161 countersignature
// (1.3.6.1.4.1.311.3.3.1) is read as the timestamp, its authority chained to
// `timestamp_roots_pem` alone.
[[nodiscard]] CodeSignatureFacts ReadCodeSignature(const OpenedFile& file, std::string_view roots_pem,
                                                   std::string_view timestamp_roots_pem);

// Windows only: the SHA-256 of bytes given in pieces, by the system's CNG.
class Sha256Digest {
 public:
  Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  ~Sha256Digest();
  // Hashes the next bytes; false when the system could not (then Finish gives nothing).
  [[nodiscard]] bool Update(const void* data, std::size_t size);
  // The digest of all the bytes given; nothing when any of them could not be hashed. Only once.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 32>> Finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Windows only: reads `signature`, a DER CMS SignedData with detached content over exactly the
// bytes of `content` (the parameter file), with CryptoAPI. Refused as kMalformed unless it is one
// signer's SHA-256 signature of plain data (id-data) with signed attributes, carrying the signer's
// certificate and no content of its own; as kBadSignature unless the signer's signature holds and
// its message digest is the content's SHA-256. The signer's chain is built as ReadCodeSignature
// builds it, with `roots_pem` as the only roots. No timestamp is read: the policy decides the
// signer at the current time.
[[nodiscard]] CodeSignatureFacts ReadDetachedSignature(std::span<const std::uint8_t> content,
                                                       std::span<const std::uint8_t> signature,
                                                       std::string_view roots_pem);

}  // namespace quorb
