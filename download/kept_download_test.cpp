/*
 * Checks that the kept record's two text forms, a hash state as a decimal count and hex words, and
 * a file stamp as four colon-separated numbers, write one exact text, read back equal, and refuse
 * near misses such as empty or extra fields, leading zeros, signs, blanks, trailing text and
 * values beyond 64 bits.
 */
#include "download/kept_download.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorb {
namespace {

TEST(KeptRecordTest, AHashStateReadsBackAndNothingElseReads) {
  Sha256State state;
  state.words = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  state.bytes = 966367616;
  const std::string text = WriteHashState(state);
  // The count comes first in decimal, then the eight words as 64 lower-case hex digits with
  // nothing between them.
  EXPECT_EQ(text, "966367616:6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");
  EXPECT_EQ(ReadHashState(text), state);
  Sha256State largest;
  largest.words.fill(0xffffffff);
  // UINT64_MAX / 64 * 64 is the largest multiple of 64 that fits, so the top of the count's range
  // must read back too.
  largest.bytes = UINT64_MAX / 64 * 64;
  EXPECT_EQ(ReadHashState(WriteHashState(largest)), largest);

  // The 64 hex digits after the colon: each case below cuts or adds to them to break one rule.
  const std::string words = text.substr(text.find(':') + 1);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case refused[] = {
      {"empty", ""},
      {"no count", ":" + words},
      {"no words", "966367616:"},
      {"no colon", "966367616" + words},
      {"a count that is not a block boundary", "966367617:" + words},
      {"a leading zero", "0966367616:" + words},
      {"a sign", "+966367616:" + words},
      {"a count beyond 64 bits", "18446744073709551616:" + words},
      {"a word short", "966367616:" + words.substr(8)},
      {"a digit more", "966367616:" + words + "0"},
      {"capital hex", "966367616:" + words.substr(0, 63) + "A"},
      {"a blank inside", "966367616:" + words.substr(0, 32) + " " + words.substr(33)},
      {"a line break after", text + "\n"},
  };
  // The case's name is printed with any failure.
  for (const Case& c : refused) EXPECT_EQ(ReadHashState(c.text), std::nullopt) << c.what;
}

TEST(KeptRecordTest, AFileStampReadsBackAndNothingElseReads) {
  const FileStamp stamp{FileId{2049, 1234567}, 966367616, 1797500000123456789u};
  const std::string text = WriteFileStamp(stamp);
  EXPECT_EQ(text, "2049:1234567:966367616:1797500000123456789");
  EXPECT_EQ(ReadFileStamp(text), stamp);
  // A lone 0 is not a leading zero, so four zero fields still read.
  EXPECT_EQ(ReadFileStamp("0:0:0:0"), FileStamp{});
  struct Case {
    const char* what;
    const char* text;
  };
  const Case refused[] = {
      {"empty", ""},
      {"three fields", "2049:1234567:966367616"},
      {"five fields", "2049:1234567:966367616:1:2"},
      {"an empty field", "2049::966367616:1797500000123456789"},
      {"a leading zero", "2049:01234567:966367616:1797500000123456789"},
      {"a sign", "2049:1234567:-966367616:1797500000123456789"},
      {"a field beyond 64 bits", "2049:1234567:966367616:18446744073709551616"},
      {"a trailing colon", "2049:1234567:966367616:1797500000123456789:"},
      {"a blank", "2049:1234567:966367616: 1797500000123456789"},
  };
  for (const Case& c : refused) EXPECT_EQ(ReadFileStamp(c.text), std::nullopt) << c.what;
}

}  // namespace
}  // namespace quorb
