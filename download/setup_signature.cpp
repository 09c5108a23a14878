#include "download/setup_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace quorb {
namespace {

constexpr int kContentReadSize = 1 << 20;

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using ScopedCms = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using ScopedStore = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using ScopedX509 = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
void FreeBio(BIO* bio) { BIO_free_all(bio); }
using ScopedBio = std::unique_ptr<BIO, OpenSslDeleter<BIO, FreeBio>>;
void FreeCertStack(STACK_OF(X509) * certs) { sk_X509_free(certs); }
using ScopedCertStack = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), FreeCertStack>>;

std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A source BIO that reads bytes [0, limit) of an opened file, in whatever pieces it is asked for.
struct FileRange {
  const OpenedFile* file;
  std::uint64_t position;
  std::uint64_t limit;
  bool failed;
};

int ReadRange(BIO* bio, char* out, int size) {
  auto* range = static_cast<FileRange*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0 || range->position >= range->limit) return 0;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                                                      range->limit - range->position));
  if (!range->file->ReadAt(range->position, out, count)) {
    range->failed = true;
    return -1;
  }
  range->position += count;
  return static_cast<int>(count);
}

long ControlRange(BIO* bio, int command, long, void*) {
  auto* range = static_cast<FileRange*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_EOF:
      return range->position >= range->limit ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* FileRangeMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "setup file content");
    BIO_meth_set_read(m, ReadRange);
    BIO_meth_set_ctrl(m, ControlRange);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The roots as a store whose chains need no purpose of their own: the code-signing usage is
// checked on the signer below, since OpenSSL knows no code-signing purpose for CMS.
ScopedStore LoadRoots(std::string_view roots_pem, int& count) {
  count = 0;
  ScopedStore store(X509_STORE_new());
  if (!store) return store;
  ScopedBio bio(BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())));
  if (!bio) return nullptr;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    ScopedX509 cert(raw);
    if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++count;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

bool AllowsCodeSigning(X509* cert) {
  // Without the extension every usage would be allowed; a setup signer must name code signing.
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

bool HasCommonName(X509* cert, std::string_view publisher) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return false;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return false;
  const bool same = static_cast<std::size_t>(length) == publisher.size() &&
                    std::memcmp(utf8, publisher.data(), publisher.size()) == 0;
  OPENSSL_free(utf8);
  return same;
}

}  // namespace

std::optional<SignatureTrailer> ParseSignatureTrailer(std::uint64_t file_size, std::span<const std::uint8_t> tail) {
  if (file_size < kSignatureTrailerSize || tail.size() != kSignatureTrailerSize) return std::nullopt;
  if (std::memcmp(tail.data() + kSignatureInfoSize, kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
    return std::nullopt;
  }
  // algorithm 0, hash 0, id type 2 (PKCS#7), signer length 0, key id length 0, three pad bytes.
  static constexpr std::uint8_t kInfo[8] = {0, 0, 2, 0, 0, 0, 0, 0};
  if (std::memcmp(tail.data(), kInfo, sizeof(kInfo)) != 0) return std::nullopt;
  const std::uint32_t signature_size = ReadBigEndian32(tail.data() + 8);
  if (signature_size == 0 || signature_size > kMaxSignatureSize ||
      signature_size > file_size - kSignatureTrailerSize) {
    return std::nullopt;
  }
  SignatureTrailer trailer;
  trailer.signature_size = signature_size;
  trailer.content_size = file_size - kSignatureTrailerSize - signature_size;
  trailer.signature_offset = trailer.content_size;
  return trailer;
}

const char* DescribeSignatureCheck(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kValid: return "valid";
    case SignatureCheck::kNoSignature: return "no appended signature";
    case SignatureCheck::kMalformed: return "the signature is not a detached SHA-256 CMS SignedData with one signer";
    case SignatureCheck::kBadSignature: return "the signature does not match the content";
    case SignatureCheck::kUntrusted: return "the signer does not chain to a trusted root, or is not valid now";
    case SignatureCheck::kNotCodeSigning: return "the signer's certificate does not allow code signing";
    case SignatureCheck::kWrongPublisher: return "the signer is not the expected publisher";
    case SignatureCheck::kUnreadable: return "the file cannot be read";
  }
  return "unknown";
}

SignatureCheck VerifySetupSignature(const OpenedFile& file, std::string_view publisher, std::string_view roots_pem) {
  std::uint8_t tail[kSignatureTrailerSize];
  if (file.size() < kSignatureTrailerSize) return SignatureCheck::kNoSignature;
  if (!file.ReadAt(file.size() - kSignatureTrailerSize, tail, sizeof(tail))) return SignatureCheck::kUnreadable;
  const auto trailer = ParseSignatureTrailer(file.size(), tail);
  if (!trailer) return SignatureCheck::kNoSignature;

  std::vector<std::uint8_t> der(trailer->signature_size);
  if (!file.ReadAt(trailer->signature_offset, der.data(), der.size())) return SignatureCheck::kUnreadable;
  const unsigned char* p = der.data();
  ScopedCms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    ERR_clear_error();
    return SignatureCheck::kMalformed;
  }
  STACK_OF(CMS_SignerInfo)* signer_infos = CMS_get0_SignerInfos(cms.get());
  if (signer_infos == nullptr || sk_CMS_SignerInfo_num(signer_infos) != 1) return SignatureCheck::kMalformed;
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signer_infos, 0), nullptr, nullptr, &digest, nullptr);
  if (digest == nullptr || OBJ_obj2nid(digest->algorithm) != NID_sha256) return SignatureCheck::kMalformed;

  int root_count = 0;
  ScopedStore store = LoadRoots(roots_pem, root_count);
  if (!store || root_count == 0) return SignatureCheck::kUntrusted;

  FileRange range{&file, 0, trailer->content_size, false};
  BIO* source = BIO_new(FileRangeMethod());
  if (source == nullptr) return SignatureCheck::kUnreadable;
  BIO_set_data(source, &range);
  // CMS reads its content 4 KiB at a time; the file is read a megabyte at a time beneath it.
  ScopedBio content(BIO_new(BIO_f_buffer()));
  if (!content || BIO_set_read_buffer_size(content.get(), kContentReadSize) != 1) {
    BIO_free(source);
    return SignatureCheck::kUnreadable;
  }
  BIO_push(content.get(), source);
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (range.failed) return SignatureCheck::kUnreadable;
    return ERR_GET_REASON(error) == CMS_R_CERTIFICATE_VERIFY_ERROR ? SignatureCheck::kUntrusted
                                                                   : SignatureCheck::kBadSignature;
  }
  ScopedCertStack signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return SignatureCheck::kMalformed;
  X509* signer = sk_X509_value(signers.get(), 0);
  if (!AllowsCodeSigning(signer)) return SignatureCheck::kNotCodeSigning;
  if (!HasCommonName(signer, publisher)) return SignatureCheck::kWrongPublisher;
  return SignatureCheck::kValid;
}

}  // namespace quorb
