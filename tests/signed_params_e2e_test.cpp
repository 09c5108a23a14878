// A launcher built with a signed parameter file, run as a user runs it: the operator signs
// kt.ini with the openssl CLI, and anything else the server sends is refused with the parameter
// file that was accepted last left in place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

const std::string kPki = QUORB_TEST_PKI;
constexpr char kSigPath[] = "/dorvel/kt/kt.ini.sig";

// `seconds` from now as [SIGNED] writes it.
std::string UtcIn(long seconds) {
  const std::time_t at = std::time(nullptr) + seconds;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

class SignedParamsTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    m_launcher = QUORB_LAUNCHER_SIGNED_PARAMS;
    RegisterClient(m_client);  // 1.2.0.1: current for the files below
  }

  // A parameter file of serial `serial` that a current client accepts, valid for a day.
  static std::string Params(const std::string& title, int serial, const std::string& expires = UtcIn(86400),
                            const std::string& extra = "") {
    return SignedParamsText(title, serial, expires, extra);
  }

  // Serves `body` as kt.ini and its signature by `<pki>/<signer>`, made by `openssl cms -sign`
  // as the operator makes it.
  void ServeSigned(const std::string& body, const std::string& signer = "good") {
    ServeParams(body);
    HttpResponse sig;
    sig.body = OpensslSign(body, kPki, signer);
    m_server->Route(kSigPath, sig);
  }

  [[nodiscard]] std::string ParamFile() const { return ReadFile(m_programFiles + "/Korvimbale/LauncherParam.ini"); }

  // A run that must start the current client with `title`.
  void ExpectStarted(const std::string& title, const std::string& what) {
    ClearRecords();
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.err, "") << what;
    EXPECT_EQ(run.exit_code, 0) << what;
    const auto starts = Records("start", 1);
    ASSERT_EQ(starts.size(), 1u) << what;
    EXPECT_NE(starts[0].find("\r\nTITLE=" + title + "\r\n"), std::string::npos) << what;
  }
};

TEST_F(SignedParamsTest, OnlyTheOperatorsCurrentWordIsAcceptedAndTheLastGoodFileStays) {
  const std::string good = Params("accepted", 5);
  ServeSigned(good);
  ExpectStarted("accepted", "a good signed file");
  EXPECT_EQ(ParamFile(), good);
  const auto requests = m_server->Requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), kSigPath), requests.end());

  struct Row {
    const char* what;
    std::string body;    // what the operator signed
    const char* signer;  // null: no signature is served
    std::string served;  // what the server sends instead of the body; empty: the body
    const char* cause;   // what QUORB_LOG must say
  };
  const std::string tomorrow = UtcIn(86400);
  const Row rows[] = {
      {"no .sig", Params("unsigned", 6), nullptr, "", "params-signature refused no signature could be fetched"},
      {"signed by another publisher", Params("other publisher", 6), "wrong-cn", "",
       "params-signature refused the signer is not the expected publisher"},
      {"signed under another root", Params("other root", 6), "other-root-signer", "",
       "params-signature refused the signer does not chain to a trusted root"},
      {"changed after signing", Params("changed", 6, tomorrow), "good",
       Params("changed", 6, tomorrow, "BROKER=broker.elsewhere.example\r\n"),
       "params-signature refused the signature does not match the content"},
      {"expired", Params("expired", 6, "2020-01-01T00:00:00Z"), "good", "", "params-signed refused expired (serial 6)"},
      {"a serial below one accepted before", Params("rolled back", 4), "good", "",
       "params-signed refused serial 4 is below 5, accepted before"},
      {"no [SIGNED] section", "[PARAM]\r\nTITLE=unsigned section\r\nQUORBVERSION=1,2,0,1\r\n", "good", "",
       "params-signed refused no [SIGNED] section"},
      {"a serial that is no number",
       "[PARAM]\r\nTITLE=bad serial\r\n[SIGNED]\r\nSERIAL=6a\r\nEXPIRES=" + tomorrow + "\r\n", "good", "",
       "params-signed refused no [SIGNED] section"},
  };
  for (const Row& row : rows) {
    m_server.emplace(QUORB_TEST_PORT);
    if (row.signer == nullptr) {
      ServeParams(row.body);
    } else {
      ServeSigned(row.body, row.signer);
    }
    if (!row.served.empty()) ServeParams(row.served);
    ClearRecords();
    const std::string log = m_dir.Join("launcher.log");
    ::unlink(log.c_str());
    const ProcessResult run = RunLauncher({"QUORB_LOG=" + log});
    EXPECT_NE(ReadFile(log).find(row.cause), std::string::npos) << row.what << ": " << ReadFile(log);
    EXPECT_EQ(run.err, kFetchFailedLine) << row.what;
    EXPECT_EQ(run.exit_code, 0) << row.what;
    EXPECT_TRUE(Records("start", 0).empty()) << row.what << ": a client started";
    EXPECT_EQ(ParamFile(), good) << row.what << ": LauncherParam.ini changed";
    EXPECT_EQ(TempFiles("Qrp").size() + TempFiles("Qrs").size(), 0u) << row.what << ": temporary files left";
  }

  // The same serial again is the same word: accepted.
  m_server.emplace(QUORB_TEST_PORT);
  const std::string again = Params("same serial", 5);
  ServeSigned(again);
  ExpectStarted("same serial", "the same serial again");
  EXPECT_EQ(ParamFile(), again);
  // A higher one raises the floor: serial 5 is refused from then on.
  ServeSigned(Params("higher", 9));
  ExpectStarted("higher", "a higher serial");
  ServeSigned(Params("five again", 5));
  EXPECT_EQ(RunLauncher().err, kFetchFailedLine);
  EXPECT_NE(ReadFile(m_prefix + "/QuorbLauncher/ParamSerial.ini").find("SERIAL=9"), std::string::npos);
}

// A launcher stopped while it records holds the record's lock: another one neither waits for it
// for ever nor takes its file without the record, and once the lock is let go it goes on.
TEST_F(SignedParamsTest, ARecordLockedByAStoppedLauncherRefusesTheFileAndStaysAsItWas) {
  const std::string first = Params("accepted", 5);
  ServeSigned(first);
  ExpectStarted("accepted", "a good signed file");
  const std::string record = m_prefix + "/QuorbLauncher/ParamSerial.ini";
  const std::string recorded = ReadFile(record);
  const int lock = ::open((record + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  ServeSigned(Params("higher", 9));
  ClearRecords();
  const std::string log = m_dir.Join("launcher.log");
  const ProcessResult run = RunLauncher({"QUORB_LOG=" + log});
  EXPECT_NE(ReadFile(log).find("params-signed refused the record of accepted serials stayed locked by another "
                               "launcher: "),
            std::string::npos)
      << ReadFile(log);
  EXPECT_EQ(run.err, kFetchFailedLine);
  EXPECT_TRUE(Records("start", 0).empty()) << "a client started";
  EXPECT_EQ(ReadFile(record), recorded);
  EXPECT_EQ(ParamFile(), first);

  ::close(lock);
  ExpectStarted("higher", "the lock let go");
  EXPECT_NE(ReadFile(record).find("SERIAL=9"), std::string::npos) << ReadFile(record);
}

// What is at `path`, without following a link: its type, mode and bytes (or a link's target), so
// that a test can tell whether it was touched.
std::string Snapshot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " ";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t size = ::readlink(path.c_str(), target, sizeof(target));
    return what + std::string(target, size > 0 ? static_cast<std::size_t>(size) : 0);
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0) what += ReadFile(path);
  return what;
}

TEST_F(SignedParamsTest, ARecordOfAcceptedSerialsThatDoesNotReadRefusesEveryFileAndStaysAsItWas) {
  const std::string folder = m_prefix + "/QuorbLauncher";
  const std::string record = folder + "/ParamSerial.ini";
  const std::string elsewhere = m_dir.Join("another record");
  WriteFile(elsewhere, "[SIGNED]\r\nSERIAL=1\r\n");
  struct Row {
    const char* what;
    std::function<void()> make;
  };
  auto text = [&](const std::string& content, unsigned mode = 0600) {
    return [&record, content, mode] {
      WriteFile(record, content, mode);
      ::chmod(record.c_str(), mode);  // whatever the umask
    };
  };
  const Row rows[] = {
      {"garbage", text(std::string("\x7f"
                                   "ELF\0\1 not a record",
                                   19))},
      {"an empty file", text("")},
      {"no SERIAL", text("[SIGNED]\r\nEXPIRES=2999-01-01T00:00:00Z\r\n")},
      {"a SERIAL that is no number", text("[SIGNED]\r\nSERIAL=nine\r\n")},
      {"a SERIAL in another section", text("[PARAM]\r\nSERIAL=1\r\n")},
      {"larger than 4 KiB", text("[SIGNED]\r\nSERIAL=1\r\n;" + std::string(4096, 'x') + "\r\n")},
      {"writable by others", text("[SIGNED]\r\nSERIAL=1\r\n", 0666)},
      {"unreadable (mode 000)", text("[SIGNED]\r\nSERIAL=1\r\n", 0)},
      {"a folder", [&] { ASSERT_EQ(::mkdir(record.c_str(), 0700), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"a link to a record", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), record.c_str()), 0); }},
  };
  const std::string older = Params("older", 3);
  ServeSigned(older);
  for (const Row& row : rows) {
    if (::geteuid() == 0 && std::string(row.what).starts_with("unreadable")) continue;  // root reads it all
    MakeDirs(folder);
    row.make();
    const std::string before = Snapshot(record);
    ClearRecords();
    const std::string log = m_dir.Join("launcher.log");
    ::unlink(log.c_str());
    const ProcessResult run = RunLauncher({"QUORB_LOG=" + log});
    const std::string logged = ReadFile(log);
    EXPECT_NE(logged.find("params-signed refused the record of accepted serials cannot be read"), std::string::npos)
        << row.what << ": " << logged;
    EXPECT_NE(logged.find("ParamSerial.ini"), std::string::npos) << row.what << ": the log names no record";
    EXPECT_EQ(run.err, kFetchFailedLine) << row.what;
    EXPECT_TRUE(Records("start", 0).empty()) << row.what << ": a client started";
    EXPECT_EQ(Snapshot(record), before) << row.what << ": the record changed";
    EXPECT_EQ(ReadFile(elsewhere), "[SIGNED]\r\nSERIAL=1\r\n") << row.what << ": the link's target changed";
    ::chmod(record.c_str(), 0600);
    if (::rmdir(record.c_str()) != 0) ::unlink(record.c_str());
  }

  // Only a record that is not there means none yet; the first one is the user's alone.
  ExpectStarted("older", "no record");
  struct stat st {};
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(record).find("SERIAL=3"), std::string::npos) << ReadFile(record);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ParamSerial.ini", "ParamSerial.ini.lock"}));
}

TEST_F(SignedParamsTest, OnlyTheSetupProgramThatTheFileNamesRuns) {
  RegisterClient(m_dir.Join("no client"));
  const std::string marker = m_dir.Join("older setup ran");
  const std::string older_script = "#!/bin/sh\ntouch '" + marker + "'\n";
  const std::string older = AppendSignature(older_script, OpensslSign(older_script, kPki, "good"));
  const std::string current = SignedSetup("good");
  const std::string setup_line = "QUORBSETUP=" + SetupUrl() + "\r\n";

  // The older program, also signed by the publisher, served in place of the one the file names.
  ServeSigned(Params("pinned", 1, UtcIn(86400), setup_line) + "SETUPSHA256=" + Sha256Hex(current) + "\r\n");
  ServeSetup(older);
  const ProcessResult refused = RunLauncher();
  EXPECT_EQ(refused.err, DialogLine("pinned") + kUpdateFailedLine);
  EXPECT_FALSE(FileExists(marker)) << "the older setup program ran";
  EXPECT_TRUE(Records("setup", 0).empty());
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});

  // The one it names runs.
  ServeSetup(current);
  ClearRecords();
  RunLauncher();
  EXPECT_EQ(Records("setup", 1).size(), 1u);
}

// The record of accepted serials is written again with each higher one: while it has a second
// name elsewhere (another file of the user's), no file is accepted and that file stays as it was.
TEST_F(SignedParamsTest, ASerialRecordWithASecondLinkRefusesEveryFileAndIsNeverWrittenThrough) {
  ServeSigned(Params("first", 3));
  ExpectStarted("first", "the first signed file");
  const std::string record = m_prefix + "/QuorbLauncher/ParamSerial.ini";
  const std::string other = m_home + "/notes.ini";
  ASSERT_EQ(::link(record.c_str(), other.c_str()), 0);
  const std::string other_before = ReadFile(other);

  ServeSigned(Params("higher", 4));
  ClearRecords();
  const std::string log = m_dir.Join("launcher.log");
  const ProcessResult refused = RunLauncher({"QUORB_LOG=" + log});
  EXPECT_EQ(refused.err, kFetchFailedLine);
  EXPECT_NE(ReadFile(log).find("the record of accepted serials cannot be read"), std::string::npos) << ReadFile(log);
  EXPECT_TRUE(Records("start", 0).empty());
  EXPECT_EQ(ReadFile(other), other_before);

  // Its second name gone, the record is the launcher's own again.
  ASSERT_EQ(::unlink(other.c_str()), 0);
  ExpectStarted("higher", "the record with one name");
  EXPECT_NE(ReadFile(record).find("SERIAL=4"), std::string::npos);
}

TEST_F(SignedParamsTest, ALauncherBuiltWithoutItAsksForNoSignature) {
  m_launcher = QUORB_LAUNCHER;
  ServeParams("[PARAM]\nTITLE=plain\nQUORBVERSION=1,2,0,1\n");
  ExpectStarted("plain", "an unsigned file");
  const auto requests = m_server->Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), kSigPath), 0);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), kParamPath), 1);
}

}  // namespace
}  // namespace quorb::testing
