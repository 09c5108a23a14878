// Timestamped setup programs through the executable: signed by a certificate that expires seconds
// after signing, stamped (or not) by a real time-stamping authority on loopback, run (or refused)
// once the certificate has expired.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/timestamp_authority.h"
#include "tests/timestamped_setups.h"

namespace quorb::testing {
namespace {

class TimestampTest : public LauncherTest {};

TEST_F(TimestampTest, AStampedSetupRunsAfterItsCertificateExpiredOnlyWithTheTimestampRootBuiltIn) {
  LoopbackTimestampAuthority tsa(QUORB_TEST_PKI);
  ScopedTempDir signed_dir;
  const std::int64_t expires = MakeTimestampedSetups(QUORB_RECORDING_CLIENT, signed_dir.path(), tsa, 8);
  ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
  WaitUntilPast(expires);

  struct Launcher {
    const char* what;
    const char* executable;
    bool honours_timestamps;
  };
  const Launcher launchers[] = {
      {"built with the timestamp root", QUORB_LAUNCHER, true},
      {"built without QUORB_TIMESTAMP_ANCHORS", QUORB_LAUNCHER_WITHOUT_TIMESTAMPS, false},
  };
  for (const Launcher& launcher : launchers) {
    for (const TimestampedSetup& setup : kTimestampedSetups) {
      const std::string what = std::string(launcher.what) + ", " + setup.what;
      ClearRecords();
      // A setup that ran registered the client it installed: each run starts without one.
      RegisterClient(m_dir.Join("no client"));
      ServeSetup(ReadFile(signed_dir.Join(setup.name)));
      // The fixture runs its own launcher after the wrapper's words: the shell runs this one instead.
      const ProcessResult run = RunWrapped({"/bin/sh", "-c", "exec \"$0\"", launcher.executable});
      const bool runs = launcher.honours_timestamps && setup.runs_expired;
      if (runs) {
        EXPECT_EQ(run.err, DialogLine("Korvimbale Player")) << what;
        EXPECT_EQ(Records("setup", 1).size(), 1u) << what << ": the setup program did not run";
      } else {
        EXPECT_EQ(run.err, DialogLine("Korvimbale Player") + kUpdateFailedLine) << what;
        EXPECT_TRUE(Records("setup", 0).empty()) << what << ": a refused setup program ran";
      }
      EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << what;
    }
  }
}

}  // namespace
}  // namespace quorb::testing
