// Faults of the network, the disk and the input, each run through the executable. Every row
// names its outcome, and every row checks that nothing unverified ran and that no file the
// launcher does not own was touched.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

constexpr const char* kFetchFailed = kFetchFailedLine;
const std::string kDialogLine = DialogLine();
constexpr const char* kUpdateFailed = kUpdateFailedLine;
constexpr const char* kNoSection = "params refused no [PARAM] section";

class FaultTest : public LauncherTest {
 protected:
  // Every file (folders aside) below the test folder with its size and change time, except
  // those the launcher owns: the parameter file, hand-off files, the setup file, the update
  // lock, and the tests' own records.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(m_dir.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      const std::string name = it->path().filename().string();
      if (path.starts_with(m_records) || path == m_programFiles + "/Korvimbale/LauncherParam.ini" ||
          path == m_prefix + "/update.lock" || name.starts_with("Qrb") || name == "KorvimbaleSetup.exe") {
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      files[path] = std::to_string(st.st_size) + "@" + std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec);
    }
    return files;
  }

  ScopedTempDir m_logDir;

  struct Outcome {
    std::string err;
    int exit_code;
    std::size_t starts;
    // What the failure's line in QUORB_LOG must name; null for a run that does not fail.
    const char* cause = nullptr;
  };

  // Runs the launcher once and checks the outcome, that no setup program ran, and that nothing
  // but the launcher's own files changed.
  void Expect(const std::string& what, const Outcome& expected, std::vector<std::string> env = {},
              std::vector<std::string> wrapper = {}) {
    ClearRecords();
    const auto before = Snapshot();
    // The operator's log, outside the folder whose files must not change.
    const std::string log = m_logDir.Join("launcher.log");
    ::unlink(log.c_str());
    env.push_back("QUORB_LOG=" + log);
    ProcessResult run;
    if (wrapper.empty()) {
      run = RunLauncher(std::move(env));
    } else {
      run = RunWrapped(std::move(wrapper), std::move(env));
    }
    if (expected.cause != nullptr) {
      // One of the causes, when a race decides which of two limits ends the transfer first.
      const std::string lines = FileExists(log) ? ReadFile(log) : "";
      bool named = false;
      for (const auto cause : std::views::split(std::string_view(expected.cause), '|')) {
        named = named || lines.find(std::string_view(cause.begin(), cause.end())) != std::string::npos;
      }
      EXPECT_TRUE(named) << what << ": the log does not name " << expected.cause << ":\n" << lines;
    }
    EXPECT_EQ(run.err, expected.err) << what;
    EXPECT_EQ(run.exit_code, expected.exit_code) << what;
    EXPECT_EQ(Records("start", expected.starts).size(), expected.starts) << what;
    EXPECT_TRUE(Records("setup", 0).empty()) << what << ": a setup program ran";
    EXPECT_EQ(Snapshot(), before) << what << ": a file the launcher does not own changed";
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << what << ": the update left files behind";
  }
};

TEST_F(FaultTest, NetworkFaultsOfTheParameterFile) {
  RegisterClient(m_client);
  struct Row {
    const char* what;
    std::function<void(LoopbackHttpServer&)> serve;
    const char* cause;  // what the log must name
  };
  auto respond = [](HttpResponse::Mode mode, int status = 200, std::string body = "[PARAM]\nQUORBVERSION=1\n") {
    return [=](LoopbackHttpServer& server) {
      HttpResponse r;
      r.mode = mode;
      r.status = status;
      r.body = body;
      server.Route(kParamPath, r);
    };
  };
  const Row rows[] = {
      {"connection refused", nullptr, "Couldn't connect to server"},
      {"accepts but never answers", respond(HttpResponse::Mode::kNeverAnswer), "Timeout was reached"},
      {"a body that stops after the headers", respond(HttpResponse::Mode::kStallAfterHeaders),
       "Timeout was reached|download stalled"},
      {"a body shorter than its length", respond(HttpResponse::Mode::kShortBody), "Transferred a partial file"},
      {"404", respond(HttpResponse::Mode::kComplete, 404, "<html>404</html>"), "HTTP 404"},
      {"500", respond(HttpResponse::Mode::kComplete, 500, "<html>500</html>"), "HTTP 500"},
      {"a redirect loop", [](LoopbackHttpServer& s) { s.Redirect(kParamPath, kParamPath); },
       "Number of redirects hit maximum amount"},
      {"a redirect to file:", [](LoopbackHttpServer& s) { s.Redirect(kParamPath, "file:///etc/hostname"); },
       "Unsupported protocol"},
      {"an endless chunked body", respond(HttpResponse::Mode::kChunkedForever),
       "the body is longer than 1048576 bytes"},
      {"50 MB announced", respond(HttpResponse::Mode::kComplete, 200, std::string(50u << 20, '#')),
       "Maximum file size exceeded"},
  };
  for (const Row& row : rows) {
    m_server.emplace(QUORB_TEST_PORT);
    if (row.serve) {
      row.serve(*m_server);
    } else {
      m_server.reset();
    }
    Expect(row.what, {kFetchFailed, 0, 0, row.cause});
  }
}

TEST_F(FaultTest, NetworkFaultsOfTheSetupProgram) {
  RegisterClient(m_dir.Join("no client"));
  ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
  const Outcome update_failed{std::string(kDialogLine) + kUpdateFailed, 1, 0};
  struct Row {
    const char* what;
    HttpResponse::Mode mode;
    int status;
    const char* location;  // a redirect when set
    const char* cause;     // what the log must name
  };
  const Row rows[] = {
      {"404", HttpResponse::Mode::kComplete, 404, nullptr, "HTTP 404"},
      {"500", HttpResponse::Mode::kComplete, 500, nullptr, "HTTP 500"},
      {"a body shorter than its length", HttpResponse::Mode::kShortBody, 200, nullptr, "Transferred a partial file"},
      {"closed after the headers", HttpResponse::Mode::kCloseAfterHeaders, 200, nullptr, "Transferred a partial file"},
      {"a redirect loop", HttpResponse::Mode::kComplete, 302, kSetupPath, "Number of redirects hit maximum amount"},
      {"a redirect to file:", HttpResponse::Mode::kComplete, 302, "file:///bin/true", "Unsupported protocol"},
      {"a body that stops after the headers", HttpResponse::Mode::kStallAfterHeaders, 200, nullptr,
       "download stalled fewer than 16384 bytes in 30 s"},
      // The tests' launcher takes setup programs of at most QUORB_TEST_MAX_SETUP_BYTES.
      {"announced larger than the limit", HttpResponse::Mode::kComplete, 200, nullptr, "Maximum file size exceeded"},
      {"an endless chunked body", HttpResponse::Mode::kChunkedForever, 200, nullptr,
       "the body is longer than 16777216 bytes"},
  };
  const std::string signed_setup = SignedSetup("good");
  const std::string too_large = std::string(QUORB_TEST_MAX_SETUP_BYTES + 1, 'S');
  for (const Row& row : rows) {
    HttpResponse r;
    r.mode = row.mode;
    r.status = row.status;
    r.body = std::string_view(row.what).starts_with("announced larger") ? too_large : signed_setup;
    if (row.location != nullptr) r.headers.emplace_back("Location", row.location);
    m_server->Route(kSetupPath, r);
    Expect(row.what, {update_failed.err, update_failed.exit_code, update_failed.starts, row.cause});
  }
}

TEST_F(FaultTest, DiskFaults) {
  // A signed setup program of a few megabytes.
  ServeSetup(
      AppendSignature(std::string(3u << 20, 'S'), OpensslSign(std::string(3u << 20, 'S'), QUORB_TEST_PKI, "good")));
  ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
  RegisterClient(m_client);

  // The client folder's name is taken by a file: as root no permission bit stops a write, so
  // this is how a Program Files folder that cannot be written is made here.
  const std::string blocker = m_programFiles + "/Korvimbale";
  WriteFile(blocker, "not a folder");
  // The parameters come from the download itself: the run goes on, and says what it could not do
  // (the log writes a backslash escaped).
  const std::string cannot_write = m_programFiles + "\\x5cKorvimbale\\x5cLauncherParam.ini could not be written";
  Expect("Program Files cannot be written", {"", 0, 1, cannot_write.c_str()});
  EXPECT_EQ(ReadFile(blocker), "not a folder");
  ::unlink(blocker.c_str());

  // A TMPDIR that is no folder gives way to the user's own temporary folder, as any folder the
  // launcher cannot trust does.
  const std::string not_a_folder = m_dir.Join("a file");
  WriteFile(not_a_folder, "");
  Expect("temporary folder missing", {"", 0, 1}, {"TMPDIR=" + m_dir.Join("no such folder")});
  Expect("temporary folder is a file", {"", 0, 1}, {"TMPDIR=" + not_a_folder});
  // Without a usable temporary folder at all the parameter file has nowhere to arrive but the
  // shared file, which is never read.
  Expect("no temporary folder of the user's", {kFetchFailed, 0, 0, "params failed no temporary folder"},
         {"TMPDIR=" + m_dir.Join("no such folder"), "XDG_CACHE_HOME=" + not_a_folder});

  // A full disk during the setup download: a file-size limit fails a write, and the launcher goes
  // on to its message instead of being killed by the signal. At 3 MiB only the signature's bytes
  // are cut off, which reach the file as it is closed.
  ServeParams("[PARAM]\nQUORBVERSION=9\nQUORBSETUP=" + SetupUrl() + "\n");
  for (const char* limit : {"--fsize=1048576", "--fsize=3145728"}) {
    Expect(std::string("disk full during the setup download: ") + limit,
           {std::string(kDialogLine) + kUpdateFailed, 1, 0, "Failed writing received data to disk"}, {},
           {"/usr/bin/prlimit", limit});
  }

  // What the full disk cut off is removed with the update's folder.
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(FaultTest, InputFaults) {
  RegisterClient(m_client);
  struct Row {
    const char* what;
    std::string params;
    Outcome expected;
    const char* handed_title;  // the TITLE the client must get, when it starts
  };
  const Row rows[] = {
      // No [PARAM] section the reader can find: no parameter file, and nothing starts.
      {"parameter file of junk", Junk(65536, 5), {kFetchFailed, 0, 0, kNoSection}, nullptr},
      {"parameter file of NUL bytes", std::string(10000, '\0'), {kFetchFailed, 0, 0, kNoSection}, nullptr},
      {"UTF-8 byte-order mark hides the section",
       "\xEF\xBB\xBF[PARAM]\nTITLE=hidden\nQUORBVERSION=9\n",
       {kFetchFailed, 0, 0, kNoSection},
       nullptr},
      // The client (1.2.0.1) is current for the default 1,0,0,1: defaults start it.
      {"a section of junk", "[PARAM]\n" + Junk(65536, 5), {"", 0, 1}, "Korvimbale"},
      {"CR-only line ends", "[PARAM]\rTITLE=from a CR file\rQUORBVERSION=1,2\r", {"", 0, 1}, "from a CR file"},
      {"UTF-16 file", std::string("\xFF\xFE[\0P\0A\0R\0A\0M\0]\0", 16), {kFetchFailed, 0, 0, kNoSection}, nullptr},
      // Refused before it is read: a parameter file is never this large.
      {"parameter file of 50 MB",
       "[PARAM]\nTITLE=big\n" + std::string(50u << 20, ';'),
       {kFetchFailed, 0, 0, "Maximum file size exceeded"},
       nullptr},
  };
  for (const Row& row : rows) {
    ServeParams(row.params);
    Expect(row.what, row.expected);
    if (row.handed_title != nullptr) {
      const auto starts = Records("start", 1);
      ASSERT_EQ(starts.size(), 1u) << row.what;
      EXPECT_NE(starts[0].find(std::string("\r\nTITLE=") + row.handed_title + "\r\n"), std::string::npos) << row.what;
    }
  }
}

}  // namespace
}  // namespace quorb::testing
