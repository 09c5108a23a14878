// The Windows launcher end to end under wine64 and Xvfb: the outcomes of a run as the user sees
// them (message boxes, the download dialog), the client it starts and the setup programs it runs.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/windows/host/wine_fixture.h"

namespace quorb::testing {
namespace {

constexpr char kUpdateFailed[] = "Can not download recent version.";
constexpr char kDownloading[] = "Downloading recent version.";
constexpr char kClientPath[] = "Program Files/Korvimbale Client/korvimbale client.exe";
constexpr char kUpdatedClient[] = "C:\\Program Files\\Korvimbale Updated\\korvimbale client.exe";
// ERROR_BAD_EXE_FORMAT: what the system says of a file that is no program.
constexpr unsigned kErrorBadExeFormat = 193;

SeenWindow Box(const std::string& text) { return {"box", "QuorbLauncher", text}; }
SeenWindow Dialog(const std::string& caption, const std::string& text) { return {"dialog", caption, text}; }

class WineUpdateTest : public WineLauncherTest {
 protected:
  // Parameters that require the client's version 1.2.0.1 and name the loopback setup URL.
  void ServeParamsWithSetup() {
    ServeParams("[PARAM]\r\nTITLE=Korvimbale Player\r\nQUORBVERSION=1,2,0,1\r\nQUORBSETUP=" + SetupUrl() + "\r\n");
  }
  void ExpectStartedUpdatedClient(const char* what) {
    EXPECT_EQ(RegisteredExePath(), kUpdatedClient) << what;
    const auto starts = Records("start", 1);
    ASSERT_EQ(starts.size(), 1u) << what;
    const std::string head = "command line=" + std::string(kUpdatedClient) + " " + temp_windows_ + "\\Qrb";
    EXPECT_TRUE(starts[0].starts_with(head)) << what << ": " << starts[0];
    EXPECT_NE(starts[0].find("TITLE=Korvimbale Player\r\n"), std::string::npos) << what;
  }
};

TEST_F(WineLauncherTest, StartsACurrentClientWithItsHandoffFile) {
  ServeParams(
      "[PARAM]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nTITLE=Korvimbale Player\r\n"
      "DEFAULTDIR={$DESKTOP}\\Korvimbale Downloads\r\nAUTOSTART=True\r\nSUPERPEER=yes\r\nQUORBVERSION=1,2,0,0\r\n"
      "QUORBSETUP=http://127.0.0.1/never-fetched.exe\r\nHASH=abc123\r\n");
  InstallClient(Config().client, kClientPath);  // file version 1.2.0.1

  const Run run = RunLauncher();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{});

  EXPECT_EQ(ReadFile(DriveC("Program Files/Korvimbale/LauncherParam.ini")).substr(0, 19), "[PARAM]\r\nPROTOCOL=t");
  EXPECT_EQ(server_->Requests(), std::vector<std::string>{kParamPath});
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> handoffs = TempFiles("Qrb");
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(starts[0],
            "command line=C:\\Program Files\\Korvimbale Client\\korvimbale client.exe " + temp_windows_ + "\\" +
                handoffs[0] +
                "\n--- hand-off file\n"
                "[korvimbale]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nPROVIDER=\r\nSKINURL=\r\n"
                "SKINPATH=\r\nSKINVERSION=0\r\nMAXSPEED=0\r\nLIMITSENDBPS=0\r\nMINRECVBPS=0\r\nHASH=abc123\r\n"
                "TITLE=Korvimbale Player\r\nDEFAULTDIR=" +
                temp_windows_.substr(0, temp_windows_.rfind('\\')) +
                "\\Desktop\\Korvimbale Downloads/\r\nAUTOSTART=1\r\nAUTOCLOSE=0\r\nAUTORUN=0\r\n"
                "SUPERPEER=yes\r\n");
}

TEST_F(WineLauncherTest, WithoutAServerTheRunEndsWithCanNotGetDownloadInformation) {
  InstallClient(Config().client, kClientPath);
  server_.reset();  // nothing listens on the launcher's port
  RunOptions options;
  options.wait_for_kind = "box";
  options.on_window = [&](const SeenWindow&) { Screenshot("wine-message-box.png"); };
  const Run run = RunLauncher(options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{Box("Can not get download information")});
  EXPECT_TRUE(Records("start", 0).empty());
  EXPECT_TRUE(TempFiles("Qrb").empty());
}

TEST_F(WineUpdateTest, AMissingOrOutdatedClientIsUpdatedThroughItsSignedSetupThenStarted) {
  struct Case {
    const char* what;
    bool outdated;  // else no client is registered at all
    const char* setup;
  };
  const Case cases[] = {
      {"no client", false, "good.exe"},
      {"outdated client", true, "good.exe"},
      {"signed through an intermediate", true, "via-intermediate.exe"},
  };
  bool photographed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.outdated) InstallClient(Config().old_client, kClientPath);
    ServeParamsWithSetup();
    // The setup program comes in two halves, the second once the dialog was seen on screen.
    ServeSetup(c.setup, HttpResponse::Mode::kHoldAfter);
    RunOptions options;
    options.wait_for_kind = "dialog";
    options.on_window = [&](const SeenWindow&) {
      // Half the setup program has arrived: the bar shows it within its next tenth of a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (!photographed) Screenshot("wine-download-dialog.png");
      photographed = true;
      server_->Release();
    };
    const Run run = RunLauncher(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", kDownloading)});
    const auto setups = Records("setup", 1);
    ASSERT_EQ(setups.size(), 1u);
    // Started from a folder of its own inside the temporary folder.
    const std::string head = "command line=\"" + temp_windows_ + "\\KorvimbaleUpdate.";
    EXPECT_TRUE(setups[0].starts_with(head) && setups[0].ends_with("/KorvimbaleSetup.exe\"\n")) << setups[0];
    ExpectStartedUpdatedClient(c.what);
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    NewMachine();
  }
}

TEST_F(WineUpdateTest, ASetupThatIsNotSignedByThePublisherUnderOurRootNeverRuns) {
  const char* const setups[] = {"unsigned.exe",  "tampered.exe",      "other-root.exe",
                                "wrong-cn.exe",  "nul-cn.exe",        "no-eku.exe",        "expired.exe",
                                "ca-signer.exe", "key-agreement.exe", "via-server-intermediate.exe"};
  for (const char* setup : setups) {
    SCOPED_TRACE(setup);
    InstallClient(Config().old_client, kClientPath);
    ServeParamsWithSetup();
    ServeSetup(setup);
    const Run run = RunLauncher();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.windows, (std::vector<SeenWindow>{Dialog("Korvimbale Player", kDownloading), Box(kUpdateFailed)}));
    EXPECT_TRUE(Records("setup", 0).empty());
    EXPECT_TRUE(Records("start", 0).empty());
    EXPECT_EQ(RegisteredExePath(), "C:\\Program Files\\Korvimbale Client\\korvimbale client.exe");
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    NewMachine();
  }
}

TEST_F(WineUpdateTest, ACurrentClientThatCannotStartIsUpdatedAndStartedAgain) {
  InstallClient(Config().unstartable_client, kClientPath);  // version 1.2.0.1, but a library
  ServeParamsWithSetup();
  ServeSetup("good.exe");
  const std::string reason = SystemText(kErrorBadExeFormat);
  ASSERT_FALSE(reason.empty());
  const Run run = RunLauncher();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.windows, (std::vector<SeenWindow>{Box(reason), Dialog("Korvimbale Player", kDownloading)}));
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  ExpectStartedUpdatedClient("unstartable");
  // One hand-off file for the start that worked; the one no client got was removed.
  EXPECT_EQ(TempFiles("Qrb").size(), 1u);
}

TEST_F(WineUpdateTest, TextsFollowTheUsersLanguage) {
  struct Case {
    const char* lang;
    std::string dialog;
    std::string failed;
  };
  const Case cases[] = {
      {"ko_KR.UTF-8", "최신버전을 다운로드하고 있습니다.", "최신버전 다운로드에 실패하였습니다."},
      {"zh_CN.UTF-8", "正在下载最新版本", "无法下载最新版本"},
      {"de_DE.UTF-8", kDownloading, kUpdateFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    ServeParamsWithSetup();
    ServeSetup("unsigned.exe");
    RunOptions options;
    options.env = {std::string("LANG=") + c.lang};
    const std::string lang = c.lang;
    options.wait_for_kind = "box";
    options.on_window = [&](const SeenWindow&) {
      if (lang.starts_with("ko")) Screenshot("wine-message-box-korean.png");
    };
    const Run run = RunLauncher(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.windows,
              (std::vector<SeenWindow>{Dialog("Korvimbale Player", c.dialog), {"box", "QuorbLauncher", c.failed}}));
    EXPECT_TRUE(Records("setup", 0).empty());
    NewMachine();
  }
}

}  // namespace
}  // namespace quorb::testing
