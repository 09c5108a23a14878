// The diagnostic log's access lists on Windows: a new log is the user's alone, wherever it is
// made, and a full log replaces only the user's own older generation. (Wine keeps of an access
// list what a file's mode holds, the owner's and everyone's rights: it is read back.)
#include "platform/diagnostic_log.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/windows/handles.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ReadFile;
using testing::ScopedTempDir;
using testing::WriteFile;

std::string UserSidText() {
  char* raw = nullptr;
  if (!ConvertSidToStringSidA(CurrentUserIdentity().UserSid(), &raw)) return "";
  std::string text = raw;
  LocalFree(raw);
  return text;
}

// A folder that everyone may read, as a shared folder is, with what it holds inheriting that.
void MakeSharedFolder(const std::string& path) {
  const std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + UserSidText() + ")(A;OICI;FR;;;WD)";
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr));
  const ScopedLocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES security{sizeof(security), raw, FALSE};
  ASSERT_TRUE(CreateDirectoryA(path.c_str(), &security)) << path << ": " << GetLastError();
}

// The accounts that the access list of `path` grants anything, as SID texts, or "error <n>".
std::string Grantees(const std::string& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            &acl, nullptr, &raw);
  if (error != ERROR_SUCCESS) return "error " + std::to_string(error);
  const ScopedLocalMemory descriptor(raw);
  if (acl == nullptr) return "everyone, with no list";
  std::string out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(acl, i, &entry)) return "unreadable entry";
    const auto* grant = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if (grant->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    char* sid = nullptr;
    if (!ConvertSidToStringSidA(const_cast<DWORD*>(&grant->SidStart), &sid)) return "unreadable account";
    out += std::string(out.empty() ? "" : " ") + sid;
    LocalFree(sid);
  }
  return out;
}

class DiagnosticLogAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = m_dir.Join("shared");
    MakeSharedFolder(m_folder);
    m_log = m_folder + "\\launcher.log";
    m_older = m_log + ".1";
  }

  // The accounts other than the user, SYSTEM and Administrators that the access list of `path`
  // grants anything; "none" when there are none.
  static std::string Others(const std::string& path) {
    std::istringstream grantees(Grantees(path));
    std::string others;
    for (std::string sid; grantees >> sid;) {
      if (sid != UserSidText() && sid != "S-1-5-18" && sid != "S-1-5-32-544")
        others += (others.empty() ? "" : " ") + sid;
    }
    return others.empty() ? "none" : others;
  }

  ScopedTempDir m_dir;
  std::string m_folder, m_log, m_older;
};

TEST_F(DiagnosticLogAccessTest, ANewLogIsTheUsersAloneInASharedFolder) {
  // Everyone may read the folder, and a file made there without a list of its own.
  ASSERT_EQ(Others(m_folder), "S-1-1-0");
  WriteFile(m_folder + "\\plain.txt", "plain\n");
  ASSERT_EQ(Others(m_folder + "\\plain.txt"), "S-1-1-0");
  ASSERT_TRUE(AppendLogLine(m_log.c_str(), "first\n"));
  EXPECT_EQ(Others(m_log), "none");
  EXPECT_NE(Grantees(m_log).find(UserSidText()), std::string::npos) << Grantees(m_log);
  // So is the log that a full one makes way for; the older generation keeps the list it had.
  WriteFile(m_log, std::string(static_cast<std::size_t>(kMaxLogBytes), 'a'));
  ASSERT_TRUE(AppendLogLine(m_log.c_str(), "fresh\n"));
  EXPECT_EQ(ReadFile(m_log), "fresh\n");
  EXPECT_EQ(Others(m_log), "none");
  EXPECT_EQ(Others(m_older), "none");
}

TEST_F(DiagnosticLogAccessTest, AFullLogReplacesOnlyTheUsersOwnOlderGeneration) {
  const std::string full(static_cast<std::size_t>(kMaxLogBytes), 'a');
  // (Wine keeps no owner but the user's on a file: another owner is not seen there.)
  struct Case {
    const char* what;
    bool folder;  // a folder at the older generation's name, else the user's own file
  };
  const Case cases[] = {
      {"the user's own file", false},
      {"a folder", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(m_log, full);
    if (c.folder) {
      ASSERT_TRUE(CreateDirectoryA(m_older.c_str(), nullptr));
    } else {
      WriteFile(m_older, "older\n");
    }
    const bool replaced = !c.folder;
    EXPECT_EQ(AppendLogLine(m_log.c_str(), "fresh\n"), replaced);
    // The line is dropped and the full log kept, where the older generation stays.
    EXPECT_TRUE(ReadFile(m_log) == (replaced ? "fresh\n" : full)) << ReadFile(m_log).size() << " bytes";
    if (c.folder) {
      const DWORD attributes = GetFileAttributesA(m_older.c_str());
      EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
      EXPECT_TRUE(RemoveDirectoryA(m_older.c_str()));
    } else {
      EXPECT_TRUE(ReadFile(m_older) == (replaced ? full : "older\n")) << ReadFile(m_older).size() << " bytes";
      EXPECT_TRUE(DeleteFileA(m_older.c_str()));
    }
    EXPECT_TRUE(DeleteFileA(m_log.c_str()));
  }
}

}  // namespace
}  // namespace quorb
