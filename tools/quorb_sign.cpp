// quorb-sign: signs a setup program for QuorbLauncher, and checks a signed one.
//
//   quorb-sign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] [--timestamp-url URL] INPUT OUTPUT
//   quorb-sign verify --roots ROOTS.pem --publisher "Common Name" [--timestamp-anchors TSA-ROOTS.pem] FILE
//   quorb-sign params sign|check ...   (the parameter file: tools/quorb_sign_params.cpp)
//
// `sign` appends a detached SHA-256 CMS signature over all of INPUT, with the signer's
// certificate (and CHAIN's), in the layout the launcher reads:
//   content | signature | info (12 bytes) | "~Module signature appended~\n"
// With --timestamp-url it asks that time-stamping authority (RFC 3161 over HTTP) for a token over
// the signature and adds it to the signer's unsigned attributes, so that the signature outlives
// the signing certificate. `verify` applies exactly the launcher's own check, and exits 0 only
// when it passes; with --timestamp-anchors it honours a timestamp whose authority chains to them,
// and says whether one counted and at which time the signer was checked.
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/setup_signature.h"
#include "platform/opened_file.h"
#include "tools/quorb_sign_params.h"
#include "tools/tool_arguments.h"

namespace quorb {
namespace {

int Usage() {
  std::fputs(
      "usage: quorb-sign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] [--timestamp-url URL] INPUT OUTPUT\n"
      "       quorb-sign verify --roots ROOTS.pem --publisher NAME [--timestamp-anchors TSA-ROOTS.pem] FILE\n"
      "       quorb-sign params sign|check KT.INI ...\n",
      stderr);
  return 2;
}

using quorb::ToolFail;

using Arguments = quorb::ToolArguments;

// An authority's answer is a few kilobytes; more is not an answer.
constexpr std::size_t kMaxTimestampReply = 1u << 20;

std::size_t CollectReply(char* data, std::size_t size, std::size_t count, void* out) {
  auto* reply = static_cast<std::string*>(out);
  if (reply->size() + size * count > kMaxTimestampReply) return 0;
  reply->append(data, size * count);
  return size * count;
}

// Asks the authority at `url` for a token over the SHA-256 of `signature_value`, with its
// certificate in it and a fresh nonce, and checks that the answer grants one for exactly that
// request. The token's DER, or nothing (with the reason on stderr).
std::optional<std::string> RequestTimestamp(const std::string& url, const ASN1_OCTET_STRING* signature_value) {
  unsigned char digest[32];
  unsigned int digest_size = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(signature_value), static_cast<std::size_t>(ASN1_STRING_length(signature_value)),
                 digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> request(TS_REQ_new(), TS_REQ_free);
  std::unique_ptr<TS_MSG_IMPRINT, decltype(&TS_MSG_IMPRINT_free)> imprint(TS_MSG_IMPRINT_new(), TS_MSG_IMPRINT_free);
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algorithm(X509_ALGOR_new(), X509_ALGOR_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> nonce_number(BN_new(), BN_free);
  if (!request || !imprint || !algorithm || !nonce_number ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digest_size)) != 1 ||
      TS_REQ_set_version(request.get(), 1) != 1 || TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
      TS_REQ_set_cert_req(request.get(), 1) != 1 ||
      BN_rand(nonce_number.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> nonce(BN_to_ASN1_INTEGER(nonce_number.get(), nullptr),
                                                                    ASN1_INTEGER_free);
  if (!nonce || TS_REQ_set_nonce(request.get(), nonce.get()) != 1) return std::nullopt;
  unsigned char* raw_query = nullptr;
  const int query_size = i2d_TS_REQ(request.get(), &raw_query);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> query(raw_query,
                                                                       [](unsigned char* p) { OPENSSL_free(p); });
  if (query_size <= 0) return std::nullopt;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/timestamp-query"), curl_slist_free_all);
  std::string reply;
  long status = 0;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, query.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(query_size));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CollectReply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
  const CURLcode result = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200) {
    std::fprintf(stderr, "quorb-sign: the time-stamping authority did not answer: %s (HTTP %ld)\n",
                 result != CURLE_OK ? curl_easy_strerror(result) : "refused", status);
    return std::nullopt;
  }

  const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
  std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> response(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())),
                                                             TS_RESP_free);
  if (!response || p != reinterpret_cast<const unsigned char*>(reply.data()) + reply.size()) {
    std::fputs("quorb-sign: the time-stamping authority's answer is not a timestamp reply\n", stderr);
    return std::nullopt;
  }
  // Granted, for this very request: its imprint, its nonce.
  std::unique_ptr<TS_VERIFY_CTX, decltype(&TS_VERIFY_CTX_free)> check(TS_REQ_to_TS_VERIFY_CTX(request.get(), nullptr),
                                                                      TS_VERIFY_CTX_free);
  if (!check) return std::nullopt;
  TS_VERIFY_CTX_set_flags(check.get(), TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
  PKCS7* token = TS_RESP_get_token(response.get());
  if (token == nullptr || TS_RESP_verify_response(check.get(), response.get()) != 1) {
    std::fputs("quorb-sign: the time-stamping authority granted no token for this signature\n", stderr);
    return std::nullopt;
  }
  unsigned char* raw_token = nullptr;
  const int token_size = i2d_PKCS7(token, &raw_token);
  if (token_size <= 0) return std::nullopt;
  std::string der(reinterpret_cast<const char*>(raw_token), static_cast<std::size_t>(token_size));
  OPENSSL_free(raw_token);
  return der;
}

int Sign(const Arguments& args) {
  if (!args.options.count("cert") || !args.options.count("key") || args.files.size() != 2) return Usage();
  const std::string& input = args.files[0];
  const std::string& output = args.files[1];

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_file(args.options.at("cert").c_str(), "r"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_file(args.options.at("key").c_str(), "r"), BIO_free);
  if (!cert_bio || !key_bio) return ToolFail("cannot read the certificate or the key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key) return ToolFail("cannot parse the certificate or the key");

  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  if (args.options.count("chain")) {
    std::unique_ptr<BIO, decltype(&BIO_free)> chain_bio(BIO_new_file(args.options.at("chain").c_str(), "r"), BIO_free);
    if (!chain_bio) return ToolFail("cannot read the chain");
    while (X509* c = PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
    ERR_clear_error();
  }

  // The content is read as it is hashed: a setup program of any size signs in flat memory.
  std::unique_ptr<BIO, decltype(&BIO_free)> content(BIO_new_file(input.c_str(), "rb"), BIO_free);
  if (!content) return ToolFail("cannot read " + input);
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP | CMS_PARTIAL;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags), CMS_ContentInfo_free);
  CMS_SignerInfo* signer = cms ? CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) : nullptr;
  if (signer == nullptr || CMS_final(cms.get(), content.get(), nullptr, flags) != 1) return ToolFail("signing failed");
  if (args.options.count("timestamp-url")) {
    // The token vouches for the signature value, so it can only be asked for once that exists;
    // it goes where the signature does not cover it, among the unsigned attributes.
    const auto token = RequestTimestamp(args.options.at("timestamp-url"), CMS_SignerInfo_get0_signature(signer));
    if (!token) return ToolFail("cannot timestamp the signature");
    if (CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token->data(),
                                      static_cast<int>(token->size())) != 1) {
      return ToolFail("cannot add the timestamp");
    }
  }
  unsigned char* raw_der = nullptr;
  const int der_size = i2d_CMS_ContentInfo(cms.get(), &raw_der);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(raw_der,
                                                                     [](unsigned char* p) { OPENSSL_free(p); });
  if (der_size <= 0 || static_cast<std::uint32_t>(der_size) > quorb::kMaxSignatureSize) {
    return ToolFail("cannot encode the signature");
  }

  std::ifstream in(input, std::ios::binary);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!in || !out) return ToolFail("cannot write " + output);
  out << in.rdbuf();
  out.write(reinterpret_cast<const char*>(der.get()), der_size);
  const auto trailer = quorb::MakeSignatureTrailer(static_cast<std::uint32_t>(der_size));
  out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
  out.close();
  if (!out) return ToolFail("cannot write " + output);
  return 0;
}

int Verify(const Arguments& args) {
  if (!args.options.count("roots") || !args.options.count("publisher") || args.files.size() != 1) return Usage();
  const std::optional<std::string> roots = quorb::ReadToolFile(args.options.at("roots"));
  if (!roots) return ToolFail("cannot read " + args.options.at("roots"));
  const bool honours_timestamps = args.options.count("timestamp-anchors") != 0;
  std::string timestamp_roots;
  if (honours_timestamps) {
    const std::optional<std::string> anchors = quorb::ReadToolFile(args.options.at("timestamp-anchors"));
    if (!anchors) return ToolFail("cannot read " + args.options.at("timestamp-anchors"));
    timestamp_roots = *anchors;
  }
  const auto file = quorb::OpenedFile::OpenProgram(args.files[0].c_str());
  if (!file) return ToolFail("cannot open " + args.files[0] + ": " + std::strerror(errno));
  std::optional<std::int64_t> stamped_at;
  const quorb::SignatureCheck check =
      quorb::VerifySetupSignature(*file, args.options.at("publisher"), *roots, timestamp_roots, &stamped_at);
  std::printf("%s: %s\n", args.files[0].c_str(), quorb::DescribeSignatureCheck(check));
  if (honours_timestamps) {
    if (stamped_at) {
      const auto time = static_cast<std::time_t>(*stamped_at);
      std::tm tm{};
      char text[32] = "?";
      if (gmtime_r(&time, &tm) != nullptr) std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
      std::printf("%s: a timestamp counted: the signer was checked at %s\n", args.files[0].c_str(), text);
    } else {
      std::printf("%s: no timestamp counted: the signer was checked at the current time\n", args.files[0].c_str());
    }
  }
  return check == quorb::SignatureCheck::kValid ? 0 : 1;
}

int RunCommand(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  // The parameter file's commands read their own command line (it has an option without a value).
  if (command == "params") return ParamsCommand(argc, argv);
  Arguments args;
  if (!ParseToolArguments(argc, argv, 2, args)) return Usage();
  if (command == "sign") return Sign(args);
  if (command == "verify") return Verify(args);
  return Usage();
}

}  // namespace
}  // namespace quorb

int main(int argc, char** argv) { return quorb::RunCommand(argc, argv); }
