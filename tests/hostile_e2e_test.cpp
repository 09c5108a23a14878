// What a second launcher, another user of the machine, a hostile server or odd outside files can
// do to a run, through the executable: never run what the publisher did not sign, never hang,
// never block an update, never put a line of their own into the client's hand-off file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/signing.h"
#include "tests/support/wait.h"

namespace quorb::testing {
namespace {

const std::string kDialogLine = DialogLine();
constexpr const char* kUpdateFailed = kUpdateFailedLine;

class HostileTest : public LauncherTest {
 protected:
  void ServeParamsWithSetup(const std::string& setup_path) {
    ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + m_server->Url(setup_path) + "\n");
  }

  // A program nobody signed, which leaves a mark when it runs.
  std::string UnsignedProgram() const { return "#!/bin/sh\necho ran > '" + m_records + "/unsigned-ran'\n"; }
};

TEST_F(HostileTest, ASecondLaunchersUnsignedDownloadNeverRunsInTheFirstOnesPlace) {
  // Launcher A gets a signed setup program, held open halfway. Meanwhile launcher B of the same
  // user (another machine prefix, so no update lock between them; the same temporary folder)
  // downloads an unsigned one. When A's transfer ends, A must run the bytes it checked.
  const std::string signed_setup = SignedSetup("good");
  HttpResponse held;
  held.body = signed_setup;
  held.mode = HttpResponse::Mode::kHoldAfter;
  held.hold_after = signed_setup.size() / 2;
  m_server->Route("/setup-a", held);
  HttpResponse unsigned_setup;
  unsigned_setup.body = UnsignedProgram();
  m_server->Route("/setup-b", unsigned_setup);
  RegisterClient(m_dir.Join("no client"));
  const std::string other_prefix = m_dir.Join("other machine");
  MakeDirs(other_prefix + "/Program Files");

  ServeParamsWithSetup("/setup-a");
  auto a = std::async(std::launch::async, [&] { return RunLauncher(); });
  ASSERT_TRUE(WaitFor([&] { return m_server->Holding() == 1; }, std::chrono::seconds(30)));
  ServeParamsWithSetup("/setup-b");
  const ProcessResult b = RunLauncher({"QUORB_PREFIX=" + other_prefix});
  m_server->Release();
  const ProcessResult a_run = a.get();

  EXPECT_EQ(b.err, std::string(kDialogLine) + kUpdateFailed);
  EXPECT_FALSE(FileExists(m_records + "/unsigned-ran")) << "the unsigned program ran";
  EXPECT_EQ(a_run.err, kDialogLine);
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_EQ(Records("start", 1).size(), 1u);
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(HostileTest, WhateverHoldsTheSetupNameInASharedTemporaryFolderNeitherBlocksNorSteersTheUpdate) {
  // The temporary folder as /tmp is: shared by everyone, sticky.
  ASSERT_EQ(::chmod(m_tmp.c_str(), 01777), 0);
  const std::string taken = m_tmp + "/KorvimbaleSetup.exe";
  const std::string victim = m_dir.Join("victim");
  struct Case {
    const char* what;
    void (*make)(const std::string& taken, const std::string& victim);
  };
  const Case cases[] = {
      {"another user's file",
       [](const std::string& t, const std::string&) {
         WriteFile(t, "someone else's", 0644);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
         }
       }},
      {"a folder", [](const std::string& t, const std::string&) { MakeDirs(t); }},
      {"a FIFO", [](const std::string& t, const std::string&) { ASSERT_EQ(::mkfifo(t.c_str(), 0666), 0); }},
      {"a link to another file",
       [](const std::string& t, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), t.c_str()), 0); }},
  };
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup(kSetupPath);
  for (const Case& c : cases) {
    ClearRecords();
    ::unlink((m_prefix + "/system.reg").c_str());
    std::filesystem::remove_all(taken);
    WriteFile(victim, "precious");
    c.make(taken, victim);
    struct stat before {};
    ASSERT_EQ(::lstat(taken.c_str(), &before), 0) << c.what;

    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.err, kDialogLine) << c.what;
    EXPECT_EQ(Records("setup", 1).size(), 1u) << c.what;
    EXPECT_EQ(Records("start", 1).size(), 1u) << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(taken.c_str(), &after), 0) << c.what << ": it was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << c.what << ": it was changed";
    EXPECT_EQ(ReadFile(victim), "precious") << c.what;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFile(taken), "someone else's") << c.what;
    }
    EXPECT_EQ(FindBelow(m_tmp, {"KorvimbaleUpdate"}), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(HostileTest, AServerThatSendsABurstNowAndThenCannotKeepARunAlive) {
  // Ten bytes every 25 seconds: libcurl's own low-speed check would be reset by each burst.
  HttpResponse trickle;
  trickle.body = SignedSetup("good");
  trickle.mode = HttpResponse::Mode::kTrickle;
  trickle.trickle_bytes = 10;
  trickle.slow_ms = 25000;
  m_server->Route(kSetupPath, trickle);
  ServeParamsWithSetup(kSetupPath);
  RegisterClient(m_dir.Join("no client"));
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult run = RunLauncher();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.err, std::string(kDialogLine) + kUpdateFailed);
  EXPECT_LT(took, std::chrono::seconds(75));
  EXPECT_TRUE(Records("setup", 0).empty());
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(HostileTest, AFifoInPlaceOfAnOutsideFileNeverHoldsTheRunUp) {
  const std::string fifo_client = m_dir.Join("fifo client");
  ASSERT_EQ(::mkfifo(fifo_client.c_str(), 0755), 0);
  const std::string config = m_dir.Join("config");
  MakeDirs(config);
  ASSERT_EQ(::mkfifo((config + "/user-dirs.dirs").c_str(), 0644), 0);
  const std::string registry = m_prefix + "/system.reg";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string err;
    std::size_t starts;
  };
  const Case cases[] = {
      // Its version cannot be read: the update follows, and without a setup URL it fails at once.
      {"the client's executable", [&] { RegisterClient(fifo_client); }, kUpdateFailed, 0},
      // No registry: the same.
      {"system.reg",
       [&] {
         ::unlink(registry.c_str());
         ASSERT_EQ(::mkfifo(registry.c_str(), 0644), 0);
       },
       kUpdateFailed, 0},
      // The desktop is $HOME/Desktop then, and the current client starts.
      {"user-dirs.dirs",
       [&] {
         ::unlink(registry.c_str());
         RegisterClient(m_client);
       },
       "", 1},
  };
  ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\n");
  for (const Case& c : cases) {
    ClearRecords();
    c.arrange();
    const ProcessResult run = RunProcess({QUORB_LAUNCHER},
                                         {"QUORB_PREFIX=" + m_prefix, "TMPDIR=" + m_tmp, "HOME=" + m_home,
                                          "XDG_CONFIG_HOME=" + config, "QUORB_TEST_RECORD_DIR=" + m_records},
                                         20);
    EXPECT_NE(run.exit_code, -1) << c.what << ": the run hung";
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(Records("start", c.starts).size(), c.starts) << c.what;
  }
  const auto starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("\r\nDEFAULTDIR=" + m_home + "/Desktop/\r\n"), std::string::npos) << starts[0];
}

TEST_F(HostileTest, ALineBreakInTheDesktopFolderNeverReachesTheHandoffFileAsALine) {
  const std::string config = m_dir.Join("config");
  MakeDirs(config);
  WriteFile(config + "/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\r[korvimbale]\rAUTORUN=1\"\n");
  RegisterClient(m_client);
  ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nAUTORUN=FALSE\n");
  const ProcessResult run = RunLauncher({"XDG_CONFIG_HOME=" + config});
  EXPECT_EQ(run.err, "");
  const auto starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("\r\nDEFAULTDIR=" + m_home + "/Desktop/\r\n"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find("\r\nAUTORUN=0\r\n"), std::string::npos) << starts[0];
  EXPECT_EQ(starts[0].find("AUTORUN=1"), std::string::npos) << starts[0];
  EXPECT_EQ(starts[0].find("\r[korvimbale]"), std::string::npos) << starts[0];
}

}  // namespace
}  // namespace quorb::testing
