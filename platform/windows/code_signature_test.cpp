/*
 * Tests that the launcher's signature checks return the expected SignatureCheck for prepared
 * fixtures. Signed setup executables go through VerifySetupSignature, and a parameter file with
 * CMS detached signatures goes through VerifyDetachedSignature. Helpers join fixture directory
 * macros with a backslash, read files whole, and pass the trusted roots as PEM text. An empty
 * roots file name becomes an empty roots string, so no root is trusted. Most tests are tables of
 * one fixture and its expected result, with the fixture or case name streamed into each failure
 * message.
 */
#include "download/setup_signature.h"

#include <cstdint>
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

// A setup that cannot be opened returns kUnreadable without reaching the verifier, so that result
// never comes from VerifySetupSignature here. The publisher defaults to the name the fixtures were
// signed for.
SignatureCheck Verify(const std::string& setup, const std::string& roots_file,
                      const std::string& publisher = QUORB_TEST_PUBLISHER) {
  const auto file = OpenedFile::OpenProgram((std::string(QUORB_TEST_SETUPS) + "\\" + setup).c_str());
  if (!file) return SignatureCheck::kUnreadable;
  const std::string roots = roots_file.empty() ? "" : ReadText(std::string(QUORB_TEST_PKI) + "\\" + roots_file);
  return VerifySetupSignature(*file, publisher, roots);
}

// Every setup is checked against the same root.pem and the default publisher, so each fixture
// differs from good.exe in the one property its expected result names.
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
      // The right root and publisher, but digests that can be collided.
      {"sha1.exe", SignatureCheck::kMalformed},
      // Unsigned bytes in the certificate table, which the signature's hash leaves out.
      {"padded-table.exe", SignatureCheck::kMalformed},
      {"second-entry.exe", SignatureCheck::kMalformed},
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

// good.exe passes with root.pem in the table above, so kUntrusted here can only come from the
// roots argument.
TEST(CodeSignatureTest, TheSystemsTrustCountsForNothingWithoutOurRoot) {
  // Wine's WinVerifyTrust accepts any root; the launcher's own roots must still decide.
  EXPECT_EQ(Verify("good.exe", ""), SignatureCheck::kUntrusted);
  EXPECT_EQ(Verify("good.exe", "other-root.pem"), SignatureCheck::kUntrusted);
  // The same verifier accepts a chain to the other root once that root is supplied, so the roots
  // text alone decides trust.
  EXPECT_EQ(Verify("other-root.exe", "other-root.pem"), SignatureCheck::kValid);
}

// good.exe carries the default publisher, so a trailing space, a lowercase variant or an empty
// name failing shows the match is exact and case-sensitive.
TEST(CodeSignatureTest, TheCommonNameMustBeExactlyThePublishers) {
  EXPECT_EQ(Verify("good.exe", "root.pem", "QuorbLauncher Test Publisher "), SignatureCheck::kWrongPublisher);
  EXPECT_EQ(Verify("good.exe", "root.pem", "quorblauncher test publisher"), SignatureCheck::kWrongPublisher);
  EXPECT_EQ(Verify("good.exe", "root.pem", ""), SignatureCheck::kWrongPublisher);
}

// The parameter file's detached signature, made by `openssl cms -sign`, over `content`.
SignatureCheck VerifyParams(const std::string& signature_file, const std::string& content,
                            const std::string& roots_file = "root.pem") {
  // The signature files and kt.ini sit in the same fixture directory, which is why kt.ini can also
  // be passed as a "signature".
  const std::string signature = ReadText(std::string(QUORB_TEST_SIGNED_PARAMS) + "\\" + signature_file);
  const std::string roots = roots_file.empty() ? "" : ReadText(std::string(QUORB_TEST_PKI) + "\\" + roots_file);
  // The strings are passed as byte views of pointer and length, so embedded NULs and the exact
  // size count.
  return VerifyDetachedSignature({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                                 {reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()},
                                 QUORB_TEST_PUBLISHER, roots);
}

TEST(DetachedSignatureTest, OnlyThePublishersSignatureOverExactlyTheFileVerifies) {
  const std::string params = ReadText(std::string(QUORB_TEST_SIGNED_PARAMS) + "\\kt.ini");
  ASSERT_FALSE(params.empty());
  std::string changed = params;
  // One character of the first "1,2,0,1" becomes '9', so the length stays the same and
  // kBadSignature comes from the changed content alone.
  changed[changed.find("1,2,0,1")] = '9';
  struct Case {
    const char* what;
    const char* signature;
    std::string content;
    const char* roots;
    SignatureCheck expected;
  };
  // Only one field differs from the "good" row in each case, isolating the cause of its result.
  const Case cases[] = {
      {"good", "good.sig", params, "root.pem", SignatureCheck::kValid},
      {"through an intermediate", "via-intermediate.sig", params, "root.pem", SignatureCheck::kValid},
      {"a changed file", "good.sig", changed, "root.pem", SignatureCheck::kBadSignature},
      {"one more byte", "good.sig", params + "\n", "root.pem", SignatureCheck::kBadSignature},
      {"an empty file", "good.sig", "", "root.pem", SignatureCheck::kBadSignature},
      {"another root", "other-root.sig", params, "root.pem", SignatureCheck::kUntrusted},
      {"no roots", "good.sig", params, "", SignatureCheck::kUntrusted},
      {"only another root", "good.sig", params, "other-root.pem", SignatureCheck::kUntrusted},
      {"an expired signer", "expired.sig", params, "root.pem", SignatureCheck::kUntrusted},
      {"another publisher", "wrong-cn.sig", params, "root.pem", SignatureCheck::kWrongPublisher},
      {"no code signing", "email-eku.sig", params, "root.pem", SignatureCheck::kNotCodeSigning},
      {"SHA-1", "sha1.sig", params, "root.pem", SignatureCheck::kMalformed},
      {"no signed attributes", "no-attributes.sig", params, "root.pem", SignatureCheck::kMalformed},
      {"no signer certificate", "no-certificates.sig", params, "root.pem", SignatureCheck::kMalformed},
      {"content inside", "embedded.sig", params, "root.pem", SignatureCheck::kMalformed},
      {"two signers", "two-signers.sig", params, "root.pem", SignatureCheck::kMalformed},
      // The parameter file is no signature.
      {"not DER", "kt.ini", params, "root.pem", SignatureCheck::kMalformed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyParams(c.signature, c.content, c.roots), c.expected) << c.what;
  }
}

TEST(DetachedSignatureTest, ASignatureThatIsCutOrMissingVerifiesNothing) {
  const std::string params = ReadText(std::string(QUORB_TEST_SIGNED_PARAMS) + "\\kt.ini");
  const std::string good = ReadText(std::string(QUORB_TEST_SIGNED_PARAMS) + "\\good.sig");
  const std::string roots = ReadText(std::string(QUORB_TEST_PKI) + "\\root.pem");
  // With more than 100 bytes, the truncation sizes below (1, 2, half and all but one) are four
  // distinct cuts.
  ASSERT_GT(good.size(), 100u);
  const auto verify = [&](const std::string& signature) {
    return VerifyDetachedSignature({reinterpret_cast<const std::uint8_t*>(params.data()), params.size()},
                                   {reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()},
                                   QUORB_TEST_PUBLISHER, roots);
  };
  // An empty signature reports kNoSignature, unlike any non-empty but incomplete one.
  EXPECT_EQ(verify(""), SignatureCheck::kNoSignature);
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, good.size() / 2, good.size() - 1}) {
    EXPECT_EQ(verify(good.substr(0, size)), SignatureCheck::kMalformed) << size << " bytes";
  }
  // Bytes after the message: not the signature that was made.
  EXPECT_EQ(verify(good + "x"), SignatureCheck::kMalformed);
  // A buffer one byte over kMaxSignatureSize must be rejected as malformed whatever its bytes are.
  EXPECT_EQ(verify(std::string(kMaxSignatureSize + 1, '\x30')), SignatureCheck::kMalformed);
}

}  // namespace
}  // namespace quorb
