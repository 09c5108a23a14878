// The update's folder on Windows once its run is over: what a killed run left goes with the next
// run that holds the lock, and a file another program holds for a moment does not stay.
#include "platform/private_folder.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/windows/handles.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void Write(const std::string& path, const std::string& bytes) {
  const ScopedHandle file(
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid()) << path << ": " << GetLastError();
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
}

// Opens `path` as a virus scanner may: reading, and letting nobody delete it meanwhile.
ScopedHandle HoldWithoutSharingDeletion(const std::string& path) {
  return ScopedHandle(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(PrivateFolderLeftoversTest, OnlyTheLaunchersOwnFoldersGoWithAllTheyHold) {
  // Plays the temporary folder.
  const testing::ScopedTempDir temp;
  struct Case {
    const char* name;
    bool folder;  // else a file of that name
    bool removed;
  };
  const Case cases[] = {
      {"KorvimbaleUpdate.a1B2c3", true, true},  {"KorvimbaleUpdate.f1le00", false, false},
      {"KorvimbaleUpdate.abc", true, false},    {"KorvimbaleUpdate.abcdefg", true, false},
      {"KorvimbaleUpdate.ab-def", true, false}, {"OtherUpdate.abcdef", true, false},
  };
  for (const Case& c : cases) {
    const std::string path = temp.Join(c.name);
    if (!c.folder) {
      Write(path, "a file");
      continue;
    }
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << c.name;
    ASSERT_TRUE(CreateDirectoryA((path + "\\inner").c_str(), nullptr)) << c.name;
    Write(path + "\\KorvimbaleSetup.exe", "partial");
    Write(path + "\\inner\\made by the setup", "x");
    ASSERT_TRUE(SetFileAttributesA((path + "\\inner\\made by the setup").c_str(), FILE_ATTRIBUTE_READONLY));
  }

  PrivateFolder::RemoveLeftovers((temp.path() + "\\").c_str(), "KorvimbaleUpdate.");

  for (const Case& c : cases) EXPECT_EQ(!Exists(temp.Join(c.name)), c.removed) << c.name;
}

TEST(PrivateFolderLeftoversTest, AFileAnotherProgramHoldsForAMomentStillGoes) {
  // Plays the temporary folder.
  const testing::ScopedTempDir temp;
  const std::string left = temp.Join("KorvimbaleUpdate.Sc4nnd");
  ASSERT_TRUE(CreateDirectoryA(left.c_str(), nullptr));
  Write(left + "\\KorvimbaleSetup.exe", "partial");
  std::optional<ScopedHandle> held = HoldWithoutSharingDeletion(left + "\\KorvimbaleSetup.exe");
  ASSERT_TRUE(held->valid()) << GetLastError();
  ASSERT_FALSE(DeleteFileA((left + "\\KorvimbaleSetup.exe").c_str()));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  std::thread scanner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    held.reset();
  });
  PrivateFolder::RemoveLeftovers((temp.path() + "\\").c_str(), "KorvimbaleUpdate.");
  scanner.join();
  EXPECT_FALSE(Exists(left));

  // The folder of an update that ends while a scanner reads its setup program goes too.
  char temp_dir[MAX_PATH];
  std::snprintf(temp_dir, sizeof(temp_dir), "%s", (temp.path() + "\\").c_str());
  std::string name;
  {
    std::optional<PrivateFolder> folder = PrivateFolder::Create(temp_dir, "KorvimbaleUpdate.");
    ASSERT_TRUE(folder.has_value());
    name = folder->name();
    const std::string setup = folder->File("KorvimbaleSetup.exe");
    Write(setup, "verified");
    held = HoldWithoutSharingDeletion(setup);
    ASSERT_TRUE(held->valid()) << GetLastError();
    scanner = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      held.reset();
    });
  }
  scanner.join();
  EXPECT_FALSE(Exists(name));
}

}  // namespace
}  // namespace quorb
