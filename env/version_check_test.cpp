/*
 * Tests the version check on generated executables. Each case writes an ELF file whose .rsrc
 * section carries a version resource, then calls IsUpdateNeeded or GetFileVersionString on its
 * path. Table-driven cases cover the position-by-position comparison, the buffer size of the
 * version text, files whose version cannot be read, and the reading of a single piece with its
 * clamping.
 */
#include "env/version_check.h"

#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/formats/resource_data.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ElfWithRsrc;
using testing::ResFile;
using testing::VersionBlock;

class VersionCheckTest : public ::testing::Test {
 protected:
  // An executable whose version resource says a.b.c.d.
  std::string Client(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    // A counter in the name gives each call its own file, so a later case never overwrites an
    // earlier client.
    const std::string path = m_dir.Join("client " + std::to_string(m_count++));
    testing::WriteFile(path, ElfWithRsrc(ResFile(kResourceTypeVersion, 1, 0x0409, VersionBlock(a, b, c, d))), 0755);
    return path;
  }

  testing::ScopedTempDir m_dir;
  int m_count = 0;
};

TEST_F(VersionCheckTest, ComparesPositionByPosition) {
  struct Case {
    std::uint16_t installed[4];
    const char* required;
    int expected;
  };
  const Case cases[] = {
      {{1, 0, 0, 1}, "1,0,0,1", 0},
      {{1, 0, 0, 0}, "1,0,0,1", 1},
      {{1, 2, 0, 0}, "1,1,5,0", 1},  // a higher second position does not end the comparison
      {{2, 0, 0, 0}, "1,5,0,0", 1},
      {{1, 5, 0, 0}, "1,5", 0},
      {{1, 5, 0, 0}, "2", 1},
      {{1, 0, 0, 1}, "1,0,0,1,9", 0},
      {{1, 0, 0, 1}, "", 0},
      {{1, 0, 0, 1}, ",,1,,0,", 0},
      {{1, 0, 0, 1}, "1,0,x,2", 1},
      {{1, 0, 0, 1}, "1, 0, 0, 2", 1},
      {{1, 0, 0, 1}, "-1,-1,-1,-1", 0},
      {{65535, 65535, 65535, 65535}, "65535,65535,65535,65535", 0},
      {{65535, 65535, 65535, 65535}, "65536", 1},     // installed numbers read unsigned
      {{65535, 0, 0, 0}, "99999999999999999999", 1},  // held at the top of the range
      {{1, 0, 0, 0}, "-99999999999999999999", 0},
      {{1, 2, 0, 0}, "1,2,0,0", 0},
      {{1, 0, 0, 1}, "1a,0,0,1", 0},
  };
  for (const Case& c : cases) {
    const std::string exe = Client(c.installed[0], c.installed[1], c.installed[2], c.installed[3]);
    char required[256];
    // A writable copy, since IsUpdateNeeded cuts `required` in place and a string literal cannot
    // be written.
    std::snprintf(required, sizeof(required), "%s", c.required);
    EXPECT_EQ(IsUpdateNeeded(exe.c_str(), required), c.expected)
        << c.installed[0] << "." << c.installed[1] << "." << c.installed[2] << "." << c.installed[3] << " vs \""
        << c.required << "\"";
  }
}

TEST_F(VersionCheckTest, TheLongestVersionTextFitsItsBuffer) {
  const std::string exe = Client(65535, 65535, 65535, 65535);
  char version[24];
  // Filling with 'x' first shows that the terminator comes from the formatting and not from a
  // zeroed buffer.
  std::memset(version, 'x', sizeof(version));
  ASSERT_EQ(GetFileVersionString(exe.c_str(), version), 1);
  EXPECT_STREQ(version, "65535,65535,65535,65535");
  EXPECT_EQ(std::strlen(version), 23u);
}

TEST_F(VersionCheckTest, AnUnreadableVersionAlwaysNeedsTheUpdate) {
  const std::string good_res = ResFile(kResourceTypeVersion, 1, 0, VersionBlock(9, 9, 9, 9));
  std::string outside = good_res;
  outside[32] = static_cast<char>(0xFF);  // the version entry's data size points past the file
  std::string block_claims_more = good_res;
  block_claims_more[64] = static_cast<char>(0xFF);  // wLength beyond the resource
  struct Case {
    const char* what;
    std::string content;  // empty with `exists` false: no file
    bool exists;
  };
  const Case cases[] = {
      {"missing file", "", false},
      {"not an executable", "plain text", true},
      {"ELF without .rsrc", ElfWithRsrc("").substr(0, 64), true},
      {"no version resource", ElfWithRsrc(ResFile(kResourceTypeString, 7, 0, std::string(32, '\0'))), true},
      {"resource lengths point outside", ElfWithRsrc(outside), true},
      {"version block claims more than it holds", ElfWithRsrc(block_claims_more), true},
      {"empty file", "", true},
  };
  for (const Case& c : cases) {
    // One path serves every case, so the previous case's file is removed first, and a case with
    // `exists` false really has no file.
    const std::string path = m_dir.Join("bad client");
    ::unlink(path.c_str());
    if (c.exists) testing::WriteFile(path, c.content, 0755);
    // A known content shows that a failed read writes nothing into the buffer.
    char version[32] = "unchanged";
    EXPECT_EQ(GetFileVersionString(path.c_str(), version), 0) << c.what;
    EXPECT_STREQ(version, "unchanged") << c.what;
    char required[] = "0";
    EXPECT_EQ(IsUpdateNeeded(path.c_str(), required), 1) << c.what;
  }
  char required[] = "0";
  EXPECT_EQ(IsUpdateNeeded("", required), 1);
  // A folder path exists but is not an executable, and the check still expects the update to be
  // needed.
  EXPECT_EQ(IsUpdateNeeded(m_dir.path().c_str(), required), 1);  // a folder
}

TEST(ReadVersionPieceTest, ReadsLikeAtoiButHeldInRange) {
  struct Case {
    const char* piece;
    int expected;
  };
  // Worked case: "-2147483649" collects 2147483649, is negated to below INT_MIN and held there,
  // while "000012" reads as 12 because leading zeros add nothing.
  const Case cases[] = {
      {"2a", 2},
      {"x", 0},
      {"-1", -1},
      {"+7", 7},
      {" \t\n\v\f\r5", 5},
      {"- 5", 0},
      {"", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"000012", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadVersionPiece(c.piece), c.expected) << '"' << c.piece << '"';
}

}  // namespace
}  // namespace quorb
