// quorb-sign: signs a setup program for QuorbLauncher, and checks a signed one.
//
//   quorb-sign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] INPUT OUTPUT
//   quorb-sign verify --roots ROOTS.pem --publisher "Common Name" FILE
//
// `sign` appends a detached SHA-256 CMS signature over all of INPUT, with the signer's
// certificate (and CHAIN's), in the layout the launcher reads:
//   content | signature | info (12 bytes) | "~Module signature appended~\n"
// `verify` applies exactly the launcher's own check, and exits 0 only when it passes.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/setup_signature.h"
#include "platform/opened_file.h"

namespace {

int Usage() {
  std::fputs(
      "usage: quorb-sign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] INPUT OUTPUT\n"
      "       quorb-sign verify --roots ROOTS.pem --publisher NAME FILE\n",
      stderr);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "quorb-sign: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  return 1;
}

std::string ReadText(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> files;
};

bool Parse(int argc, char** argv, Arguments& out) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return false;
      out.options[arg.substr(2)] = argv[++i];
    } else {
      out.files.push_back(arg);
    }
  }
  return true;
}

int Sign(const Arguments& args) {
  if (!args.options.count("cert") || !args.options.count("key") || args.files.size() != 2) return Usage();
  const std::string& input = args.files[0];
  const std::string& output = args.files[1];

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_file(args.options.at("cert").c_str(), "r"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_file(args.options.at("key").c_str(), "r"), BIO_free);
  if (!cert_bio || !key_bio) return Fail("cannot read the certificate or the key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key) return Fail("cannot parse the certificate or the key");

  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  if (args.options.count("chain")) {
    std::unique_ptr<BIO, decltype(&BIO_free)> chain_bio(BIO_new_file(args.options.at("chain").c_str(), "r"), BIO_free);
    if (!chain_bio) return Fail("cannot read the chain");
    while (X509* c = PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
    ERR_clear_error();
  }

  // The content is read as it is hashed: a setup program of any size signs in flat memory.
  std::unique_ptr<BIO, decltype(&BIO_free)> content(BIO_new_file(input.c_str(), "rb"), BIO_free);
  if (!content) return Fail("cannot read " + input);
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP | CMS_PARTIAL;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags), CMS_ContentInfo_free);
  if (!cms || CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) == nullptr ||
      CMS_final(cms.get(), content.get(), nullptr, flags) != 1) {
    return Fail("signing failed");
  }
  unsigned char* raw_der = nullptr;
  const int der_size = i2d_CMS_ContentInfo(cms.get(), &raw_der);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(raw_der,
                                                                     [](unsigned char* p) { OPENSSL_free(p); });
  if (der_size <= 0 || static_cast<std::uint32_t>(der_size) > quorb::kMaxSignatureSize) {
    return Fail("cannot encode the signature");
  }

  std::ifstream in(input, std::ios::binary);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!in || !out) return Fail("cannot write " + output);
  out << in.rdbuf();
  out.write(reinterpret_cast<const char*>(der.get()), der_size);
  const auto trailer = quorb::MakeSignatureTrailer(static_cast<std::uint32_t>(der_size));
  out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
  out.close();
  if (!out) return Fail("cannot write " + output);
  return 0;
}

int Verify(const Arguments& args) {
  if (!args.options.count("roots") || !args.options.count("publisher") || args.files.size() != 1) return Usage();
  bool ok = false;
  const std::string roots = ReadText(args.options.at("roots"), ok);
  if (!ok) return Fail("cannot read " + args.options.at("roots"));
  const auto file = quorb::OpenedFile::OpenProgram(args.files[0].c_str());
  if (!file) return Fail("cannot open " + args.files[0] + ": " + std::strerror(errno));
  const quorb::SignatureCheck check = quorb::VerifySetupSignature(*file, args.options.at("publisher"), roots);
  std::printf("%s: %s\n", args.files[0].c_str(), quorb::DescribeSignatureCheck(check));
  return check == quorb::SignatureCheck::kValid ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  Arguments args;
  if (!Parse(argc, argv, args)) return Usage();
  const std::string command = argv[1];
  if (command == "sign") return Sign(args);
  if (command == "verify") return Verify(args);
  return Usage();
}
