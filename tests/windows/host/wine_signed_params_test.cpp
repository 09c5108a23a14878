// The Windows launcher built to take the parameter file only with the operator's signature, under
// wine: kt.ini signed with the openssl CLI as the operator signs it, read back by CryptoAPI; what
// else the server sends is refused, and the file accepted last stays in place.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/signing.h"
#include "tests/windows/host/wine_fixture.h"

namespace quorb::testing {
namespace {

// Route of the operator's detached signature, next to kt.ini; the signed-params launcher requests
// both, and Serve leaves this route out when no signer is given.
constexpr char kSigPath[] = "/dorvel/kt/kt.ini.sig";
constexpr char kClientPath[] = "Program Files/Korvimbale Client/korvimbale client.exe";
// The only text the user sees when the parameter file is refused, whatever the cause; the cause
// itself is found only in the QUORB_LOG file.
constexpr char kFetchFailed[] = "Can not get download information";

// A parameter file of serial `serial` that the current client (1.2.0.1) accepts, valid until 2099.
std::string Params(const std::string& title, int serial, const std::string& extra = "") {
  // The expiry lies far ahead so that a row is refused only for the reason it sets up, never
  // because the file has lapsed.
  return SignedParamsText(title, serial, "2099-01-01T00:00:00Z", extra);
}

class WineSignedParamsTest : public WineLauncherTest {
 protected:
  // Serves `body` as kt.ini and, unless `signer` is empty, its signature by `<pki>/<signer>`.
  void Serve(const std::string& body, const std::string& signer = "good") {
    // emplace destroys the previous server before starting a new one on the configured port, so
    // every route and request from earlier runs is gone; this is how the "no .sig" row ends up
    // with no signature and how the requests check sees only this run.
    m_server.emplace(static_cast<std::uint16_t>(Config().port));
    ServeParams(body);
    if (signer.empty()) return;
    HttpResponse sig;
    // The signature covers exactly `body`; a later ServeParams that swaps kt.ini leaves this
    // signature over the old bytes.
    sig.body = OpensslSign(body, Config().pki, signer);
    m_server->Route(kSigPath, sig);
  }

  Run RunSigned(const std::string& log) {
    RunOptions options;
    options.program = Config().launcher_signed_params;
    // The launcher runs under wine, so it gets the log path in its Windows form.
    options.env = {"QUORB_LOG=" + WindowsPath(log)};
    return RunLauncher(options);
  }

  [[nodiscard]] std::string ParamFile() const { return ReadFile(DriveC("Program Files/Korvimbale/LauncherParam.ini")); }

  // The record of accepted serials in the Windows user's local application data; empty when no
  // user has one.
  [[nodiscard]] std::string SerialRecordPath() const {
    std::error_code error;
    // The error_code overload makes a missing users folder end the loop quietly, returning ""
    // instead of throwing; the first user folder with a record wins.
    for (const auto& user : std::filesystem::directory_iterator(DriveC("users"), error)) {
      const std::string record = user.path().string() + "/AppData/Local/QuorbLauncher/ParamSerial.ini";
      if (std::filesystem::exists(record)) return record;
    }
    return "";
  }
  [[nodiscard]] std::string SerialRecord() const {
    const std::string record = SerialRecordPath();
    // An absent record reads as "", so a find of a SERIAL line fails as an expectation rather than
    // reading an empty path.
    return record.empty() ? "" : ReadFile(record);
  }
};

TEST_F(WineSignedParamsTest, OnlyTheOperatorsSignedFileIsTakenAndARefusalLeavesTheLastGoodFile) {
  ASSERT_FALSE(Config().launcher_signed_params.empty()) << "no QUORB_WINE_LAUNCHER_SIGNED_PARAMS";
  InstallClient(Config().client, kClientPath);
  const std::string log = m_dir.Join("launcher.log");

  // Serial 5 becomes the floor that the rollback row below must fall under.
  const std::string good = Params("accepted", 5);
  Serve(good);
  Run run = RunSigned(log);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{});
  // The two files download side by side: either request may come first.
  std::vector<std::string> requests = m_server->Requests();
  // Sorting makes the order of the two parallel fetches irrelevant; kt.ini sorts first because its
  // path is a prefix of the .sig path.
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{kParamPath, kSigPath}));
  EXPECT_EQ(ParamFile(), good);
  EXPECT_NE(SerialRecord().find("SERIAL=5"), std::string::npos) << SerialRecord();
  auto starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("\r\nTITLE=accepted\r\n"), std::string::npos) << starts[0];
  EXPECT_NE(ReadFile(log).find("params-signed accepted serial 5"), std::string::npos) << ReadFile(log);

  struct Row {
    const char* what;
    std::string body;    // what the operator signed
    const char* signer;  // empty: no signature is served
    std::string served;  // what the server sends instead of the body; empty: the body
    const char* cause;   // what QUORB_LOG says
  };
  const Row rows[] = {
      {"no .sig", Params("unsigned", 6), "", "", "params-signature refused no signature could be fetched"},
      {"changed after signing", Params("changed", 6), "good",
       Params("changed", 6, "BROKER=broker.elsewhere.example\r\n"),
       "params-signature refused the signature does not match the content"},
      {"signed under another root", Params("other root", 6), "other-root-signer", "",
       "params-signature refused the signer does not chain to a trusted root"},
      {"signed by another publisher", Params("other publisher", 6), "wrong-cn", "",
       "params-signature refused the signer is not the expected publisher"},
      {"a serial below one accepted before", Params("rolled back", 4), "good", "",
       "params-signed refused serial 4 is below 5, accepted before"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Serve(row.body, row.signer);
    // Replaces the served kt.ini after signing, so the signature no longer matches: the body gains
    // a BROKER line that the signer never saw.
    if (!row.served.empty()) ServeParams(row.served);
    // Removing the log keeps earlier runs' causes from satisfying this row's search.
    std::filesystem::remove(log);
    run = RunSigned(log);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.windows, (std::vector<SeenWindow>{{"box", "QuorbLauncher", kFetchFailed}}));
    EXPECT_NE(ReadFile(log).find(row.cause), std::string::npos) << ReadFile(log);
    EXPECT_EQ(ParamFile(), good) << "LauncherParam.ini changed";
    // Asking for 0 records means no wait; a count of 1 means only the first run's start exists.
    EXPECT_EQ(Records("start", 0).size(), 1u) << "a client started";
    // A refused run must also clean up its downloads: no temporary file with either prefix may
    // remain.
    EXPECT_EQ(TempFiles("Qrp").size() + TempFiles("Qrs").size(), 0u) << "temporary files left";
  }
  // No refused row, the rollback to 4 included, moved the recorded serial.
  EXPECT_NE(SerialRecord().find("SERIAL=5"), std::string::npos) << SerialRecord();

  // The same serial again is the same word: accepted.
  const std::string again = Params("same serial", 5);
  Serve(again);
  run = RunSigned(log);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{});
  EXPECT_EQ(ParamFile(), again);
  // starts[1] is this run's start; starts[0] is the first run's.
  starts = Records("start", 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1].find("\r\nTITLE=same serial\r\n"), std::string::npos) << starts[1];
}

TEST_F(WineSignedParamsTest, WithSetupSha256OnlyTheNamedSetupRunsThoughAnotherIsThePublishersToo) {
  // Both are the publisher's, under our root: only the digest tells them apart.
  const std::string named = Sha256Hex(ReadFile(Config().setups + "/good.exe"));
  ASSERT_EQ(named.size(), 64u);
  struct Row {
    const char* what;
    const char* served;
    bool runs;
  };
  const Row rows[] = {
      {"the named setup", "good.exe", true},
      {"another signed setup in its place", "via-intermediate.exe", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts on a fresh machine, so the old client is installed again to make an update
    // due.
    InstallClient(Config().old_client, kClientPath);
    // SERIAL=3 is accepted here because a fresh machine has no record of earlier serials.
    const std::string body = "[PARAM]\r\nTITLE=Korvimbale Player\r\nQUORBVERSION=1,2,0,1\r\nQUORBSETUP=" + SetupUrl() +
                             "\r\n[SIGNED]\r\nSERIAL=3\r\nEXPIRES=2099-01-01T00:00:00Z\r\nSETUPSHA256=" + named +
                             "\r\n";
    Serve(body);
    ServeSetup(row.served);
    const std::string log = m_dir.Join("launcher.log");
    const Run run = RunSigned(log);
    // Both rows end with exit code 1, whether the setup ran or was refused.
    EXPECT_EQ(run.exit_code, 1);
    if (row.runs) {
      EXPECT_EQ(run.windows, (std::vector<SeenWindow>{{"dialog", "Korvimbale Player", "Downloading recent version."}}));
      EXPECT_EQ(Records("setup", 1).size(), 1u);
      EXPECT_EQ(Records("start", 1).size(), 1u);
    } else {
      EXPECT_EQ(run.windows, (std::vector<SeenWindow>{{"dialog", "Korvimbale Player", "Downloading recent version."},
                                                      {"box", "QuorbLauncher", "Can not download recent version."}}));
      EXPECT_TRUE(Records("setup", 0).empty());
      EXPECT_TRUE(Records("start", 0).empty());
      EXPECT_NE(ReadFile(log).find("setup-signature refused the setup program's SHA-256 is not SETUPSHA256"),
                std::string::npos)
          << ReadFile(log);
    }
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    // A fresh machine for the next row, with no setup or start records and no serial record.
    NewMachine();
  }
}

TEST_F(WineSignedParamsTest, ARecordOfAcceptedSerialsThatDoesNotReadRefusesEveryFileAndStaysAsItWas) {
  ASSERT_FALSE(Config().launcher_signed_params.empty()) << "no QUORB_WINE_LAUNCHER_SIGNED_PARAMS";
  InstallClient(Config().client, kClientPath);
  const std::string log = m_dir.Join("launcher.log");
  Serve(Params("first", 5));
  // This run creates the record with SERIAL=5, which each row then replaces.
  ASSERT_EQ(RunSigned(log).exit_code, 0);
  const std::string record = SerialRecordPath();
  ASSERT_FALSE(record.empty()) << "no record was made";

  struct Row {
    const char* what;
    std::string content;  // empty: a folder in its place
  };
  const Row rows[] = {
      {"garbage", "MZ\x90 not a record"},
      {"no valid SERIAL", "[SIGNED]\r\nSERIAL=five\r\n"},
      {"larger than 4 KiB", "[SIGNED]\r\nSERIAL=1\r\n;" + std::string(4096, 'x') + "\r\n"},
      {"a folder", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // remove_all clears either the file or the folder left by the previous row.
    std::filesystem::remove_all(record);
    if (row.content.empty()) {
      std::filesystem::create_directory(record);
    } else {
      WriteFile(record, row.content);
    }
    // Serial 3 is older than the 5 once accepted, but the logged cause must be the unreadable
    // record, not the serial.
    Serve(Params("older", 3));
    std::filesystem::remove(log);
    const Run run = RunSigned(log);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.windows, (std::vector<SeenWindow>{{"box", "QuorbLauncher", kFetchFailed}}));
    const std::string logged = ReadFile(log);
    EXPECT_NE(logged.find("params-signed refused the record of accepted serials cannot be read"), std::string::npos)
        << logged;
    // The log must name the record's file so that it can be found.
    EXPECT_NE(logged.find("ParamSerial.ini"), std::string::npos) << logged;
    EXPECT_EQ(Records("start", 0).size(), 1u) << "a client started";
    if (row.content.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(record));
    } else {
      // A refusal must not rewrite or repair an unreadable record.
      EXPECT_EQ(ReadFile(record), row.content) << "the record changed";
    }
  }

  // Only a record that is not there means none yet.
  std::filesystem::remove_all(record);
  // With the record gone, serial 3 is accepted and recorded: a missing record means no floor,
  // unlike an unreadable one.
  Serve(Params("older", 3));
  EXPECT_EQ(RunSigned(log).windows, std::vector<SeenWindow>{});
  EXPECT_NE(SerialRecord().find("SERIAL=3"), std::string::npos) << SerialRecord();
}

}  // namespace
}  // namespace quorb::testing
