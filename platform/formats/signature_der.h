// The parts of a code signature that both systems read the same way, from their DER bytes: the
// Common Names of a certificate's subject, the content of a time-stamping authority's token
// (RFC 3161 TSTInfo), and the ESS attribute by which the token names its signer's certificate. Bytes in, result out; a
// fuzzer drives them through the setup signature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorb {

// Every Common Name (2.5.4.3) of a DER X.509 Name, in order, as UTF-8 with every byte kept: a
// name with a NUL inside keeps the NUL and what follows it, so it can never equal a name
// without them. UTF8String, PrintableString, IA5String, VisibleString and TeletexString (read as
// Latin-1, as OpenSSL reads it) are taken; BMPString and UniversalString are converted. Nothing
// when the bytes are not exactly one Name, or a Common Name has another type or is not valid
// text of its type.
[[nodiscard]] std::optional<std::vector<std::string>> ReadCommonNames(std::span<const std::uint8_t> name_der);

struct TimestampInfo {
  bool imprint_is_sha256 = false;     // the message imprint's hash algorithm is SHA-256
  std::vector<std::uint8_t> imprint;  // the hashed message: what the authority vouches it saw
  std::int64_t time = 0;              // genTime, seconds since 1970-01-01 00:00:00 UTC
};

// The TSTInfo that a time-stamping token signs: its version (1), policy, message imprint and
// genTime (GeneralizedTime "YYYYMMDDhhmmss[.f...]Z"); what follows is not looked at. Nothing when
// the bytes are not exactly one TSTInfo whose leading fields have those forms.
[[nodiscard]] std::optional<TimestampInfo> ReadTimestampInfo(std::span<const std::uint8_t> der);

// The hash algorithms a certificate identifier of an ESS attribute may use.
enum class CertificateHash { kSha1, kSha256, kSha384, kSha512 };

// The first certificate identifier of a signed ESS attribute: which certificate signed the
// message, by the hash of its whole DER.
struct SigningCertificateId {
  CertificateHash algorithm = CertificateHash::kSha256;
  std::vector<std::uint8_t> hash;
};

// The value of an ESS signingCertificate attribute (RFC 2634: SHA-1 identifiers), or with
// `version2` of a signingCertificateV2 attribute (RFC 5035: SHA-256 unless it names SHA-384 or
// SHA-512): its first certificate identifier, which names the signer's certificate (RFC 5816).
// Nothing when the bytes are not exactly one such value with at least one identifier whose hash
// has its algorithm's length.
[[nodiscard]] std::optional<SigningCertificateId> ReadSigningCertificate(std::span<const std::uint8_t> der,
                                                                         bool version2);

// Seconds since 1970-01-01 00:00:00 UTC of a date and time of the proleptic Gregorian calendar.
[[nodiscard]] std::int64_t SecondsSinceEpoch(int year, int month, int day, int hour, int minute, int second);

}  // namespace quorb
