// The update path through the executable: the download dialog, the signed setup program, and the
// start that follows.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

const std::string kDialogLine = DialogLine("Korvimbale Player");
constexpr const char* kUpdateFailed = kUpdateFailedLine;

class UpdateTest : public LauncherTest {
 protected:
  // The one record of a setup run, which must have been started from an update folder of its
  // own inside the temporary folder.
  void ExpectOneSetupRunFromAPrivateFolder(const char* what) {
    const auto setups = Records("setup", 1);
    ASSERT_EQ(setups.size(), 1u) << what;
    const std::string head = "argc=1\nargv[0]=" + m_tmp + "/KorvimbaleUpdate.";
    const std::string tail = "/KorvimbaleSetup.exe\n";
    EXPECT_TRUE(setups[0].starts_with(head) && setups[0].ends_with(tail) &&
                setups[0].size() == head.size() + 6 + tail.size())
        << what << ": " << setups[0];
  }

  // Parameters that require the client's version 1.2.0.1 and name the loopback setup URL.
  void ServeParamsWithSetup(const std::string& extra = "") {
    ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n" + extra);
  }

  // The one start record, which must name the client the setup installed.
  void ExpectStartedUpdatedClient(const char* what) {
    const auto starts = Records("start", 1);
    ASSERT_EQ(starts.size(), 1u) << what;
    EXPECT_TRUE(starts[0].starts_with("argc=2\nargv[0]=" + m_updatedClient + "\nargv[1]=" + m_tmp + "/Qrb")) << what;
    EXPECT_NE(starts[0].find("TITLE=Korvimbale Player\r\n"), std::string::npos) << what;
  }

  // The lines of a shell installer that copy the recording client into place and register it.
  static std::string ShellInstallLines() {
    return "folder=\"$QUORB_PREFIX/Program Files/Korvimbale Updated\"\n"
           "mkdir -p \"$folder\"\n"
           "cp '" +
           std::string(QUORB_RECORDING_CLIENT) +
           "' \"$folder/korvimbale client\"\n"
           "printf 'REGEDIT4\\r\\n\\r\\n[HKEY_LOCAL_MACHINE\\\\Software\\\\Ardenvolke\\\\Korvimbale]\\r\\n"
           "\"EXEPATH\"=\"%s\"\\r\\n' \"$folder/korvimbale client\" > \"$QUORB_PREFIX/system.reg\"\n";
  }

  // Serves `script` with `signature` appended as the setup program and runs the launcher, which
  // must show its dialog, start the client the script installed, and leave nothing behind.
  void ExpectScriptSetupUpdates(const std::string& script, const std::string& signature, const char* what) {
    ServeSetup(AppendSignature(script, signature));
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.exit_code, 1) << what;
    EXPECT_EQ(run.err, kDialogLine) << what;
    ExpectStartedUpdatedClient(what);
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << what;
  }
};

TEST_F(UpdateTest, AMissingOrOutdatedClientIsUpdatedThenStartedFromTheNewRegistryPath) {
  const std::string old_client = m_programFiles + "/Korvimbale Client/old client";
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
    ::unlink((m_prefix + "/system.reg").c_str());
    if (!c.registered.empty()) RegisterClient(c.registered);
    const ProcessResult run = RunLauncher({std::string("QUORB_TEST_SETUP_EXIT=") + c.setup_exit});
    EXPECT_EQ(run.exit_code, 1) << c.what;  // the dialog's loop ran
    EXPECT_EQ(run.err, kDialogLine) << c.what;
    ExpectOneSetupRunFromAPrivateFolder(c.what);
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << c.what << ": the setup program is deleted after it ran";
    ExpectStartedUpdatedClient(c.what);
  }
}

TEST_F(UpdateTest, ACurrentClientThatCannotStartIsUpdatedAndStartedAgain) {
  WriteFile(m_client, ReadFile(QUORB_RECORDING_CLIENT), 0644);  // current, but not executable
  RegisterClient(m_client);
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, std::string("QuorbLauncher: Permission denied\n") + kDialogLine);
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  ExpectStartedUpdatedClient("second start");
  // The first start's hand-off file was never read by a client, and was removed.
  EXPECT_EQ(TempFiles("Qrb").size(), 1u);
}

TEST_F(UpdateTest, ASecondStartThatFailsShowsOnlyTheSystemsText) {
  // The setup registers an empty file, which the system cannot run.
  const std::string empty = m_dir.Join("empty");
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
      // Certificates that must not vouch for code, under the right root and name.
      {"a signer that is an authority", SignedSetup("ca-signer"), 200},
      {"a signer whose key usage is keyAgreement only", SignedSetup("key-agreement"), 200},
      {"under an intermediate limited to serverAuth",
       AppendSignature(program, OpensslSign(program, pki, "via-server-intermediate", pki + "/server-intermediate.pem")),
       200},
      {"a content type other than id-data",
       AppendSignature(program, OpensslSign(program, pki, "good", "", {"-econtent_type", "1.2.3.4"})), 200},
  };
  ServeParamsWithSetup();
  RegisterClient(m_dir.Join("no client"));
  for (const Case& c : cases) {
    ClearRecords();
    HttpResponse response;
    response.status = c.status;
    response.body = c.setup;
    m_server->Route(kSetupPath, response);
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.err, std::string(kDialogLine) + kUpdateFailed) << c.what;
    EXPECT_TRUE(Records("setup", 0).empty()) << c.what << ": an unverified setup program ran";
    EXPECT_TRUE(Records("start", 0).empty()) << c.what;
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << c.what << ": a refused file is removed";
  }
}

TEST_F(UpdateTest, ASignedSetupThatCannotStartShowsTheSystemsTextThenTheUpdateFailure) {
  const std::string text = "not a program\n";
  ServeSetup(AppendSignature(text, OpensslSign(text, QUORB_TEST_PKI, "good")));
  ServeParamsWithSetup();
  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.err, std::string(kDialogLine) + "QuorbLauncher: Exec format error\n" + kUpdateFailed);
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
  EXPECT_TRUE(Records("start", 0).empty());
}

TEST_F(UpdateTest, ASignedShellScriptSetupInstallsAndRegistersTheClient) {
  // A shell installer with what it installs appended: the script ends before the signature.
  const std::string script = "#!/bin/sh\nset -e\n" + ShellInstallLines() +
                             "echo \"$0\" > \"$QUORB_TEST_RECORD_DIR/script-ran\"\n"
                             "exit 0\n";
  ServeParamsWithSetup();
  ExpectScriptSetupUpdates(script, OpensslSign(script, QUORB_TEST_PKI, "good"), "after a script setup");
  EXPECT_TRUE(ReadFile(m_records + "/script-ran").ends_with("/KorvimbaleSetup.exe\n"));
}

TEST_F(UpdateTest, AShellScriptSetupRunsAsItsSignedContentWithNothingAfterIt) {
  // An installer whose author left out the final `exit`: its interpreter reads on into whatever
  // follows its last line. Here that is a quoted here-document, so that what follows is read as
  // text up to a line END, the same way whatever the signature's bytes are.
  const std::string script = "#!/bin/sh\n" + ShellInstallLines() +
                             "wc -c < \"$0\" > \"$QUORB_TEST_RECORD_DIR/script-size\"\n"
                             "cat > /dev/null <<'END'\n";
  const std::string signature = OpensslSign(script, QUORB_TEST_PKI, "good");
  // Lines slipped into the signature where its signer's signature does not reach: they end the
  // here-document and would run as the script's own.
  const std::string injected =
      AddUnsignedAttribute(signature, "\nEND\necho injected > \"$QUORB_TEST_RECORD_DIR/injected\"\nexit 0\n");
  ServeParamsWithSetup();
  for (const std::string* sig : {&signature, &injected}) {
    const char* what = sig == &signature ? "as signed" : "with lines slipped into its signature";
    ClearRecords();
    ::unlink((m_records + "/script-size").c_str());
    WriteFile(m_prefix + "/system.reg", "");
    ExpectScriptSetupUpdates(script, *sig, what);
    // The script ran from a file that held its signed content and nothing else.
    EXPECT_EQ(ReadFile(m_records + "/script-size"), std::to_string(script.size()) + "\n") << what;
    EXPECT_FALSE(FileExists(m_records + "/injected")) << what << ": unsigned lines ran";
  }
}

TEST_F(UpdateTest, ASetupInALanguageThatReadsItsWholeFileFirstRuns) {
  // Perl compiles the whole file before it runs a line: the signature's bytes after the last line
  // would be a syntax error, and such a setup could never have run with them.
  if (!FileExists("/usr/bin/perl")) GTEST_SKIP() << "no /usr/bin/perl";
  const std::string script =
      "#!/usr/bin/perl\n"
      "my $folder = \"$ENV{QUORB_PREFIX}/Program Files/Korvimbale Updated\";\n"
      "mkdir \"$ENV{QUORB_PREFIX}/Program Files\"; mkdir $folder;\n"
      "open(my $in, '<:raw', '" +
      std::string(QUORB_RECORDING_CLIENT) +
      "') or die;\n"
      "open(my $out, '>:raw', \"$folder/korvimbale client\") or die;\n"
      "{ local $/; my $data = <$in>; print {$out} $data; } close($out) or die;\n"
      "chmod 0755, \"$folder/korvimbale client\";\n"
      "open(my $reg, '>', \"$ENV{QUORB_PREFIX}/system.reg\") or die;\n"
      "print $reg \"REGEDIT4\\r\\n\\r\\n[HKEY_LOCAL_MACHINE\\\\Software\\\\Ardenvolke\\\\Korvimbale]\\r\\n\";\n"
      "print $reg \"\\\"EXEPATH\\\"=\\\"$folder/korvimbale client\\\"\\r\\n\";\n";
  ServeParamsWithSetup();
  ExpectScriptSetupUpdates(script, OpensslSign(script, QUORB_TEST_PKI, "good"), "after a Perl setup");
}

TEST_F(UpdateTest, TwoLaunchersOfOneMachineUpdateOnceAndBothStartTheClient) {
  HttpResponse slow;
  slow.body = SignedSetup("good");
  slow.mode = HttpResponse::Mode::kSlowBody;
  slow.slow_ms = 2000;
  m_server->Route(kSetupPath, slow);
  ServeParamsWithSetup();
  const std::vector<std::string> env = {"QUORB_TEST_SETUP_SLEEP_MS=1000"};
  auto first = std::async(std::launch::async, [&] { return RunLauncher(env); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcessResult second = RunLauncher(env);
  const ProcessResult first_run = first.get();

  EXPECT_EQ(first_run.err, kDialogLine);
  EXPECT_EQ(first_run.exit_code, 1);
  // The second waited for the first update, its dialog on screen meanwhile, found the client
  // current, and started it at once.
  EXPECT_EQ(second.err, kDialogLine);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_TRUE(Records("overlap", 0).empty()) << "two setup programs ran at the same time";
  const auto starts = Records("start", 2);
  ASSERT_EQ(starts.size(), 2u);
  for (const std::string& start : starts) EXPECT_TRUE(start.starts_with("argc=2\nargv[0]=" + m_updatedClient + "\n"));
}

TEST_F(UpdateTest, TwoLaunchersThatBothNeedTheirSetupNeverRunThemAtOnce) {
  // The setup installs an outdated client, so the second launcher still needs its own update:
  // whether the machine had no client to begin with or an outdated one, which the second
  // launcher checked once before it waited and checks again after.
  HttpResponse slow;
  slow.body = SignedSetup("good");
  slow.mode = HttpResponse::Mode::kSlowBody;
  slow.slow_ms = 1000;
  m_server->Route(kSetupPath, slow);
  ServeParamsWithSetup();
  const std::string old_client = m_programFiles + "/Korvimbale Client/old client";
  WriteFile(old_client, ReadFile(QUORB_OLD_CLIENT), 0755);  // file version 1.0.0.0
  const std::vector<std::string> env = {"QUORB_TEST_SETUP_SLEEP_MS=1500",
                                        std::string("QUORB_TEST_SETUP_INSTALLS=") + QUORB_OLD_CLIENT};
  for (const bool outdated_before : {false, true}) {
    const char* what = outdated_before ? "an outdated client before" : "no client before";
    ClearRecords();
    WriteFile(m_prefix + "/system.reg", "");
    if (outdated_before) RegisterClient(old_client);
    auto first = std::async(std::launch::async, [&] { return RunLauncher(env); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessResult second = RunLauncher(env);
    const ProcessResult first_run = first.get();
    EXPECT_EQ(first_run.exit_code, 1) << what;
    EXPECT_EQ(second.exit_code, 1) << what;
    EXPECT_EQ(Records("setup", 2).size(), 2u) << what;
    EXPECT_TRUE(Records("overlap", 0).empty()) << what << ": two setup programs ran at the same time";
    EXPECT_EQ(Records("start", 2).size(), 2u) << what;
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << what;
  }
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
  // No setup program at that URL: the download fails.
  ServeParams("[PARAM]\nTITLE=T\nQUORBVERSION=9\nQUORBSETUP=" + m_server->Url("/setup/gone.exe") + "\n");
  for (const Case& c : cases) {
    // The machine may lack these locales: the character set comes from their names then.
    const ProcessResult run = RunLauncher({std::string("LANG=") + c.lang});
    EXPECT_EQ(run.err, "T: " + c.dialog + "\nQuorbLauncher: " + c.failed + "\n") << c.lang;
  }
}

}  // namespace
}  // namespace quorb::testing
