// The operators' signing tool: what it writes, others can check, and it checks as the launcher does.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

const std::string kPki = QUORB_TEST_PKI;
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

TEST(SigningToolTest, SignsInTheLayoutThatOpensslChecksAndVerifiesAsTheLauncherDoes) {
  ScopedTempDir dir;
  const std::string content = ReadFile(QUORB_RECORDING_CLIENT);
  WriteFile(dir.Join("setup"), content, 0755);
  const ProcessResult sign = RunProcess(
      {QUORB_SIGN_TOOL, "sign", "--cert", kPki + "/via-intermediate.pem", "--key", kPki + "/via-intermediate.key",
       "--chain", kPki + "/intermediate.pem", dir.Join("setup"), dir.Join("signed")},
      kEnv);
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  const std::string signed_file = ReadFile(dir.Join("signed"));
  ASSERT_GT(signed_file.size(), content.size() + 40);
  EXPECT_EQ(signed_file.substr(0, content.size()), content);
  EXPECT_TRUE(signed_file.ends_with("~Module signature appended~\n"));

  // Split it by hand and let the openssl CLI check the signature over the content.
  const std::size_t n = signed_file.size();
  const std::uint32_t sig_size =
      static_cast<unsigned char>(signed_file[n - 32]) << 24 | static_cast<unsigned char>(signed_file[n - 31]) << 16 |
      static_cast<unsigned char>(signed_file[n - 30]) << 8 | static_cast<unsigned char>(signed_file[n - 29]);
  ASSERT_EQ(content.size() + sig_size + 40, n);
  WriteFile(dir.Join("sig.der"), signed_file.substr(content.size(), sig_size));
  const ProcessResult openssl =
      RunProcess({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", dir.Join("sig.der"),
                  "-content", dir.Join("setup"), "-CAfile", kPki + "/root.pem", "-purpose", "any", "-out", "/dev/null"},
                 kEnv);
  EXPECT_EQ(openssl.exit_code, 0) << openssl.err;

  struct Case {
    const char* file;
    const char* publisher;
    int exit_code;
    const char* says;
  };
  WriteFile(dir.Join("openssl-signed"), AppendSignature(content, OpensslSign(content, kPki, "good")), 0755);
  WriteFile(dir.Join("unsigned"), content, 0755);
  WriteFile(dir.Join("ca-signed"), AppendSignature(content, OpensslSign(content, kPki, "ca-signer")), 0755);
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
  EXPECT_EQ(RunProcess({QUORB_SIGN_TOOL, "sign"}, kEnv).exit_code, 2);  // usage
}

}  // namespace
}  // namespace quorb::testing
