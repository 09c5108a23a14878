// The diagnostic log's own rules, on every system: what outside text becomes in a line, and the
// one older generation a full log leaves. (Links, FIFOs and other users' files at the log's name
// are the executable's tests on a shared machine.)
#include "platform/diagnostic_log.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::ScopedTempDir;
using testing::WriteFile;

TEST(DiagnosticLogTest, OutsideTextIsOneLineOfUtf8WithItsOtherBytesEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"http://example.com/dorvel/kt/kt.ini", "http://example.com/dorvel/kt/kt.ini"},
      {"", ""},
      // What a shell or a terminal would read as its own.
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"http://x/\x1b]0;title\x07\x1b[2J", "http://x/\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x7f", "\\x7f"},
      // A backslash too, so that every escape in the log stands for an escaped byte.
      {"C:\\Users\\x41", "C:\\x5cUsers\\x5cx41"},
      // UTF-8 as it is; what is not UTF-8, byte by byte.
      {"Espa\xc3\xb1ol \xed\x95\x9c \xf0\x9f\x98\x80", "Espa\xc3\xb1ol \xed\x95\x9c \xf0\x9f\x98\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},                             // a sequence cut short
      {"\xc3(", "\\xc3("},                           // a lead byte without its continuation
      {"\x80x", "\\x80x"},                           // a lone continuation byte
      {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // an overlong "/" in three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      // The C1 controls, which some terminals take as escapes (U+009B is CSI).
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b"
       "2J"},
      {"\xc2\xa0", "\xc2\xa0"},  // the first character past them
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLogText(c.text), c.logged) << "text: " << ::testing::PrintToString(c.text);
  }
}

TEST(DiagnosticLogTest, AFullLogBecomesTheOneOlderGenerationAndStartsAnew) {
  ScopedTempDir dir;
  const std::string log = dir.Join("launcher.log");
  const std::string older = log + ".1";
  const std::string line = "2026-12-17T11:00:00Z [1] step outcome cause\n";
  struct Case {
    const char* what;
    std::uint64_t size_before;  // of the log, filled with 'a'
    bool older_before;          // an older generation there already
    bool moved;
  };
  const Case cases[] = {
      {"a new log", 0, false, false},
      {"room for the line", kMaxLogBytes - line.size(), true, false},
      {"one byte short of room", kMaxLogBytes - line.size() + 1, false, true},
      {"full, over an older generation", kMaxLogBytes, true, true},
      {"past its limit already", 2 * kMaxLogBytes, false, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log);
    std::filesystem::remove(older);
    const std::string before(static_cast<std::size_t>(c.size_before), 'a');
    if (c.size_before > 0) WriteFile(log, before, 0600);
    if (c.older_before) WriteFile(older, "older\n", 0600);
    EXPECT_TRUE(AppendLogLine(log.c_str(), line)) << c.what;
    if (c.moved) {
      EXPECT_EQ(ReadFile(log), line) << c.what;
      EXPECT_EQ(ReadFile(older), before) << c.what;
    } else {
      EXPECT_EQ(ReadFile(log), before + line) << c.what;
      EXPECT_EQ(FileExists(older) ? ReadFile(older) : "", c.older_before ? "older\n" : "") << c.what;
    }
  }
}

TEST(DiagnosticLogTest, ALogThatIsALinkOrHasASecondNameIsNotWritten) {
  // Written through, the other name's file would change: a file of the user's that a link at the
  // log's name leads to, or that is a second name of the log.
  ScopedTempDir dir;
  const std::string other = dir.Join("profile");
  WriteFile(other, "kept\n", 0600);
  const std::string hard_link = dir.Join("hard.log");
  std::filesystem::create_hard_link(other, hard_link);
  EXPECT_FALSE(AppendLogLine(hard_link.c_str(), "line\n"));
  const std::string link = dir.Join("link.log");
  std::error_code error;
  std::filesystem::create_symlink(other, link, error);
  // (Windows lets only some accounts make a symbolic link.)
  if (!error) {
    EXPECT_FALSE(AppendLogLine(link.c_str(), "line\n"));
  }
  EXPECT_EQ(ReadFile(other), "kept\n");
  // Nor is a folder, nor a name in a folder that is not there.
  EXPECT_FALSE(AppendLogLine(dir.path().c_str(), "line\n"));
  EXPECT_FALSE(AppendLogLine(dir.Join("missing/launcher.log").c_str(), "line\n"));
  EXPECT_FALSE(FileExists(dir.Join("missing")));
}

}  // namespace
}  // namespace quorb
