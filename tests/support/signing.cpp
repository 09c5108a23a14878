/*
 * Builds signed test inputs with the openssl CLI and library. OpensslSign runs `openssl cms -sign`
 * on a file in a temporary folder. AddUnsignedAttribute decodes a signature, changes it and
 * encodes it again without touching what it signs. AppendSignature puts a DER signature after the
 * content in the trailer that SplitSignature reads back. Failures are recorded as gtest
 * expectations, so a test goes on and fails later on the bytes it gets back.
 */
#include "tests/support/signing.h"

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb::testing {

std::string OpensslSign(const std::string& content, const std::string& pki, const std::string& signer,
                        const std::string& chain, const std::vector<std::string>& extra) {
  ScopedTempDir dir;
  const std::string in = dir.Join("content");
  const std::string out = dir.Join("sig.der");
  // The content goes through a file because the CLI signs a file. The folder and both files go
  // when `dir` leaves scope, after ReadFile has taken the signature.
  WriteFile(in, content);
  std::vector<std::string> argv = {"/usr/bin/openssl",
                                   "cms",
                                   "-sign",
                                   "-binary",
                                   "-outform",
                                   "DER",
                                   "-md",
                                   "sha256",
                                   "-nosmimecap",
                                   "-signer",
                                   pki + "/" + signer + ".pem",
                                   "-inkey",
                                   pki + "/" + signer + ".key",
                                   "-in",
                                   in,
                                   "-out",
                                   out};
  if (!chain.empty()) {
    argv.push_back("-certfile");
    argv.push_back(chain);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Only PATH is passed, so openssl sees no other variable of the test's environment.
  const ProcessResult run = RunProcess(argv, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // A failed run is recorded above, but the output file is still read.
  return ReadFile(out);
}

std::string AddUnsignedAttribute(const std::string& der, const std::string& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(cms, nullptr);
  // DER that does not parse comes back unchanged, after the failed expectation.
  if (cms == nullptr) return der;
  // Only the first signer gets the attribute.
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  // An OID of no meaning to anyone.
  EXPECT_EQ(CMS_unsigned_add1_attr_by_txt(signer, "1.3.6.1.4.1.55555.1", V_ASN1_OCTET_STRING, value.data(),
                                          static_cast<int>(value.size())),
            1);
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &out);
  std::string result =
      length > 0 ? std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length)) : std::string();
  OPENSSL_free(out);
  CMS_ContentInfo_free(cms);
  return result;
}

std::string AppendSignature(const std::string& content, const std::string& der) {
  std::string signed_file = content + der;
  const char info[8] = {0, 0, 2, 0, 0, 0, 0, 0};
  // The trailer after the signature is 8 info bytes, the 4-byte big-endian length of `der` and the
  // 28-byte magic line: 40 bytes in all. For a 1000-byte `der` the length bytes are 00 00 03 E8.
  signed_file.append(info, sizeof(info));
  const auto n = static_cast<std::uint32_t>(der.size());
  signed_file += static_cast<char>(n >> 24);
  signed_file += static_cast<char>(n >> 16);
  signed_file += static_cast<char>(n >> 8);
  signed_file += static_cast<char>(n);
  signed_file += "~Module signature appended~\n";
  return signed_file;
}

std::string SignedParamsText(const std::string& title, int serial, const std::string& expires,
                             const std::string& extra) {
  // Lines end in CR LF. `extra` is pasted unchanged between QUORBVERSION and [SIGNED], so it must
  // bring its own line ends.
  return "[PARAM]\r\nTITLE=" + title + "\r\nQUORBVERSION=1,2,0,1\r\n" + extra +
         "[SIGNED]\r\nSERIAL=" + std::to_string(serial) + "\r\nEXPIRES=" + expires + "\r\n";
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256, EVP_Digest sets `size` to 32, so the hex has 64 characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High nibble first: the byte 0x3c becomes "3c".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace quorb::testing
