/*
 * Parses three DER structures from a code signature: the Common Names of an X.509 subject, a
 * time-stamp token's TSTInfo, and an ESS signing-certificate value. Every reader descends through
 * nested elements with ReadElement and ReadTagged, which narrow a span in place, so "exactly one
 * value" is checked as an empty remainder after a read. Name strings of every accepted type come
 * out as UTF-8 through NameText, and GeneralizedTime text is validated before SecondsSinceEpoch
 * turns it into seconds. Results copy only the bytes they keep; everything else stays a view into
 * the caller's buffer.
 */
#include "platform/formats/signature_der.h"

#include <algorithm>
#include <cstring>

namespace quorb {
namespace {

// One DER element: its tag, and the bytes of its contents.
struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> contents;
};

// Reads the element at the front of `in` and moves `in` past it. Only single-byte tags and
// definite lengths of at most four bytes: what certificates and tokens use.
bool ReadElement(std::span<const std::uint8_t>& in, Element& out) {
  // A tag byte and a first length byte are the least any element has.
  if (in.size() < 2) return false;
  const std::uint8_t tag = in[0];
  // Low five bits all set announce a multi-byte tag, which is refused.
  if ((tag & 0x1F) == 0x1F) return false;
  std::size_t length = in[1];
  std::size_t header = 2;
  // Long form: the low seven bits count the length bytes that follow, big-endian; 0x82 0x01 0x00
  // gives count 2, length 256 and a header of 4.
  if ((length & 0x80) != 0) {
    const std::size_t count = length & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow.
    if (count == 0 || count > 4 || in.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | in[2 + i];
    header += count;
  }
  // Compared against the remainder rather than summing header and length, so a huge length cannot
  // wrap.
  if (length > in.size() - header) return false;
  out.tag = tag;
  out.contents = in.subspan(header, length);
  in = in.subspan(header + length);
  return true;
}

// The element at the front of `in`, which must have `tag`.
bool ReadTagged(std::span<const std::uint8_t>& in, std::uint8_t tag, std::span<const std::uint8_t>& contents) {
  Element element;
  // On a tag mismatch `in` has already moved past the element; every caller gives up on false, so
  // the moved span is never used.
  if (!ReadElement(in, element) || element.tag != tag) return false;
  contents = element.contents;
  return true;
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kUtf8String = 0x0C;
constexpr std::uint8_t kPrintableString = 0x13;
constexpr std::uint8_t kTeletexString = 0x14;
constexpr std::uint8_t kIa5String = 0x16;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kVisibleString = 0x1A;
constexpr std::uint8_t kUniversalString = 0x1C;
constexpr std::uint8_t kBmpString = 0x1E;

constexpr std::uint8_t kCommonNameOid[] = {0x55, 0x04, 0x03};                                  // 2.5.4.3
constexpr std::uint8_t kSha256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};  // 2.16.840.1.101.3.4.2.1

constexpr std::uint8_t kSha384Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};  // 2.16.840.1.101.3.4.2.2
constexpr std::uint8_t kSha512Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};  // 2.16.840.1.101.3.4.2.3

bool Same(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> expected) {
  return bytes.size() == expected.size() && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

// An AlgorithmIdentifier's contents without parameters, or with NULL ones: its object identifier.
bool ReadAlgorithm(std::span<const std::uint8_t> algorithm, std::span<const std::uint8_t>& oid) {
  // `algorithm` is a copy, so consuming it here leaves the caller's span as it was.
  if (!ReadTagged(algorithm, kObjectId, oid)) return false;
  if (algorithm.empty()) return true;
  std::span<const std::uint8_t> parameters;
  // NULL parameters must be empty and the last thing in the identifier.
  return ReadTagged(algorithm, kNull, parameters) && parameters.empty() && algorithm.empty();
}

// Appends one code point as UTF-8 and returns false, appending nothing, for surrogates or values
// past U+10FFFF; U+00E9 becomes 0xC3 0xA9.
bool AppendUtf8(std::uint32_t code_point, std::string& out) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return true;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsUtf8(std::span<const std::uint8_t> text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t lead = text[i];
    std::size_t count = 0;
    std::uint32_t code_point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      count = 1;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      count = 2;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      count = 3;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    // The lead byte needs `count` continuation bytes after it, so the remainder must exceed
    // `count`.
    if (text.size() - i <= count) return false;
    for (std::size_t k = 1; k <= count; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      code_point = code_point << 6 | (text[i + k] & 0x3F);
    }
    // The smallest code point each length may carry; C0 80 decodes to 0, under 0x80, and is
    // refused as overlong.
    constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code_point < kSmallest[count] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    i += count + 1;
  }
  return true;
}

// Converts one attribute value to UTF-8 by its string tag; any tag not listed gives nothing.
std::optional<std::string> NameText(const Element& value) {
  const auto& bytes = value.contents;
  std::string text;
  switch (value.tag) {
    case kUtf8String:
      if (!IsUtf8(bytes)) return std::nullopt;
      // A checked UTF8String shares the copy below but skips the ASCII-only test, which the
      // condition limits to the other three types.
      [[fallthrough]];
    case kPrintableString:
    case kIa5String:
    case kVisibleString:
      if (value.tag != kUtf8String &&
          std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; })) {
        return std::nullopt;
      }
      text.assign(bytes.begin(), bytes.end());
      return text;
    case kTeletexString:
      // Each byte becomes the code point of the same value, under 256, so AppendUtf8 cannot fail
      // here.
      for (const std::uint8_t b : bytes) AppendUtf8(b, text);
      return text;
    case kBmpString:
      if (bytes.size() % 2 != 0) return std::nullopt;
      for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Big-endian 16-bit units; a surrogate unit is refused by AppendUtf8, so characters beyond
        // U+FFFF are not accepted.
        if (!AppendUtf8(static_cast<std::uint32_t>(bytes[i]) << 8 | bytes[i + 1], text)) return std::nullopt;
      }
      return text;
    case kUniversalString:
      if (bytes.size() % 4 != 0) return std::nullopt;
      for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Big-endian 32-bit code points.
        const std::uint32_t code_point = static_cast<std::uint32_t>(bytes[i]) << 24 |
                                         static_cast<std::uint32_t>(bytes[i + 1]) << 16 |
                                         static_cast<std::uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
        if (!AppendUtf8(code_point, text)) return std::nullopt;
      }
      return text;
    default:
      return std::nullopt;
  }
}

// The caller guarantees that `at + count` lies inside `text`; only ASCII digits are accepted.
bool Digits(std::span<const std::uint8_t> text, std::size_t at, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

std::optional<std::int64_t> ReadGeneralizedTime(std::span<const std::uint8_t> text) {
  // 15 bytes is the shortest form: fourteen digits and the 'Z'.
  if (text.size() < 15 || text.back() != 'Z') return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || !Digits(text, 4, 2, month) || !Digits(text, 6, 2, day) ||
      !Digits(text, 8, 2, hour) || !Digits(text, 10, 2, minute) || !Digits(text, 12, 2, second)) {
    return std::nullopt;
  }
  // Fractions of a second are allowed, and dropped: the time counts in whole seconds.
  if (text.size() > 15) {
    // A '.' needs at least one digit before the 'Z', hence 17 bytes at least.
    if (text[14] != '.' || text.size() < 17) return std::nullopt;
    int digit = 0;
    // The loop stops before the final 'Z'; the digits are checked, not kept.
    for (std::size_t i = 15; i + 1 < text.size(); ++i) {
      if (!Digits(text, i, 1, digit)) return std::nullopt;
    }
  }
  // February is listed with 29 days; the leap test below rejects the 29th otherwise, so 1900-02-29
  // fails and 2000-02-29 passes.
  constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return SecondsSinceEpoch(year, month, day, hour, minute, second);
}

}  // namespace

// Counts years from March, so January and February belong to the previous year and a leap day
// falls at a year's end. Tracing 1970-01-01: y is 1969, era 4, year_of_era 369, day_of_year 306,
// day_of_era 135080, and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t SecondsSinceEpoch(int year, int month, int day, int hour, int minute, int second) {
  // Days from the civil date (the proleptic Gregorian calendar), in eras of 400 years.
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Rounds toward negative infinity so years before 0 land in the right era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  // Months are renumbered from March as 0; (153 * m + 2) / 5 gives the days before month m, so
  // March 1 gives 0.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const std::int64_t days = era * 146097 + day_of_era - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::vector<std::string>> ReadCommonNames(std::span<const std::uint8_t> name_der) {
  std::span<const std::uint8_t> rdns;
  // Bytes after the Name make the whole input invalid.
  if (!ReadTagged(name_der, kSequence, rdns) || !name_der.empty()) return std::nullopt;
  std::vector<std::string> names;
  while (!rdns.empty()) {
    std::span<const std::uint8_t> attributes;
    // A relative distinguished name must hold at least one attribute.
    if (!ReadTagged(rdns, kSet, attributes) || attributes.empty()) return std::nullopt;
    while (!attributes.empty()) {
      std::span<const std::uint8_t> attribute;
      std::span<const std::uint8_t> type;
      Element value;
      if (!ReadTagged(attributes, kSequence, attribute) || !ReadTagged(attribute, kObjectId, type) ||
          !ReadElement(attribute, value) || !attribute.empty()) {
        return std::nullopt;
      }
      // Other attribute types are skipped only after their framing was checked; `attributes` has
      // already moved past them.
      if (!Same(type, kCommonNameOid)) continue;
      auto text = NameText(value);
      if (!text) return std::nullopt;
      names.push_back(std::move(*text));
    }
  }
  return names;
}

std::optional<TimestampInfo> ReadTimestampInfo(std::span<const std::uint8_t> der) {
  std::span<const std::uint8_t> info;
  if (!ReadTagged(der, kSequence, info) || !der.empty()) return std::nullopt;
  std::span<const std::uint8_t> version, policy, imprint, algorithm, algorithm_oid, hashed, serial, time;
  constexpr std::uint8_t kVersion1[] = {1};
  // Reads in order: version (a single content byte equal to 1), policy, the imprint's algorithm
  // and hash, serial and genTime; anything after genTime in `info` is left unread.
  if (!ReadTagged(info, kInteger, version) || !Same(version, kVersion1) || !ReadTagged(info, kObjectId, policy) ||
      !ReadTagged(info, kSequence, imprint) || !ReadTagged(imprint, kSequence, algorithm) ||
      !ReadTagged(imprint, kOctetString, hashed) || !imprint.empty() ||
      !ReadTagged(algorithm, kObjectId, algorithm_oid) || !ReadTagged(info, kInteger, serial) ||
      !ReadTagged(info, kGeneralizedTime, time)) {
    return std::nullopt;
  }
  // The algorithm's parameters are absent or NULL.
  if (!algorithm.empty()) {
    std::span<const std::uint8_t> parameters;
    if (!ReadTagged(algorithm, kNull, parameters) || !parameters.empty() || !algorithm.empty()) return std::nullopt;
  }
  const auto seconds = ReadGeneralizedTime(time);
  if (!seconds) return std::nullopt;
  TimestampInfo out;
  // Other imprint algorithms still parse, with the flag false.
  out.imprint_is_sha256 = Same(algorithm_oid, kSha256Oid);
  out.imprint.assign(hashed.begin(), hashed.end());
  out.time = *seconds;
  return out;
}

std::optional<SigningCertificateId> ReadSigningCertificate(std::span<const std::uint8_t> der, bool version2) {
  std::span<const std::uint8_t> value, certs, first;
  if (!ReadTagged(der, kSequence, value) || !der.empty() || !ReadTagged(value, kSequence, certs) ||
      !ReadTagged(certs, kSequence, first)) {
    return std::nullopt;
  }
  // What follows (more identifiers, the policies, the issuer and serial) must at least be DER.
  for (std::span<const std::uint8_t>* rest : {&certs, &value}) {
    Element element;
    while (!rest->empty()) {
      if (!ReadElement(*rest, element)) return std::nullopt;
    }
  }
  SigningCertificateId id;
  // The default when the identifier names no algorithm: SHA-1 for the first version, SHA-256 for
  // version 2.
  id.algorithm = version2 ? CertificateHash::kSha256 : CertificateHash::kSha1;
  Element element;
  if (!ReadElement(first, element)) return std::nullopt;
  // In version 2 a leading SEQUENCE is an AlgorithmIdentifier and the hash follows it; otherwise
  // the first element is itself the hash.
  if (version2 && element.tag == kSequence) {
    std::span<const std::uint8_t> oid;
    if (!ReadAlgorithm(element.contents, oid)) return std::nullopt;
    if (Same(oid, kSha256Oid)) {
      id.algorithm = CertificateHash::kSha256;
    } else if (Same(oid, kSha384Oid)) {
      id.algorithm = CertificateHash::kSha384;
    } else if (Same(oid, kSha512Oid)) {
      id.algorithm = CertificateHash::kSha512;
    } else {
      return std::nullopt;
    }
    if (!ReadElement(first, element)) return std::nullopt;
  }
  if (element.tag != kOctetString) return std::nullopt;
  static constexpr std::size_t kSizes[] = {20, 32, 48, 64};
  // Indexed by the enum's order: kSha1 20 bytes, kSha256 32, kSha384 48, kSha512 64.
  if (element.contents.size() != kSizes[static_cast<std::size_t>(id.algorithm)]) return std::nullopt;
  id.hash.assign(element.contents.begin(), element.contents.end());
  // At most the issuer and serial number.
  if (!first.empty()) {
    std::span<const std::uint8_t> issuer_serial;
    if (!ReadTagged(first, kSequence, issuer_serial) || !first.empty()) return std::nullopt;
  }
  return id;
}

}  // namespace quorb
