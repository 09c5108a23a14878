// Section [SIGNED] of a parameter file that carries the operator's signature: which file it is
// (SERIAL, never lower than one accepted before), until when it holds (EXPIRES), and optionally
// the SHA-256 of the one setup program it allows (SETUPSHA256). Readers of outside text: bytes in,
// result out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorb {

inline constexpr char kSignedSection[] = "SIGNED";

struct SignedParams {
  std::uint64_t serial = 0;
  std::int64_t expires = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::optional<std::array<std::uint8_t, 32>> setup_sha256;
};

// A decimal number from 1 to 2^63-1, digits only (no sign, no blanks, no leading zero).
[[nodiscard]] std::optional<std::uint64_t> ParseSerial(std::string_view text);

// A UTC time written YYYY-MM-DDTHH:MM:SSZ, as seconds since 1970; nothing for any other form or
// a date that does not exist (2026-02-30, 25:00:00).
[[nodiscard]] std::optional<std::int64_t> ParseUtcTime(std::string_view text);

// 64 hexadecimal digits (either case) as 32 bytes.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> ParseSha256Hex(std::string_view text);

// The digest as 64 lowercase hexadecimal digits.
[[nodiscard]] std::array<char, 65> FormatSha256Hex(const std::array<std::uint8_t, 32>& digest);

// Reads [SIGNED] of the parameter file's text by the profile reading rules. Nothing when SERIAL or
// EXPIRES is missing or malformed, or SETUPSHA256 is present but not 64 hex digits (an empty one
// counts as present), or the text is UTF-16 (which the profile reader does not read as ANSI).
[[nodiscard]] std::optional<SignedParams> ReadSignedParams(std::string_view text);

enum class SignedVerdict {
  kAccepted,
  kMalformed,      // no [SIGNED] with a valid SERIAL and EXPIRES (see ReadSignedParams)
  kExpired,        // EXPIRES is not later than now
  kBelowAccepted,  // SERIAL is below the highest one accepted before
};

struct SignedAcceptance {
  SignedVerdict verdict = SignedVerdict::kMalformed;
  SignedParams params;  // as read, unless kMalformed
};

// Whether a parameter file whose signature holds may be used: its [SIGNED] must read, expire
// after `now` (seconds since 1970) and carry a SERIAL of at least `accepted_serial` (0 when none
// was accepted yet). The same serial again is the same word of the operator's, and passes.
[[nodiscard]] SignedAcceptance AcceptSignedParams(std::string_view text, std::int64_t now,
                                                  std::uint64_t accepted_serial);

}  // namespace quorb
