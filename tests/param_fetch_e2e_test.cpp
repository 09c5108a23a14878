// What the launcher asks for and what it takes back: the parameter file fresh and in any encoding
// libcurl decodes, only a parameter file accepted, the shared LauncherParam.ini never read, and the
// setup program unencoded from a URL that names its scheme. Each run goes through the executable.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"

namespace quorb::testing {
namespace {

// The header `name` of a request as the server received it ("" for none).
std::string Header(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
  }
  // The first matching line wins, and a missing header gives "", which the tests compare against
  // to show that the launcher did not send that header.
  return "";
}

// Each test runs with QUORB_LOG pointed at a file of its own, so the cause that the launcher logs
// for a refusal can be checked along with its visible effects on LauncherParam.ini.
class ParamFetchTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    m_paramFile = m_programFiles + "/Korvimbale/LauncherParam.ini";
    m_log = m_dir.Join("launcher.log");
  }

  // The log of the last run (QUORB_LOG), or "" when it wrote none.
  std::string Log() { return FileExists(m_log) ? ReadFile(m_log) : ""; }
  // The log is deleted first, so Log() after the run shows only this run; otherwise a cause
  // written by an earlier row could satisfy a later row's find().
  ProcessResult RunLogged(std::vector<std::string> env = {}) {
    ::unlink(m_log.c_str());
    env.push_back("QUORB_LOG=" + m_log);
    // `env` goes to RunLauncher, whose extra entries replace the fixture's variables of the same
    // name.
    return RunLauncher(std::move(env));
  }

  std::string m_paramFile;
  std::string m_log;
};

// QUORBVERSION 9,0,0,0 is above the registered client's version, so the run goes on to ask for the
// setup. The unsigned setup body then fails the update, after both requests have been made.
TEST_F(ParamFetchTest, TheParameterFileIsAskedForFreshInAnyEncodingAndTheSetupUnencoded) {
  const std::string params = "[PARAM]\r\nTITLE=from gzip\r\nQUORBVERSION=9,0,0,0\r\nQUORBSETUP=" + SetupUrl() + "\r\n";
  HttpResponse gzipped;
  gzipped.body = Gzip(params);
  // The answer's max-age=3600 allows caching, yet the checks below are on the launcher's request,
  // which must still ask for a fresh copy.
  gzipped.headers = {{"Content-Encoding", "gzip"}, {"Cache-Control", "max-age=3600"}};
  m_server->Route(kParamPath, gzipped);
  ServeSetup("not a signed program");
  RegisterClient(m_client);

  const ProcessResult run = RunLogged();
  // The dialog's title comes from TITLE in the decoded body, which shows that the gzip body was
  // decoded before it was read as a parameter file.
  EXPECT_EQ(run.err, DialogLine("from gzip") + kUpdateFailedLine) << Log();
  // The decoded bytes are the file.
  EXPECT_EQ(ReadFile(m_paramFile), params);
  // ASSERT rather than EXPECT, so that headers[0] and headers[1] below exist, and so that
  // headers[0] belongs to kt.ini and headers[1] to the setup.
  ASSERT_EQ(m_server->Requests(), (std::vector<std::string>{kParamPath, kSetupPath}));
  const auto headers = m_server->RequestHeaders();
  EXPECT_EQ(Header(headers[0], "Cache-Control"), "no-cache");
  EXPECT_EQ(Header(headers[0], "Pragma"), "no-cache");
  EXPECT_NE(Header(headers[0], "Accept-Encoding").find("gzip"), std::string::npos)
      << Header(headers[0], "Accept-Encoding");
  // The setup is asked for only unencoded, so the bytes that are stored are the bytes that the
  // signature covers.
  EXPECT_EQ(Header(headers[1], "Accept-Encoding"), "identity");
  EXPECT_EQ(Header(headers[1], "Cache-Control"), "");
}

TEST_F(ParamFetchTest, ABodyThatIsNoParameterFileFailsTheFetchAndLeavesTheSharedFileAsItWas) {
  const std::string good = "[PARAM]\r\nTITLE=last good\r\nQUORBVERSION=1,0,0,1\r\n";
  MakeDirs(m_programFiles + "/Korvimbale");
  RegisterClient(m_client);
  struct Row {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* cause;  // what the log names
  };
  // Most rows fail the parser's check for a [PARAM] section. The last two fail earlier, in
  // libcurl's decoding, so their causes are libcurl's error text or the launcher's generic failure
  // line.
  const char* const no_section = "params refused no [PARAM] section";
  const Row rows[] = {
      {"a captive portal's page with 200",
       "<!DOCTYPE html>\n<html><head><title>Hotel Wi-Fi</title></head><body>Please sign in</body></html>\n",
       {{"Content-Type", "text/html"}},
       no_section},
      {"an error page sent with 200", "<html><body><h1>Service unavailable</h1></body></html>", {}, no_section},
      {"junk", Junk(65536, 5), {}, no_section},
      {"NUL bytes", std::string(10000, '\0'), {}, no_section},
      {"empty", "", {}, no_section},
      {"keys without their section", "TITLE=no section\nQUORBVERSION=0\n", {}, no_section},
      {"a UTF-8 byte-order mark before the section",
       "\xEF\xBB\xBF[PARAM]\nTITLE=hidden\nQUORBVERSION=0\n",
       {},
       no_section},
      {"UTF-16", std::string("\xFF\xFE[\0P\0A\0R\0A\0M\0]\0\r\0\n\0", 20), {}, no_section},
      {"gzip bytes sent as they are", Gzip("[PARAM]\nTITLE=still packed\n"), {}, no_section},
      {"an encoding libcurl does not know",
       "[PARAM]\nTITLE=unknown encoding\n",
       {{"Content-Encoding", "x-quorb"}},
       "Unrecognized or bad HTTP Content or Transfer-Encoding"},
      {"gzip that does not decode",
       "[PARAM]\nTITLE=not gzip at all\n",
       {{"Content-Encoding", "gzip"}},
       "download failed"},
  };
  // A fresh server for each row makes Requests() hold only this row's requests. Rewriting the good
  // file first means that any change the launcher makes shows up in this row's check.
  for (const Row& row : rows) {
    WriteFile(m_paramFile, good);
    ClearRecords();
    m_server.emplace(QUORB_TEST_PORT);
    HttpResponse r;
    r.body = row.body;
    r.headers = row.headers;
    m_server->Route(kParamPath, r);
    const ProcessResult run = RunLogged();
    EXPECT_EQ(run.err, kFetchFailedLine) << row.what;
    EXPECT_EQ(run.exit_code, 0) << row.what;
    EXPECT_NE(Log().find(row.cause), std::string::npos) << row.what << ":\n" << Log();
    EXPECT_EQ(ReadFile(m_paramFile), good) << row.what << ": LauncherParam.ini changed";
    // With 0 expected, any start record that is already there fails the row.
    EXPECT_TRUE(Records("start", 0).empty()) << row.what << ": a client started";
    EXPECT_EQ(m_server->Requests(), std::vector<std::string>{kParamPath}) << row.what;
    // The temporary copy of the downloaded kt.ini, whose name begins with "Qrp", must be gone even
    // when the body was refused.
    EXPECT_EQ(TempFiles("Qrp"), std::vector<std::string>{}) << row.what << ": the downloaded copy was left";
  }
}

TEST_F(ParamFetchTest, ASetupURLThatNamesNoWebSchemeIsNeverAskedFor) {
  RegisterClient(m_client);  // 1.2.0.1, outdated for 9,0,0,0
  const std::string host_and_path = m_server->Url(kSetupPath).substr(std::string("http://").size());
  struct Row {
    std::string setup;
  };
  const Row rows[] = {
      {host_and_path},
      {"FALSE"},
      {"//" + host_and_path},
      {"ftp://" + host_and_path},
      {"file:///etc/passwd"},
      {"httpx://" + host_and_path},
      {"http:/" + host_and_path},
      {"http:" + host_and_path},
  };
  // ServeSetup makes a request succeed if one were made, so Requests() holding only kParamPath
  // shows that the launcher refused the URL without asking for it.
  for (const Row& row : rows) {
    ClearRecords();
    m_server.emplace(QUORB_TEST_PORT);
    ServeParams("[PARAM]\nQUORBVERSION=9,0,0,0\nQUORBSETUP=" + row.setup + "\n");
    ServeSetup("anything");
    const ProcessResult run = RunLogged();
    // Nothing is shown before the failure: no dialog, no request.
    EXPECT_EQ(run.err, kUpdateFailedLine) << row.setup;
    EXPECT_EQ(m_server->Requests(), std::vector<std::string>{kParamPath}) << row.setup;
    EXPECT_NE(Log().find("setup refused QUORBSETUP is not an http:// or https:// URL"), std::string::npos)
        << row.setup << ":\n"
        << Log();
    EXPECT_TRUE(Records("start", 0).empty()) << row.setup;
  }

  // The scheme in any letter case is the scheme: the setup is asked for (and refused, unsigned).
  ClearRecords();
  m_server.emplace(QUORB_TEST_PORT);
  ServeParams("[PARAM]\nQUORBVERSION=9,0,0,0\nQUORBSETUP=HtTp://" + host_and_path + "\n");
  ServeSetup("not a signed program");
  const ProcessResult run = RunLogged();
  // The parameters carry no TITLE, so the dialog line has none; the unsigned body then fails the
  // update.
  EXPECT_EQ(run.err, DialogLine() + kUpdateFailedLine);
  EXPECT_EQ(m_server->Requests(), (std::vector<std::string>{kParamPath, kSetupPath}));
}

TEST_F(ParamFetchTest, ASetupAnswerInAnEncodingIsNoSetupProgram) {
  RegisterClient(m_client);
  ServeParams("[PARAM]\nQUORBVERSION=9,0,0,0\nQUORBSETUP=" + SetupUrl() + "\n");
  const std::string setup = SignedSetup("good");
  struct Row {
    const char* encoding;
    bool runs;
  };
  // Only upper-case "IDENTITY" runs, so the label is compared to identity without regard to case,
  // and a list that also names gzip counts as encoded.
  const Row rows[] = {{"gzip", false}, {"x-quorb", false}, {"identity, gzip", false}, {"IDENTITY", true}};
  for (const Row& row : rows) {
    ClearRecords();
    HttpResponse r;
    // The signed program's own bytes, labelled as encoded: what libcurl hands over is not what the
    // label says, so the answer is refused on the label alone.
    r.body = setup;
    r.headers = {{"Content-Encoding", row.encoding}};
    m_server->Route(kSetupPath, r);
    const ProcessResult run = RunLogged();
    // Records waits for one setup record when the row should run and for none otherwise, so a
    // setup that ran when it should not have is counted.
    EXPECT_EQ(Records("setup", row.runs ? 1 : 0).size(), row.runs ? 1u : 0u) << row.encoding << ":\n" << Log();
    if (!row.runs) {
      EXPECT_EQ(run.err, DialogLine() + kUpdateFailedLine) << row.encoding;
      EXPECT_NE(Log().find("download refused the answer is encoded"), std::string::npos) << row.encoding << Log();
    }
    // Whether the setup was refused or run, no update folder and no setup file may be left
    // anywhere below the test folder.
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << row.encoding;
  }
}

// The 1000 ms slow body keeps the download in flight while the other thread rewrites the shared
// file. The client must still get the downloaded BROKER and TITLE, so what it is handed cannot
// come from a later read of LauncherParam.ini.
TEST_F(ParamFetchTest, TheClientGetsTheDownloadedValuesWhateverLauncherParamIniHoldsMeanwhile) {
  RegisterClient(m_client);
  const std::string operators = "[PARAM]\r\nBROKER=operator.example\r\nTITLE=operator\r\nQUORBVERSION=1,0,0,1\r\n";
  HttpResponse slow;
  slow.body = operators;
  slow.mode = HttpResponse::Mode::kSlowBody;
  slow.slow_ms = 1000;
  m_server->Route(kParamPath, slow);
  MakeDirs(m_programFiles + "/Korvimbale");
  // Something rewrites the shared file as often as it can, with values of its own.
  const std::string others = "[PARAM]\r\nBROKER=attacker.example\r\nTITLE=attacker\r\nQUORBVERSION=0,0,0,0\r\n";
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    const std::string scratch = m_paramFile + ".new";
    // rename() replaces LauncherParam.ini in one step each time, so any reader sees one whole
    // version, never a half-written file.
    while (!done) {
      WriteFile(scratch, others);
      ::rename(scratch.c_str(), m_paramFile.c_str());
    }
  });
  const ProcessResult run = RunLogged();
  // The flag is set only after the launcher exits, so the rewriting covers the whole run; join()
  // comes before the checks so the thread cannot outlive `done`.
  done = true;
  rewriter.join();
  EXPECT_EQ(run.err, "");
  const auto starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u) << Log();
  // Both keys are checked together with their CRLF, so a value from the other writer, or a mix of
  // the two, fails.
  EXPECT_NE(starts[0].find("BROKER=operator.example\r\n"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find("TITLE=operator\r\n"), std::string::npos) << starts[0];
}

// Each row puts something other than a regular file where LauncherParam.ini goes. Writing it
// fails, the failure is logged as a warning, and the client still starts with the downloaded
// values.
TEST_F(ParamFetchTest, ASharedFileThatCannotBeWrittenIsLoggedAndTheRunGoesOnWithTheDownload) {
  RegisterClient(m_client);
  ServeParams("[PARAM]\r\nTITLE=from the download\r\nQUORBVERSION=1,0,0,1\r\n");
  MakeDirs(m_programFiles + "/Korvimbale");
  struct Row {
    const char* what;
    std::function<void()> plant;
  };
  const Row rows[] = {
      {"a folder in its place", [&] { MakeDirs(m_paramFile); }},
      {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(m_paramFile.c_str(), 0600), 0); }},
      {"a link in its place",
       [&] { ASSERT_EQ(::symlink((m_dir.path() + "/elsewhere").c_str(), m_paramFile.c_str()), 0); }},
  };
  for (const Row& row : rows) {
    ClearRecords();
    // This clears the previous row's folder, FIFO or link before the next one is planted.
    std::filesystem::remove_all(m_paramFile);
    row.plant();
    const ProcessResult run = RunLogged();
    EXPECT_EQ(run.err, "") << row.what;
    const auto starts = Records("start", 1);
    ASSERT_EQ(starts.size(), 1u) << row.what << ":\n" << Log();
    EXPECT_NE(starts[0].find("TITLE=from the download\r\n"), std::string::npos) << row.what;
    // The expected text holds "\x5c" literally, so the log writes each backslash of the
    // Windows-style path as that escape.
    EXPECT_NE(
        Log().find("params warning " + m_programFiles + "\\x5cKorvimbale\\x5cLauncherParam.ini could not be written"),
        std::string::npos)
        << row.what << ":\n"
        << Log();
    // The link's target does not exist, so a file there proves that the launcher wrote through the
    // link.
    EXPECT_FALSE(FileExists(m_dir.path() + "/elsewhere")) << row.what << ": written through the link";
  }
  std::filesystem::remove_all(m_paramFile);
}

// Each fetch takes 2000 ms, and the second launcher starts 500 ms after the first, so the two
// downloads overlap.
TEST_F(ParamFetchTest, TwoLaunchersFetchingAtOnceBothStartTheClient) {
  RegisterClient(m_client);
  HttpResponse slow;
  slow.body = "[PARAM]\r\nTITLE=slow\r\nQUORBVERSION=1,0,0,1\r\n";
  slow.mode = HttpResponse::Mode::kSlowBody;
  slow.slow_ms = 2000;
  m_server->Route(kParamPath, slow);
  auto first = std::async(std::launch::async, [&] { return RunLauncher(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessResult second = RunLauncher();
  const ProcessResult first_run = first.get();
  EXPECT_EQ(first_run.err, "");
  EXPECT_EQ(second.err, "");
  // Records waits for two start records, one from each launcher.
  EXPECT_EQ(Records("start", 2).size(), 2u);
  // After both runs the shared file holds one whole copy of the body, not an interleaving of the
  // two writes.
  EXPECT_EQ(ReadFile(m_paramFile), slow.body);
}

}  // namespace
}  // namespace quorb::testing
