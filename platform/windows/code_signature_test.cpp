#include "download/setup_signature.h"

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

SignatureCheck Verify(const std::string& setup, const std::string& roots_file,
                      const std::string& publisher = QUORB_TEST_PUBLISHER) {
  const auto file = OpenedFile::OpenProgram((std::string(QUORB_TEST_SETUPS) + "\\" + setup).c_str());
  if (!file) return SignatureCheck::kUnreadable;
  const std::string roots = roots_file.empty() ? "" : ReadText(std::string(QUORB_TEST_PKI) + "\\" + roots_file);
  return VerifySetupSignature(*file, publisher, roots);
}

TEST(CodeSignatureTest, OnlyThePublishersCodeSigningCertificateUnderOurRootVerifies) {
  struct Case {
    const char* setup;
    SignatureCheck expected;
  };
  const Case cases[] = {
      {"good.exe", SignatureCheck::kValid},
      {"via-intermediate.exe", SignatureCheck::kValid},
      {"unsigned.exe", SignatureCheck::kNoSignature},
      {"tampered.exe", SignatureCheck::kBadSignature},
      {"other-root.exe", SignatureCheck::kUntrusted},
      {"expired.exe", SignatureCheck::kUntrusted},
      {"wrong-cn.exe", SignatureCheck::kWrongPublisher},
      // A C string of its name reads as the publisher's.
      {"nul-cn.exe", SignatureCheck::kWrongPublisher},
      {"no-eku.exe", SignatureCheck::kNotCodeSigning},
      {"email-eku.exe", SignatureCheck::kNotCodeSigning},
      {"ca-signer.exe", SignatureCheck::kNotCodeSigning},
      {"key-agreement.exe", SignatureCheck::kNotCodeSigning},
      {"via-server-intermediate.exe", SignatureCheck::kNotCodeSigning},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verify(c.setup, "root.pem"), c.expected) << c.setup;
  }
}

TEST(CodeSignatureTest, TheSystemsTrustCountsForNothingWithoutOurRoot) {
  // Wine's WinVerifyTrust accepts any root; the launcher's own roots must still decide.
  EXPECT_EQ(Verify("good.exe", ""), SignatureCheck::kUntrusted);
  EXPECT_EQ(Verify("good.exe", "other-root.pem"), SignatureCheck::kUntrusted);
  EXPECT_EQ(Verify("other-root.exe", "other-root.pem"), SignatureCheck::kValid);
}

TEST(CodeSignatureTest, TheCommonNameMustBeExactlyThePublishers) {
  EXPECT_EQ(Verify("good.exe", "root.pem", "QuorbLauncher Test Publisher "), SignatureCheck::kWrongPublisher);
  EXPECT_EQ(Verify("good.exe", "root.pem", "quorblauncher test publisher"), SignatureCheck::kWrongPublisher);
  EXPECT_EQ(Verify("good.exe", "root.pem", ""), SignatureCheck::kWrongPublisher);
}

}  // namespace
}  // namespace quorb
