/*
 * Tests the POSIX side of the file layer: each test makes its own folders and files in a
 * ScopedTempDir, sets TMPDIR, XDG_CACHE_HOME and HOME through ScopedEnv where the result depends
 * on them, calls the functions, and then checks the outcome with stat, the file's bytes or the
 * folder's listing. Most tests also check what is left behind after a refusal: a buffer still
 * holding its old text, a file still holding its old bytes, or a folder still empty. Cases that
 * need another owner run only as root, since only root may chown.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/opened_file.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ScopedEnv;
using testing::ScopedTempDir;

// Each case gives TMPDIR, XDG_CACHE_HOME and HOME and the folder expected back. A TMPDIR that is
// missing or open to others falls back to $HOME/.cache/quorb/Temp/.
TEST(GetTempPathTest, IsTheUsersOwnFolderUnlessTmpdirIsOneTheLauncherCanTrust) {
  ScopedTempDir dir;
  const std::string home = dir.Join("home");
  const std::string own = home + "/.cache/quorb/Temp/";
  const std::string cache = dir.Join("cache");
  testing::MakeDirs(home);
  // Uses EXPECT rather than ASSERT because a gtest ASSERT may only stand in a function that
  // returns void, and this lambda returns the path.
  auto folder = [&](const std::string& name, mode_t mode) {
    const std::string path = dir.Join(name);
    testing::MakeDirs(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << name;
    return path;
  };
  const std::string blank = folder("with blank", 0755);
  const std::string open_to_all = folder("open to all", 0777);
  const std::string sticky = folder("sticky", 01777);
  const std::string group_writable = folder("group writable", 0775);
  // This folder is 0700 itself, but its parent is 0777, so it is refused because of the folder
  // above it.
  const std::string below_open = folder("open to all/below", 0700);
  struct Case {
    const char* what;
    std::optional<std::string> tmpdir;  // nothing: unset
    std::optional<std::string> cache_home;
    // False unsets HOME, which with both other variables unset leads to /tmp/.
    bool home = true;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"unset", std::nullopt, std::nullopt, true, own},
      {"empty", "", std::nullopt, true, own},
      {"a folder of the user's", blank, std::nullopt, true, blank + "/"},
      {"with its separator", blank + "/", std::nullopt, true, blank + "/"},
      {"sticky, as /tmp is", sticky, std::nullopt, true, sticky + "/"},
      {"/var/tmp", "/var/tmp", std::nullopt, true, "/var/tmp/"},
      {"missing", dir.Join("missing"), std::nullopt, true, own},
      {"writable by others", open_to_all, std::nullopt, true, own},
      {"writable by the group", group_writable, std::nullopt, true, own},
      {"below a folder others may write to", below_open, std::nullopt, true, own},
      {"unset, with XDG_CACHE_HOME", std::nullopt, cache, true, cache + "/quorb/Temp/"},
      {"unset, without HOME", std::nullopt, std::nullopt, false, "/tmp/"},
  };
  // Only root can give a folder another owner. The sticky one is refused as well, because the
  // sticky bit does not stop the folder's owner.
  if (::geteuid() == 0) {
    const std::string others = folder("another user's", 0755);
    EXPECT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    const std::string others_sticky = folder("another user's sticky", 01777);
    EXPECT_EQ(::chown(others_sticky.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", others, std::nullopt, true, own});
    // Its owner may rename anything in it.
    cases.push_back({"another user's, sticky", others_sticky, std::nullopt, true, own});
  }
  for (const Case& c : cases) {
    ScopedEnv env;
    // A null value leaves the variable unset, as the nullopt comment in Case says.
    env.Set("TMPDIR", c.tmpdir ? c.tmpdir->c_str() : nullptr);
    env.Set("XDG_CACHE_HOME", c.cache_home ? c.cache_home->c_str() : nullptr);
    env.Set("HOME", c.home ? home.c_str() : nullptr);
    char buffer[MAX_PATH] = "";
    // The returned length leaves out the NUL, so it equals expected.size().
    EXPECT_EQ(GetTempPathA(sizeof(buffer), buffer), c.expected.size()) << c.what;
    EXPECT_EQ(std::string(buffer), c.expected) << c.what;
  }
  // The user's own folder is made for the user alone.
  struct stat st {};
  // These checks come after the loop because the fallback cases are what made the folder. Both new
  // levels must be 0700.
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((home + "/.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A home whose cache folder others may write to gives no temporary folder at all, and nothing
  // is made in that folder on the way, whether it is named or reached through a link.
  const std::string linked_home = dir.Join("linked home");
  testing::MakeDirs(linked_home);
  // ~/.cache of this home is a link to the world-writable folder, so following the link must be
  // refused as well.
  ASSERT_EQ(::symlink(open_to_all.c_str(), (linked_home + "/.cache").c_str()), 0);
  struct OpenCase {
    const char* what;
    const char* cache_home;
    const char* home;
  };
  const OpenCase open_cases[] = {{"XDG_CACHE_HOME", open_to_all.c_str(), home.c_str()},
                                 {"~/.cache, a link", nullptr, linked_home.c_str()}};
  for (const OpenCase& c : open_cases) {
    ScopedEnv env;
    env.Set("TMPDIR", nullptr);
    env.Set("XDG_CACHE_HOME", c.cache_home);
    env.Set("HOME", c.home);
    // The old text shows that a failing call leaves the buffer untouched.
    char buffer[MAX_PATH] = "intact";
    EXPECT_EQ(GetTempPathA(sizeof(buffer), buffer), 0u) << c.what;
    EXPECT_STREQ(buffer, "intact") << c.what;
    // Only the earlier "below" may be there, so no quorb/Temp was started in the open folder on
    // the way.
    EXPECT_EQ(testing::ListDir(open_to_all), std::vector<std::string>{"below"}) << c.what;
  }

  ScopedEnv env;
  env.Set("TMPDIR", "/var/tmp");
  char small[9] = "intact";
  // "/var/tmp/" is 9 characters. With its NUL it needs 10 bytes, which is more than the 9 given,
  // so the needed size comes back and nothing is written.
  EXPECT_EQ(GetTempPathA(sizeof(small), small), 10u);  // the size needed, NUL included
  EXPECT_STREQ(small, "intact");
  char exact[10];
  // Ten bytes hold it exactly, so the length without the NUL comes back.
  EXPECT_EQ(GetTempPathA(sizeof(exact), exact), 9u);
}

TEST(GetTempFileNameTest, CreatesANewPrivateFileUnderAFreeName) {
  ScopedTempDir dir;
  const std::string folder = dir.path() + "/";
  char first[MAX_PATH];
  char second[MAX_PATH];
  // "Qrbxyz" is cut to its first three characters. The second call passes the folder without a
  // separator, and both names must come out under the same folder with that separator.
  const UINT n1 = GetTempFileNameA(folder.c_str(), "Qrbxyz", 0, first);
  const UINT n2 = GetTempFileNameA(dir.path().c_str(), "Qrb", 0, second);
  ASSERT_NE(n1, 0u);
  ASSERT_NE(n2, 0u);
  EXPECT_STRNE(first, second);
  // regex_replace puts a backslash before each regex metacharacter in the folder path ($& is the
  // matched character), so the path is matched literally before the Qrb<hex>.tmp part.
  const std::regex form(std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "Qrb[0-9A-F]+\\.tmp");
  EXPECT_TRUE(std::regex_match(std::string(first), form)) << first;
  EXPECT_TRUE(std::regex_match(std::string(second), form)) << second;
  char hex[16];
  // The name's hex part is the returned number in upper-case hex.
  std::snprintf(hex, sizeof(hex), "Qrb%X.tmp", n1);
  EXPECT_EQ(std::string(first), folder + hex);
  struct stat st {};
  ASSERT_EQ(::stat(first, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GetTempFileNameTest, FailsWithoutAWritableFolderOrRoomForTheName) {
  ScopedTempDir dir;
  char name[MAX_PATH] = "untouched";
  EXPECT_EQ(GetTempFileNameA(dir.Join("missing").c_str(), "Qrb", 0, name), 0u);
  EXPECT_EQ(errno, ENOENT);
  // The folder name is MAX_PATH-7 characters long. With a separator, "Qrb", at least one hex digit
  // and ".tmp" it needs more than MAX_PATH bytes, so ENAMETOOLONG comes back even though the
  // folder does not exist either.
  const std::string deep = dir.path() + "/" + std::string(MAX_PATH - dir.path().size() - 8, 'd');
  EXPECT_EQ(GetTempFileNameA(deep.c_str(), "Qrb", 0, name), 0u);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(name, "untouched");
  EXPECT_TRUE(testing::ListDir(dir.path()).empty());
}

TEST(OpenDownloadFileTest, RefusesLinksAndOtherKindsOfFile) {
  ScopedTempDir dir;
  const std::string victim = dir.Join("victim");
  testing::WriteFile(victim, "precious");
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // Every kind refuses the link, and none of them writes through it to the victim.
  for (const DownloadFileKind kind :
       {DownloadFileKind::kDocument, DownloadFileKind::kNewProgram, DownloadFileKind::kKeptProgram}) {
    EXPECT_EQ(OpenDownloadFile(link.c_str(), kind), nullptr);
    EXPECT_EQ(testing::ReadFile(victim), "precious");
  }
  // Kept bytes with a second name: the rest of a download would reach that other file too.
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  const std::string second_name = dir.Join("KorvimbaleSetup.partial");
  ASSERT_EQ(::link(victim.c_str(), second_name.c_str()), 0);
  EXPECT_EQ(OpenDownloadFile(second_name.c_str(), DownloadFileKind::kKeptProgram), nullptr);
  // Once the first name is removed, second_name has a single link and is accepted.
  ASSERT_EQ(::unlink(victim.c_str()), 0);
  std::FILE* sole = OpenDownloadFile(second_name.c_str(), DownloadFileKind::kKeptProgram);
  EXPECT_NE(sole, nullptr) << "one link is the launcher's own file";
  if (sole != nullptr) std::fclose(sole);

  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(OpenDownloadFile(fifo.c_str(), DownloadFileKind::kDocument), nullptr);  // and does not hang
  // A folder, and a path inside a folder that is not there, are refused too.
  EXPECT_EQ(OpenDownloadFile(dir.path().c_str(), DownloadFileKind::kDocument), nullptr);
  EXPECT_EQ(OpenDownloadFile(dir.Join("no folder/file").c_str(), DownloadFileKind::kDocument), nullptr);
}

TEST(CheckRewritableFileTest, OnlyARegularFileOfTheUsersWithOneNameIsUsable) {
  ScopedTempDir dir;
  const std::string sole = dir.Join("sole");
  testing::WriteFile(sole, "record", 0600);
  const std::string shared = dir.Join("shared");
  testing::WriteFile(shared, "record", 0600);
  // After link() both names share one file with two links, so "shared" must be refused.
  ASSERT_EQ(::link(shared.c_str(), dir.Join("second name").c_str()), 0);
  const std::string symbolic = dir.Join("symbolic");
  ASSERT_EQ(::symlink(sole.c_str(), symbolic.c_str()), 0);
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    RewritableFile expected;
  };
  std::vector<Case> cases = {
      {"one name", sole, RewritableFile::kUsable},
      {"missing", dir.Join("missing"), RewritableFile::kMissing},
      {"in a missing folder", dir.Join("missing/record"), RewritableFile::kMissing},
      {"a second hard link", shared, RewritableFile::kRefused},
      {"a symbolic link to a file with one name", symbolic, RewritableFile::kRefused},
      {"a FIFO", fifo, RewritableFile::kRefused},
      {"a folder", dir.path(), RewritableFile::kRefused},
      {"the empty path", "", RewritableFile::kRefused},
  };
  // Another user's file can only be made by root, as above.
  if (::geteuid() == 0) {
    const std::string theirs = dir.Join("theirs");
    testing::WriteFile(theirs, "record", 0600);
    EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", theirs, RewritableFile::kRefused});
  }
  for (const Case& c : cases) EXPECT_EQ(CheckRewritableFile(c.path.c_str()), c.expected) << c.what;
}

TEST(OpenDownloadFileTest, DocumentsKeepTheirContentUntilReplacedAndProgramsAreAlwaysNewAndPrivate) {
  ScopedTempDir dir;
  const std::string document = dir.Join("LauncherParam.ini");
  struct Case {
    const char* old_content;
    const char* new_content;
  };
  // The cases cover equal content, shrinking, growing, same length with other text, emptying, and
  // filling an empty file.
  const Case cases[] = {
      {"[PARAM]\nTITLE=same\n", "[PARAM]\nTITLE=same\n"},
      {"[PARAM]\nTITLE=long and old\n", "[PARAM]\nTITLE=new\n"},
      {"[PARAM]\nTITLE=old\n", "[PARAM]\nTITLE=new and longer\n"},
      {"[PARAM]\nTITLE=old\n", "[PARAM]\nTITLE=new\n"},
      {"something", ""},
      {"", "[PARAM]\n"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(document, c.old_content, 0644);
    // Long ago, so that a write would show.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, document.c_str(), old_times, 0), 0);
    std::FILE* file = OpenDownloadFile(document.c_str(), DownloadFileKind::kDocument);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(testing::ReadFile(document), c.old_content) << "opening changed nothing";
    EXPECT_TRUE(ReplaceFileContent(file, c.new_content, std::strlen(c.new_content)));
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(testing::ReadFile(document), c.new_content);
    struct stat st {};
    ASSERT_EQ(::stat(document.c_str(), &st), 0);
    // The time stays the same exactly when old and new content are equal, because
    // ReplaceFileContent writes nothing when the bytes are already there.
    EXPECT_EQ(st.st_mtim.tv_sec == 1000000000, std::strcmp(c.old_content, c.new_content) == 0) << c.new_content;
  }

  const std::string program = dir.Join("KorvimbaleSetup.exe");
  testing::WriteFile(program, "somebody's program", 0700);
  // kNewProgram refuses an existing file and leaves its bytes alone. The unlink then frees the
  // name for the real test.
  EXPECT_EQ(OpenDownloadFile(program.c_str(), DownloadFileKind::kNewProgram), nullptr);
  EXPECT_EQ(testing::ReadFile(program), "somebody's program");
  ASSERT_EQ(::unlink(program.c_str()), 0);

  std::FILE* file = OpenDownloadFile(program.c_str(), DownloadFileKind::kNewProgram);
  ASSERT_NE(file, nullptr);
  std::fputs("new", file);
  // After the restart the file holds only what is written next, and the new program gets mode
  // 0700.
  ASSERT_TRUE(RestartDownloadFile(file));
  std::fputs("newer", file);
  std::fclose(file);
  EXPECT_EQ(testing::ReadFile(program), "newer");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateFolderTest, EachCallMakesANewFolderOnlyThisUserMayEnter) {
  ScopedTempDir dir;
  char first[MAX_PATH];
  char second[MAX_PATH];
  ASSERT_TRUE(CreatePrivateFolder((dir.path() + "/").c_str(), "Upd.", first));
  ASSERT_TRUE(CreatePrivateFolder((dir.path() + "/").c_str(), "Upd.", second));
  EXPECT_STRNE(first, second);
  // The folder lies in temp_dir and keeps the given prefix. The rest is generated, which is why
  // the two calls give two different names.
  EXPECT_TRUE(std::string(first).starts_with(dir.path() + "/Upd."));
  struct stat st {};
  ASSERT_EQ(::stat(first, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second removal fails because the first one already removed the folder.
  EXPECT_TRUE(RemoveDirectoryA(first));
  EXPECT_FALSE(RemoveDirectoryA(first));

  // The folder is too long for MAX_PATH, and a missing parent fails as well.
  const std::string deep = dir.path() + "/" + std::string(MAX_PATH - dir.path().size() - 8, 'd') + "/";
  EXPECT_FALSE(CreatePrivateFolder(deep.c_str(), "Upd.", first));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(CreatePrivateFolder(dir.Join("missing/").c_str(), "Upd.", first));

  // A folder others may change, named or reached through a link, gets nothing made in it.
  const std::string open_to_all = dir.Join("open to all");
  testing::MakeDirs(open_to_all);
  ASSERT_EQ(::chmod(open_to_all.c_str(), 0777), 0);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(open_to_all.c_str(), link.c_str()), 0);
  // The open folder is refused whether it is named directly or reached through the link, so the
  // listing afterwards must be empty.
  for (const std::string& folder : {open_to_all, link}) {
    EXPECT_FALSE(CreatePrivateFolder((folder + "/").c_str(), "Upd.", first)) << folder;
  }
  EXPECT_EQ(testing::ListDir(open_to_all), std::vector<std::string>{});
}

TEST(OpenedFileTest, CutsOnlyTheVeryFileItOpenedAndNeverLengthensIt) {
  ScopedTempDir dir;
  const std::string path = dir.Join("KorvimbaleSetup.exe");
  // The first two lines are 10 and 11 bytes long, so cutting to 21 drops only "~signature~".
  testing::WriteFile(path, "#!/bin/sh\necho setup\n~signature~", 0700);
  auto program = OpenedFile::OpenProgram(path.c_str());
  ASSERT_TRUE(program.has_value());
  // Asking for one byte more than the size fails with EINVAL: CutTo only shortens.
  EXPECT_FALSE(program->CutTo(program->size() + 1));
  EXPECT_EQ(errno, EINVAL);
  ASSERT_TRUE(program->CutTo(21));
  EXPECT_EQ(program->size(), 21u);
  EXPECT_EQ(testing::ReadFile(path), "#!/bin/sh\necho setup\n");

  // A file that changed meanwhile is left as it is: shortened, it is not filled back up.
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  EXPECT_FALSE(program->CutTo(15));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(testing::ReadFile(path), "#!/bin/sh\n");
  // Nor is another file put in its place.
  const std::string other = dir.Join("other");
  testing::WriteFile(other, "someone else's", 0700);
  // A file renamed over the path is a different file from the one OpenProgram opened, so CutTo
  // refuses it and leaves its bytes alone.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_FALSE(program->CutTo(5));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(testing::ReadFile(path), "someone else's");
}

TEST(FileOperationsTest, CreateAndDeleteTakeEitherSeparator) {
  ScopedTempDir dir;
  // The folder is named with a backslash, while WriteFile reaches it with "/": both spellings name
  // the same folder.
  const std::string folder = dir.path() + "\\made";
  EXPECT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(folder.c_str(), nullptr));                 // exists already
  EXPECT_FALSE(CreateDirectoryA((dir.path() + "/a/b").c_str(), nullptr));  // last level only
  testing::WriteFile(dir.Join("made/f"), "x");
  EXPECT_TRUE(DeleteFileA((folder + "\\f").c_str()));
  EXPECT_FALSE(DeleteFileA((folder + "\\f").c_str()));
  EXPECT_FALSE(DeleteFileA(folder.c_str()));  // never a folder
}

}  // namespace
}  // namespace quorb
