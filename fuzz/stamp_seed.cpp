// Puts a time-stamping authority's token into a signature, for the signature fuzzer's stamped
// seeds (the openssl CLI makes tokens, but cannot add one to a signer's unsigned attributes):
//   stamp_seed imprint SIG.der             prints the SHA-256 of the signer's signature value, in hex
//   stamp_seed add SIG.der TOKEN.der OUT.der   writes SIG.der with TOKEN.der as its id-aa-timeStampToken
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string der = Read(argv[2]);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
  if (!cms) return 1;
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  if (signer == nullptr) return 1;
  const std::string command = argv[1];
  if (command == "imprint") {
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    unsigned char digest[32];
    unsigned int size = 0;
    if (EVP_Digest(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)), digest, &size,
                   EVP_sha256(), nullptr) != 1) {
      return 1;
    }
    for (unsigned int i = 0; i < size; ++i) std::printf("%02x", digest[i]);
    std::printf("\n");
    return 0;
  }
  if (command != "add" || argc != 5) return 2;
  const std::string token = Read(argv[3]);
  if (CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                    static_cast<int>(token.size())) != 1) {
    return 1;
  }
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &out);
  if (length <= 0) return 1;
  std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(out), length);
  OPENSSL_free(out);
  return 0;
}
