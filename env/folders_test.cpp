#include "env/folders.h"

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ScopedEnv;
using testing::ScopedTempDir;

// A user with a home (whose desktop is $HOME/Desktop) on a machine prefix that may or may not
// have a Program Files folder.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    prefix_ = dir_.Join("machine");
    testing::MakeDirs(home_);
    testing::MakeDirs(prefix_);
    env_.Set("HOME", home_.c_str());
    env_.Set("XDG_CONFIG_HOME", nullptr);
    env_.Set("QUORB_PREFIX", prefix_.c_str());
  }
  void MakeProgramFiles() { testing::MakeDirs(prefix_ + "/Program Files"); }

  ScopedTempDir dir_;
  ScopedEnv env_;
  std::string home_;
  std::string prefix_;
};

TEST_F(FoldersTest, ExpandsTemplates) {
  MakeProgramFiles();
  const std::string desktop = home_ + "/Desktop";
  const std::string program_files = prefix_ + "/Program Files";
  struct Case {
    std::string dir_template;
    std::string expected;
  };
  const Case cases[] = {
      {"{$DESKTOP}Games", desktop + "Games/"},
      {"{$DESKTOP}\\Games", desktop + "\\Games/"},
      {"{$DESKTOP}", desktop + "/"},
      {"{$PROGRAMFILES}\\Games\\", program_files + "\\Games\\"},
      {"D:\\Games", "D:\\Games/"},
      {"D:\\Games\\", "D:\\Games\\"},
      {"D:/Games/", "D:/Games/"},
      {"Games{$DESKTOP}", "Games{$DESKTOP}/"},
      {"{$desktop}\\Games", "{$desktop}\\Games/"},
      {"{$DESKTOP}{$PROGRAMFILES}", desktop + "{$PROGRAMFILES}/"},
      {"{$DESKTOP", "{$DESKTOP/"},
      {"", ""},  // nothing to close: it stays empty rather than naming the root
  };
  for (const Case& c : cases) {
    char result[MAX_PATH] = "junk";
    EXPECT_TRUE(ExpandDirTemplate(c.dir_template.c_str(), result)) << c.dir_template;
    EXPECT_EQ(std::string(result), c.expected) << c.dir_template;
  }
}

TEST_F(FoldersTest, AFolderThatIsMissingExpandsToTheRestAlone) {
  env_.Set("HOME", nullptr);
  struct Case {
    const char* dir_template;
    const char* expected;
  };
  const Case cases[] = {
      {"{$DESKTOP}\\Games", "\\Games/"},
      {"{$PROGRAMFILES}\\Games", "\\Games/"},
      {"{$DESKTOP}", ""},
  };
  for (const Case& c : cases) {
    char result[MAX_PATH] = "junk";
    EXPECT_TRUE(ExpandDirTemplate(c.dir_template, result)) << c.dir_template;
    EXPECT_STREQ(result, c.expected) << c.dir_template;
  }
}

TEST_F(FoldersTest, AnExpansionThatDoesNotFitIsRefusedNotCut) {
  char result[MAX_PATH] = "junk";
  const std::string exactly_fits = std::string(MAX_PATH - 2, 'a') + "/";  // 259 characters
  EXPECT_TRUE(ExpandDirTemplate(exactly_fits.c_str(), result));
  EXPECT_EQ(std::string(result), exactly_fits);
  const std::string needs_slash = std::string(MAX_PATH - 1, 'a');  // 259 + "/" does not fit
  EXPECT_FALSE(ExpandDirTemplate(needs_slash.c_str(), result));
  EXPECT_STREQ(result, "");
  const std::string rest = "{$DESKTOP}" + std::string(MAX_PATH - 10, 'b');
  EXPECT_FALSE(ExpandDirTemplate(rest.c_str(), result));
  EXPECT_STREQ(result, "");
}

TEST_F(FoldersTest, DesktopComesFromUserDirsWithHomeExpanded) {
  const std::string config = dir_.Join("config");
  testing::MakeDirs(config);
  env_.Set("XDG_CONFIG_HOME", config.c_str());
  struct Case {
    std::string file;  // empty: no file
    std::string expected;
  };
  const Case cases[] = {
      {"", home_ + "/Desktop"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home_ + "/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"relative\"\n", home_ + "/Desktop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", home_ + "/Desktop"},
  };
  for (const Case& c : cases) {
    ::unlink((config + "/user-dirs.dirs").c_str());
    if (!c.file.empty()) testing::WriteFile(config + "/user-dirs.dirs", c.file);
    char desktop[MAX_PATH] = "junk";
    GetDesktopDir(desktop);
    EXPECT_EQ(std::string(desktop), c.expected) << c.file;
  }
}

TEST_F(FoldersTest, ProgramFilesFallsBackToTheRegistryOnlyWhenTheShellHasNone) {
  const std::string hive =
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n"
      "\"ProgramFilesDir\"=\"/opt/programs\"\n";
  char path[MAX_PATH] = "junk";
  GetProgramFilesDir(path);
  EXPECT_STREQ(path, "");  // neither

  testing::WriteFile(prefix_ + "/system.reg", hive);
  GetProgramFilesDir(path);
  EXPECT_STREQ(path, "/opt/programs");
  char expanded[MAX_PATH];
  ASSERT_TRUE(ExpandDirTemplate("{$PROGRAMFILES}\\Games", expanded));
  EXPECT_STREQ(expanded, "/opt/programs\\Games/");

  MakeProgramFiles();
  GetProgramFilesDir(path);
  EXPECT_EQ(std::string(path), prefix_ + "/Program Files");  // the shell's answer wins
}

TEST_F(FoldersTest, TempDirReportsWhetherThePathFits) {
  struct Case {
    std::string tmpdir;
    bool fits;
  };
  const Case cases[] = {
      {"/tmp", true},
      {"/" + std::string(MAX_PATH - 3, 't'), true},   // 258 + "/" = 259 characters
      {"/" + std::string(MAX_PATH - 2, 't'), false},  // 260 characters
  };
  for (const Case& c : cases) {
    env_.Set("TMPDIR", c.tmpdir.c_str());
    char path[MAX_PATH] = "junk";
    EXPECT_EQ(GetTempDir(path, sizeof(path)), c.fits) << c.tmpdir.size();
    EXPECT_EQ(std::string(path), c.fits ? c.tmpdir + "/" : "") << c.tmpdir.size();
  }
  env_.Set("TMPDIR", "/tmp");
  char small[4] = "abc";
  EXPECT_FALSE(GetTempDir(small, sizeof(small)));  // true would mean the path is in the buffer
}

}  // namespace
}  // namespace quorb
