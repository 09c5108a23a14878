/*
 * Runs the folder functions on a POSIX machine whose shell answers come from the environment. HOME
 * gives the desktop, and a user-dirs.dirs file under XDG_CONFIG_HOME may move it. QUORB_PREFIX, or
 * else XDG_DATA_HOME or HOME, gives the machine prefix that holds Program Files. A system.reg in
 * the prefix feeds the registry fallback, and TMPDIR gives the temporary folder. FoldersTest
 * builds a home and a prefix under a temporary folder and points the environment at them. The
 * tables then check template expansion and its length limit, the registry fallback, which folders
 * are made and with which modes, and whether the temporary folder fits.
 */
#include "env/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
  // Both folders exist before each test, so the shell answers unless a test unsets the variables
  // or blocks a path.
  void SetUp() override {
    m_home = m_dir.Join("home");
    m_prefix = m_dir.Join("machine");
    testing::MakeDirs(m_home);
    testing::MakeDirs(m_prefix);
    m_env.Set("HOME", m_home.c_str());
    // Unset, so no config folder outside the test's tree can name another desktop.
    m_env.Set("XDG_CONFIG_HOME", nullptr);
    m_env.Set("QUORB_PREFIX", m_prefix.c_str());
  }
  // Made in advance for the tests that need the shell's Program Files answer to be the prefix's
  // own folder.
  void MakeProgramFiles() { testing::MakeDirs(m_prefix + "/Program Files"); }

  ScopedTempDir m_dir;
  ScopedEnv m_env;
  std::string m_home;
  std::string m_prefix;
};

TEST_F(FoldersTest, ExpandsTemplates) {
  MakeProgramFiles();
  const std::string desktop = m_home + "/Desktop";
  const std::string program_files = m_prefix + "/Program Files";
  struct Case {
    std::string dir_template;
    std::string expected;
  };
  // Only a leading token of exact case expands, and only one. The rest is copied as it is,
  // backslashes included. A slash is added unless the text already ends in one of either kind, and
  // the empty template stays empty.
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
    // Starting from "junk" shows that every row writes its result, the empty row included.
    char result[MAX_PATH] = "junk";
    EXPECT_TRUE(ExpandDirTemplate(c.dir_template.c_str(), result)) << c.dir_template;
    EXPECT_EQ(std::string(result), c.expected) << c.dir_template;
  }
}

TEST_F(FoldersTest, AFolderThatIsMissingExpandsToTheRestAlone) {
  // No home and no machine prefix: neither folder can be found or made.
  m_env.Set("HOME", nullptr);
  m_env.Set("QUORB_PREFIX", nullptr);
  m_env.Set("XDG_DATA_HOME", nullptr);
  struct Case {
    const char* dir_template;
    const char* expected;
  };
  // The token contributes nothing and the rest is kept: "{$DESKTOP}\\Games" gives "\\Games/",
  // while "{$DESKTOP}" alone gives the empty text, not "/".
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
  // 258 'a' plus the slash make 259 characters, which with the NUL fill all 260 bytes.
  EXPECT_TRUE(ExpandDirTemplate(exactly_fits.c_str(), result));
  EXPECT_EQ(std::string(result), exactly_fits);
  const std::string needs_slash = std::string(MAX_PATH - 1, 'a');  // 259 + "/" does not fit
  EXPECT_FALSE(ExpandDirTemplate(needs_slash.c_str(), result));
  EXPECT_STREQ(result, "");
  // Worked: a desktop path of nine or more characters, the 250 'b' and the added slash reach at
  // least 260 characters, one more than fits. The desktop here lies under the test's temporary
  // folder, which is far longer than nine characters.
  const std::string rest = "{$DESKTOP}" + std::string(MAX_PATH - 10, 'b');
  EXPECT_FALSE(ExpandDirTemplate(rest.c_str(), result));
  EXPECT_STREQ(result, "");
}

TEST_F(FoldersTest, DesktopComesFromUserDirsWithHomeExpanded) {
  const std::string config = m_dir.Join("config");
  testing::MakeDirs(config);
  // Points the user-dirs lookup at a folder this test owns.
  m_env.Set("XDG_CONFIG_HOME", config.c_str());
  struct Case {
    std::string file;  // empty: no file
    std::string expected;
  };
  // A file without XDG_DESKTOP_DIR, a relative value, or no file at all falls back to
  // $HOME/Desktop. $HOME in the value is expanded, and a trailing slash is dropped.
  const Case cases[] = {
      {"", m_home + "/Desktop"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", m_home + "/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"relative\"\n", m_home + "/Desktop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", m_home + "/Desktop"},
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
  // A registry file whose one value is the Program Files fallback the function reads when the
  // shell has nothing.
  const std::string hive =
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n"
      "\"ProgramFilesDir\"=\"/opt/programs\"\n";
  // A file where the folder would be made: the shell has no folder to give.
  const std::string blocker = m_prefix + "/Program Files";
  testing::WriteFile(blocker, "not a folder");
  char path[MAX_PATH] = "junk";
  GetProgramFilesDir(path);
  EXPECT_STREQ(path, "");  // neither

  // Only now does the prefix hold system.reg, so the fallback has something to read.
  testing::WriteFile(m_prefix + "/system.reg", hive);
  GetProgramFilesDir(path);
  EXPECT_STREQ(path, "/opt/programs");
  char expanded[MAX_PATH];
  // The fallback's folder feeds the template just as the shell's would, with the backslash after
  // it kept.
  ASSERT_TRUE(ExpandDirTemplate("{$PROGRAMFILES}\\Games", expanded));
  EXPECT_STREQ(expanded, "/opt/programs\\Games/");
  // Reading the fallback neither replaced nor removed the blocking file.
  EXPECT_EQ(testing::ReadFile(blocker), "not a folder");

  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  GetProgramFilesDir(path);
  // With the file gone, the shell makes the folder again, and its answer is taken over the
  // registry's.
  EXPECT_EQ(std::string(path), m_prefix + "/Program Files");  // the shell's answer wins
}

TEST_F(FoldersTest, ProgramFilesIsMadeWhenMissingButNeverThroughAFile) {
  // The folders' modes below are those of a user whose umask is the usual one.
  struct ScopedUmask {
    // Sets the umask to 022 and keeps the old one for the destructor to restore at the end of the
    // test. The expected 0755 modes therefore do not depend on the umask the tests run with.
    mode_t saved = ::umask(022);
    ~ScopedUmask() { ::umask(saved); }
  } umask_022;
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> prepare;  // builds the row's machine under `root`
    const char* quorb_prefix;                              // relative to the row's root ("": it); null: unset
    const char* data_home;                                 // likewise, for XDG_DATA_HOME
    const char* expected;                                  // relative to the row's root; "": none
    std::vector<std::string> made;                         // folders that must be new, mode 0755
    std::string untouched;                                 // a file that must still say "mine"
  };
  // A preparer that writes "mine" into a file of the given name under the row's root.
  const auto file = [](const char* name) {
    return [name](const std::string& root) { testing::WriteFile(root + "/" + name, "mine"); };
  };
  // A preparer that makes a symbolic link `name` pointing to `target` under the row's root; the
  // target need not exist.
  const auto link = [](const char* target, const char* name) {
    return [target, name](const std::string& root) {
      ASSERT_EQ(::symlink((root + "/" + target).c_str(), (root + "/" + name).c_str()), 0);
    };
  };
  // A missing prefix and its missing parents are made with mode 0755. The default prefix comes
  // from XDG_DATA_HOME, or else HOME's .local/share. A file, a dangling link, or a folder others
  // may write to anywhere on the way gives no folder and leaves that place as it was. A link to a
  // real folder is used as it stands.
  const Case cases[] = {
      {"the prefix and its parents missing",
       [](const std::string&) {},
       "a/b c/machine",
       nullptr,
       "a/b c/machine/Program Files",
       {"a", "a/b c", "a/b c/machine", "a/b c/machine/Program Files"},
       ""},
      {"the default prefix under XDG_DATA_HOME",
       [](const std::string&) {},
       nullptr,
       "data",
       "data/quorb/Program Files",
       {"data", "data/quorb", "data/quorb/Program Files"},
       ""},
      {"the default prefix under HOME",
       [](const std::string&) {},
       nullptr,
       nullptr,
       "home/.local/share/quorb/Program Files",
       {"home/.local", "home/.local/share", "home/.local/share/quorb", "home/.local/share/quorb/Program Files"},
       ""},
      {"a file in its place", file("Program Files"), "", nullptr, "", {}, "Program Files"},
      {"a file in the prefix's place", file("machine"), "machine", nullptr, "", {}, "machine"},
      {"a file in a parent's place", file("parent"), "parent/machine", nullptr, "", {}, "parent"},
      {"a link to a file in its place",
       [&](const std::string& root) {
         file("target")(root);
         link("target", "Program Files")(root);
       },
       "",
       nullptr,
       "",
       {},
       "target"},
      {"a link to nowhere in its place", link("nowhere", "Program Files"), "", nullptr, "", {}, ""},
      {"a link to nowhere in the prefix's place", link("nowhere", "machine"), "machine", nullptr, "", {}, ""},
      {"a link to a folder in its place",
       [&](const std::string& root) {
         testing::MakeDirs(root + "/elsewhere");
         link("elsewhere", "Program Files")(root);
       },
       "",
       nullptr,
       "Program Files",
       {},
       ""},
      // Another user could change what is made in there: nothing of this user's is.
      {"a prefix that links to a folder others may write to",
       [&](const std::string& root) {
         testing::MakeDirs(root + "/open to all");
         ASSERT_EQ(::chmod((root + "/open to all").c_str(), 0777), 0);
         link("open to all", "machine")(root);
       },
       "machine",
       nullptr,
       "",
       {},
       ""},
      {"a prefix below a folder others may write to",
       [&](const std::string& root) {
         testing::MakeDirs(root + "/open to all");
         ASSERT_EQ(::chmod((root + "/open to all").c_str(), 0777), 0);
       },
       "open to all/machine",
       nullptr,
       "",
       {},
       ""},
  };
  // Each row gets its own root, so nothing one row makes is seen by the next.
  int row = 0;
  for (const Case& c : cases) {
    const std::string root = m_dir.Join("row " + std::to_string(row++));
    testing::MakeDirs(root + "/home");
    c.prepare(root);
    m_env.Set("HOME", (root + "/home").c_str());
    // An empty quorb_prefix names the row's root itself, while a null one leaves QUORB_PREFIX
    // unset.
    const std::string quorb_prefix =
        c.quorb_prefix == nullptr || *c.quorb_prefix == '\0' ? root : root + "/" + c.quorb_prefix;
    m_env.Set("QUORB_PREFIX", c.quorb_prefix != nullptr ? quorb_prefix.c_str() : nullptr);
    m_env.Set("XDG_DATA_HOME", c.data_home != nullptr ? (root + "/" + c.data_home).c_str() : nullptr);
    char path[MAX_PATH] = "junk";
    GetProgramFilesDir(path);  // no system.reg anywhere: only the shell can answer
    EXPECT_EQ(std::string(path), *c.expected == '\0' ? "" : root + "/" + c.expected) << c.what;
    for (const std::string& made : c.made) {
      struct stat st {};
      // lstat, so a made path counts only if it is a real folder, not a link to one.
      ASSERT_EQ(::lstat((root + "/" + made).c_str(), &st), 0) << c.what << ": " << made;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what << ": " << made;
      // The mask keeps the set-id and sticky bits too, so any of them being set would fail the
      // 0755 comparison.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what << ": " << made;
    }
    if (!c.untouched.empty()) {
      EXPECT_EQ(testing::ReadFile(root + "/" + c.untouched), "mine") << c.what;
    }
    // A dangling link to "nowhere" must never have been followed to create its target.
    EXPECT_FALSE(testing::FileExists(root + "/nowhere")) << c.what << ": a link was followed to make a folder";
    if (testing::FileExists(root + "/open to all")) {
      // The folder open to others must stay empty: nothing was made inside it.
      EXPECT_EQ(testing::ListDir(root + "/open to all"), std::vector<std::string>{}) << c.what;
    }
  }
}

TEST_F(FoldersTest, AFolderThatExistsKeepsItsMode) {
  const std::string program_files = m_prefix + "/Program Files";
  // A folder of mode 0700 under a prefix of mode 0711, modes that making folders under umask 022
  // would never give.
  ASSERT_EQ(::mkdir(program_files.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(m_prefix.c_str(), 0711), 0);
  char path[MAX_PATH] = "junk";
  GetProgramFilesDir(path);
  EXPECT_EQ(std::string(path), program_files);
  struct stat st {};
  ASSERT_EQ(::stat(program_files.c_str(), &st), 0);
  // The lookup finds the existing folder and changes neither its mode nor the prefix's.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(m_prefix.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(FoldersTest, TempDirReportsWhetherThePathFits) {
  // Real folders, since only a folder that exists and is trusted is taken: the longest path that
  // fits, and one character more.
  const std::string base = m_home + "/t";
  // Builds a real folder path of exactly `length` characters from `base`, adding segments of at
  // most 200 characters each.
  auto deep_folder = [&](std::size_t length) {
    std::string path = base;
    while (path.size() < length) {
      // The -1 leaves room for the separator, and a part of 0 becomes one character, so each pass
      // of the loop grows the path.
      const std::size_t part = std::min<std::size_t>(200, length - path.size() - 1);
      path += "/" + std::string(part == 0 ? 1 : part, 't');
    }
    // Cuts the path to the exact length; a cut that ends on a separator gets a 't' instead, so the
    // path keeps that length and still names a folder.
    path.resize(length);
    if (path.back() == '/') path.back() = 't';
    testing::MakeDirs(path);
    return path;
  };
  struct Case {
    std::string tmpdir;
    bool fits;
  };
  const Case cases[] = {
      {"/tmp", true},
      {deep_folder(MAX_PATH - 2), true},   // 258 + "/" = 259 characters
      {deep_folder(MAX_PATH - 1), false},  // 260 characters
  };
  for (const Case& c : cases) {
    // In these rows TMPDIR alone decides the temporary folder.
    m_env.Set("TMPDIR", c.tmpdir.c_str());
    char path[MAX_PATH] = "junk";
    EXPECT_EQ(GetTempDir(path, sizeof(path)), c.fits) << c.tmpdir.size();
    // A path that fits comes back with "/" appended, while one that does not leaves the empty
    // text.
    EXPECT_EQ(std::string(path), c.fits ? c.tmpdir + "/" : "") << c.tmpdir.size();
  }
  m_env.Set("TMPDIR", "/tmp");
  // Worked: "/tmp" plus the separator is 5 characters, which a 4-byte buffer cannot hold with its
  // NUL, so the call must return false.
  char small[4] = "abc";
  EXPECT_FALSE(GetTempDir(small, sizeof(small)));  // true would mean the path is in the buffer
}

}  // namespace
}  // namespace quorb
