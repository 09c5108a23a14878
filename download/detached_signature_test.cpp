// The parameter file's signature check begun ahead (DetachedSignatureCheck) against the check that
// decodes everything when it is asked (VerifyDetachedSignature): signatures made by the openssl
// CLI, as the operator makes them, under the tests' certificate authority.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/setup_signature.h"
#include "tests/support/files.h"
#include "tests/support/signing.h"

namespace quorb {
namespace {

using testing::OpensslSign;

// The tests' certificate authority folder, set by the build. The cases read root.pem,
// other-root.pem and intermediate.pem from it.
const std::string kPki = QUORB_TEST_PKI;

// Views the string's bytes in place, so the string must outlive every use of the returned span.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Has a [PARAM] and a [SIGNED] section, but the cases here judge only its signature, never its
// contents.
constexpr char kParams[] = "[PARAM]\r\nTITLE=Korvimbale\r\nQUORBVERSION=1,2,0,1\r\n[SIGNED]\r\nSERIAL=7\r\n";

TEST(DetachedSignatureCheckTest, SaysWhatTheCheckOfTheMomentSaysForEverySignature) {
  const std::string params = kParams;
  const std::string root = testing::ReadFile(kPki + "/root.pem");
  ASSERT_FALSE(root.empty());
  const std::string good = OpensslSign(params, kPki, "good");
  // Pairs one signature, content, root list and expected publisher with the outcome that both
  // checks must give.
  struct Case {
    const char* what;
    std::string signature;
    std::string content;
    std::string roots;
    const char* publisher;
    SignatureCheck expected;
  };
  // A changed or empty content gives kBadSignature. A chain to no listed root, or an expired
  // signer, gives kUntrusted. An unrelated root listed beside ours still validates. Signatures
  // that openssl was told to shape differently, and bytes that are no single whole DER signature,
  // give kMalformed. Only empty signature bytes give kNoSignature.
  const Case cases[] = {
      {"good", good, params, root, QUORB_TEST_PUBLISHER, SignatureCheck::kValid},
      {"through an intermediate", OpensslSign(params, kPki, "via-intermediate", kPki + "/intermediate.pem"), params,
       root, QUORB_TEST_PUBLISHER, SignatureCheck::kValid},
      {"a changed file", good, params + "\r\n", root, QUORB_TEST_PUBLISHER, SignatureCheck::kBadSignature},
      {"an empty file", good, "", root, QUORB_TEST_PUBLISHER, SignatureCheck::kBadSignature},
      {"another root", OpensslSign(params, kPki, "other-root-signer"), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kUntrusted},
      {"no roots", good, params, "", QUORB_TEST_PUBLISHER, SignatureCheck::kUntrusted},
      {"roots that are no certificates", good, params, "-----BEGIN CERTIFICATE-----\nnone\n", QUORB_TEST_PUBLISHER,
       SignatureCheck::kUntrusted},
      {"only another root", good, params, testing::ReadFile(kPki + "/other-root.pem"), QUORB_TEST_PUBLISHER,
       SignatureCheck::kUntrusted},
      {"another root beside ours", good, params, testing::ReadFile(kPki + "/other-root.pem") + root,
       QUORB_TEST_PUBLISHER, SignatureCheck::kValid},
      {"an expired signer", OpensslSign(params, kPki, "expired"), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kUntrusted},
      {"another publisher", OpensslSign(params, kPki, "wrong-cn"), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kWrongPublisher},
      {"another publisher expected", good, params, root, "Another Publisher", SignatureCheck::kWrongPublisher},
      {"no code signing", OpensslSign(params, kPki, "email-eku"), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kNotCodeSigning},
      {"SHA-1", OpensslSign(params, kPki, "good", "", {"-md", "sha1"}), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kMalformed},
      {"no signed attributes", OpensslSign(params, kPki, "good", "", {"-noattr"}), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kMalformed},
      {"no signer certificate", OpensslSign(params, kPki, "good", "", {"-nocerts"}), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kMalformed},
      {"content inside", OpensslSign(params, kPki, "good", "", {"-nodetach"}), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kMalformed},
      {"cut", good.substr(0, good.size() - 1), params, root, QUORB_TEST_PUBLISHER, SignatureCheck::kMalformed},
      {"a byte after it", good + "x", params, root, QUORB_TEST_PUBLISHER, SignatureCheck::kMalformed},
      {"not DER", params, params, root, QUORB_TEST_PUBLISHER, SignatureCheck::kMalformed},
      {"too large", std::string(kMaxSignatureSize + 1, '\x30'), params, root, QUORB_TEST_PUBLISHER,
       SignatureCheck::kMalformed},
      {"none", "", params, root, QUORB_TEST_PUBLISHER, SignatureCheck::kNoSignature},
  };
  // Each case goes to both checks: the one that decodes everything when called, and a fresh
  // begun-ahead one. So the two must agree case by case.
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyDetachedSignature(Bytes(c.content), Bytes(c.signature), c.publisher, c.roots), c.expected)
        << c.what;
    DetachedSignatureCheck check(c.roots);
    EXPECT_EQ(check.Verify(Bytes(c.content), Bytes(c.signature), c.publisher), c.expected) << c.what;
  }
}

TEST(DetachedSignatureCheckTest, OneCheckAnswersEachSignatureAsIfItWereTheFirst) {
  const std::string params = kParams;
  const std::string root = testing::ReadFile(kPki + "/root.pem");
  const std::string good = OpensslSign(params, kPki, "good");
  const std::string foreign = OpensslSign(params, kPki, "other-root-signer");
  // One object answers four files in turn, with a refusal before a valid file and a bad signature
  // between two valid ones.
  DetachedSignatureCheck check(root);
  // What a refusal leaves behind in the prepared roots decides nothing about the next file.
  EXPECT_EQ(check.Verify(Bytes(params), Bytes(foreign), QUORB_TEST_PUBLISHER), SignatureCheck::kUntrusted);
  EXPECT_EQ(check.Verify(Bytes(params), Bytes(good), QUORB_TEST_PUBLISHER), SignatureCheck::kValid);
  // One byte appended to the content breaks the digest that the good signature covers.
  EXPECT_EQ(check.Verify(Bytes(params + "x"), Bytes(good), QUORB_TEST_PUBLISHER), SignatureCheck::kBadSignature);
  // Asked again after the bad signature, the same signature is still valid.
  EXPECT_EQ(check.Verify(Bytes(params), Bytes(good), QUORB_TEST_PUBLISHER), SignatureCheck::kValid);
}

TEST(DetachedSignatureCheckTest, ACheckNeverAskedEndsWithItsPreparation) {
  // A run that fails before its file arrives: the preparation is waited for, and nothing is left.
  const std::string root = testing::ReadFile(kPki + "/root.pem");
  // Twenty checks are built and dropped without any Verify call. Each destruction waits for its
  // preparation, and the test requires that none hangs or crashes.
  for (int i = 0; i < 20; ++i) {
    const DetachedSignatureCheck check(root);
  }
}

}  // namespace
}  // namespace quorb
