#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ScopedEnv;
using testing::ScopedTempDir;

TEST(GetTempPathTest, FollowsTheWin32ReturnConvention) {
  struct Case {
    const char* tmpdir;  // null: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/tmp/"},
      {"", "/tmp/"},
      {"/var/tmp", "/var/tmp/"},
      {"/with blank/", "/with blank/"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("TMPDIR", c.tmpdir);
    char buffer[MAX_PATH];
    EXPECT_EQ(GetTempPathA(sizeof(buffer), buffer), std::strlen(c.expected)) << c.expected;
    EXPECT_STREQ(buffer, c.expected);
  }
  ScopedEnv env;
  env.Set("TMPDIR", "/var/tmp");
  char small[9] = "intact";
  EXPECT_EQ(GetTempPathA(sizeof(small), small), 10u);  // the size needed, NUL included
  EXPECT_STREQ(small, "intact");
  char exact[10];
  EXPECT_EQ(GetTempPathA(sizeof(exact), exact), 9u);
}

TEST(GetTempFileNameTest, CreatesANewPrivateFileUnderAFreeName) {
  ScopedTempDir dir;
  const std::string folder = dir.path() + "/";
  char first[MAX_PATH];
  char second[MAX_PATH];
  const UINT n1 = GetTempFileNameA(folder.c_str(), "Qrbxyz", 0, first);
  const UINT n2 = GetTempFileNameA(dir.path().c_str(), "Qrb", 0, second);
  ASSERT_NE(n1, 0u);
  ASSERT_NE(n2, 0u);
  EXPECT_STRNE(first, second);
  const std::regex form(std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "Qrb[0-9A-F]+\\.tmp");
  EXPECT_TRUE(std::regex_match(std::string(first), form)) << first;
  EXPECT_TRUE(std::regex_match(std::string(second), form)) << second;
  char hex[16];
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
  EXPECT_EQ(OpenDownloadFile(link.c_str(), true), nullptr);
  EXPECT_EQ(testing::ReadFile(victim), "precious");

  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(OpenDownloadFile(fifo.c_str(), false), nullptr);  // and does not hang
  EXPECT_EQ(OpenDownloadFile(dir.path().c_str(), false), nullptr);
  EXPECT_EQ(OpenDownloadFile(dir.Join("no folder/file").c_str(), false), nullptr);
}

TEST(OpenDownloadFileTest, TruncatesAndMakesSetupProgramsPrivate) {
  ScopedTempDir dir;
  const std::string path = dir.Join("KorvimbaleSetup.exe");
  testing::WriteFile(path, "old content", 0644);
  std::FILE* file = OpenDownloadFile(path.c_str(), true);
  ASSERT_NE(file, nullptr);
  std::fputs("new", file);
  ASSERT_TRUE(RestartDownloadFile(file));
  std::fputs("newer", file);
  std::fclose(file);
  EXPECT_EQ(testing::ReadFile(path), "newer");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileOperationsTest, CreateAndDeleteTakeEitherSeparator) {
  ScopedTempDir dir;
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
