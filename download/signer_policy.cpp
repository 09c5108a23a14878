#include "download/signer_policy.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace quorb {
namespace {

bool Names(const CertificateFacts& certificate, const char* usage) {
  return std::find(certificate.extended_key_usages.begin(), certificate.extended_key_usages.end(), usage) !=
         certificate.extended_key_usages.end();
}

bool ValidAt(const ChainFacts& chain, std::int64_t at) {
  return std::all_of(chain.certificates.begin(), chain.certificates.end(),
                     [at](const CertificateFacts& c) { return c.not_before <= at && at <= c.not_after; });
}

bool Trusted(const ChainFacts& chain, std::int64_t at) {
  return chain.ends_at_given_root && !chain.revoked && !chain.certificates.empty() && ValidAt(chain, at);
}

}  // namespace

std::optional<std::int64_t> CountedTimestamp(const TimestampFacts& timestamp, std::int64_t now) {
  if (!timestamp.found || !timestamp.token_signature_holds || !timestamp.imprint_matches) return std::nullopt;
  // Without the attribute, the token's signature does not say which certificate made it: another
  // certificate of the same key, with other usages or dates, could stand for it.
  if (!timestamp.names_authority) return std::nullopt;
  // A time yet to come would let a certificate that is valid only from then on vouch for a
  // program today.
  if (timestamp.time > now + kTimestampClockSkew) return std::nullopt;
  if (!Trusted(timestamp.authority, timestamp.time)) return std::nullopt;
  // An authority that may do anything else could be a signer of any kind vouching for a time.
  const CertificateFacts& authority = timestamp.authority.certificates.front();
  if (!authority.has_extended_key_usage || authority.extended_key_usage_unreadable ||
      !authority.extended_key_usage_critical || authority.extended_key_usages.size() != 1 ||
      authority.extended_key_usages.front() != kTimeStampingUsage) {
    return std::nullopt;
  }
  // An authority limited to other uses (say, web servers) cannot lend time stamping to what it
  // issues, as with code signing for a publisher.
  for (std::size_t i = 1; i < timestamp.authority.certificates.size(); ++i) {
    const CertificateFacts& above = timestamp.authority.certificates[i];
    if (above.has_extended_key_usage && (above.extended_key_usage_unreadable || !Names(above, kTimeStampingUsage))) {
      return std::nullopt;
    }
  }
  return timestamp.time;
}

SignatureCheck DecideSigner(const ChainFacts& chain, std::string_view publisher, std::int64_t at) {
  if (!Trusted(chain, at)) return SignatureCheck::kUntrusted;
  const CertificateFacts& signer = chain.certificates.front();
  // Without the extension every usage would be allowed; a setup signer must name code signing.
  if (!signer.has_extended_key_usage || signer.extended_key_usage_unreadable || !Names(signer, kCodeSigningUsage)) {
    return SignatureCheck::kNotCodeSigning;
  }
  // An authority signs certificates, not programs; a key limited to other uses makes no signatures.
  if (signer.is_authority || (signer.has_key_usage && !signer.allows_digital_signature)) {
    return SignatureCheck::kNotCodeSigning;
  }
  // An authority limited to other uses (say, web servers) cannot lend code signing to what it issues.
  for (std::size_t i = 1; i < chain.certificates.size(); ++i) {
    const CertificateFacts& above = chain.certificates[i];
    if (!above.has_extended_key_usage) continue;
    if (above.extended_key_usage_unreadable ||
        (!Names(above, kCodeSigningUsage) && !Names(above, kAnyExtendedKeyUsage))) {
      return SignatureCheck::kNotCodeSigning;
    }
  }
  // Byte for byte: a name with more after a NUL is another name, whatever a C string of it says.
  if (!signer.common_names || signer.common_names->size() != 1 || signer.common_names->front() != publisher) {
    return SignatureCheck::kWrongPublisher;
  }
  return SignatureCheck::kValid;
}

SignatureVerdict DecideSignature(const CodeSignatureFacts& facts, std::string_view publisher, std::int64_t now) {
  if (facts.refused != SignatureCheck::kValid) return {facts.refused, std::nullopt};
  const std::optional<std::int64_t> stamped_at = CountedTimestamp(facts.timestamp, now);
  return {DecideSigner(facts.signer, publisher, stamped_at.value_or(now)), stamped_at};
}

std::int64_t CurrentTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* DescribeSignatureCheck(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kValid:
      return "valid";
    case SignatureCheck::kNoSignature:
      return "no appended signature";
    case SignatureCheck::kMalformed:
      return "the signature is not a detached SHA-256 CMS SignedData of plain data with one signer";
    case SignatureCheck::kBadSignature:
      return "the signature does not match the content";
    case SignatureCheck::kUntrusted:
      return "the signer does not chain to a trusted root, or is not valid at the time it is checked at";
    case SignatureCheck::kNotCodeSigning:
      return "the signer's certificate, or one above it, does not allow code signing";
    case SignatureCheck::kWrongPublisher:
      return "the signer is not the expected publisher";
    case SignatureCheck::kUnreadable:
      return "the file cannot be read";
  }
  return "unknown";
}

}  // namespace quorb
