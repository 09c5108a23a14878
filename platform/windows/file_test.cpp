#include "platform/file.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    EXPECT_TRUE(CreatePrivateFolder(temp, "quorb test.", m_path));
  }
  ~TempFolder() {
    std::string from = std::string(m_path) + '\0';
    SHFILEOPSTRUCTA op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    SHFileOperationA(&op);
  }
  [[nodiscard]] std::string Join(const std::string& name) const { return std::string(m_path) + "\\" + name; }
  [[nodiscard]] const char* path() const { return m_path; }

 private:
  char m_path[MAX_PATH] = "";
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

// The grants of an access list, as "<SID>:<mask>:<flags>" in order.
std::vector<std::string> Grants(PACL dacl) {
  std::vector<std::string> grants;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return {"<unreadable>"};
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* sid_text = nullptr;
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !ConvertSidToStringSidA(&allowed->SidStart, &sid_text)) {
      grants.push_back("<not a grant>");
      continue;
    }
    const ScopedLocalMemory sid_memory(sid_text);
    char mask[16];
    std::snprintf(mask, sizeof(mask), "%#lx", static_cast<unsigned long>(allowed->Mask));
    grants.push_back(std::string(sid_text) + ":" + mask + ":" + std::to_string(allowed->Header.AceFlags));
  }
  return grants;
}

// This user may do everything; SYSTEM and Administrators may read and run what the folder holds
// (an elevated setup program under an administrator's account reads its own file); nobody else
// is named, and nothing comes from the temporary folder, which may let everyone in.
std::vector<std::string> ExpectedPrivateGrants() {
  char* user = nullptr;
  if (!ConvertSidToStringSidA(CurrentUserIdentity().UserSid(), &user)) return {};
  const ScopedLocalMemory user_memory(user);
  const std::string inherit = std::to_string(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  return {std::string(user) + ":0x1f01ff:" + inherit, "S-1-5-18:0x1200a9:" + inherit,
          "S-1-5-32-544:0x1200a9:" + inherit};
}

TEST(PrivateFolderTest, TheDescriptorGrantsTheUserAllAndSystemAndAdministratorsReadAndRun) {
  const ScopedLocalMemory descriptor = PrivateFolderDescriptor();
  ASSERT_TRUE(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  EXPECT_FALSE(defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the temporary folder's grants must not flow in";
  EXPECT_EQ(Grants(dacl), ExpectedPrivateGrants());
}

TEST(PrivateFolderTest, EachCallMakesANewFolderThatOnlyThisUserMayUse) {
  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof(temp), temp), 0u);
  char first[MAX_PATH];
  char second[MAX_PATH];
  ASSERT_TRUE(CreatePrivateFolder(temp, "KorvimbaleUpdate.", first));
  ASSERT_TRUE(CreatePrivateFolder(temp, "KorvimbaleUpdate.", second));
  EXPECT_STRNE(first, second);
  PSID system_sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system_sid));
  const ScopedLocalMemory system_memory(system_sid);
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
    const std::vector<std::string> grants = Grants(dacl);
    if (grants == ExpectedPrivateGrants()) continue;  // a file system that keeps access lists
    // Wine keeps none: it reports this user, and the system itself, for every file, from the
    // file's mode. Still nobody else, and nothing inherited.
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
  }
  EXPECT_TRUE(RemoveDirectoryA(first));
  EXPECT_TRUE(RemoveDirectoryA(second));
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

// Another program holding LauncherParam.ini (a second launcher copying its download, a scanner)
// lets go of it soon: the copy waits for it a while, and gives up on one that never does.
TEST(WriteDocumentFileTest, WaitsForAFileThatAnotherProgramHoldsForAMomentAndGivesUpOnOneHeldForGood) {
  TempFolder dir;
  const std::string document = dir.Join("LauncherParam.ini");
  WriteText(document, "[PARAM]\r\nTITLE=theirs\r\n");
  const auto hold = [&] {
    return CreateFileA(document.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  };
  const char mine[] = "[PARAM]\r\nTITLE=mine\r\n";

  HANDLE held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteDocumentFile(document.c_str(), mine, std::strlen(mine)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(held);
  EXPECT_EQ(ReadText(document), "[PARAM]\r\nTITLE=theirs\r\n");

  held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    Sleep(300);
    CloseHandle(held);
  });
  EXPECT_TRUE(WriteDocumentFile(document.c_str(), mine, std::strlen(mine))) << GetLastError();
  release.join();
  EXPECT_EQ(ReadText(document), mine);
}

// The parameter file under Program Files belongs to whoever wrote it last: another user, or
// this user's run as administrator. It is still this run's to replace; a program never is.
TEST(OpenDownloadFileTest, ADocumentOfAnotherAccountIsReplacedAndAProgramOfOneIsRefused) {
  TempFolder dir;
  PSID system_sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system_sid));
  const ScopedLocalMemory system_memory(system_sid);
  const std::string document = dir.Join("LauncherParam.ini");
  const std::string program = dir.Join("setup.exe");
  for (const std::string& path : {document, program}) {
    WriteText(path, "[PARAM]\r\nTITLE=old\r\n");
    ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    system_sid, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS))
        << path;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &raw),
              static_cast<DWORD>(ERROR_SUCCESS));
    const ScopedLocalMemory descriptor(raw);
    // Wine keeps no owners: every file is the user's there, and this rule shows only on Windows.
    if (!EqualSid(owner, system_sid)) GTEST_SKIP() << "the file system keeps no other owner: " << path;
  }
  std::FILE* file = OpenDownloadFile(document.c_str(), DownloadFileKind::kDocument);
  ASSERT_NE(file, nullptr) << GetLastError();
  ASSERT_TRUE(ReplaceFileContent(file, "[PARAM]\r\nTITLE=new\r\n", 20));
  ASSERT_EQ(std::fclose(file), 0);
  EXPECT_EQ(ReadText(document), "[PARAM]\r\nTITLE=new\r\n");
  EXPECT_FALSE(OpenedFile::OpenProgram(program.c_str()).has_value());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A temporary folder whose name the ANSI code page cannot write is used by its short name,
// never as question marks that name no folder.
TEST(AnsiTempPathTest, ANameTheCodePageLacksIsGivenByItsShortForm) {
  TempFolder dir;
  wchar_t wide_dir[MAX_PATH];
  ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, dir.path(), -1, wide_dir, MAX_PATH), 0);
  // Korean letters: in code page 949, in no Western one. Two of them in the last folder's name,
  // whose short form (eight letters) is the longer one.
  const std::wstring korean = std::wstring(wide_dir) + L"\\\uC784\uC2DC \uD3F4\uB354\\\uC784\uC2DC";
  ASSERT_TRUE(CreateDirectoryW(korean.substr(0, korean.rfind(L'\\')).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(korean.c_str(), nullptr));
  wchar_t saved[4096] = L"";
  const DWORD had = GetEnvironmentVariableW(L"TMP", saved, 4096);
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", korean.c_str()));

  char path[MAX_PATH] = "untouched";
  const DWORD length = GetAnsiTempPath(sizeof(path), path);
  char small[4] = "abc";
  const DWORD needed = GetAnsiTempPath(sizeof(small), small);
  SetEnvironmentVariableW(L"TMP", had > 0 ? saved : nullptr);
  // An update's folder and its files are made inside it by that name.
  char folder[MAX_PATH] = "";
  EXPECT_TRUE(CreatePrivateFolder(path, "KorvimbaleUpdate.", folder)) << path << ": " << GetLastError();
  const std::string setup = std::string(folder) + "\\KorvimbaleSetup.exe";
  std::FILE* file = OpenDownloadFile(setup.c_str(), DownloadFileKind::kNewProgram);
  EXPECT_NE(file, nullptr) << setup << ": " << GetLastError();
  if (file != nullptr) std::fclose(file);
  EXPECT_TRUE(DeleteFileA(setup.c_str()));
  EXPECT_TRUE(RemoveDirectoryA(folder)) << folder;

  ASSERT_GT(length, 0u) << GetLastError();
  EXPECT_EQ(length, std::strlen(path));
  EXPECT_EQ(path[length - 1], '\\');
  EXPECT_EQ(std::strchr(path, '?'), nullptr) << path << " in code page " << GetACP();
  // It names the Korean folder itself, in either form.
  wchar_t back[MAX_PATH];
  ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, path, -1, back, MAX_PATH), 0);
  wchar_t long_form[MAX_PATH];
  ASSERT_GT(GetLongPathNameW(back, long_form, MAX_PATH), 0u);
  EXPECT_EQ(std::wstring(long_form), korean + L"\\");
  const DWORD attributes = GetFileAttributesA(path);
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) << path;
  // The size needed, as GetTempPathA gives it, and the small buffer untouched.
  EXPECT_EQ(needed, length + 1);
  EXPECT_STREQ(small, "abc");
  EXPECT_TRUE(RemoveDirectoryW(korean.c_str()));
  EXPECT_TRUE(RemoveDirectoryW(korean.substr(0, korean.rfind(L'\\')).c_str()));
}

// What the installer sets: SYSTEM and Administrators everything; on QuorbLauncher, the Users
// group reading it; on Users, the Users group adding a folder (and reading its attributes and
// owner), and the creator of each folder everything on it.
constexpr char kMachineAcl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";
constexpr char kUsersAcl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;;0x1200a4;;;BU)";

// A temporary folder whose name the ANSI code page cannot write and that has no short name (a
// missing one has none, as no folder on a volume without short names has) gives way to the
// user's own folder for the machine, under the folder that the installer makes in ProgramData;
// without that folder, or with something else in its place, there is no temporary folder at all.
class UsersOwnFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetACP() == CP_UTF8) GTEST_SKIP() << "every name is written in code page 65001";
    wchar_t data[MAX_PATH];
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data)));
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, data, -1, m_data, MAX_PATH, nullptr, nullptr), 0);
    m_machine = std::string(m_data) + "\\QuorbLauncher";
    m_users = m_machine + "\\Users";
    char* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(CurrentUserIdentity().UserSid(), &sid));
    m_own = m_users + "\\" + sid;
    LocalFree(sid);
    ASSERT_EQ(GetFileAttributesA(m_machine.c_str()), INVALID_FILE_ATTRIBUTES) << m_machine << " is there already";
    // Devanagari: in no ANSI code page but UTF-8, and a missing folder has no short name.
    const std::wstring unnamed = std::wstring(m_temp_dir.Wide()) + L"\\\u0915\u0916";
    const DWORD had = GetEnvironmentVariableW(L"TMP", m_saved, 4096);
    m_had_tmp = had > 0 && had < 4096;
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", unnamed.c_str()));
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"TMP", m_had_tmp ? m_saved : nullptr);
    if (m_machine.empty()) return;
    RemoveDirectoryA(m_own.c_str());
    DeleteFileA(m_own.c_str());
    RemoveDirectoryA(m_users.c_str());
    DeleteFileA(m_users.c_str());
    RemoveDirectoryA(m_machine.c_str());
  }

  // Makes the folder `path` and gives it the access list `sddl`, as the installer does. (Wine
  // keeps of a list given at creation only what the umask lets through.)
  static void MakeLevel(const std::string& path, const char* sddl) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &raw, nullptr)) << sddl;
    const ScopedLocalMemory descriptor(raw);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(raw, &present, &acl, &defaulted));
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path << ": " << GetLastError();
    ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS))
        << path;
  }
  void MakeInstallersFolders() {
    MakeLevel(m_machine, kMachineAcl);
    MakeLevel(m_users, kUsersAcl);
  }

  // GetAnsiTempPath's path, or its error as "error <n>".
  static std::string TempPath() {
    char path[MAX_PATH] = "";
    return GetAnsiTempPath(sizeof(path), path) > 0 ? std::string(path) : "error " + std::to_string(GetLastError());
  }

  struct TempDir {
    TempFolder folder;
    std::wstring Wide() const {
      wchar_t wide[MAX_PATH] = L"";
      MultiByteToWideChar(CP_ACP, 0, folder.path(), -1, wide, MAX_PATH);
      return wide;
    }
  } m_temp_dir;
  char m_data[MAX_PATH] = "";
  std::string m_machine, m_users, m_own;
  wchar_t m_saved[4096] = L"";
  bool m_had_tmp = false;
};

TEST_F(UsersOwnFolderTest, TakesThePlaceOfATemporaryFolderWithoutAnAnsiName) {
  MakeInstallersFolders();
  const std::string expected = m_own + "\\";
  EXPECT_EQ(TempPath(), expected);
  const ScopedHandle own(CreateFileA(m_own.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(own.valid()) << m_own;
  EXPECT_TRUE(IsOwnedByUser(own.get()));
  // The same folder on every run, and what the launcher makes in a temporary folder is made there.
  EXPECT_EQ(TempPath(), expected);
  char small[4] = "abc";
  EXPECT_EQ(GetAnsiTempPath(sizeof(small), small), expected.size() + 1);
  EXPECT_STREQ(small, "abc");
  char folder[MAX_PATH] = "";
  ASSERT_TRUE(CreatePrivateFolder(expected.c_str(), "KorvimbaleUpdate.", folder)) << GetLastError();
  EXPECT_TRUE(RemoveDirectoryA(folder)) << folder;
  char handoff[MAX_PATH] = "";
  ASSERT_NE(GetTempFileNameA(expected.c_str(), "Qrb", 0, handoff), 0u) << GetLastError();
  EXPECT_TRUE(DeleteFileA(handoff)) << handoff;
}

// A temporary folder that the environment names but that is not there: nothing could be made in
// it by any name, so the user's own folder stands in for it too; without that folder, the name is
// given as before, for what is made in it to fail with its own reason.
TEST_F(UsersOwnFolderTest, StandsInForATemporaryFolderThatIsNotThere) {
  const std::string missing = std::string(m_temp_dir.folder.path()) + "\\missing";
  ASSERT_TRUE(SetEnvironmentVariableA("TMP", missing.c_str()));
  EXPECT_EQ(TempPath(), missing + "\\");
  MakeInstallersFolders();
  EXPECT_EQ(TempPath(), m_own + "\\");
  EXPECT_EQ(GetFileAttributesA(missing.c_str()), INVALID_FILE_ATTRIBUTES) << "the missing folder was made";
}

TEST_F(UsersOwnFolderTest, IsNotMadeWithoutTheInstallersFolderNorThroughWhatStandsInItsPlace) {
  struct Case {
    const char* what;
    bool users_file, own_file;
  };
  const Case cases[] = {
      {"no Users folder", false, false},
      {"a file in place of the Users folder", true, false},
      {"a file in place of the user's folder", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (GetFileAttributesA(m_machine.c_str()) == INVALID_FILE_ATTRIBUTES) MakeLevel(m_machine, kMachineAcl);
    if (c.users_file) WriteText(m_users, "not a folder");
    if (c.own_file) {
      MakeLevel(m_users, kUsersAcl);
      WriteText(m_own, "not a folder");
    }
    EXPECT_EQ(TempPath(), "error " + std::to_string(ERROR_NO_UNICODE_TRANSLATION));
    const DWORD users = GetFileAttributesA(m_users.c_str());
    if (!c.users_file && !c.own_file) {
      EXPECT_EQ(users, INVALID_FILE_ATTRIBUTES) << "the installer's folder was made";
    }
    if (c.users_file) {
      EXPECT_EQ(ReadText(m_users), "not a folder");
    }
    if (c.own_file) {
      EXPECT_EQ(ReadText(m_own), "not a folder");
    }
    DeleteFileA(m_own.c_str());
    RemoveDirectoryA(m_users.c_str());
    DeleteFileA(m_users.c_str());
  }
}

// Either level made before the install by a user who gave themselves a right to change it (the
// installer takes over the owner, but an entry it did not replace would stay): that user could
// rename the user's folder away, with the records in it, or put another in its place.
TEST(LetsOnlyTheMachineChangeTest, RefusesAnEntryThatLetsAnotherUserChangeTheFolder) {
  const UserIdentity identity = CurrentUserIdentity();
  char* raw_sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(identity.UserSid(), &raw_sid));
  const std::string user = raw_sid;
  LocalFree(raw_sid);
  // Another user's account, and the installer's lists with one entry more.
  const std::string other = "S-1-5-21-1-2-3-1001";
  const std::string machine = kMachineAcl;
  const std::string users = kUsersAcl;
  struct Case {
    const char* what;
    std::string sddl;
    bool users_level, expected;
  };
  const Case cases[] = {
      {"the installer's list of QuorbLauncher", machine, false, true},
      {"the installer's list of Users", users, true, true},
      {"a denial besides", "D:P(D;;SD;;;WD)" + users.substr(3), true, true},
      {"the user's own entry", machine + "(A;OICI;FA;;;" + user + ")", false, true},
      {"another user reading", machine + "(A;;FR;;;" + other + ")", false, true},
      {"another user writing", machine + "(A;OICI;0x1301bf;;;" + other + ")", false, false},
      {"another user adding a folder", machine + "(A;;0x4;;;" + other + ")", false, false},
      {"another user's entry only inherited", machine + "(A;OICIIO;FA;;;" + other + ")", false, false},
      {"another user deleting", users + "(A;;SD;;;" + other + ")", true, false},
      {"another user deleting in it", users + "(A;;0x40;;;" + other + ")", true, false},
      {"another user changing the list", users + "(A;;WD;;;" + other + ")", true, false},
      {"another user taking ownership", machine + "(A;;WO;;;" + other + ")", false, false},
      {"another user with generic write", users + "(A;;GW;;;" + other + ")", true, false},
      {"everyone writing", machine + "(A;;FW;;;WD)", false, false},
      {"the Users group adding a folder in QuorbLauncher", machine + "(A;;0x4;;;BU)", false, false},
      {"the Users group adding a file in Users", users + "(A;;0x2;;;BU)", true, false},
      {"the Users group deleting in Users", users + "(A;;0x40;;;BU)", true, false},
      {"the creator owner of QuorbLauncher", machine + "(A;OICIIO;FA;;;CO)", false, false},
      {"the creator owner on Users itself", users + "(A;;FA;;;CO)", true, false},
      {"an empty list: nobody anything", "D:P", false, true},
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
        << c.what;
    const ScopedLocalMemory descriptor(raw);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(raw, &present, &acl, &defaulted)) << c.what;
    EXPECT_EQ(LetsOnlyTheMachineChange(present ? acl : nullptr, identity, c.users_level), c.expected) << c.what;
  }
  // No list at all lets everyone do everything. (Wine reads "D:NO_ACCESS_CONTROL" as an empty list.)
  EXPECT_FALSE(LetsOnlyTheMachineChange(nullptr, identity, true));
}

// Wine keeps of an access list what the file's mode holds: the owner's and everyone's rights.
TEST_F(UsersOwnFolderTest, IsNeitherUsedNorMadeWhenEveryoneMayChangeEitherLevel) {
  const std::string everyone_writes = "(A;OICI;0x1301bf;;;WD)";
  struct Case {
    const char* what;
    std::string machine_acl, users_acl;
    bool used;
  };
  const Case cases[] = {
      {"the installer's lists", kMachineAcl, kUsersAcl, true},
      {"everyone writing in QuorbLauncher", std::string(kMachineAcl) + everyone_writes, kUsersAcl, false},
      {"everyone writing in Users", kMachineAcl, std::string(kUsersAcl) + everyone_writes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeLevel(m_machine, c.machine_acl.c_str());
    MakeLevel(m_users, c.users_acl.c_str());
    EXPECT_EQ(TempPath(), c.used ? m_own + "\\" : "error " + std::to_string(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(GetFileAttributesA(m_own.c_str()) != INVALID_FILE_ATTRIBUTES, c.used);
    RemoveDirectoryA(m_own.c_str());
    ASSERT_TRUE(RemoveDirectoryA(m_users.c_str()));
    ASSERT_TRUE(RemoveDirectoryA(m_machine.c_str()));
  }
}

TEST(CheckRewritableFileTest, OnlyARegularFileOfTheUsersWithOneNameIsUsable) {
  TempFolder dir;
  const std::string sole = dir.Join("sole.ini");
  WriteText(sole, "[KEPT]\r\n");
  const std::string shared = dir.Join("shared.ini");
  WriteText(shared, "[KEPT]\r\n");
  ASSERT_TRUE(CreateHardLinkA(dir.Join("second name.ini").c_str(), shared.c_str(), nullptr));
  struct Case {
    const char* what;
    std::string path;
    RewritableFile expected;
  };
  const Case cases[] = {
      {"one name", sole, RewritableFile::kUsable},
      {"missing", dir.Join("missing.ini"), RewritableFile::kMissing},
      {"in a missing folder", dir.Join("missing\\record.ini"), RewritableFile::kMissing},
      {"a second hard link", shared, RewritableFile::kRefused},
      {"a folder", dir.path(), RewritableFile::kRefused},
      {"the empty path", "", RewritableFile::kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckRewritableFile(c.path.c_str()), c.expected) << c.what;

  // A kept download with a second name is not continued either.
  std::FILE* kept = OpenDownloadFile(shared.c_str(), DownloadFileKind::kKeptProgram);
  EXPECT_EQ(kept, nullptr);
  if (kept != nullptr) std::fclose(kept);
}

TEST(OpenDownloadFileTest, RefusesWhatIsNoFile) {
  TempFolder dir;
  EXPECT_EQ(OpenDownloadFile(dir.path(), DownloadFileKind::kDocument), nullptr);
  EXPECT_EQ(OpenDownloadFile(dir.Join("missing\\x.ini").c_str(), DownloadFileKind::kDocument), nullptr);
  EXPECT_EQ(OpenDownloadFile("", DownloadFileKind::kDocument), nullptr);
  EXPECT_EQ(OpenDownloadFile(nullptr, DownloadFileKind::kNewProgram), nullptr);
}

// With every stream of the C runtime taken, the file opens but no stream can carry it: the open
// fails with nothing held on the file and its content as it was.
TEST(OpenDownloadFileTest, NoStreamLeftLeavesTheFileClosedAndUnchanged) {
  TempFolder dir;
  const std::string document = dir.Join("LauncherParam.ini");
  WriteText(document, "[PARAM]\r\n");
  const std::string filler = dir.Join("filler");
  WriteText(filler, "");
  std::vector<std::FILE*> taken;
  const auto give_back = [&taken] {
    for (std::FILE* stream : taken) std::fclose(stream);
    taken.clear();
  };
  while (taken.size() < 20000) {
    std::FILE* stream = std::fopen(filler.c_str(), "rb");
    if (stream == nullptr) break;
    taken.push_back(stream);
  }
  ASSERT_LT(taken.size(), 20000u) << "the C runtime's streams never ran out";
  std::FILE* file = OpenDownloadFile(document.c_str(), DownloadFileKind::kDocument);
  const DWORD error = GetLastError();
  if (file != nullptr) std::fclose(file);
  give_back();
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // Nothing holds the file: it opens with no sharing at all.
  EXPECT_EQ(OpenError(document, GENERIC_READ | GENERIC_WRITE, 0), 0u);
  EXPECT_EQ(ReadText(document), "[PARAM]\r\n");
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
