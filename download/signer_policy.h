// The one signer policy: whether the facts of a setup program's signature, as a system's reader
// found them (platform/code_signature.h), let the program run. The same decision on every system.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/code_signature.h"

namespace quorb {

// How far ahead of `now` a token's time may be: the clocks of the authority and of this machine
// differ a little, never by more.
inline constexpr std::int64_t kTimestampClockSkew = 5 * 60;

// The time of the timestamp, when it counts: its token was found, its signature holds, it names
// its authority's certificate in its signed ESS attribute, it vouches for the signer's signature
// value, its time is no later than `now` plus kTimestampClockSkew, and its authority chains to a
// timestamp root, carries the extended key usage timeStamping as a critical extension and no
// other usage, is valid (as its whole chain) at the token's time, and every certificate above it
// that names its usages names timeStamping among them. Nothing otherwise.
[[nodiscard]] std::optional<std::int64_t> CountedTimestamp(const TimestampFacts& timestamp, std::int64_t now);

// The signer's chain at time `at`: kUntrusted unless it ends at a given root, nothing on it is
// revoked and every certificate of it is valid at `at`; kNotCodeSigning unless the signer carries
// codeSigning, is no authority, has a key usage (when it has one) that allows digitalSignature,
// and every certificate above it that names its usages allows codeSigning or any usage;
// kWrongPublisher unless the signer has exactly one Common Name, byte for byte `publisher`.
[[nodiscard]] SignatureCheck DecideSigner(const ChainFacts& chain, std::string_view publisher, std::int64_t at);

struct SignatureVerdict {
  SignatureCheck check = SignatureCheck::kUntrusted;
  // The time the signer's chain was checked at, when a timestamp counted; nothing when it was
  // checked at `now`.
  std::optional<std::int64_t> stamped_at;
};

// The whole decision: what the reader refused stays refused; otherwise the signer's chain is
// decided at the time of a timestamp that counts, or at `now` without one.
[[nodiscard]] SignatureVerdict DecideSignature(const CodeSignatureFacts& facts, std::string_view publisher,
                                               std::int64_t now);

// The current time, seconds since 1970-01-01 00:00:00 UTC.
[[nodiscard]] std::int64_t CurrentTime();

[[nodiscard]] const char* DescribeSignatureCheck(SignatureCheck check);

}  // namespace quorb
