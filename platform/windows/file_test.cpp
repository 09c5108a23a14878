#include "platform/file.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/opened_file.h"
#include "platform/windows/handles.h"

namespace quorb {
namespace {

// A new folder in the temporary folder, removed with what it holds.
class TempFolder {
 public:
  TempFolder() {
    char temp[MAX_PATH];
    GetTempPathA(sizeof(temp), temp);
    EXPECT_TRUE(CreatePrivateFolder(temp, "quorb test.", path_));
  }
  ~TempFolder() {
    std::string from = std::string(path_) + '\0';
    SHFILEOPSTRUCTA op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    SHFileOperationA(&op);
  }
  [[nodiscard]] std::string Join(const std::string& name) const { return std::string(path_) + "\\" + name; }
  [[nodiscard]] const char* path() const { return path_; }

 private:
  char path_[MAX_PATH] = "";
};

void WriteText(const std::string& path, const std::string& text) {
  const ScopedHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid()) << path;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

std::string ReadText(const std::string& path) {
  const ScopedHandle file(
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return "<unreadable>";
  std::string text(1 << 16, '\0');
  DWORD got = 0;
  ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  text.resize(got);
  return text;
}

// Another program's attempt to open the file: the error it gets, or 0 when it may.
DWORD OpenError(const std::string& path, DWORD access, DWORD share) {
  const ScopedHandle file(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr));
  return file.valid() ? 0 : GetLastError();
}

TEST(PrivateFolderTest, EachCallMakesANewFolderThatOnlyThisUserMayUse) {
  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof(temp), temp), 0u);
  char first[MAX_PATH];
  char second[MAX_PATH];
  ASSERT_TRUE(CreatePrivateFolder(temp, "KorvimbaleUpdate.", first));
  ASSERT_TRUE(CreatePrivateFolder(temp, "KorvimbaleUpdate.", second));
  EXPECT_STRNE(first, second);
  for (const char* folder : {first, second}) {
    EXPECT_EQ(std::strlen(folder), std::strlen(temp) + std::strlen("KorvimbaleUpdate.") + 6) << folder;
    EXPECT_EQ(std::string(folder).rfind(std::string(temp) + "KorvimbaleUpdate.", 0), 0u) << folder;
    EXPECT_NE(GetFileAttributesA(folder) & FILE_ATTRIBUTE_DIRECTORY, 0u) << folder;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                    &raw),
              ERROR_SUCCESS);
    const ScopedLocalMemory descriptor(raw);
    ASSERT_NE(dacl, nullptr);
    // Every entry grants this user, or the system itself (which wine reports for every file);
    // nothing is inherited from the temporary folder, which lets everyone in.
    PSID system_sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system_sid));
    const ScopedLocalMemory system_memory(system_sid);
    bool user_granted = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &ace));
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << folder << " entry " << i;
      EXPECT_EQ(allowed->Header.AceFlags & INHERITED_ACE, 0) << folder << " entry " << i;
      const bool user = EqualSid(&allowed->SidStart, CurrentUserIdentity().UserSid()) != FALSE;
      user_granted = user_granted || user;
      EXPECT_TRUE(user || EqualSid(&allowed->SidStart, system_sid)) << folder << " entry " << i;
    }
    EXPECT_TRUE(user_granted) << folder;
    EXPECT_TRUE(RemoveDirectoryA(folder));
  }
}

TEST(PrivateFolderTest, ANameThatWouldNotFitMakesNothing) {
  TempFolder dir;
  const std::string deep = dir.Join(std::string(MAX_PATH - std::strlen(dir.path()) - 8, 'd'));
  char folder[MAX_PATH] = "untouched";
  EXPECT_FALSE(CreatePrivateFolder((deep + "\\").c_str(), "Korvimbale.", folder));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_STREQ(folder, "untouched");
  EXPECT_FALSE(CreatePrivateFolder(dir.Join("missing\\").c_str(), "Korvimbale.", folder));
}

TEST(OpenDownloadFileTest, ProgramsAreAlwaysNewAndDocumentsKeepTheirContentUntilReplaced) {
  TempFolder dir;
  const std::string program = dir.Join("KorvimbaleSetup.exe");
  WriteText(program, "someone else's");
  EXPECT_EQ(OpenDownloadFile(program.c_str(), DownloadFileKind::kNewProgram), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadText(program), "someone else's");
  ASSERT_TRUE(DeleteFileA(program.c_str()));

  std::FILE* file = OpenDownloadFile(program.c_str(), DownloadFileKind::kNewProgram);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite("MZ first", 1, 8, file), 8u);
  // While it is written others may read it, never write it.
  EXPECT_EQ(OpenError(program, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), 0u);
  EXPECT_EQ(OpenError(program, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // A redirect's body is not part of the file.
  ASSERT_TRUE(RestartDownloadFile(file));
  ASSERT_EQ(std::fwrite("MZ", 1, 2, file), 2u);
  ASSERT_EQ(std::fclose(file), 0);
  EXPECT_EQ(ReadText(program), "MZ");

  const std::string document = dir.Join("LauncherParam.ini");
  WriteText(document, "[PARAM]\r\nTITLE=old and long\r\n");
  for (const char* content : {"[PARAM]\r\nTITLE=old and long\r\n", "[PARAM]", "[PARAM]\r\nTITLE=new and longer\r\n"}) {
    file = OpenDownloadFile(document.c_str(), DownloadFileKind::kDocument);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(ReplaceFileContent(file, content, std::strlen(content)));
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(ReadText(document), content);
  }
}

TEST(OpenDownloadFileTest, RefusesWhatIsNoFile) {
  TempFolder dir;
  EXPECT_EQ(OpenDownloadFile(dir.path(), DownloadFileKind::kDocument), nullptr);
  EXPECT_EQ(OpenDownloadFile(dir.Join("missing\\x.ini").c_str(), DownloadFileKind::kDocument), nullptr);
  EXPECT_EQ(OpenDownloadFile("", DownloadFileKind::kDocument), nullptr);
  EXPECT_EQ(OpenDownloadFile(nullptr, DownloadFileKind::kNewProgram), nullptr);
}

TEST(OpenedFileTest, TheCheckedFileCannotChangeUntilItHasStarted) {
  TempFolder dir;
  const std::string program = dir.Join("KorvimbaleSetup.exe");
  char system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(system, sizeof(system)), 0u);
  ASSERT_TRUE(CopyFileA((std::string(system) + "\\cmd.exe").c_str(), program.c_str(), FALSE));

  auto opened = OpenedFile::OpenProgram(program.c_str());
  ASSERT_TRUE(opened.has_value());
  EXPECT_GT(opened->size(), 2u);
  char mz[2] = {};
  ASSERT_TRUE(opened->ReadAt(0, mz, 2));
  EXPECT_EQ(std::string(mz, 2), "MZ");
  char past[1];
  EXPECT_FALSE(opened->ReadAt(opened->size(), past, 1));
  EXPECT_NE(opened->id(), FileId{});

  // Nobody may write, replace, rename or delete it meanwhile.
  EXPECT_EQ(OpenError(program, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileA(program.c_str()));
  EXPECT_FALSE(MoveFileA(program.c_str(), dir.Join("moved.exe").c_str()));
  EXPECT_EQ(OpenError(program, GENERIC_READ, FILE_SHARE_READ), 0u);

  // And it starts beside the handle that holds it.
  char command_line[] = "KorvimbaleSetup.exe /c exit 7";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(opened->CreateProcess(program.c_str(), command_line, &startup, &info)) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  opened.reset();
  EXPECT_TRUE(DeleteFileA(program.c_str()));
}

TEST(OpenedFileTest, RefusesFoldersAndMissingFiles) {
  TempFolder dir;
  EXPECT_FALSE(OpenedFile::OpenProgram(dir.path()).has_value());
  EXPECT_FALSE(OpenedFile::OpenProgram(dir.Join("missing.exe").c_str()).has_value());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(OpenedFile::OpenProgram("").has_value());
}

TEST(OpenedFileTest, TheWrittenFileAndTheOpenedProgramAreOneFile) {
  TempFolder dir;
  const std::string program = dir.Join("KorvimbaleSetup.exe");
  std::FILE* file = OpenDownloadFile(program.c_str(), DownloadFileKind::kNewProgram);
  ASSERT_NE(file, nullptr);
  const FileId written = IdentifyFile(file);
  std::fclose(file);
  const std::string other = dir.Join("other.exe");
  WriteText(other, "x");
  const auto same = OpenedFile::OpenProgram(program.c_str());
  const auto different = OpenedFile::OpenProgram(other.c_str());
  ASSERT_TRUE(same && different);
  EXPECT_EQ(same->id(), written);
  EXPECT_NE(different->id(), written);
}

}  // namespace
}  // namespace quorb
