// The POSIX rules for a machine that other users share: which folders the launcher trusts, the
// update's private folder reached through its descriptor, and the update lock only the user can
// hold.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/native_path.h"
#include "platform/private_folder.h"
#include "platform/registry.h"
#include "platform/update_lock.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ScopedEnv;
using testing::ScopedTempDir;

constexpr uid_t kNobody = 65534;

TEST(TrustedFolderTest, OnlyTheUsersOrRootsFoldersThatNoOneElseMayChange) {
  ScopedTempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    bool others;  // owned by another user (only when the test runs as root)
    bool trusted;
  };
  const Case cases[] = {
      {"private", 0700, false, true},
      {"readable by all", 0755, false, true},
      {"writable by the group", 0775, false, false},
      {"writable by all", 0777, false, false},
      {"sticky, writable by all", 01777, false, true},
      {"another user's", 0755, true, false},
      {"another user's, sticky", 01777, true, false},  // its owner may rename anything in it
  };
  for (const Case& c : cases) {
    if (c.others && ::geteuid() != 0) continue;
    const std::string path = dir.Join(c.name);
    testing::MakeDirs(path);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
    if (c.others) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << c.name;
    }
    EXPECT_EQ(IsTrustedFolderPath(path), c.trusted) << c.name;
    // Below it, a folder of the user's is only as safe as the folder it is in.
    const std::string below = path + "/below";
    testing::MakeDirs(below);
    EXPECT_EQ(IsTrustedFolderPath(below), c.trusted) << c.name << "/below";
    // Through a link, the folder it leads to counts.
    const std::string link = dir.Join(std::string(c.name) + " link");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(IsTrustedFolderPath(link), c.trusted) << c.name << " link";
  }
  EXPECT_FALSE(IsTrustedFolderPath(dir.Join("missing")));
  // Names that lead back and forth through the path are resolved as the system resolves them.
  EXPECT_TRUE(IsTrustedFolderPath(dir.Join("private/below/../below/.")));
  EXPECT_FALSE(IsTrustedFolderPath(dir.Join("private/../writable by all/below")));
  if (::geteuid() == 0) {
    // A link that another user owns in a sticky folder can be turned elsewhere by them after the
    // check (a TMPDIR of /tmp/<user> that they made first): whatever it leads to now, it is not
    // trusted.
    const std::string link = dir.Join("sticky, writable by all/their link");
    ASSERT_EQ(::symlink(dir.Join("private").c_str(), link.c_str()), 0);
    EXPECT_TRUE(IsTrustedFolderPath(link));
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(IsTrustedFolderPath(link));
    EXPECT_FALSE(IsTrustedFolderPath(link + "/below"));
  }
  // The machine's own folders are the user's alone: in a sticky one another user could take the
  // lock's name, or the client's folder's, first.
  EXPECT_TRUE(IsOwnFolderPath(dir.Join("private")));
  EXPECT_TRUE(IsOwnFolderPath(dir.Join("readable by all")));
  EXPECT_FALSE(IsOwnFolderPath(dir.Join("sticky, writable by all")));
  EXPECT_FALSE(IsOwnFolderPath(dir.Join("writable by all")));
  testing::WriteFile(dir.Join("a file"), "");
  EXPECT_FALSE(IsTrustedFolderPath(dir.Join("a file")));
  EXPECT_FALSE(IsTrustedFolderPath(""));
}

TEST(TrustedFolderTest, ARegistryFileOthersCouldHaveWrittenIsAnEmptyHive) {
  ScopedTempDir dir;
  const std::string prefix = dir.Join("machine");
  testing::MakeDirs(prefix);
  ScopedEnv env;
  env.Set("QUORB_PREFIX", prefix.c_str());
  const std::string hive = prefix + "/system.reg";
  struct Case {
    const char* what;
    mode_t prefix_mode;
    mode_t file_mode;
    bool others;
    bool read;
  };
  const Case cases[] = {
      {"the user's", 0755, 0644, false, true},       {"writable by the group", 0755, 0664, false, false},
      {"writable by all", 0755, 0666, false, false}, {"in a prefix others may write to", 0777, 0644, false, false},
      {"another user's", 0755, 0644, true, false},
  };
  for (const Case& c : cases) {
    if (c.others && ::geteuid() != 0) continue;
    ::unlink(hive.c_str());
    testing::WriteFile(hive, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\A]\r\n\"V\"=\"x\"\r\n");
    ASSERT_EQ(::chmod(hive.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(prefix.c_str(), c.prefix_mode), 0);
    if (c.others) {
      ASSERT_EQ(::chown(hive.c_str(), kNobody, kNobody), 0);
    }
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\A", 0, KEY_QUERY_VALUE, &key);
    EXPECT_EQ(opened == ERROR_SUCCESS, c.read) << c.what;
    if (opened == ERROR_SUCCESS) RegCloseKey(key);
  }
}

TEST(PrivateFolderTest, ItsFilesAreReachedThroughItsDescriptorAndGoWithIt) {
  ScopedTempDir dir;
  const std::string temp = dir.path() + "/";
  std::optional<PrivateFolder> folder = PrivateFolder::Create(temp.c_str(), "KorvimbaleUpdate.");
  ASSERT_TRUE(folder.has_value());
  const std::string name = folder->name();
  EXPECT_TRUE(name.starts_with(temp + "KorvimbaleUpdate.")) << name;
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string file = folder->File("KorvimbaleSetup.exe");
  EXPECT_TRUE(file.starts_with("/proc/self/fd/")) << file;

  // Its name swapped for another folder: the file still lands in the folder that was made.
  const std::string moved = dir.Join("moved");
  ASSERT_EQ(::rename(name.c_str(), moved.c_str()), 0);
  testing::MakeDirs(name);
  testing::WriteFile(file, "bytes");
  EXPECT_EQ(testing::ReadFile(moved + "/KorvimbaleSetup.exe"), "bytes");
  EXPECT_FALSE(testing::FileExists(name + "/KorvimbaleSetup.exe"));

  folder.reset();
  // Its file is gone; the folder that now has its name is not its to remove.
  EXPECT_FALSE(testing::FileExists(moved + "/KorvimbaleSetup.exe"));
  EXPECT_TRUE(testing::FileExists(name));
}

TEST(PrivateFolderTest, IsRemovedWithItsFilesAndNeverMadeInAFolderOthersMayChange) {
  ScopedTempDir dir;
  const std::string temp = dir.path() + "/";
  {
    std::optional<PrivateFolder> folder = PrivateFolder::Create(temp.c_str(), "KorvimbaleUpdate.");
    ASSERT_TRUE(folder.has_value());
    testing::WriteFile(folder->File("KorvimbaleSetup.exe"), "bytes");
  }
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{});

  const std::string open_to_all = dir.Join("open");
  testing::MakeDirs(open_to_all);
  ASSERT_EQ(::chmod(open_to_all.c_str(), 0777), 0);
  EXPECT_FALSE(PrivateFolder::Create((open_to_all + "/").c_str(), "KorvimbaleUpdate.").has_value());
  EXPECT_EQ(testing::ListDir(open_to_all), std::vector<std::string>{});
}

TEST(PrivateFolderTest, LeftoversOfTheUsersOwnKilledRunsGoAndNothingElse) {
  ScopedTempDir dir;
  const std::string temp = dir.Join("temp");
  const std::string outside = dir.Join("outside");
  testing::MakeDirs(temp);
  testing::MakeDirs(outside);
  testing::WriteFile(outside + "/keep", "the user's own file");
  struct Case {
    const char* name;
    enum Kind { kFolder, kFile, kLinkToFolder } kind;
    bool others;  // owned by another user (only when the test runs as root)
    bool removed;
  };
  const Case cases[] = {
      {"KorvimbaleUpdate.a1B2c3", Case::kFolder, false, true},
      {"KorvimbaleUpdate.ZZZZZZ", Case::kFolder, true, false},
      {"KorvimbaleUpdate.l1nk00", Case::kLinkToFolder, false, false},
      {"KorvimbaleUpdate.f1le00", Case::kFile, false, false},
      {"KorvimbaleUpdate.abc", Case::kFolder, false, false},
      {"KorvimbaleUpdate.abcdefg", Case::kFolder, false, false},
      {"KorvimbaleUpdate.ab-def", Case::kFolder, false, false},
      {"OtherUpdate.abcdef", Case::kFolder, false, false},
  };
  for (const Case& c : cases) {
    const std::string path = temp + "/" + c.name;
    switch (c.kind) {
      case Case::kFolder:
        testing::MakeDirs(path + "/inner/deeper");
        ASSERT_EQ(::chmod(path.c_str(), 0700), 0) << c.name;
        testing::WriteFile(path + "/KorvimbaleSetup.exe", "partial");
        testing::WriteFile(path + "/inner/deeper/made by the setup", "x");
        // Links inside go as names; what they lead to stays.
        ASSERT_EQ(::symlink(outside.c_str(), (path + "/inner/to folder").c_str()), 0) << c.name;
        ASSERT_EQ(::symlink((outside + "/keep").c_str(), (path + "/to file").c_str()), 0) << c.name;
        if (c.others) {
          if (::geteuid() != 0) continue;
          ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << c.name;
        }
        break;
      case Case::kFile:
        testing::WriteFile(path, "a file");
        break;
      case Case::kLinkToFolder:
        ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0) << c.name;
        break;
    }
  }
  // The folder of a launcher that runs now, of another machine prefix, stays.
  std::optional<PrivateFolder> live = PrivateFolder::Create((temp + "/").c_str(), "KorvimbaleUpdate.");
  ASSERT_TRUE(live.has_value());
  testing::WriteFile(live->File("KorvimbaleSetup.exe"), "arriving");

  PrivateFolder::RemoveLeftovers((temp + "/").c_str(), "KorvimbaleUpdate.");

  for (const Case& c : cases) {
    if (c.others && ::geteuid() != 0) continue;
    struct stat st {};
    EXPECT_EQ(::lstat((temp + "/" + c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
  EXPECT_EQ(testing::ReadFile(live->File("KorvimbaleSetup.exe")), "arriving");
  EXPECT_EQ(testing::ListDir(outside), std::vector<std::string>{"keep"});
  EXPECT_EQ(testing::ReadFile(outside + "/keep"), "the user's own file");
}

class UpdateLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_prefix = m_dir.Join("machine");
    testing::MakeDirs(m_prefix);
    m_env.Set("QUORB_PREFIX", m_prefix.c_str());
  }
  ScopedTempDir m_dir;
  ScopedEnv m_env;
  std::string m_prefix;
};

TEST_F(UpdateLockTest, OnlyOneHoldsItAndItsFileIsTheUsersAlone) {
  {
    UpdateLock first;
    ASSERT_EQ(first.TryTake(), UpdateLock::Attempt::kTaken);
    struct stat st {};
    ASSERT_EQ(::stat((m_prefix + "/update.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    UpdateLock second;
    EXPECT_EQ(second.TryTake(), UpdateLock::Attempt::kBusy);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(first.TryTake(), UpdateLock::Attempt::kTaken);  // held already
  }
  UpdateLock again;
  EXPECT_EQ(again.TryTake(), UpdateLock::Attempt::kTaken);
}

TEST_F(UpdateLockTest, ALockFileOthersCouldOpenIsReplacedWhoeverHoldsIt) {
  const std::string path = m_prefix + "/update.lock";
  struct Case {
    const char* what;
    mode_t mode;
    bool others;
  };
  const Case cases[] = {
      {"readable by all", 0644, false},
      {"writable by all", 0666, false},
      {"another user's", 0600, true},
  };
  for (const Case& c : cases) {
    if (c.others && ::geteuid() != 0) continue;
    ::unlink(path.c_str());
    testing::WriteFile(path, "", c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.others) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    // Someone who opened it holds it.
    const ScopedFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    UpdateLock lock;
    EXPECT_EQ(lock.TryTake(), UpdateLock::Attempt::kTaken) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.what;
  }
}

TEST_F(UpdateLockTest, AWaitingLauncherSeesTheHoldersProgress) {
  UpdateLock holder;
  ASSERT_EQ(holder.TryTake(), UpdateLock::Attempt::kTaken);
  UpdateLock waiter;
  ASSERT_EQ(waiter.TryTake(), UpdateLock::Attempt::kBusy);
  (void)waiter.SinceHolderProgress();
  // Marks reach the system at most once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_GE(waiter.SinceHolderProgress(), std::chrono::seconds(1));
  holder.MarkProgress();
  EXPECT_LT(waiter.SinceHolderProgress(), std::chrono::milliseconds(500));
}

TEST_F(UpdateLockTest, WithoutAMachineOrInAnUntrustedOneThereIsNoPlaceForIt) {
  ASSERT_EQ(::chmod(m_prefix.c_str(), 0777), 0);
  UpdateLock untrusted;
  EXPECT_EQ(untrusted.TryTake(), UpdateLock::Attempt::kNoPlace);
  EXPECT_FALSE(testing::FileExists(m_prefix + "/update.lock"));
  m_env.Set("QUORB_PREFIX", nullptr);
  m_env.Set("XDG_DATA_HOME", nullptr);
  m_env.Set("HOME", nullptr);
  UpdateLock none;
  EXPECT_EQ(none.TryTake(), UpdateLock::Attempt::kNoPlace);
}

}  // namespace
}  // namespace quorb
