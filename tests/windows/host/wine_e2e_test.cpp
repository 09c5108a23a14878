// The Windows launcher end to end under wine64 and Xvfb: the outcomes of a run as the user sees
// them (message boxes, the download dialog), the client it starts and the setup programs it runs.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"
#include "tests/windows/host/forwarding_proxy.h"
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
// "Program Files/x" as Windows writes it.
std::string WindowsRelative(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}
SeenWindow Dialog(const std::string& caption, const std::string& text) { return {"dialog", caption, text}; }

class WineUpdateTest : public WineLauncherTest {
 protected:
  // Parameters that require the client's version 1.2.0.1 and name the loopback setup URL.
  void ServeParamsWithSetup() {
    ServeParams("[PARAM]\r\nTITLE=Korvimbale Player\r\nQUORBVERSION=1,2,0,1\r\nQUORBSETUP=" + SetupUrl() + "\r\n");
  }
  // The outdated client installed, the parameters and the publisher's good setup served, and the
  // launcher run with `env`.
  Run UpdateWithGoodSetup(const std::vector<std::string>& env) {
    InstallClient(Config().old_client, kClientPath);
    ServeParamsWithSetup();
    ServeSetup("good.exe");
    RunOptions options;
    options.env = env;
    return RunLauncher(options);
  }
  void ExpectStartedUpdatedClient(const char* what, const std::string& view = "64") {
    EXPECT_EQ(RegisteredExePath(view), kUpdatedClient) << what;
    const auto starts = Records("start", 1);
    ASSERT_EQ(starts.size(), 1u) << what;
    // The program's path holds blanks: quoted, so that the client reads it as one argument.
    const std::string head = "command line=\"" + std::string(kUpdatedClient) + "\" " + m_tempWindows + "\\Qrb";
    EXPECT_TRUE(starts[0].starts_with(head)) << what << ": " << starts[0];
    EXPECT_NE(starts[0].find("\nargv[0]=" + std::string(kUpdatedClient) + "\nargv[1]=" + m_tempWindows + "\\Qrb"),
              std::string::npos)
        << what << ": " << starts[0];
    EXPECT_NE(starts[0].find("--- hand-off file\n[korvimbale]\r\n"), std::string::npos) << what;
    EXPECT_NE(starts[0].find("TITLE=Korvimbale Player\r\n"), std::string::npos) << what;
  }
  // A run in `lang` whose setup program (served in `mode`) is refused: the dialog's text, then the
  // failure's box, in that language's words, and no setup ran. `options` watches the run; the
  // machine is made new after.
  void ExpectRefusedUpdateInLanguage(const char* lang, const std::string& dialog, const std::string& failed,
                                     HttpResponse::Mode mode, RunOptions options) {
    ServeParamsWithSetup();
    ServeSetup("unsigned.exe", mode);
    options.env = {std::string("LANG=") + lang};
    const Run run = RunLauncher(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.windows,
              (std::vector<SeenWindow>{Dialog("Korvimbale Player", dialog), {"box", "QuorbLauncher", failed}}));
    EXPECT_TRUE(Records("setup", 0).empty());
    NewMachine();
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
  EXPECT_EQ(m_server->Requests(), std::vector<std::string>{kParamPath});
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> handoffs = TempFiles("Qrb");
  ASSERT_EQ(handoffs.size(), 1u);
  const std::string handoff = m_tempWindows + "\\" + handoffs[0];
  EXPECT_EQ(starts[0],
            "command line=\"C:\\Program Files\\Korvimbale Client\\korvimbale client.exe\" " + handoff +
                "\nargv[0]=C:\\Program Files\\Korvimbale Client\\korvimbale client.exe\nargv[1]=" + handoff +
                "\n--- hand-off file\n"
                "[korvimbale]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nPROVIDER=\r\nSKINURL=\r\n"
                "SKINPATH=\r\nSKINVERSION=0\r\nMAXSPEED=0\r\nLIMITSENDBPS=0\r\nMINRECVBPS=0\r\nHASH=abc123\r\n"
                "TITLE=Korvimbale Player\r\nDEFAULTDIR=" +
                m_tempWindows.substr(0, m_tempWindows.rfind('\\')) +
                "\\Desktop\\Korvimbale Downloads/\r\nAUTOSTART=1\r\nAUTOCLOSE=0\r\nAUTORUN=0\r\n"
                "SUPERPEER=yes\r\n");
}

TEST_F(WineLauncherTest, WithoutAServerTheRunEndsWithCanNotGetDownloadInformation) {
  InstallClient(Config().client, kClientPath);
  m_server.reset();  // nothing listens on the launcher's port
  RunOptions options;
  options.wait_for_kind = "box";
  options.on_window = [&](const SeenWindow&) { Screenshot("wine-message-box.png"); };
  const Run run = RunLauncher(options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{Box("Can not get download information")});
  EXPECT_TRUE(Records("start", 0).empty());
  EXPECT_TRUE(TempFiles("Qrb").empty());
}

// A server that sends the parameter file gzip-encoded (nginx's gzip_static for a launcher that
// takes gzip): the launcher's libcurl decodes it, and the decoded file is what the launcher keeps
// and reads.
TEST_F(WineLauncherTest, AGzipEncodedParameterFileIsDecodedAndRead) {
  const std::string params =
      "[PARAM]\r\nTITLE=Korvimbale Player\r\nQUORBVERSION=1,2,0,0\r\n"
      "QUORBSETUP=http://127.0.0.1/never-fetched.exe\r\nHASH=abc123\r\n";
  const std::string plain = m_dir.Join("kt.ini");
  WriteFile(plain, params);
  const ProcessResult gzip = RunProcess({"/bin/gzip", "-9nc", plain}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(gzip.exit_code, 0) << gzip.err;
  ASSERT_TRUE(gzip.out.starts_with("\x1f\x8b"));
  HttpResponse response;
  response.body = gzip.out;
  response.headers = {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}};
  m_server->Route(kParamPath, response);
  InstallClient(Config().client, kClientPath);  // file version 1.2.0.1

  const Run run = RunLauncher();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{});
  EXPECT_EQ(ReadFile(DriveC("Program Files/Korvimbale/LauncherParam.ini")), params);
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("TITLE=Korvimbale Player\r\n"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find("HASH=abc123\r\n"), std::string::npos) << starts[0];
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
      m_server->Release();
    };
    const Run run = RunLauncher(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", kDownloading)});
    const auto setups = Records("setup", 1);
    ASSERT_EQ(setups.size(), 1u);
    // Started from a folder of its own inside the temporary folder.
    const std::string head = "command line=\"" + m_tempWindows + "\\KorvimbaleUpdate.";
    EXPECT_TRUE(setups[0].starts_with(head) && setups[0].ends_with("/KorvimbaleSetup.exe\"\n")) << setups[0];
    ExpectStartedUpdatedClient(c.what);
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    NewMachine();
  }
}

TEST_F(WineUpdateTest, ASetupThatIsNotSignedByThePublisherUnderOurRootNeverRuns) {
  const char* const setups[] = {
      "unsigned.exe",   "tampered.exe",  "sha1.exe",          "padded-table.exe",
      "other-root.exe", "wrong-cn.exe",  "nul-cn.exe",        "no-eku.exe",
      "expired.exe",    "ca-signer.exe", "key-agreement.exe", "via-server-intermediate.exe",
  };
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
  // The system's text names the program it is about.
  const std::string reason = SystemText(kErrorBadExeFormat, "C:\\" + WindowsRelative(kClientPath));
  ASSERT_NE(reason.find("C:\\Program Files\\Korvimbale Client\\korvimbale client.exe"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("%1"), std::string::npos) << reason;
  const Run run = RunLauncher();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.windows, (std::vector<SeenWindow>{Box(reason), Dialog("Korvimbale Player", kDownloading)}));
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  ExpectStartedUpdatedClient("unstartable");
  // One hand-off file for the start that worked; the one no client got was removed.
  EXPECT_EQ(TempFiles("Qrb").size(), 1u);
}

// A handle that the program which starts the launcher let it inherit is not handed on: neither
// the setup program nor the client gets it, while a child started with inheritance does.
TEST_F(WineUpdateTest, AHandleTheLauncherInheritedReachesNeitherTheSetupNorTheClient) {
  InstallClient(Config().old_client, kClientPath);
  ServeParamsWithSetup();
  ServeSetup("good.exe");
  RunOptions options;
  options.program = Config().client;
  options.env = {"QUORB_TEST_INHERIT_INTO=" + WindowsPath(Config().launcher)};
  const Run run = RunLauncher(options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(Records("handles-probe", 1), std::vector<std::string>{"inherited\n"});
  EXPECT_EQ(Records("handles-setup", 1), std::vector<std::string>{"not inherited\n"});
  EXPECT_EQ(Records("handles-client", 1), std::vector<std::string>{"not inherited\n"});
  ExpectStartedUpdatedClient("started through a program that lets it inherit a handle");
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
    RunOptions options;
    const std::string lang = c.lang;
    options.wait_for_kind = "box";
    options.on_window = [&](const SeenWindow&) {
      if (lang.starts_with("ko")) Screenshot("wine-message-box-korean.png");
    };
    ExpectRefusedUpdateInLanguage(c.lang, c.dialog, c.failed, HttpResponse::Mode::kSlowBody, options);
  }
}

// The dialog's second line (bytes, speed, time left) in the user's language, photographed half-way
// through a download for a person to read: the glyphs are there, and the line fits the dialog.
TEST_F(WineUpdateTest, TheDownloadDialogsSecondLineIsInTheUsersLanguage) {
  struct Case {
    const char* lang;
    std::string dialog;
    std::string failed;
    const char* screenshot;
  };
  const Case cases[] = {
      {"ko_KR.UTF-8", "최신버전을 다운로드하고 있습니다.", "최신버전 다운로드에 실패하였습니다.",
       "wine-download-dialog-korean.png"},
      {"zh_CN.UTF-8", "正在下载最新版本", "无法下载最新版本", "wine-download-dialog-chinese.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    RunOptions options;
    options.wait_for_kind = "dialog";
    options.on_window = [&](const SeenWindow&) {
      // The line is drawn twice a second; half the file has arrived.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      Screenshot(c.screenshot);
      m_server->Release();
    };
    ExpectRefusedUpdateInLanguage(c.lang, c.dialog, c.failed, HttpResponse::Mode::kHoldAfter, options);
  }
}

// A 32-bit installer (NSIS and Inno Setup make them by default) registers the client in the
// 32-bit registry view, which a 64-bit program does not see unless it asks for it.
TEST_F(WineUpdateTest, AClientRegisteredOnlyInThe32BitViewIsFoundBeforeAndAfterAnUpdate) {
  InstallClient(Config().client, kClientPath, "32");  // current
  ASSERT_EQ(RegisteredExePath("64"), "");
  ServeParamsWithSetup();
  const Run current = RunLauncher();
  EXPECT_EQ(current.exit_code, 0);
  EXPECT_EQ(current.windows, std::vector<SeenWindow>{});
  EXPECT_EQ(m_server->Requests(), std::vector<std::string>{kParamPath}) << "a current client needs no setup";
  const auto starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("\nargv[0]=C:\\" + WindowsRelative(kClientPath) + "\n"), std::string::npos) << starts[0];
  NewMachine();

  // An outdated one is updated by a setup that registers its client there too.
  InstallClient(Config().old_client, kClientPath, "32");
  ServeParamsWithSetup();
  ServeSetup("good.exe");
  RunOptions options;
  options.env = {"QUORB_TEST_SETUP_VIEW=32"};
  const Run updated = RunLauncher(options);
  EXPECT_EQ(updated.exit_code, 1);
  EXPECT_EQ(updated.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", kDownloading)});
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_EQ(RegisteredExePath("64"), "");
  ExpectStartedUpdatedClient("registered in the 32-bit view", "32");
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

// Blanks in the client's folder and in the user's temporary folder ("C:\Users\Jo Ann\..."): the
// client's own C runtime reads exactly two arguments, the program and the hand-off file.
TEST_F(WineLauncherTest, TheClientGetsItsProgramAndItsHandoffFileAsTwoArgumentsWhateverBlanksTheyHold) {
  UseTemporaryFolder("Jo Ann Temp");
  ServeParams("[PARAM]\r\nTITLE=Korvimbale Player\r\nQUORBVERSION=1,2,0,0\r\n");
  InstallClient(Config().client, kClientPath);
  const Run run = RunLauncher();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{});
  const auto starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> handoffs = TempFiles("Qrb");
  ASSERT_EQ(handoffs.size(), 1u);
  const std::string program = "C:\\" + WindowsRelative(kClientPath);
  const std::string handoff = m_tempWindows + "\\" + handoffs[0];
  ASSERT_NE(handoff.find(' '), std::string::npos);
  EXPECT_TRUE(starts[0].starts_with("command line=\"" + program + "\" \"" + handoff + "\"\nargv[0]=" + program +
                                    "\nargv[1]=" + handoff + "\n--- hand-off file\n[korvimbale]\r\n"))
      << starts[0];
  EXPECT_EQ(starts[0].find("argv[2]"), std::string::npos) << starts[0];
}

// A profile whose name has Korean letters on a machine whose ANSI code page is a Western one
// (1252): the temporary folder is used by its short name, the update works, and no text the
// user reads is mojibake or question marks, whatever the display language.
TEST_F(WineUpdateTest, AKoreanTemporaryFolderUnderAWesternCodePageAndTextsInEveryCodePage) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string dialog;
  };
  const Case cases[] = {
      {"Korean letters in the temporary folder, code page 1252", {"LANG=de_DE.UTF-8"}, kDownloading},
      {"Korean display language, code page 1252", {"LANG=de_DE.UTF-8", "LC_MESSAGES=ko_KR.UTF-8"}, kDownloading},
      {"Korean display language, code page 949", {"LANG=ko_KR.UTF-8"}, "최신버전을 다운로드하고 있습니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseTemporaryFolder("임시 폴더");
    const Run run = UpdateWithGoodSetup(c.env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", c.dialog)});
    EXPECT_EQ(Records("setup", 1).size(), 1u);
    const auto starts = Records("start", 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].find('?'), std::string::npos) << starts[0];
    EXPECT_NE(starts[0].find("--- hand-off file\n[korvimbale]\r\n"), std::string::npos) << starts[0];
    EXPECT_EQ(TempFiles("Qrb").size(), 1u) << "the hand-off file is in the Korean folder";
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    NewMachine();
  }
  // A failure's box, in both code pages.
  struct BoxCase {
    const char* what;
    std::vector<std::string> env;
    std::string failed;
  };
  const BoxCase boxes[] = {
      {"code page 1252", {"LANG=de_DE.UTF-8", "LC_MESSAGES=ko_KR.UTF-8"}, kUpdateFailed},
      {"code page 949", {"LANG=ko_KR.UTF-8"}, "최신버전 다운로드에 실패하였습니다."},
  };
  for (const BoxCase& c : boxes) {
    SCOPED_TRACE(c.what);
    ServeParamsWithSetup();
    ServeSetup("unsigned.exe");
    RunOptions options;
    options.env = c.env;
    const Run run = RunLauncher(options);
    ASSERT_FALSE(run.windows.empty());
    EXPECT_EQ(run.windows.back(), Box(c.failed));
    NewMachine();
  }
}

// A Korean temporary folder that the launcher cannot use by any name it can write: the user's own
// folder under ProgramData, in the Users folder that the installer makes, holds the update and
// the hand-off file, and the client starts with that file. Wine gives every folder that is there a
// short name, so the folder here is one that the user's environment names but that is not there:
// it has no short name either, and nothing can be made in it: under code page 949, whose name for
// it is good, an update folder fails there with error 3 (the path is not found), and under 1252
// there is no name at all; without the user's own folder the client starts in neither.
TEST_F(WineUpdateTest,
       WithoutAFolderByANameItCanWriteTheUsersOwnFolderUnderProgramDataTakesThePlaceOfTheTemporaryFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string dialog;
  };
  const Case cases[] = {
      {"code page 1252", {"LANG=de_DE.UTF-8"}, kDownloading},
      {"code page 949", {"LANG=ko_KR.UTF-8"}, "최신버전을 다운로드하고 있습니다."},
  };
  const std::string users = DriveC("ProgramData/QuorbLauncher/Users");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"TEMP", "TMP"}) SetUserEnvironment(name, m_tempWindows + "\\임시 폴더");
    // As the launcher's installer makes it.
    MakeDirs(users);
    const Run run = UpdateWithGoodSetup(c.env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", c.dialog)});
    EXPECT_EQ(Records("setup", 1).size(), 1u);
    const std::vector<std::string> own = ListDir(users);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(own[0].starts_with("S-1-5-")) << own[0];
    const std::string folder = users + "/" + own[0];
    std::vector<std::string> handoffs;
    for (const std::string& name : ListDir(folder)) {
      if (name.starts_with("Qrb")) handoffs.push_back(name);
    }
    ASSERT_EQ(handoffs.size(), 1u);
    const auto starts = Records("start", 1);
    ASSERT_EQ(starts.size(), 1u);
    const std::string handoff = "C:\\ProgramData\\QuorbLauncher\\Users\\" + own[0] + "\\" + handoffs[0];
    EXPECT_NE(starts[0].find("\nargv[1]=" + handoff + "\n--- hand-off file\n[korvimbale]\r\n"), std::string::npos)
        << starts[0];
    EXPECT_NE(starts[0].find("TITLE=Korvimbale Player\r\n"), std::string::npos) << starts[0];
    EXPECT_EQ(FindBelow(folder, {"KorvimbaleUpdate", "KorvimbaleSetup"}), std::vector<std::string>{});
    EXPECT_FALSE(FileExists(m_temp + "/임시 폴더")) << "the missing folder was made";
    NewMachine();
  }
  // Without the installer's folder the user has no temporary folder of their own: the parameter
  // file has nowhere to arrive, the run fails before any download, and nothing is made anywhere.
  for (const char* name : {"TEMP", "TMP"}) SetUserEnvironment(name, m_tempWindows + "\\임시 폴더");
  const Run run = UpdateWithGoodSetup({"LANG=ko_KR.UTF-8"});
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{Box("Can not get download information")});
  EXPECT_TRUE(Records("setup", 0).empty());
  EXPECT_TRUE(Records("start", 0).empty());
  EXPECT_FALSE(FileExists(DriveC("ProgramData/QuorbLauncher")));
  EXPECT_FALSE(FileExists(m_temp + "/임시 폴더"));
}

// The user's proxy, set only in Internet Settings (no proxy variable): both downloads go
// through it. A bypass entry for the server, or a no_proxy variable, sends them direct.
TEST_F(WineUpdateTest, TheUsersProxyFromInternetSettingsCarriesBothDownloads) {
  struct Case {
    const char* what;
    std::string bypass;
    std::vector<std::string> env;
    bool through_proxy;
  };
  const Case cases[] = {
      {"the proxy alone", "", {}, true},
      {"a bypass entry for the server", "*.example;127.0.0.*", {}, false},
      {"no_proxy in the environment", "", {"no_proxy=127.0.0.1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForwardingProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    SetInternetSettingsProxy("127.0.0.1:" + std::to_string(proxy.port()), c.bypass);
    const Run run = UpdateWithGoodSetup(c.env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", kDownloading)});
    ExpectStartedUpdatedClient(c.what);
    // The server saw both requests either way; the proxy, only when it was to carry them.
    EXPECT_EQ(m_server->Requests(), (std::vector<std::string>{kParamPath, kSetupPath}));
    const std::vector<std::string> carried =
        c.through_proxy ? std::vector<std::string>{m_server->Url(kParamPath), SetupUrl()} : std::vector<std::string>{};
    EXPECT_EQ(proxy.Carried(), carried);
    NewMachine();
  }
}

// A download whose length the server does not say: the bar pulses, and moves while it does.
TEST_F(WineUpdateTest, TheBarOfADownloadOfUnknownLengthMoves) {
  InstallClient(Config().old_client, kClientPath);
  ServeParamsWithSetup();
  HttpResponse r;
  r.body = ReadFile(Config().setups + "/good.exe");
  r.mode = HttpResponse::Mode::kSlowBody;
  r.chunked = true;  // no length is announced
  r.slow_ms = 8000;
  m_server->Route(kSetupPath, r);
  std::string first, second;
  RunOptions options;
  options.wait_for_kind = "dialog";
  options.on_window = [&](const SeenWindow&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    first = CaptureDisplay("wine-marquee-1.png");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    second = CaptureDisplay("wine-marquee-2.png");
  };
  const Run run = RunLauncher(options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", kDownloading)});
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first, second) << "the display did not change while the bar was to pulse";
  ExpectStartedUpdatedClient("unknown length");
}

// A setup download cut at 60% keeps its bytes for the next run, which asks the server for the
// rest alone (the file's strong ETag as the validator), checks the whole file's signature, runs
// the setup and starts the client; nothing is kept after that.
TEST_F(WineUpdateTest, ACutDownloadIsContinuedByTheNextRunWithTheRestOfTheFile) {
  InstallClient(Config().old_client, kClientPath);
  ServeParamsWithSetup();
  const std::string setup = ReadFile(Config().setups + "/large.exe");
  ASSERT_GT(setup.size(), 2u * 1024 * 1024) << "the setup is to be larger than what a cut download keeps at least";
  const std::size_t cut = setup.size() * 6 / 10;
  constexpr char kEtag[] = "\"setup-v1\"";
  HttpResponse answer;
  answer.body = setup;
  answer.headers = {{"ETag", kEtag}};
  answer.ranges = true;
  answer.mode = HttpResponse::Mode::kCutAfter;
  answer.hold_after = cut;
  m_server->Route(kSetupPath, answer);
  const auto kept_files = [&] { return FindBelow(m_prefix + "/drive_c/users", {"KorvimbaleSetup.partial"}); };

  const Run cut_run = RunLauncher();
  EXPECT_EQ(cut_run.exit_code, 1);
  // The cut may come before the dialog is seen: only the failure's box is sure to be.
  ASSERT_FALSE(cut_run.windows.empty());
  EXPECT_EQ(cut_run.windows.back(), Box(kUpdateFailed));
  EXPECT_TRUE(Records("setup", 0).empty());
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
  const std::vector<std::string> kept = kept_files();
  ASSERT_EQ(kept.size(), 2u) << "the kept bytes and their record";
  const std::string kept_bytes_file = kept[0].ends_with(".partial") ? kept[0] : kept[1];
  EXPECT_EQ(ReadFile(kept_bytes_file).size(), cut) << "every byte that arrived is kept";

  const std::uint64_t sent_before = m_server->BodyBytesSent(kSetupPath);
  // The rest comes over a second, so that the dialog is there to be seen before the run ends.
  answer.mode = HttpResponse::Mode::kSlowBody;
  answer.slow_ms = 1000;
  m_server->Route(kSetupPath, answer);
  const Run resumed = RunLauncher();
  EXPECT_EQ(resumed.exit_code, 1);
  EXPECT_EQ(resumed.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", kDownloading)});
  const std::vector<RangeRequest> ranges = m_server->RangeRequests();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back(), (RangeRequest{"bytes=" + std::to_string(cut) + "-", kEtag}))
      << ranges.back().range << " / " << ranges.back().if_range;
  EXPECT_EQ(m_server->BodyBytesSent(kSetupPath) - sent_before, setup.size() - cut) << "only the rest is sent";
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  ExpectStartedUpdatedClient("resumed");
  EXPECT_EQ(kept_files(), std::vector<std::string>{}) << "nothing is kept after a whole download";
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(WineUpdateTest, ARunEndedMidDownloadLeavesNothingByTheEndOfTheNextRunThatUpdates) {
  struct Case {
    const char* what;
    std::vector<std::string> end;  // the program that ends the run once the dialog shows
    bool left;                     // whether the ended run may leave its folder for the next
  };
  const Case cases[] = {
      // The system asks, tells, then ends the process: the run is over by then.
      {"a logoff", {Config().wine64, Config().scripted_user, "end-session"}, false},
      {"killed outright", {Config().wine64, "taskkill", "/F", "/IM", "QuorbLauncher.exe"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallClient(Config().old_client, kClientPath);
    ServeParamsWithSetup();
    ServeSetup("good.exe", HttpResponse::Mode::kHoldAfter);
    RunOptions options;
    options.wait_for_kind = "dialog";
    options.on_window = [&](const SeenWindow&) {
      const ProcessResult ended = RunProcess(c.end, Env(), 60);
      EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
    };
    const Run ended_run = RunLauncher(options);
    m_server->Release();
    ASSERT_FALSE(ended_run.windows.empty());
    EXPECT_EQ(ended_run.windows.front(), Dialog("Korvimbale Player", kDownloading));
    EXPECT_TRUE(Records("setup", 0).empty());
    EXPECT_TRUE(Records("start", 0).empty());
    if (!c.left) EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    if (c.left) EXPECT_FALSE(UpdateLeftovers().empty()) << "a killed run can remove nothing itself";

    ServeSetup("good.exe");
    const Run next = RunLauncher();
    EXPECT_EQ(next.exit_code, 1);
    EXPECT_EQ(Records("setup", 1).size(), 1u);
    ExpectStartedUpdatedClient(c.what);
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    NewMachine();
  }
}

TEST_F(WineUpdateTest, AProcessThatTakesTheUsersLockNameFirstDoesNotStopTheUpdate) {
  const std::string stop = m_dir.Join("squatter stop");
  const std::string output = m_dir.Join("squatter.log");
  BackgroundProcess squatter({Config().wine64, Config().scripted_user, "take-lock-name", WindowsPath(stop)}, Env(),
                             output);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("ready") != std::string::npos; }, std::chrono::seconds(60)))
      << ReadFile(output);
  const Run run = UpdateWithGoodSetup({});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{Dialog("Korvimbale Player", kDownloading)});
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  ExpectStartedUpdatedClient("the name taken first");
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
  WriteFile(stop, "");
  EXPECT_EQ(squatter.Wait(30), std::optional<int>(0));
}

}  // namespace
}  // namespace quorb::testing
