// LauncherParam.ini is every user's file under Program Files: another user's program may rewrite
// it or hold it open at any moment. The Windows launcher, run under wine, never reads it and never
// holds it while the parameter file downloads.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"
#include "tests/windows/host/wine_fixture.h"

namespace quorb::testing {
namespace {

constexpr char kClientPath[] = "Program Files/Korvimbale Client/korvimbale client.exe";
const std::string kOperators =
    "[PARAM]\r\nBROKER=operator.example:7000\r\nTITLE=operator\r\nQUORBVERSION=1,2,0,0\r\n"
    "QUORBSETUP=http://127.0.0.1/never-fetched.exe\r\n";
const std::string kOthers =
    "[PARAM]\r\nBROKER=attacker.example:7000\r\nTITLE=attacker\r\nQUORBVERSION=0,0,0,0\r\n"
    "SKINURL=http://attacker.example/skin\r\n";

class WineSharedParamsTest : public WineLauncherTest {
 protected:
  void SetUp() override {
    WineLauncherTest::SetUp();
    InstallClient(Config().client, kClientPath);  // 1.2.0.1: current for the operator's 1,2,0,0
    m_paramFile = DriveC("Program Files/Korvimbale/LauncherParam.ini");
    MakeDirs(DriveC("Program Files/Korvimbale"));
  }

  // The kt.ini that the server sends, its body spread over `ms` milliseconds.
  void ServeSlowly(int ms) {
    HttpResponse slow;
    slow.body = kOperators;
    slow.mode = HttpResponse::Mode::kSlowBody;
    slow.slow_ms = ms;
    m_server->Route(kParamPath, slow);
  }

  // Each start's hand-off file carries the operator's values, none of the other program's.
  void ExpectOperatorsValues(const std::vector<std::string>& starts, const std::string& what) {
    for (const std::string& start : starts) {
      EXPECT_NE(start.find("BROKER=operator.example:7000\r\n"), std::string::npos) << what << ": " << start;
      EXPECT_NE(start.find("TITLE=operator\r\n"), std::string::npos) << what << ": " << start;
      EXPECT_EQ(start.find("attacker"), std::string::npos) << what << ": " << start;
    }
  }

  std::string m_paramFile;
};

TEST_F(WineSharedParamsTest, AProgramThatRewritesTheSharedFileInALoopNeverChoosesTheClientsParameters) {
  ServeSlowly(1000);
  WriteFile(m_paramFile, kOthers);
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    const std::string scratch = m_paramFile + ".new";
    while (!done) {
      WriteFile(scratch, kOthers);
      std::rename(scratch.c_str(), m_paramFile.c_str());
    }
  });
  const Run run = RunLauncher();
  done = true;
  rewriter.join();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{});
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  ExpectOperatorsValues(starts, "rewritten in a loop");
}

TEST_F(WineSharedParamsTest, AProgramThatHoldsTheSharedFileOpenNeitherStopsTheRunNorChoosesItsParameters) {
  ServeSlowly(500);
  WriteFile(m_paramFile, kOthers);
  const std::string ready = m_dir.Join("held");
  const std::string release = m_dir.Join("release");
  BackgroundProcess holder(
      {Config().wine64, Config().file_holder, WindowsPath(m_paramFile), WindowsPath(ready), WindowsPath(release)},
      Env(), m_dir.Join("holder.out"));
  ASSERT_TRUE(WaitFor([&] { return FileExists(ready); }, std::chrono::seconds(60)))
      << ReadFile(m_dir.Join("holder.out"));

  const Run run = RunLauncher();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{});
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  ExpectOperatorsValues(starts, "held open");
  // The copy into the file was given up after its retries; the file is as the other program has it.
  EXPECT_EQ(ReadFile(m_paramFile), kOthers);
  WriteFile(release, "");
  EXPECT_EQ(holder.Wait(60), std::optional<int>(0));

  // Once the file is free again, the next run's copy reaches it.
  const Run again = RunLauncher();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(ReadFile(m_paramFile), kOperators);
}

TEST_F(WineSharedParamsTest, ASecondLauncherStartedDuringASlowFetchSucceeds) {
  ServeSlowly(10000);
  // The first launcher runs by itself: a current client shows no window.
  BackgroundProcess first({Config().wine64, Config().launcher}, Env(), m_dir.Join("first.out"));
  ASSERT_TRUE(WaitFor([&] { return !m_server->Requests().empty(); }, std::chrono::seconds(60)));
  auto second_run = std::async(std::launch::async, [&] { return RunLauncher(); });
  // The second asks while the first's body is still on its way.
  ASSERT_TRUE(WaitFor([&] { return m_server->Requests().size() >= 2; }, std::chrono::seconds(60)));
  EXPECT_TRUE(first.running()) << "the first launcher's fetch ended before the second began";
  const Run second = second_run.get();
  EXPECT_EQ(first.Wait(120), std::optional<int>(0)) << ReadFile(m_dir.Join("first.out"));
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.windows, std::vector<SeenWindow>{});
  const std::vector<std::string> starts = Records("start", 2);
  ASSERT_EQ(starts.size(), 2u);
  ExpectOperatorsValues(starts, "two launchers at once");
  EXPECT_EQ(ReadFile(m_paramFile), kOperators);
}

}  // namespace
}  // namespace quorb::testing
