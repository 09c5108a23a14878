#include "platform/code_signature.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quorb {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

CodeSignatureCheck Verify(const std::string& setup, const std::string& roots_file,
                          const std::string& publisher = QUORB_TEST_PUBLISHER) {
  const auto file = OpenedFile::OpenProgram((std::string(QUORB_TEST_SETUPS) + "\\" + setup).c_str());
  if (!file) return CodeSignatureCheck::kUnreadable;
  const std::string roots = roots_file.empty() ? "" : ReadText(std::string(QUORB_TEST_PKI) + "\\" + roots_file);
  return VerifyCodeSignature(*file, publisher, roots);
}

TEST(CodeSignatureTest, OnlyThePublishersCodeSigningCertificateUnderOurRootVerifies) {
  struct Case {
    const char* setup;
    CodeSignatureCheck expected;
  };
  const Case cases[] = {
      {"good.exe", CodeSignatureCheck::kValid},
      {"via-intermediate.exe", CodeSignatureCheck::kValid},
      {"unsigned.exe", CodeSignatureCheck::kNoSignature},
      {"tampered.exe", CodeSignatureCheck::kBadSignature},
      {"other-root.exe", CodeSignatureCheck::kUntrusted},
      {"expired.exe", CodeSignatureCheck::kUntrusted},
      {"wrong-cn.exe", CodeSignatureCheck::kWrongPublisher},
      {"no-eku.exe", CodeSignatureCheck::kNotCodeSigning},
      {"email-eku.exe", CodeSignatureCheck::kNotCodeSigning},
      {"ca-signer.exe", CodeSignatureCheck::kNotCodeSigning},
      {"key-agreement.exe", CodeSignatureCheck::kNotCodeSigning},
      {"via-server-intermediate.exe", CodeSignatureCheck::kNotCodeSigning},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verify(c.setup, "root.pem"), c.expected) << c.setup;
  }
}

TEST(CodeSignatureTest, TheSystemsTrustCountsForNothingWithoutOurRoot) {
  // Wine's WinVerifyTrust accepts any root; the launcher's own roots must still decide.
  EXPECT_EQ(Verify("good.exe", ""), CodeSignatureCheck::kUntrusted);
  EXPECT_EQ(Verify("good.exe", "other-root.pem"), CodeSignatureCheck::kUntrusted);
  EXPECT_EQ(Verify("other-root.exe", "other-root.pem"), CodeSignatureCheck::kValid);
}

TEST(CodeSignatureTest, TheCommonNameMustBeExactlyThePublishers) {
  EXPECT_EQ(Verify("good.exe", "root.pem", "QuorbLauncher Test Publisher "), CodeSignatureCheck::kWrongPublisher);
  EXPECT_EQ(Verify("good.exe", "root.pem", "quorblauncher test publisher"), CodeSignatureCheck::kWrongPublisher);
  EXPECT_EQ(Verify("good.exe", "root.pem", ""), CodeSignatureCheck::kWrongPublisher);
}

}  // namespace
}  // namespace quorb
