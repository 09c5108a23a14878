/*
 * Parses and judges the [SIGNED] section of a parameter file. ReadSignedParams fetches SERIAL,
 * EXPIRES and the optional SETUPSHA256 through the profile reader and passes each to its own
 * strict parser, so one bad value rejects the whole section. AcceptSignedParams then weighs that
 * result against the current time and the highest serial accepted before. FormatSha256Hex writes a
 * digest back in the form ParseSha256Hex reads.
 */
#include "params/signed_params.h"

#include <limits>

#include "platform/formats/profile_text.h"
#include "platform/formats/signature_der.h"

namespace quorb {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The `count` digits at `at` as a number; -1 unless all are digits.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> ParseSerial(std::string_view text) {
  // A leading '0' refuses both "0" and padded forms such as "007".
  if (text.empty() || text.size() > 19 || text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits cannot wrap 64 bits
  }
  // Nineteen digits can still pass the signed 64-bit maximum: 9223372036854775808, which is 2^63,
  // stops here.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  // A non-digit makes a field -1, which every lower bound below rejects, so no separate digit
  // check is needed.
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 2100 is not, so 2100-02-29 fails the day check.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return std::nullopt;
  return SecondsSinceEpoch(year, month, day, hour, minute, second);
}

std::optional<std::array<std::uint8_t, 32>> ParseSha256Hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

std::array<char, 65> FormatSha256Hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 65> text{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

std::optional<SignedParams> ReadSignedParams(std::string_view text) {
  if (IsUtf16Text(text)) return std::nullopt;
  const auto serial = FindProfileValue(text, kSignedSection, "SERIAL");
  const auto expires = FindProfileValue(text, kSignedSection, "EXPIRES");
  if (!serial || !expires) return std::nullopt;
  const auto parsed_serial = ParseSerial(*serial);
  const auto parsed_expires = ParseUtcTime(*expires);
  if (!parsed_serial || !parsed_expires) return std::nullopt;
  SignedParams result;
  result.serial = *parsed_serial;
  result.expires = *parsed_expires;
  // An absent SETUPSHA256 leaves the digest empty. A present one that is not 64 hex digits, even
  // an empty value, rejects the section.
  if (const auto setup_sha256 = FindProfileValue(text, kSignedSection, "SETUPSHA256")) {
    result.setup_sha256 = ParseSha256Hex(*setup_sha256);
    if (!result.setup_sha256) return std::nullopt;
  }
  return result;
}

SignedAcceptance AcceptSignedParams(std::string_view text, std::int64_t now, std::uint64_t accepted_serial) {
  SignedAcceptance result;
  const std::optional<SignedParams> read = ReadSignedParams(text);
  // A failed read keeps the defaults: kMalformed and zeroed params.
  if (!read) return result;
  result.params = *read;
  // Expiry is tested first, so a file that is both expired and below the accepted serial reports
  // kExpired. An expiry equal to `now` already counts as expired.
  if (read->expires <= now) {
    result.verdict = SignedVerdict::kExpired;
  } else if (read->serial < accepted_serial) {
    result.verdict = SignedVerdict::kBelowAccepted;
  } else {
    result.verdict = SignedVerdict::kAccepted;
  }
  return result;
}

}  // namespace quorb
