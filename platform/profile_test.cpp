/*
 * Tests the profile reading rules and the POSIX profile functions. Each table row's text goes
 * through FindProfileValue, the index built once for many keys, HasProfileSection and the line
 * walk, so that all four agree. The file tests then use real files in a temporary folder to check
 * GetPrivateProfileStringA and WritePrivateProfileStringA. They cover cutting and defaults,
 * backslashes in paths, re-reading a file that changed, and the exact bytes and mode a write
 * leaves.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/formats/profile_text.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ReadFile;
using testing::ScopedTempDir;
using testing::WriteFile;

TEST(FindProfileValueTest, FollowsTheWindowsReadingRulesAsDoesTheIndex) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* expected;  // null: not found
  };
  // A value loses one pair of matching outer quotes only, and the first of two equal keys wins. A
  // section named twice is looked up only in its first copy, so a key in the second is not found.
  // A key before any section is in none, not even the empty-named one that [] makes. CR, CRLF and
  // LF all end lines, and a UTF-8 byte-order mark joins the first line and hides a section there.
  const Case cases[] = {
      {"[PARAM]\nKEY=v\n", "PARAM", "KEY", "v"},
      {"[param]\nkey=v\n", "PARAM", "KEY", "v"},              // names without regard to case
      {"[PARAM]\nKEY=MiXeD\n", "PARAM", "KEY", "MiXeD"},      // the value as stored
      {"  [ PARAM ]  \n\t KEY = v \n", "PARAM", "KEY", "v"},  // blanks dropped
      {"[PARAM]\nKEY=\"  quoted  \"\n", "PARAM", "KEY", "  quoted  "},
      {"[PARAM]\nKEY='single'\n", "PARAM", "KEY", "single"},
      {"[PARAM]\nKEY=\"mismatched'\n", "PARAM", "KEY", "\"mismatched'"},
      {"[PARAM]\nKEY=\"\n", "PARAM", "KEY", "\""},                    // a lone quote stays
      {"[PARAM]\nKEY=\"\"inner\"\"\n", "PARAM", "KEY", "\"inner\""},  // only the outer pair
      {"[PARAM]\n\"KEY\"=v\n", "PARAM", "KEY", nullptr},              // quotes stay on names
      {"[PARAM]\n;KEY=v\n", "PARAM", "KEY", nullptr},                 // comment line
      {"[PARAM]\n  ;KEY=v\n", "PARAM", "KEY", nullptr},
      {"[PARAM]\n#KEY=v\n", "PARAM", "#KEY", "v"},        // # is no comment
      {"[PARAM]\nKEY=a ; b\n", "PARAM", "KEY", "a ; b"},  // no inline comments
      {"[PARAM]\nKEY\n", "PARAM", "KEY", nullptr},        // no '='
      {"[PARAM]\nKEY=\n", "PARAM", "KEY", ""},
      {"[PARAM]\nKEY=first\nKEY=second\n", "PARAM", "KEY", "first"},
      {"[PARAM]\nA=1\n[OTHER]\n[PARAM]\nKEY=second copy\n", "PARAM", "KEY", nullptr},
      {"KEY=before any section\n[PARAM]\n", "PARAM", "KEY", nullptr},
      {"KEY=before any section\n", "", "KEY", nullptr},
      {"[]\nKEY=v\n", "", "KEY", "v"},
      {"[PARAM\nKEY=v\n", "PARAM", "KEY", "v"},  // missing ']'
      {"[PARAM] trailing text\nKEY=v\n", "PARAM", "KEY", "v"},
      {"[PARAM]\r\nA=1\r\nKEY=crlf\r\n", "PARAM", "KEY", "crlf"},
      {"[PARAM]\rA=1\rKEY=cr\r", "PARAM", "KEY", "cr"},
      {"[PARAM]\nKEY=no final line end", "PARAM", "KEY", "no final line end"},
      {"\xEF\xBB\xBF[PARAM]\nKEY=v\n", "PARAM", "KEY", nullptr},  // a UTF-8 mark hides line 1
      {"\xEF\xBB\xBF\n[PARAM]\nKEY=v\n", "PARAM", "KEY", "v"},
      {"\xFF\xFE[\0P\0", "PARAM", "KEY", nullptr},  // UTF-16: not read
      {"[PARAM]\nKEY=a=b\n", "PARAM", "KEY", "a=b"},
      {"", "PARAM", "KEY", nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto value = FindProfileValue(c.text, c.section, c.key);
    // The index that a file read once for many keys keeps finds the same.
    EXPECT_EQ(ProfileIndex(c.text).Find(c.section, c.key), value) << "row " << i << ": " << c.text;
    // A key is only ever found in a section that is there.
    if (value) {
      EXPECT_TRUE(HasProfileSection(c.text, c.section)) << "row " << i << ": " << c.text;
    }
    if (c.expected == nullptr) {
      EXPECT_FALSE(value.has_value()) << "row " << i << ": " << c.text;
    } else {
      ASSERT_TRUE(value.has_value()) << "row " << i << ": " << c.text;
      EXPECT_EQ(*value, c.expected) << "row " << i << ": " << c.text;
    }
  }
}

TEST(WalkProfileTextTest, MarksTheLinesThatLookupsUseAndNamesTheOneUsedInstead) {
  // Lines end in CRLF, the last in a lone CR. The numbers at the right are the walk's line
  // numbers, counted from 1.
  const std::string text =
      "KEY=before any section\r\n"  // 1
      "[A]\r\n"                     // 2
      "key = \"first\"\r\n"         // 3
      "; a comment\r\n"             // 4
      "KEY=second\r\n"              // 5
      "not a key\r\n"               // 6
      "[a]\r\n"                     // 7: A again
      "KEY=third\r\n"               // 8
      "ONLY=in the copy\r\n"        // 9
      "[B]\r\n"                     // 10
      "KEY='b'\r";                  // 11
  struct Expected {
    ProfileLine::Kind kind;
    const char* section;
    bool in_section;
    const char* name;
    const char* value;
    bool read;
    std::size_t used_instead;
  };
  using Kind = ProfileLine::Kind;
  const Expected expected[] = {
      {Kind::kKey, "", false, "KEY", "before any section", false, 0},
      {Kind::kSection, "A", false, "", "", true, 0},
      {Kind::kKey, "A", true, "key", "first", true, 0},
      {Kind::kOther, "", false, "", "", false, 0},
      {Kind::kKey, "A", true, "KEY", "second", false, 3},
      {Kind::kOther, "", false, "", "", false, 0},
      {Kind::kSection, "a", false, "", "", false, 2},
      {Kind::kKey, "a", true, "KEY", "third", false, 3},
      {Kind::kKey, "a", true, "ONLY", "in the copy", false, 0},
      {Kind::kSection, "B", false, "", "", true, 0},
      {Kind::kKey, "B", true, "KEY", "b", true, 0},
  };
  std::size_t count = 0;
  WalkProfileText(text, [&](const ProfileLine& line) {
    // A call beyond the table fails here and returns from the lambda before indexing past it.
    ASSERT_LT(count, std::size(expected));
    const Expected& e = expected[count++];
    // count was raised above, so it now equals this line's number, counted from 1.
    EXPECT_EQ(line.number, count);
    EXPECT_EQ(line.kind, e.kind) << "line " << count;
    // Comments and text without '=' carry nothing more to check.
    if (line.kind == Kind::kOther) return;
    EXPECT_EQ(line.section, e.section) << "line " << count;
    EXPECT_EQ(line.read, e.read) << "line " << count;
    EXPECT_EQ(line.used_instead, e.used_instead) << "line " << count;
    if (line.kind != Kind::kKey) return;
    EXPECT_EQ(line.in_section, e.in_section) << "line " << count;
    EXPECT_EQ(line.name, e.name) << "line " << count;
    EXPECT_EQ(line.value, e.value) << "line " << count;
    // A line the walk marks read is the one a lookup finds.
    if (line.read) {
      EXPECT_EQ(FindProfileValue(text, line.section, line.name), e.value) << "line " << count;
    }
  });
  EXPECT_EQ(count, std::size(expected));

  // A UTF-16 text is read by no lookup: nothing to walk.
  WalkProfileText(std::string("\xFF\xFE[\0A\0]\0", 8),
                  [&](const ProfileLine&) { ADD_FAILURE() << "a line of UTF-16"; });
}

TEST(HasProfileSectionTest, FindsTheSectionAsTheReaderDoesAndNothingInAPageThatIsNotAProfile) {
  struct Case {
    std::string text;
    bool expected;
  };
  // A section must begin its own line, after blanks only. Inside HTML, after a comment sign or
  // behind a gzip header's bytes it is not seen, so pages that are not profiles have no section.
  // [PARAMS] is another name.
  const Case cases[] = {
      {"[PARAM]\r\n", true},  // a section without keys is still there
      {"; comment\n  [ param ]  trailing\nKEY=v\n", true},
      {"[OTHER]\nKEY=v\n[PARAM\n", true},  // a missing ']' is tolerated
      {"", false},
      {"KEY=v\nPARAM=1\n", false},
      {";[PARAM]\n", false},
      {"[PARAMS]\nKEY=v\n", false},
      {"<!DOCTYPE html>\n<html><head><title>Sign in to the hotel Wi-Fi</title></head>\n<body>[PARAM]</body></html>\n",
       false},
      {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "[PARAM]", false},  // a gzip stream's bytes
      {"\xEF\xBB\xBF[PARAM]\nKEY=v\n", false},                                           // a UTF-8 mark hides line 1
      {std::string("\xFF\xFE[\0P\0A\0R\0A\0M\0]\0", 16), false},                         // UTF-16 is not read
      {"[PARAM]", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(HasProfileSection(cases[i].text, "PARAM"), cases[i].expected) << "row " << i << ": " << cases[i].text;
  }
}

TEST(GetPrivateProfileStringTest, CutsValuesAndFallsBackToTheDefault) {
  ScopedTempDir dir;
  const std::string file = dir.Join("p.ini");
  WriteFile(file, "[S]\nKEY=abcdef\n");
  char buffer[8];

  // A buffer of 4 holds three characters and the NUL, so "abcdef" is cut to "abc" and 3 is
  // returned. Size 1 leaves room for the NUL only.
  EXPECT_EQ(GetPrivateProfileStringA("S", "KEY", "dflt", buffer, 4, file.c_str()), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(GetPrivateProfileStringA("S", "KEY", "dflt", buffer, 1, file.c_str()), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(GetPrivateProfileStringA("S", "MISSING", "dflt  ", buffer, sizeof(buffer), file.c_str()), 4u);
  EXPECT_STREQ(buffer, "dflt");  // trailing spaces of a default are removed
  // Only trailing spaces go: " \tx\t " loses its last space and keeps the tab before it, four
  // characters.
  EXPECT_EQ(GetPrivateProfileStringA("S", "MISSING", " \tx\t ", buffer, sizeof(buffer), file.c_str()), 4u);
  EXPECT_STREQ(buffer, " \tx\t");  // only spaces
  EXPECT_EQ(GetPrivateProfileStringA("S", "MISSING", nullptr, buffer, sizeof(buffer), file.c_str()), 0u);
  EXPECT_STREQ(buffer, "");
  const std::string missing = dir.Join("absent.ini");
  // A missing file gives the default, as a missing key does.
  EXPECT_EQ(GetPrivateProfileStringA("S", "KEY", "d", buffer, sizeof(buffer), missing.c_str()), 1u);
  EXPECT_STREQ(buffer, "d");
  // A folder is no profile file either.
  EXPECT_EQ(GetPrivateProfileStringA("S", "KEY", "d", buffer, sizeof(buffer), dir.path().c_str()), 1u);
  EXPECT_STREQ(buffer, "d");
}

TEST(GetPrivateProfileStringTest, AcceptsBackslashesInThePath) {
  ScopedTempDir dir;
  testing::MakeDirs(dir.Join("sub"));
  WriteFile(dir.Join("sub/p.ini"), "[S]\nK=v\n");
  const std::string windows_style = dir.path() + "\\sub\\p.ini";
  char buffer[8];
  EXPECT_EQ(GetPrivateProfileStringA("S", "K", "", buffer, sizeof(buffer), windows_style.c_str()), 1u);
  EXPECT_STREQ(buffer, "v");
}

TEST(GetPrivateProfileStringTest, SeesEveryChangeToTheFileItReadLast) {
  ScopedTempDir dir;
  const std::string path = dir.Join("LauncherParam.ini");
  // Old enough to be kept between reads, as an unchanged parameter file is.
  WriteFile(path, "[PARAM]\nTITLE=one\n");
  const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
  char value[64];
  const auto title = [&] {
    GetPrivateProfileStringA("PARAM", "TITLE", "", value, sizeof(value), path.c_str());
    return std::string(value);
  };
  EXPECT_EQ(title(), "one");
  EXPECT_EQ(title(), "one");
  // Rewritten by somebody else, in place, with the same size and even the old time.
  WriteFile(path, "[PARAM]\nTITLE=two\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
  // The rewrite kept the size and the set time, so "two" can only come back if a kept copy is not
  // judged current by those two alone.
  EXPECT_EQ(title(), "two");
  // Replaced by another file.
  const std::string other = dir.Join("other.ini");
  WriteFile(other, "[PARAM]\nTITLE=six\n");
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  // A rename puts a different file under the same name, and its text must be read too.
  EXPECT_EQ(title(), "six");
  // Written through the profile functions, then read back.
  ASSERT_TRUE(WritePrivateProfileStringA("PARAM", "TITLE", "seven", path.c_str()));
  EXPECT_EQ(title(), "seven");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Once the file is gone, the empty default comes back, not the last value read.
  EXPECT_EQ(title(), "");
}

TEST(WritePrivateProfileStringTest, NewFileHoldsExactlyTheLinesWritten) {
  ScopedTempDir dir;
  const std::string file = dir.Join("new.ini");
  // A new file gets the section, then each key in the order written, with CRLF line ends. An empty
  // value still writes "BROKER=", and a value keeps its blanks and quotes as given.
  ASSERT_TRUE(WritePrivateProfileStringA("korvimbale", "PROTOCOL", "stream", file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("korvimbale", "BROKER", "", file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("korvimbale", "TITLE", " spaced \"q\" ", file.c_str()));
  EXPECT_EQ(ReadFile(file), "[korvimbale]\r\nPROTOCOL=stream\r\nBROKER=\r\nTITLE= spaced \"q\" \r\n");
}

TEST(WritePrivateProfileStringTest, EditsKeepTheFilesSpellingAndOrder) {
  ScopedTempDir dir;
  const std::string file = dir.Join("edit.ini");
  WriteFile(file, "; header\n[Sec]\nKey=old\nOther=1\n\n[Next]\nX=y\n");
  // Section and key are found without regard to case, and the file's own spelling (Sec, Key) is
  // kept. A new key goes after the section's last key, before the blank line, and a new section
  // goes at the end. Removing X leaves [Next] with no keys, the comment stays, and every line end
  // becomes CRLF.
  ASSERT_TRUE(WritePrivateProfileStringA("SEC", "KEY", "new", file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("sec", "Added", "2", file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Third", "k", "v", file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Next", "X", nullptr, file.c_str()));
  EXPECT_EQ(ReadFile(file), "; header\r\n[Sec]\r\nKey=new\r\nOther=1\r\nAdded=2\r\n\r\n[Next]\r\n[Third]\r\nk=v\r\n");
}

TEST(WritePrivateProfileStringTest, KeepsTheModeOfAnExistingFileAndFailsWithoutItsFolder) {
  ScopedTempDir dir;
  const std::string file = dir.Join("private.tmp");
  // The mode is set to 0600 here so that the check below shows the write kept it.
  WriteFile(file, "", 0600);
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "secret", file.c_str()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string orphan = dir.Join("no such folder/x.ini");
  // A missing folder is not made, and no file appears.
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", orphan.c_str()));
  EXPECT_FALSE(testing::FileExists(orphan));
}

}  // namespace
}  // namespace quorb
