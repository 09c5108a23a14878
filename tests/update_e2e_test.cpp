// The update path through the executable: the download dialog, the signed setup program, and the
// start that follows.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

constexpr char kDialogLine[] = "Korvimbale Player: Downloading recent version.\n";
constexpr char kUpdateFailed[] = "QuorbLauncher: Can not download recent version.\n";

class UpdateTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    setup_file_ = tmp_ + "/KorvimbaleSetup.exe";
  }

  // Parameters that require the client's version 1.2.0.1 and name the loopback setup URL.
  void ServeParamsWithSetup(const std::string& extra = "") {
    ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n" + extra);
  }

  // The one start record, which must name the client the setup installed.
  void ExpectStartedUpdatedClient(const char* what) {
    const auto starts = Records("start", 1);
    ASSERT_EQ(starts.size(), 1u) << what;
    EXPECT_TRUE(starts[0].starts_with("argc=2\nargv[0]=" + updated_client_ + "\nargv[1]=" + tmp_ + "/Qrb")) << what;
    EXPECT_NE(starts[0].find("TITLE=Korvimbale Player\r\n"), std::string::npos) << what;
  }

  std::string setup_file_;
};

TEST_F(UpdateTest, AMissingOrOutdatedClientIsUpdatedThenStartedFromTheNewRegistryPath) {
  const std::string old_client = program_files_ + "/Korvimbale Client/old client";
  WriteFile(old_client, ReadFile(QUORB_OLD_CLIENT), 0755);  // file version 1.0.0.0
  struct Case {
    const char* what;
    std::string registered;  // empty: no EXEPATH
    const char* setup_exit;
  };
  const Case cases[] = {
      {"no client registered", "", "0"},
      {"outdated client", old_client, "0"},
      {"setup ends with an error code", old_client, "3"},
  };
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  for (const Case& c : cases) {
    ClearRecords();
    ::unlink((prefix_ + "/system.reg").c_str());
    if (!c.registered.empty()) RegisterClient(c.registered);
    const ProcessResult run = RunLauncher({std::string("QUORB_TEST_SETUP_EXIT=") + c.setup_exit});
    EXPECT_EQ(run.exit_code, 1) << c.what;  // the dialog's loop ran
    EXPECT_EQ(run.err, kDialogLine) << c.what;
    const auto setups = Records("setup", 1);
    ASSERT_EQ(setups.size(), 1u) << c.what;
    EXPECT_EQ(setups[0], "argc=1\nargv[0]=" + setup_file_ + "\n") << c.what;
    EXPECT_FALSE(FileExists(setup_file_)) << c.what << ": the setup program is deleted after it ran";
    ExpectStartedUpdatedClient(c.what);
  }
}

TEST_F(UpdateTest, ACurrentClientThatCannotStartIsUpdatedAndStartedAgain) {
  WriteFile(client_, ReadFile(QUORB_RECORDING_CLIENT), 0644);  // current, but not executable
  RegisterClient(client_);
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, std::string("QuorbLauncher: Permission denied\n") + kDialogLine);
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  ExpectStartedUpdatedClient("second start");
  EXPECT_EQ(TempFiles("Qrb").size(), 2u);  // one hand-off file for each start attempt
}

TEST_F(UpdateTest, ASecondStartThatFailsShowsOnlyTheSystemsText) {
  // The setup registers an empty file, which the system cannot run.
  const std::string empty = dir_.Join("empty");
  WriteFile(empty, "", 0644);
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  const ProcessResult run = RunLauncher({"QUORB_TEST_SETUP_INSTALLS=" + empty});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, std::string(kDialogLine) + "QuorbLauncher: Exec format error\n");
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_TRUE(Records("start", 0).empty());
}

TEST_F(UpdateTest, ASetupThatIsNotStrictlyVerifiedNeverRuns) {
  const std::string program = ReadFile(QUORB_RECORDING_CLIENT);
  const std::string pki = QUORB_TEST_PKI;
  std::string changed = SignedSetup("good");
  changed[program.size() / 2] ^= 0x20;
  std::string cut = SignedSetup("good");
  cut.resize(cut.size() - 3);
  struct Case {
    const char* what;
    std::string setup;
    int status;
  };
  const Case cases[] = {
      {"unsigned", program, 200},
      {"another Common Name", SignedSetup("wrong-cn"), 200},
      {"no code-signing usage", SignedSetup("no-eku"), 200},
      {"a root not compiled in", SignedSetup("other-root-signer"), 200},
      {"expired", SignedSetup("expired"), 200},
      {"a changed byte of content", changed, 200},
      {"a cut trailer", cut, 200},
      {"a valid signature of other content", AppendSignature(program, OpensslSign(program + "other", pki, "good")),
       200},
      {"an HTML error page served with 200", "<html><body>Not here</body></html>", 200},
      {"an HTML error page served with 404", "<html><body>Not Found</body></html>", 404},
  };
  ServeParamsWithSetup();
  RegisterClient(dir_.Join("no client"));
  for (const Case& c : cases) {
    ClearRecords();
    HttpResponse response;
    response.status = c.status;
    response.body = c.setup;
    server_->Route(kSetupPath, response);
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.err, std::string(kDialogLine) + kUpdateFailed) << c.what;
    EXPECT_TRUE(Records("setup", 0).empty()) << c.what << ": an unverified setup program ran";
    EXPECT_TRUE(Records("start", 0).empty()) << c.what;
    EXPECT_TRUE(FileExists(setup_file_)) << c.what << ": the refused file stays where it is";
  }
}

TEST_F(UpdateTest, ASignedSetupThatCannotStartShowsTheSystemsTextThenTheUpdateFailure) {
  const std::string text = "not a program\n";
  ServeSetup(AppendSignature(text, OpensslSign(text, QUORB_TEST_PKI, "good")));
  ServeParamsWithSetup();
  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.err, std::string(kDialogLine) + "QuorbLauncher: Exec format error\n" + kUpdateFailed);
  EXPECT_TRUE(FileExists(setup_file_));
  EXPECT_TRUE(Records("start", 0).empty());
}

TEST_F(UpdateTest, TheSetupFileNameIsNeverFollowedThroughALink) {
  const std::string victim = dir_.Join("victim");
  WriteFile(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), setup_file_.c_str()), 0);
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.err, std::string(kDialogLine) + kUpdateFailed);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(Records("setup", 0).empty());
}

TEST_F(UpdateTest, TextsFollowTheUsersLanguage) {
  struct Case {
    const char* lang;
    std::string dialog;
    std::string failed;
  };
  const Case cases[] = {
      {"ko_KR.UTF-8", "최신버전을 다운로드하고 있습니다.", "최신버전 다운로드에 실패하였습니다."},
      {"zh_CN.UTF-8", "正在下载最新版本", "无法下载最新版本"},
      {"de_DE.UTF-8", "Downloading recent version.", "Can not download recent version."},
  };
  ServeParams("[PARAM]\nTITLE=T\nQUORBVERSION=9\n");  // no setup URL: the download fails
  for (const Case& c : cases) {
    // The machine may lack these locales; the character set comes from C.UTF-8 then.
    const ProcessResult run = RunLauncher({std::string("LANG=") + c.lang, "LC_CTYPE=C.UTF-8"});
    EXPECT_EQ(run.err, "T: " + c.dialog + "\nQuorbLauncher: " + c.failed + "\n") << c.lang;
  }
}

}  // namespace
}  // namespace quorb::testing
