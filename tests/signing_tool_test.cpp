// The operators' signing tool: what it writes, others can check, and it checks as the launcher does.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/signing.h"
#include "tests/support/timestamp_authority.h"
#include "tests/timestamped_setups.h"

namespace quorb::testing {
namespace {

// Folder of test certificates and keys; every signing and check below names its files by path
// inside it.
const std::string kPki = QUORB_TEST_PKI;
// Each child gets only this environment, so the signing tool and the openssl CLI see a fixed
// search path and nothing else from the test runner.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

TEST(SigningToolTest, SignsInTheLayoutThatOpensslChecksAndVerifiesAsTheLauncherDoes) {
  ScopedTempDir dir;
  const std::string content = ReadFile(QUORB_RECORDING_CLIENT);
  WriteFile(dir.Join("setup"), content, 0755);
  // The signer's certificate is issued by an intermediate, and --chain puts that intermediate into
  // the signature so that a checker holding only root.pem can still link the signer to it.
  const ProcessResult sign = RunProcess(
      {QUORB_SIGN_TOOL, "sign", "--cert", kPki + "/via-intermediate.pem", "--key", kPki + "/via-intermediate.key",
       "--chain", kPki + "/intermediate.pem", dir.Join("setup"), dir.Join("signed")},
      kEnv);
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  const std::string signed_file = ReadFile(dir.Join("signed"));
  // The signed file is the content, then the signature, then a 40-byte trailer, so being no more
  // than 40 bytes longer would leave no room for signature bytes.
  ASSERT_GT(signed_file.size(), content.size() + 40);
  EXPECT_EQ(signed_file.substr(0, content.size()), content);
  EXPECT_TRUE(signed_file.ends_with("~Module signature appended~\n"));

  // Split it by hand and let the openssl CLI check the signature over the content.
  const std::size_t n = signed_file.size();
  // The trailer's bytes n-32 to n-29 hold the signature's length, most significant byte first, and
  // its last 28 bytes are the marker checked above; bytes 00 00 05 DC, for example, give 1500.
  const std::uint32_t sig_size =
      static_cast<unsigned char>(signed_file[n - 32]) << 24 | static_cast<unsigned char>(signed_file[n - 31]) << 16 |
      static_cast<unsigned char>(signed_file[n - 30]) << 8 | static_cast<unsigned char>(signed_file[n - 29]);
  // With 1000 bytes of content and a 1500-byte signature the file must be exactly 2540 bytes,
  // which places the signature right after the content.
  ASSERT_EQ(content.size() + sig_size + 40, n);
  WriteFile(dir.Join("sig.der"), signed_file.substr(content.size(), sig_size));
  // A detached CMS check: -binary digests the content as raw bytes, and -purpose any keeps openssl
  // from requiring a particular certificate purpose, so only the chain to root.pem and the
  // signature over the content are checked.
  const ProcessResult openssl =
      RunProcess({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", dir.Join("sig.der"),
                  "-content", dir.Join("setup"), "-CAfile", kPki + "/root.pem", "-purpose", "any", "-out", "/dev/null"},
                 kEnv);
  EXPECT_EQ(openssl.exit_code, 0) << openssl.err;

  // file is relative to the temporary folder; says is what verify must print after the file's
  // path.
  struct Case {
    const char* file;
    const char* publisher;
    int exit_code;
    const char* says;
  };
  // An openssl-made signature appended in the same layout, so verify is shown to accept signatures
  // the tool did not make itself.
  WriteFile(dir.Join("openssl-signed"), AppendSignature(content, OpensslSign(content, kPki, "good")), 0755);
  WriteFile(dir.Join("unsigned"), content, 0755);
  WriteFile(dir.Join("ca-signed"), AppendSignature(content, OpensslSign(content, kPki, "ca-signer")), 0755);
  // Every refusal exits with 1, and the same signed file passes with the right publisher but is
  // refused under another name.
  const Case cases[] = {
      {"ca-signed", QUORB_TEST_PUBLISHER, 1, "the signer's certificate, or one above it, does not allow code signing"},
      {"signed", QUORB_TEST_PUBLISHER, 0, "valid"},
      {"openssl-signed", QUORB_TEST_PUBLISHER, 0, "valid"},
      {"signed", "Someone Else", 1, "the signer is not the expected publisher"},
      {"unsigned", QUORB_TEST_PUBLISHER, 1, "no appended signature"},
  };
  for (const Case& c : cases) {
    const ProcessResult verify = RunProcess(
        {QUORB_SIGN_TOOL, "verify", "--roots", kPki + "/root.pem", "--publisher", c.publisher, dir.Join(c.file)}, kEnv);
    EXPECT_EQ(verify.exit_code, c.exit_code) << c.file << " " << c.publisher;
    EXPECT_EQ(verify.out, dir.Join(c.file) + ": " + c.says + "\n");
  }
  // Exit code 2, unlike the 1 of a refused file, marks a call that lacks its arguments.
  EXPECT_EQ(RunProcess({QUORB_SIGN_TOOL, "sign"}, kEnv).exit_code, 2);  // usage
}

constexpr char kUntrusted[] =
    "the signer does not chain to a trusted root, or is not valid at the time it is checked at";

TEST(SigningToolTest, ASignatureStampedByAnAuthorityUnderTheAnchorsOutlivesItsCertificate) {
  ScopedTempDir dir;
  WriteFile(dir.Join("setup"), ReadFile(QUORB_RECORDING_CLIENT), 0755);
  LoopbackTimestampAuthority tsa(kPki);
  // Valid long enough for ten signings and the two checks below under a sanitizer.
  const std::int64_t expires = MakeTimestampedSetups(dir.Join("setup"), dir.path(), tsa, 20);
  // An empty anchors name passes no --timestamp-anchors at all, so the tool has no roots to trust
  // a timestamp under.
  const auto verify = [&](const std::string& file, const std::string& anchors) {
    std::vector<std::string> argv = {QUORB_SIGN_TOOL,    "verify",      "--roots",
                                     kPki + "/root.pem", "--publisher", QUORB_TEST_PUBLISHER};
    if (!anchors.empty()) {
      argv.push_back("--timestamp-anchors");
      argv.push_back(kPki + "/" + anchors);
    }
    argv.push_back(dir.Join(file));
    return RunProcess(argv, kEnv);
  };
  // A counted line goes on to name the moment the signer was checked at, ending in UTC as checked
  // below.
  const std::string counted = ": a timestamp counted: the signer was checked at ";
  const std::string not_counted = ": no timestamp counted: the signer was checked at the current time\n";

  // While the certificate is valid, both verify; only one says it was checked at its timestamp.
  const ProcessResult stamped_now = verify("stamped", "tsa-root.pem");
  EXPECT_EQ(stamped_now.exit_code, 0) << stamped_now.out << stamped_now.err;
  EXPECT_TRUE(stamped_now.out.starts_with(dir.Join("stamped") + ": valid\n" + dir.Join("stamped") + counted))
      << stamped_now.out;
  EXPECT_TRUE(stamped_now.out.ends_with(" UTC\n")) << stamped_now.out;
  const ProcessResult unstamped_now = verify("unstamped", "tsa-root.pem");
  EXPECT_EQ(unstamped_now.exit_code, 0);
  EXPECT_EQ(unstamped_now.out, dir.Join("unstamped") + ": valid\n" + dir.Join("unstamped") + not_counted);

  // Blocks until the time returned above has passed, so from here on the signer's certificate is
  // no longer valid at the current time.
  WaitUntilPast(expires);
  // runs_expired says whether the setup still verifies now, and counts says whether the counted
  // line appears; a setup whose timestamp does not count prints exactly the verdict and the
  // not-counted line.
  for (const TimestampedSetup& setup : kTimestampedSetups) {
    const ProcessResult run = verify(setup.name, "tsa-root.pem");
    const std::string file = dir.Join(setup.name);
    EXPECT_EQ(run.exit_code, setup.runs_expired ? 0 : 1) << setup.what << ": " << run.out << run.err;
    const std::string first = file + ": " + (setup.runs_expired ? "valid" : kUntrusted) + "\n";
    EXPECT_TRUE(run.out.starts_with(first)) << setup.what << ": " << run.out;
    EXPECT_EQ(run.out.find(file + counted) != std::string::npos, setup.counts) << setup.what << ": " << run.out;
    if (!setup.counts) {
      EXPECT_EQ(run.out, first + file + not_counted) << setup.what;
    }
  }

  // Without the authorities' roots, or with others, no timestamp counts.
  const ProcessResult without_anchors = verify("stamped", "");
  EXPECT_EQ(without_anchors.exit_code, 1);
  EXPECT_EQ(without_anchors.out, dir.Join("stamped") + ": " + kUntrusted + "\n");
  // Unlike the run with no anchors, which prints only the verdict, anchors that do not cover the
  // authority still add the not-counted line.
  const ProcessResult other_anchors = verify("stamped", "other-root.pem");
  EXPECT_EQ(other_anchors.exit_code, 1);
  EXPECT_EQ(other_anchors.out, dir.Join("stamped") + ": " + kUntrusted + "\n" + dir.Join("stamped") + not_counted);
}

TEST(SigningToolTest, AnAuthorityThatGrantsNoTokenLeavesNoSignedFile) {
  ScopedTempDir dir;
  WriteFile(dir.Join("setup"), "setup program", 0755);
  LoopbackTimestampAuthority tsa(kPki);
  struct Case {
    const char* what;
    std::string url;
  };
  // Three ways to get no token: a path the loopback authority answers with 400, port 1 on the
  // loopback address, and a URL that is not HTTP.
  const Case cases[] = {
      {"an authority that answers 400", tsa.Url("/nowhere")},
      {"no server at all", "http://127.0.0.1:1/tsa"},
      {"not HTTP", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    const ProcessResult sign =
        RunProcess({QUORB_SIGN_TOOL, "sign", "--cert", kPki + "/good.pem", "--key", kPki + "/good.key",
                    "--timestamp-url", c.url, dir.Join("setup"), dir.Join("signed")},
                   kEnv);
    EXPECT_EQ(sign.exit_code, 1) << c.what;
    EXPECT_TRUE(sign.err.find("quorb-sign: cannot timestamp the signature") != std::string::npos) << c.what << sign.err;
    EXPECT_FALSE(FileExists(dir.Join("signed"))) << c.what;
  }
}

}  // namespace
}  // namespace quorb::testing
