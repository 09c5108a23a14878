// What the operator's log says of each step that decides an update, through the executable: the
// installed version and why it is not enough, the setup signature's verdict when it holds, where
// a redirected download really came from, a resumed download's offset and the server's answer,
// and a proxy's answer to CONNECT.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

constexpr char kEtag[] = "\"setup-v1\"";

class LogStepsTest : public LauncherTest {
 protected:
  // Runs the launcher with a log of its own and returns what the log holds.
  std::string RunLogged(std::vector<std::string> env = {}) {
    const std::string log = m_dir.Join("launcher.log");
    ::unlink(log.c_str());
    env.push_back("QUORB_LOG=" + log);
    (void)RunLauncher(std::move(env));
    return FileExists(log) ? ReadFile(log) : "";
  }
};

TEST_F(LogStepsTest, EachStepThatDecidesAnUpdateNamesItsCause) {
  // Megabytes, so that a cut leaves bytes worth keeping; the log's lines come before anything of
  // them runs.
  const std::string content(3u << 20, 'S');
  const std::string setup = AppendSignature(content, OpensslSign(content, QUORB_TEST_PKI, "good"));
  const std::string size = std::to_string(setup.size());
  const std::size_t cut = setup.size() * 6 / 10;
  HttpResponse whole;
  whole.body = setup;
  whole.headers = {{"ETag", kEtag}};
  whole.ranges = true;
  const std::string proxied_url = "https://quorb.invalid/setup";

  struct Case {
    const char* what;
    std::function<void()> before;  // what the machine and the server hold for the logged run
    std::vector<std::string> env;
    std::vector<std::string> lines;  // what the log must hold, each somewhere in one line
  };
  const Case cases[] = {
      {"an outdated client, a setup behind a redirect",
       [&] {
         RegisterClient(QUORB_OLD_CLIENT);
         ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + m_server->Url("/moved") + "\n");
         m_server->Redirect("/moved", SetupUrl());
         m_server->Route(kSetupPath, whole);
       },
       {},
       {"version update-needed installed 1,0,0,0, 1,2,0,1 required: the installed one is below it",
        "download done " + m_server->Url("/moved") + ": No error, HTTP 200, " + size + " bytes in ",
        "s, final URL " + SetupUrl() + "\n", "setup-signature accepted valid\n"}},
      {"no client installed",
       [&] {
         RegisterClient(m_dir.Join("no client"));
         ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
         m_server->Route(kSetupPath, whole);
       },
       {},
       {"version update-needed " + m_dir.Join("no client") + " has no readable file version, 1,2,0,1 required"}},
      {"a cut download continued",
       [&] {
         RegisterClient(m_dir.Join("no client"));
         ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
         HttpResponse cut_short = whole;
         cut_short.mode = HttpResponse::Mode::kCutAfter;
         cut_short.hold_after = cut;
         m_server->Route(kSetupPath, cut_short);
         (void)RunLauncher();
         m_server->Route(kSetupPath, whole);
       },
       {},
       {"download-resume continued from byte " + std::to_string(cut) + " of " + size +
        ": HTTP 206, Content-Range bytes " + std::to_string(cut) + "-" + std::to_string(setup.size() - 1) + "/" + size +
        "\n"}},
      {"a proxy that refuses the tunnel",
       [&] {
         RegisterClient(m_dir.Join("no client"));
         ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + proxied_url + "\n");
         HttpResponse refused;
         refused.status = 403;
         m_server->Route("quorb.invalid:443", refused);
       },
       {"https_proxy=http://127.0.0.1:" + std::to_string(QUORB_TEST_PORT)},
       {"download failed " + proxied_url + ": ", "download-proxy answered HTTP 403 to CONNECT\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_server.emplace(QUORB_TEST_PORT);
    ClearRecords();
    c.before();
    const std::string log = RunLogged(c.env);
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
}

}  // namespace
}  // namespace quorb::testing
