/*
 * Tests the parameter reader and the hand-off writer against real files in a temporary folder:
 * defaults for absent, junk and unreadable sections, switch rewriting, empty and overlong values,
 * the exact hand-off text and its key order, and refusal of values holding a line break. Read
 * writes the given text as the parameter file and returns a LauncherParam filled from it.
 */
#include "params/launcher_param.h"

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb {
namespace {

class LauncherParamTest : public ::testing::Test {
 protected:
  // The struct is filled with 0x5A bytes first, so a field the reader skipped would hold that run
  // instead of a string and fail any EXPECT_STREQ on it.
  LauncherParam Read(const std::string& content) {
    const std::string path = m_dir.Join("LauncherParam.ini");
    testing::WriteFile(path, content);
    LauncherParam param;
    std::memset(&param, 0x5A, sizeof(param));  // every field must be written
    ReadLauncherParams(path.c_str(), param);
    return param;
  }

  testing::ScopedTempDir m_dir;
};

TEST_F(LauncherParamTest, AFileWithoutParamGivesEveryDefault) {
  // PROTOCOL sits in another section, so [PARAM] is missing and every row takes its default; the
  // switch rows still come out "0" after the second pass.
  const LauncherParam p = Read("[OTHER]\nPROTOCOL=udp\n");
  EXPECT_STREQ(p.m_szProtocol, "stream");
  EXPECT_STREQ(p.m_szBroker, "");
  EXPECT_STREQ(p.m_szProvider, "");
  EXPECT_STREQ(p.m_szSkinUrl, "");
  EXPECT_STREQ(p.m_szSkinPath, "");
  EXPECT_STREQ(p.m_szSkinVersion, "0");
  EXPECT_STREQ(p.m_szMaxSpeed, "0");
  EXPECT_STREQ(p.m_szLimitSendBps, "0");
  EXPECT_STREQ(p.m_szMinRecvBps, "0");
  EXPECT_STREQ(p.m_szHash, "");
  EXPECT_STREQ(p.m_szTitle, "Korvimbale");
  EXPECT_STREQ(p.m_szDefaultDir, "{$DESKTOP}");
  EXPECT_STREQ(p.m_szAutoStart, "0");
  EXPECT_STREQ(p.m_szAutoClose, "0");
  EXPECT_STREQ(p.m_szAutoRun, "0");
  EXPECT_STREQ(p.m_szQuorbVersion, "1,0,0,1");
  // SUPERPEER and QUORBSETUP are not switch rows, so their default "FALSE" stays as written.
  EXPECT_STREQ(p.m_szSuperPeer, "FALSE");
  EXPECT_STREQ(p.m_szQuorbSetup, "FALSE");
}

TEST_F(LauncherParamTest, JunkAndUnreadableFilesGiveTheDefaults) {
  const std::string junk = testing::Junk(100000, 7);
  const std::string files[] = {
      junk,
      std::string(4096, '\0'),
      "\xFF\xFE[\0P\0A\0R\0A\0M\0]\0\n\0T\0I\0T\0L\0E\0=\0x\0",  // UTF-16: not read
#ifndef _WIN32
      // Windows reads the file with the system's own profile functions, which may take a UTF-8
      // mark for what it is (Wine's do) and read the section after it.
      "\xEF\xBB\xBF[PARAM]\nTITLE=hidden by the mark\n",
#endif
  };
  // None of these files yields a [PARAM] section the reader accepts, so TITLE and QUORBVERSION
  // keep their defaults.
  for (const std::string& content : files) {
    const LauncherParam p = Read(content);
    EXPECT_STREQ(p.m_szTitle, "Korvimbale");
    EXPECT_STREQ(p.m_szQuorbVersion, "1,0,0,1");
  }
}

TEST_F(LauncherParamTest, SwitchesBecomeOneOnlyForTrueInAnyCase) {
  struct Case {
    const char* line;  // null: key absent
    const char* expected;
  };
  // A quoted or padded TRUE still reads as on, as the expected "1" shows; "TRUEx" and "TRU" show
  // that only the whole word counts, and an empty value is off like an absent one.
  const Case cases[] = {
      {"TRUE", "1"}, {"true", "1"}, {"True", "1"},  {"tRuE", "1"}, {"\"TRUE\"", "1"}, {" TRUE ", "1"},
      {"1", "0"},    {"yes", "0"},  {"TRUEx", "0"}, {"TRU", "0"},  {"", "0"},         {nullptr, "0"},
  };
  for (const Case& c : cases) {
    std::string file = "[PARAM]\n";
    if (c.line != nullptr) {
      file += std::string("AUTOSTART=") + c.line + "\nAUTOCLOSE=" + c.line + "\nAUTORUN=" + c.line +
              "\nSUPERPEER=" + c.line + "\n";
    }
    const LauncherParam p = Read(file);
    const std::string shown = c.line != nullptr ? c.line : "(absent)";
    EXPECT_STREQ(p.m_szAutoStart, c.expected) << shown;
    EXPECT_STREQ(p.m_szAutoClose, c.expected) << shown;
    EXPECT_STREQ(p.m_szAutoRun, c.expected) << shown;
  }
  // SUPERPEER gets the same lines above but is kText, so "yes" survives unchanged.
  EXPECT_STREQ(Read("[PARAM]\nSUPERPEER=yes\n").m_szSuperPeer, "yes");  // handed on as read
}

TEST_F(LauncherParamTest, EmptyValuesStayEmptyAndLongOnesAreCut) {
  const std::string long_value(300, 'L');
  // An explicitly empty PROTOCOL stays empty instead of taking "stream"; the 300-character TITLE
  // is cut to the 255 that fit before the terminator.
  const LauncherParam p = Read("[PARAM]\nPROTOCOL=\nTITLE=" + long_value + "\nQUORBSETUP=http://h/s.exe\n");
  EXPECT_STREQ(p.m_szProtocol, "");
  EXPECT_EQ(std::string(p.m_szTitle), long_value.substr(0, 255));
  EXPECT_STREQ(p.m_szQuorbSetup, "http://h/s.exe");
}

TEST_F(LauncherParamTest, HandoffFileHoldsSixteenKeysInTheClientsOrder) {
  // Every key gets a distinct value, so a swapped field or a wrong order would show in the
  // hand-off text.
  LauncherParam p = Read(
      "[PARAM]\nPROTOCOL=p\nBROKER=b\nPROVIDER=pv\nSKINURL=su\nSKINPATH=sp\nSKINVERSION=3\nMAXSPEED=4\n"
      "LIMITSENDBPS=5\nMINRECVBPS=6\nHASH=h\nTITLE=t\nDEFAULTDIR={$DESKTOP}\nAUTOSTART=true\nAUTOCLOSE=no\n"
      "AUTORUN=TRUE\nQUORBVERSION=9,9\nSUPERPEER=sp2\nQUORBSETUP=http://x/setup\n");
  const std::string handoff = m_dir.Join("Qrb1.tmp");
  testing::WriteFile(handoff, "", 0600);
  ASSERT_TRUE(WriteHandoffKeys(p, "/home/u/Desktop/", handoff.c_str()));
  // No QUORBVERSION or QUORBSETUP, and the text ends at SUPERPEER: sixteen keys in table order,
  // CRLF line ends, switches as 1 or 0, and DEFAULTDIR expanded.
  EXPECT_EQ(testing::ReadFile(handoff),
            "[korvimbale]\r\nPROTOCOL=p\r\nBROKER=b\r\nPROVIDER=pv\r\nSKINURL=su\r\nSKINPATH=sp\r\n"
            "SKINVERSION=3\r\nMAXSPEED=4\r\nLIMITSENDBPS=5\r\nMINRECVBPS=6\r\nHASH=h\r\nTITLE=t\r\n"
            "DEFAULTDIR=/home/u/Desktop/\r\nAUTOSTART=1\r\nAUTOCLOSE=0\r\nAUTORUN=1\r\nSUPERPEER=sp2\r\n");
  EXPECT_STREQ(p.m_szDefaultDir, "{$DESKTOP}");  // the record keeps the template
}

TEST_F(LauncherParamTest, AValueWithALineBreakNeverBecomesALineOfItsOwn) {
  LauncherParam p = Read("[PARAM]\nTITLE=t\n");
  const std::string handoff = m_dir.Join("Qrb2.tmp");
  // Each folder carries a CR, an LF or both; written as is, the part after the break would read as
  // a line of its own, such as AUTORUN=1.
  for (const char* dir : {"/home/u/Desk\r[korvimbale]\rAUTORUN=1/", "/home/u/Desk\nAUTORUN=1/", "\r\n"}) {
    testing::WriteFile(handoff, "", 0600);
    EXPECT_FALSE(WriteHandoffKeys(p, dir, handoff.c_str())) << dir;
    EXPECT_EQ(testing::ReadFile(handoff), "") << dir << ": nothing is written";
  }
  // A line break in a field of the struct, not only in the expanded folder, is refused the same
  // way, and the file stays empty.
  std::strcpy(p.m_szHash, "h\rAUTORUN=1");
  EXPECT_FALSE(WriteHandoffKeys(p, "/d/", handoff.c_str()));
  EXPECT_EQ(testing::ReadFile(handoff), "");
}

}  // namespace
}  // namespace quorb
