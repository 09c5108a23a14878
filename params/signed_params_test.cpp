/*
 * Table-driven checks of the signed-parameter readers. Each test lists inputs with their expected
 * results and loops over them, streaming a label or the input into every expectation so that a
 * failing row names itself. They cover the strict formats of SERIAL, EXPIRES and SETUPSHA256, how
 * ReadSignedParams applies the profile reading rules to [SIGNED], and the order in which
 * AcceptSignedParams picks a verdict.
 */
#include "params/signed_params.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorb {
namespace {

// The largest accepted serial is the signed 64-bit maximum, and the rows around it pin both ends.
// The rest show that signs, blanks, exponents, hex prefixes and leading zeros are all refused.
TEST(SignedParamsTest, SerialsAreDecimalNumbersFromOneToTheLargestSigned64BitOne) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"1", 1},
      {"42", 42},
      {"9223372036854775807", 9223372036854775807ull},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64: must not wrap to 0
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"007", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSerial(c.text), c.expected) << c.text;
}

// Expected values are seconds since 1970. The rows reject each field one past its range, days past
// the month's end, times before 1970, and any other separator or offset, since only the exact
// 20-character form parses.
TEST(SignedParamsTest, ExpiryIsAUtcTimeOfOneFormAndARealDate) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-16T11:27:07Z", 1800098827},
      {"2028-02-29T00:00:00Z", 1835395200},  // a leap day
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2000-02-29T00:00:00Z", 951782400},     // a leap year
      {"2027-04-31T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-00-01T00:00:00Z", std::nullopt},
      {"2027-01-00T00:00:00Z", std::nullopt},
      {"2027-01-01T24:00:00Z", std::nullopt},
      {"2027-01-01T23:60:00Z", std::nullopt},
      {"2027-01-01T23:59:60Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2027-01-01T00:00:00", std::nullopt},
      {"2027-01-01 00:00:00Z", std::nullopt},
      {"2027-01-01T00:00:00+00:00", std::nullopt},
      {"2027-1-01T00:00:00Z", std::nullopt},
      {"2027-01-01T00:00:0xZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUtcTime(c.text), c.expected) << c.text;
}

// Round-trips one digest: parsing and then formatting must give the same lowercase text, and the
// uppercase form must parse to the same bytes.
TEST(SignedParamsTest, ASetupDigestIsSixtyFourHexDigitsAndReadsBackAsWritten) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const auto digest = ParseSha256Hex(lower);
  ASSERT_TRUE(digest);
  EXPECT_EQ((*digest)[0], 0x00);
  EXPECT_EQ((*digest)[31], 0xff);
  // FormatSha256Hex leaves its 65th byte zero, so data() reads as a 64-character C string.
  EXPECT_EQ(std::string(FormatSha256Hex(*digest).data()), lower);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ParseSha256Hex(upper), digest);
  // Lengths of 63 and 65, a non-hex 'g', empty text and a leading blank all fail.
  for (const std::string& bad :
       {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string(), " " + lower.substr(1)}) {
    EXPECT_FALSE(ParseSha256Hex(bad)) << bad;
  }
}

TEST(SignedParamsTest, TheSignedSectionIsReadByTheProfileRules) {
  // All 'a' is valid hex, so only the section rules decide the outcome of the digest rows.
  const std::string digest(64, 'a');
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
    std::uint64_t serial;
    bool has_digest;
  };
  // The rows show that the first SERIAL and the first [SIGNED] win, that section and key names
  // match in any case, that blanks and quotes are trimmed, that a ';' line is ignored, and that an
  // empty SETUPSHA256 rejects the file.
  const Case cases[] = {
      {"serial and expiry", "[SIGNED]\r\nSERIAL=3\r\nEXPIRES=2027-01-01T00:00:00Z\r\n", true, 3, false},
      {"names in any case, blanks and quotes",
       "[PARAM]\nTITLE=x\n[ signed ]\n serial = \"12\" \nExpires='2027-01-01T00:00:00Z'\n", true, 12, false},
      {"with a setup digest", "[SIGNED]\nSERIAL=3\nEXPIRES=2027-01-01T00:00:00Z\nSETUPSHA256=" + digest + "\n", true, 3,
       true},
      {"the first of two serials counts", "[SIGNED]\nSERIAL=3\nSERIAL=9\nEXPIRES=2027-01-01T00:00:00Z\n", true, 3,
       false},
      {"only the first section counts",
       "[SIGNED]\nSERIAL=3\nEXPIRES=2027-01-01T00:00:00Z\n[SIGNED]\nSETUPSHA256=" + digest + "\n", true, 3, false},
      {"no serial", "[SIGNED]\nEXPIRES=2027-01-01T00:00:00Z\n", false, 0, false},
      {"no expiry", "[SIGNED]\nSERIAL=3\n", false, 0, false},
      {"the keys in another section", "[PARAM]\nSERIAL=3\nEXPIRES=2027-01-01T00:00:00Z\n", false, 0, false},
      {"an empty digest", "[SIGNED]\nSERIAL=3\nEXPIRES=2027-01-01T00:00:00Z\nSETUPSHA256=\n", false, 0, false},
      {"a short digest", "[SIGNED]\nSERIAL=3\nEXPIRES=2027-01-01T00:00:00Z\nSETUPSHA256=abc\n", false, 0, false},
      {"a commented-out serial", "[SIGNED]\n;SERIAL=3\nEXPIRES=2027-01-01T00:00:00Z\n", false, 0, false},
      {"UTF-16", std::string("\xFF\xFE[\0S\0", 6) + "IGNED]\nSERIAL=3\nEXPIRES=2027-01-01T00:00:00Z\n", false, 0,
       false},
      {"nothing", "", false, 0, false},
  };
  for (const Case& c : cases) {
    const auto read = ReadSignedParams(c.text);
    ASSERT_EQ(read.has_value(), c.accepted) << c.what;
    if (!read) continue;
    EXPECT_EQ(read->serial, c.serial) << c.what;
    // Every accepted row uses EXPIRES=2027-01-01T00:00:00Z, so one expected time serves them all.
    EXPECT_EQ(read->expires, 1798761600) << c.what;
    EXPECT_EQ(read->setup_sha256.has_value(), c.has_digest) << c.what;
  }
}

TEST(SignedParamsTest, AFileIsAcceptedOnlyWhileItHoldsAndFromTheSerialAcceptedBeforeOn) {
  const std::string file = "[PARAM]\r\nTITLE=t\r\n[SIGNED]\r\nSERIAL=5\r\nEXPIRES=2030-01-01T00:00:00Z\r\n";
  // The expiry comes from ParseUtcTime itself, so the rows can sit one second before it, exactly
  // at it and one day after it without hard-coded times.
  const std::int64_t expiry = *ParseUtcTime("2030-01-01T00:00:00Z");
  struct Case {
    const char* what;
    std::string text;
    std::int64_t now;
    std::uint64_t accepted;
    SignedVerdict expected;
  };
  // Against SERIAL=5, accepted serials 4 and 5 pass and 6 fails. At the expiry itself the file is
  // already expired, and that verdict outranks the serial check.
  const Case cases[] = {
      {"none accepted yet", file, expiry - 1, 0, SignedVerdict::kAccepted},
      {"the same serial again", file, expiry - 1, 5, SignedVerdict::kAccepted},
      {"a higher serial", file, expiry - 1, 4, SignedVerdict::kAccepted},
      {"a serial below the accepted one", file, expiry - 1, 6, SignedVerdict::kBelowAccepted},
      {"at its expiry", file, expiry, 0, SignedVerdict::kExpired},
      {"after it", file, expiry + 86400, 0, SignedVerdict::kExpired},
      {"expired and below: expired is said first", file, expiry, 6, SignedVerdict::kExpired},
      {"no [SIGNED]", "[PARAM]\r\nTITLE=t\r\n", 0, 0, SignedVerdict::kMalformed},
      {"a serial that is no number", "[SIGNED]\r\nSERIAL=5a\r\nEXPIRES=2030-01-01T00:00:00Z\r\n", 0, 0,
       SignedVerdict::kMalformed},
  };
  for (const Case& c : cases) {
    const SignedAcceptance acceptance = AcceptSignedParams(c.text, c.now, c.accepted);
    EXPECT_EQ(acceptance.verdict, c.expected) << c.what;
    // A kMalformed verdict leaves params at their defaults, so the serial is compared only for
    // rows that read.
    if (c.expected != SignedVerdict::kMalformed) {
      EXPECT_EQ(acceptance.params.serial, 5u) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorb
