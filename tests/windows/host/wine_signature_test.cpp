// Authenticode setups under wine whose outcome depends on more than the file: timestamps (signed
// by osslsigncode with a certificate that expires seconds after signing, stamped with -ts or not
// by a real time-stamping authority on loopback, and run once the certificate has expired), and
// revocation lists that the loopback server publishes where the signer's certificate says.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/timestamp_authority.h"
#include "tests/windows/host/wine_fixture.h"

namespace quorb::testing {
namespace {

class WineSignatureTest : public WineLauncherTest {
 protected:
  // Serves the parameters and `setup`, runs `launcher` (empty: the tests' own), and checks that
  // the setup program ran, or was refused with the update's failure.
  void ExpectRuns(const std::string& setup, bool runs, const std::string& launcher = "") {
    ServeParams("[PARAM]\r\nTITLE=Korvimbale Player\r\nQUORBVERSION=1,2,0,1\r\nQUORBSETUP=" + SetupUrl() + "\r\n");
    HttpResponse response;
    response.body = ReadFile(setup);
    ASSERT_FALSE(response.body.empty()) << setup;
    // Slowly enough that the scripted user sees the dialog.
    response.mode = HttpResponse::Mode::kSlowBody;
    response.slow_ms = 2000;
    m_server->Route(kSetupPath, response);
    RunOptions options;
    options.program = launcher;
    const Run run = RunLauncher(options);
    EXPECT_EQ(run.exit_code, 1);
    const SeenWindow dialog{"dialog", "Korvimbale Player", "Downloading recent version."};
    const SeenWindow refused{"box", "QuorbLauncher", "Can not download recent version."};
    if (runs) {
      EXPECT_EQ(run.windows, std::vector<SeenWindow>{dialog});
      EXPECT_EQ(Records("setup", 1).size(), 1u) << "the setup program did not run";
    } else {
      EXPECT_EQ(run.windows, (std::vector<SeenWindow>{dialog, refused}));
      EXPECT_TRUE(Records("setup", 0).empty()) << "a refused setup program ran";
    }
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
  }
};

TEST_F(WineSignatureTest, AStampedSetupRunsAfterItsCertificateExpiredOnlyWithTheTimestampRootBuiltIn) {
  const std::string pki = Config().pki;
  LoopbackTimestampAuthority tsa(pki);
  ScopedTempDir signed_dir;
  // Valid only around this time next year, when the token of /next-year says it is.
  const std::int64_t next_year =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      365 * 24 * 3600;
  MakeSigner(pki, signed_dir.path(), "next-year-signer", Config().publisher, next_year - 24 * 3600,
             next_year + 24 * 3600, /*rsa=*/true);
  const std::int64_t expires =
      MakeShortLivedSigner(pki, signed_dir.path(), "short-lived", Config().publisher, 10, /*rsa=*/true);
  const auto sign = [&](const std::string& out, const std::string& signer, const std::string& route) {
    std::vector<std::string> argv = {
        "/usr/bin/osslsigncode", "sign", "-certs", signer + ".pem", "-key", signer + ".key", "-h", "sha256", "-n",
        "Korvimbale Setup"};
    if (!route.empty()) {
      argv.push_back("-ts");
      argv.push_back(tsa.Url(route));
    }
    argv.insert(argv.end(), {"-in", Config().client, "-out", signed_dir.Join(out)});
    const ProcessResult run = RunProcess(argv, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.exit_code, 0) << out << ": " << run.out << run.err;
  };
  const std::string short_lived = signed_dir.Join("short-lived");
  sign("stamped.exe", short_lived, "/tsa");
  for (const std::string route : {"ess-v1", "via-intermediate", "other-root", "code-signing", "no-ess",
                                  "via-server-intermediate", "other-bytes"}) {
    sign(route + ".exe", short_lived, "/" + route);
  }
  sign("unstamped.exe", short_lived, "");
  sign("outside-validity.exe", pki + "/expired", "/tsa");
  sign("next-year.exe", signed_dir.Join("next-year-signer"), "/next-year");
  WaitUntilPast(expires);

  struct Case {
    const char* what;
    const char* setup;
    bool with_timestamp_root;
    bool runs;
  };
  const Case cases[] = {
      {"stamped by an authority under the timestamp root", "stamped.exe", true, true},
      {"stamped by an authority named in a signingCertificate attribute", "ess-v1.exe", true, true},
      {"stamped by an authority under an intermediate that names no usages", "via-intermediate.exe", true, true},
      {"unstamped", "unstamped.exe", true, false},
      {"stamped by an authority under another root", "other-root.exe", true, false},
      {"stamped by a certificate without timeStamping", "code-signing.exe", true, false},
      {"stamped without an ESS attribute naming the authority", "no-ess.exe", true, false},
      {"stamped by an authority under an intermediate limited to serverAuth", "via-server-intermediate.exe", true,
       false},
      {"a token dated next year, when its signer is valid", "next-year.exe", true, false},
      {"a token over other bytes", "other-bytes.exe", true, false},
      {"a token whose time lies outside the signer's validity", "outside-validity.exe", true, false},
      {"stamped, by a launcher built without timestamp roots", "stamped.exe", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRuns(signed_dir.Join(c.setup), c.runs, c.with_timestamp_root ? "" : Config().launcher_without_timestamps);
    NewMachine();
  }
}

TEST_F(WineSignatureTest, ARevokedSignerIsRefusedAndAListThatCannotBeHadIsNoReason) {
  struct Case {
    const char* what;
    const char* setup;
    bool runs;
  };
  const Case cases[] = {
      {"a signer its list does not name", "crl-good.exe", true},
      {"a signer its list names as revoked", "crl-revoked.exe", false},
      {"a signer whose list cannot be fetched", "crl-unreachable.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Where the certificates say their list is: on the tests' loopback server.
    HttpResponse list;
    list.body = ReadFile(Config().pki + "/root.crl");
    ASSERT_FALSE(list.body.empty());
    list.headers = {{"Content-Type", "application/pkix-crl"}};
    m_server->Route("/crl/root.crl", list);
    ExpectRuns(Config().setups + "/" + c.setup, c.runs);
    NewMachine();
  }
}

}  // namespace
}  // namespace quorb::testing
