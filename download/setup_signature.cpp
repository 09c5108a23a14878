#include "download/setup_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/formats/signature_der.h"

namespace quorb {
namespace {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using ScopedCms = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using ScopedStore = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using ScopedDigest = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ScopedX509 = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
void FreeBio(BIO* bio) { BIO_free_all(bio); }
using ScopedBio = std::unique_ptr<BIO, OpenSslDeleter<BIO, FreeBio>>;
void FreeCertStack(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using ScopedCertStack = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), FreeCertStack>>;

std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The roots as a store whose chains need no purpose of their own and no time: the signer policy
// decides the usages, and the validity at the time that applies, on the chain's facts.
ScopedStore LoadRoots(std::string_view roots_pem) {
  ScopedStore store(X509_STORE_new());
  if (!store) return store;
  ScopedBio bio(BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())));
  if (!bio) return nullptr;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    ScopedX509 cert(raw);
    X509_STORE_add_cert(store.get(), cert.get());
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
  return store;
}

std::int64_t ReadTime(const ASN1_TIME* time, bool& ok) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ok = false;
    return 0;
  }
  return SecondsSinceEpoch(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// What the signer policy needs to know of `cert`, read by OpenSSL. A validity that does not read
// makes a certificate valid at no time.
CertificateFacts ReadCertificate(X509* cert) {
  CertificateFacts facts;
  unsigned char* subject = nullptr;
  const int subject_size = i2d_X509_NAME(X509_get_subject_name(cert), &subject);
  if (subject_size > 0) {
    facts.common_names = ReadCommonNames({subject, static_cast<std::size_t>(subject_size)});
  }
  OPENSSL_free(subject);

  const int eku_index = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
  if (eku_index >= 0) {
    facts.has_extended_key_usage = true;
    facts.extended_key_usage_critical = X509_EXTENSION_get_critical(X509_get_ext(cert, eku_index)) == 1;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (usages == nullptr) {
      facts.extended_key_usage_unreadable = true;
    } else {
      for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        char text[128];
        const int length = OBJ_obj2txt(text, sizeof(text), sk_ASN1_OBJECT_value(usages, i), 1);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(text)) {
          facts.extended_key_usage_unreadable = true;
        } else {
          facts.extended_key_usages.emplace_back(text, static_cast<std::size_t>(length));
        }
      }
      EXTENDED_KEY_USAGE_free(usages);
    }
  }
  const std::uint32_t flags = X509_get_extension_flags(cert);
  // A basic constraints extension that does not read is taken for an authority's.
  facts.is_authority = (flags & EXFLAG_CA) != 0 ||
                       ((flags & EXFLAG_INVALID) != 0 && X509_get_ext_by_NID(cert, NID_basic_constraints, -1) >= 0);
  facts.has_key_usage = (flags & EXFLAG_KUSAGE) != 0;
  facts.allows_digital_signature = (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
  bool ok = true;
  facts.not_before = ReadTime(X509_get0_notBefore(cert), ok);
  facts.not_after = ReadTime(X509_get0_notAfter(cert), ok);
  if (!ok) {
    facts.not_before = 1;
    facts.not_after = 0;
  }
  ERR_clear_error();
  return facts;
}

// The chain of `cert` to one of the roots in `store` (LoadRoots) through the `carried`
// certificates, as facts. Nothing when the chain could not be tried at all.
std::optional<ChainFacts> ReadChain(X509* cert, STACK_OF(X509) * carried, X509_STORE* store) {
  ChainFacts facts;
  std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>> chain(X509_STORE_CTX_new());
  if (store == nullptr || !chain || X509_STORE_CTX_init(chain.get(), store, cert, carried) != 1) return std::nullopt;
  facts.ends_at_given_root = X509_verify_cert(chain.get()) == 1;
  ERR_clear_error();
  if (!facts.ends_at_given_root) {
    facts.certificates.push_back(ReadCertificate(cert));
    return facts;
  }
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(chain.get());
  for (int i = 0; i < sk_X509_num(built); ++i) facts.certificates.push_back(ReadCertificate(sk_X509_value(built, i)));
  return facts;
}

std::optional<ChainFacts> ReadChain(X509* cert, STACK_OF(X509) * carried, std::string_view roots_pem) {
  const ScopedStore store = LoadRoots(roots_pem);
  return ReadChain(cert, carried, store.get());
}

// The signature is over plain data, and says so in what it signed: another content type would
// make the same bytes mean something else to another reader.
bool SignsPlainData(CMS_ContentInfo* cms, CMS_SignerInfo* info) {
  if (OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data) return false;
  const auto* signed_type = static_cast<const ASN1_OBJECT*>(
      CMS_signed_get0_data_by_OBJ(info, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
  return signed_type != nullptr && OBJ_obj2nid(signed_type) == NID_pkcs7_data;
}

// Whether the token signer `signer`'s signed ESS attributes name `authority`, its certificate:
// signingCertificate and signingCertificateV2 each at most once with one value, at least one of
// them there, and each one there naming it (platform/formats/signature_der.h).
bool NamesAuthority(CMS_SignerInfo* signer, X509* authority) {
  bool named = false;
  for (const auto& [nid, version2] :
       {std::pair{NID_id_smime_aa_signingCertificate, false}, std::pair{NID_id_smime_aa_signingCertificateV2, true}}) {
    const int index = CMS_signed_get_attr_by_NID(signer, nid, -1);
    if (index < 0) continue;
    if (CMS_signed_get_attr_by_NID(signer, nid, index) >= 0) return false;
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
    if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) != 1) return false;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) return false;
    const auto id = ReadSigningCertificate(
        {value->value.sequence->data, static_cast<std::size_t>(value->value.sequence->length)}, version2);
    if (!id) return false;
    const EVP_MD* algorithm = nullptr;
    switch (id->algorithm) {
      case CertificateHash::kSha1:
        algorithm = EVP_sha1();
        break;
      case CertificateHash::kSha256:
        algorithm = EVP_sha256();
        break;
      case CertificateHash::kSha384:
        algorithm = EVP_sha384();
        break;
      case CertificateHash::kSha512:
        algorithm = EVP_sha512();
        break;
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_size = 0;
    if (X509_digest(authority, algorithm, hash, &hash_size) != 1 || hash_size != id->hash.size() ||
        CRYPTO_memcmp(hash, id->hash.data(), hash_size) != 0) {
      ERR_clear_error();
      return false;
    }
    named = true;
  }
  return named;
}

// The token of a time-stamping authority on the signer's signature `info`, as facts: the one
// id-aa-timeStampToken attribute with one value, a CMS SignedData of a TSTInfo whose signature
// holds, whose imprint is the SHA-256 of the signer's signature value, and whose signer chains to
// `timestamp_roots_pem`. Anything else is a timestamp that is not found or does not count.
TimestampFacts ReadTimestamp(CMS_SignerInfo* info, std::string_view timestamp_roots_pem) {
  TimestampFacts facts;
  const int index = CMS_unsigned_get_attr_by_NID(info, NID_id_smime_aa_timeStampToken, -1);
  if (index < 0 || CMS_unsigned_get_attr_by_NID(info, NID_id_smime_aa_timeStampToken, index) >= 0) return facts;
  X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(info, index);
  if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) != 1) return facts;
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return facts;
  const unsigned char* p = value->value.sequence->data;
  const long size = value->value.sequence->length;
  ScopedCms token(d2i_CMS_ContentInfo(nullptr, &p, size));
  if (!token || p != value->value.sequence->data + size ||
      OBJ_obj2nid(CMS_get0_type(token.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(token.get())) != NID_id_smime_ct_TSTInfo || CMS_is_detached(token.get()) != 0) {
    ERR_clear_error();
    return facts;
  }
  STACK_OF(CMS_SignerInfo)* token_signers = CMS_get0_SignerInfos(token.get());
  ASN1_OCTET_STRING** content = CMS_get0_content(token.get());
  if (token_signers == nullptr || sk_CMS_SignerInfo_num(token_signers) != 1 || content == nullptr ||
      *content == nullptr) {
    return facts;
  }
  const auto tst_info =
      ReadTimestampInfo({ASN1_STRING_get0_data(*content), static_cast<std::size_t>(ASN1_STRING_length(*content))});
  if (!tst_info) return facts;
  facts.found = true;
  facts.time = tst_info->time;

  // The token's own SHA-256 signature over its TSTInfo, by the certificate it carries (as on
  // Windows); its chain is decided below, at the token's time.
  X509_ALGOR* token_digest = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(token_signers, 0), nullptr, nullptr, &token_digest, nullptr);
  facts.token_signature_holds =
      token_digest != nullptr && OBJ_obj2nid(token_digest->algorithm) == NID_sha256 &&
      CMS_verify(token.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
  ERR_clear_error();

  const ASN1_OCTET_STRING* signature_value = CMS_SignerInfo_get0_signature(info);
  unsigned char imprint[32];
  unsigned int imprint_size = 0;
  facts.imprint_matches =
      signature_value != nullptr && tst_info->imprint_is_sha256 && tst_info->imprint.size() == sizeof(imprint) &&
      EVP_Digest(ASN1_STRING_get0_data(signature_value), static_cast<std::size_t>(ASN1_STRING_length(signature_value)),
                 imprint, &imprint_size, EVP_sha256(), nullptr) == 1 &&
      imprint_size == sizeof(imprint) && CRYPTO_memcmp(imprint, tst_info->imprint.data(), sizeof(imprint)) == 0;

  if (!facts.token_signature_holds) return facts;
  X509* authority = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(token_signers, 0), nullptr, &authority, nullptr, nullptr);
  if (authority == nullptr) {
    facts.token_signature_holds = false;
    return facts;
  }
  facts.names_authority = NamesAuthority(sk_CMS_SignerInfo_value(token_signers, 0), authority);
  ScopedCertStack carried(CMS_get1_certs(token.get()));
  if (auto chain = ReadChain(authority, carried.get(), timestamp_roots_pem)) facts.authority = std::move(*chain);
  return facts;
}

// The held-back bytes: the largest signature with its trailer.
constexpr std::size_t kHeldBack = kMaxSignatureSize + kSignatureTrailerSize;
// A large stream's ring: the held-back bytes, and two megabytes on their way to the hash. While the
// end of an announced size is far off nothing is held back, and the whole ring is room: three of
// the download's receives (1 MiB), so that one receive is copied in while those before it are
// hashed, rather than waiting for the hash to empty the ring.
constexpr std::size_t kRingSize = kHeldBack + (2u << 20);
// A small stream (a redirect's page, the fuzzer's inputs) stays in a small buffer and starts no
// thread; all of it is hashed in Finish.
constexpr std::size_t kSmallHeld = 64u << 10;
// Steps in which the bytes go into the ring and through the hash: small enough that the hash
// starts soon after the bytes arrive and room comes back steadily, large enough that taking
// turns costs nothing next to the copying and the hashing.
constexpr std::size_t kCopyStep = 256u << 10;
constexpr std::size_t kHashStep = 256u << 10;
// The worker sleeps until this much is waiting (or the stream ends): a slow download that arrives
// in small pieces would otherwise wake it, at a cost, for each of them.
constexpr std::size_t kWakeBytes = 512u << 10;
// The caller waits for room only in a full ring, and so only while at least this much of it may be
// hashed: enough to have woken the worker.
static_assert(kRingSize - kHeldBack >= kWakeBytes);
// Finish joins held-back bytes that wrap around the ring by copying their newer part behind their
// older one, which needs room for the held-back bytes and that part again.
static_assert(2 * kHeldBack <= kRingSize);
constexpr std::size_t kFileReadSize = 1u << 20;

// The checks of CMS_verify, against a digest of the content computed by the caller: the
// signature covers the signed attributes, and their message digest is the content's; then the
// signer policy decides on the facts of the signer's chain, and of the timestamp.
// `decoded_roots`, when given, are `roots_pem` decoded ahead (DetachedSignatureCheck).
SignatureVerdict VerifySignedDigest(std::span<const std::uint8_t> der, std::span<const unsigned char> digest,
                                    std::string_view publisher, std::string_view roots_pem,
                                    std::string_view timestamp_roots_pem, X509_STORE* decoded_roots = nullptr) {
  const unsigned char* p = der.data();
  ScopedCms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    ERR_clear_error();
    return {SignatureCheck::kMalformed, std::nullopt};
  }
  STACK_OF(CMS_SignerInfo)* signer_infos = CMS_get0_SignerInfos(cms.get());
  if (signer_infos == nullptr || sk_CMS_SignerInfo_num(signer_infos) != 1)
    return {SignatureCheck::kMalformed, std::nullopt};
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(signer_infos, 0);
  // Without signed attributes there would be no digest of the content to compare.
  if (CMS_signed_get_attr_count(info) <= 0 || !SignsPlainData(cms.get(), info))
    return {SignatureCheck::kMalformed, std::nullopt};
  // The signer's certificate must travel with the signature.
  if (CMS_set1_signers_certs(cms.get(), nullptr, 0) != 1) {
    ERR_clear_error();
    return {SignatureCheck::kMalformed, std::nullopt};
  }
  X509* signer = nullptr;
  X509_ALGOR* digest_algorithm = nullptr;
  CMS_SignerInfo_get0_algs(info, nullptr, &signer, &digest_algorithm, nullptr);
  if (signer == nullptr || digest_algorithm == nullptr || OBJ_obj2nid(digest_algorithm->algorithm) != NID_sha256 ||
      digest.size() != 32) {
    return {SignatureCheck::kMalformed, std::nullopt};
  }

  CodeSignatureFacts facts;
  ScopedCertStack certs(CMS_get1_certs(cms.get()));
  auto chain = decoded_roots != nullptr ? ReadChain(signer, certs.get(), decoded_roots)
                                        : ReadChain(signer, certs.get(), roots_pem);
  if (!chain) return {SignatureCheck::kUnreadable, std::nullopt};
  facts.signer = std::move(*chain);
  // A signer under no root of ours is refused before its signature is looked at.
  if (!facts.signer.ends_at_given_root) return {SignatureCheck::kUntrusted, std::nullopt};
  if (CMS_SignerInfo_verify(info) != 1) {
    ERR_clear_error();
    return {SignatureCheck::kBadSignature, std::nullopt};
  }
  const auto* signed_digest = static_cast<const ASN1_OCTET_STRING*>(
      CMS_signed_get0_data_by_OBJ(info, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  if (signed_digest == nullptr || static_cast<std::size_t>(ASN1_STRING_length(signed_digest)) != digest.size() ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(signed_digest), digest.data(), digest.size()) != 0) {
    return {SignatureCheck::kBadSignature, std::nullopt};
  }
  // Without roots for authorities no timestamp counts, and none is read.
  if (!timestamp_roots_pem.empty()) facts.timestamp = ReadTimestamp(info, timestamp_roots_pem);
  return DecideSignature(facts, publisher, CurrentTime());
}

// The detached `signature` over `content`, whose SHA-256 `sha256` computes; `decoded_roots` as
// VerifySignedDigest takes them.
SignatureCheck VerifyDetached(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
                              std::string_view publisher, std::string_view roots_pem,
                              std::string_view timestamp_roots_pem, const EVP_MD* sha256, X509_STORE* decoded_roots) {
  if (signature.empty()) return SignatureCheck::kNoSignature;
  if (signature.size() > kMaxSignatureSize) return SignatureCheck::kMalformed;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &digest_size, sha256, nullptr) != 1) {
    return SignatureCheck::kUnreadable;
  }
  return VerifySignedDigest(signature, {digest, digest_size}, publisher, roots_pem, timestamp_roots_pem, decoded_roots)
      .check;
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
  if (signature_size == 0 || signature_size > kMaxSignatureSize || signature_size > file_size - kSignatureTrailerSize) {
    return std::nullopt;
  }
  SignatureTrailer trailer;
  trailer.signature_size = signature_size;
  trailer.content_size = file_size - kSignatureTrailerSize - signature_size;
  trailer.signature_offset = trailer.content_size;
  return trailer;
}

std::array<std::uint8_t, kSignatureTrailerSize> MakeSignatureTrailer(std::uint32_t signature_size) {
  std::array<std::uint8_t, kSignatureTrailerSize> trailer{};
  // algorithm 0, hash 0, id type 2 (PKCS#7), signer length 0, key id length 0, three pad bytes.
  trailer[2] = 2;
  trailer[8] = static_cast<std::uint8_t>(signature_size >> 24);
  trailer[9] = static_cast<std::uint8_t>(signature_size >> 16);
  trailer[10] = static_cast<std::uint8_t>(signature_size >> 8);
  trailer[11] = static_cast<std::uint8_t>(signature_size);
  std::copy(kSignatureMagic.begin(), kSignatureMagic.end(), trailer.begin() + kSignatureInfoSize);
  return trailer;
}

// Offsets are counted from the file's start: the ring holds the bytes [hashed, total) at their
// offset modulo kRingSize. While the worker runs, `mutex` guards hashed, hashable, end and failed;
// the worker reads the ring only in [hashed, hashable) and the caller writes it only past total,
// so neither touches bytes the other is using.
struct SetupSignatureStream::State {
  enum class End { kNone, kDrain, kDiscard };

  ScopedDigest context{EVP_MD_CTX_new()};
  std::vector<std::uint8_t> buffer;  // a small stream's bytes from offset 0, or the ring
  bool ring = false;
  std::uint64_t hash_directly_until = 0;
  std::thread worker;  // not joinable: the caller hashes
  std::mutex mutex;
  std::condition_variable work;  // for the worker: bytes to hash, or an end
  std::condition_variable room;  // for the caller: room in the ring, or a failure
  std::uint64_t hashed = 0;      // taken into the digest
  std::uint64_t hashable = 0;    // may be hashed: cannot be the signature or its trailer
  End end = End::kNone;
  bool failed = false;  // hashing failed, or the stream is used up: nothing verifies

  ~State() { Stop(End::kDiscard); }

  // Hashes the next piece of [hashed, hashable), with `lock` held on entry and on return but not
  // while hashing. False when nothing is left to hash or hashing failed.
  bool HashStep(std::unique_lock<std::mutex>& lock) {
    if (failed || hashable == hashed) return false;
    const auto at = static_cast<std::size_t>(hashed % kRingSize);
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>({hashable - hashed, kRingSize - at, kHashStep}));
    lock.unlock();
    const bool ok = EVP_DigestUpdate(context.get(), buffer.data() + at, count) == 1;
    lock.lock();
    if (ok) {
      hashed += count;
    } else {
      failed = true;
    }
    room.notify_one();
    return ok;
  }

  void Work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return hashable - hashed >= kWakeBytes || end != End::kNone || failed; });
      if (end == End::kDiscard) return;
      // Nothing hashed: a failure, or a drained ring that is to end.
      if (!HashStep(lock)) return;
    }
  }

  // Ends the worker, after it has hashed all it may (kDrain) or at once (kDiscard).
  void Stop(End how) {
    if (!worker.joinable()) return;
    {
      const std::lock_guard lock(mutex);
      end = how;
    }
    work.notify_one();
    worker.join();
    end = End::kNone;
  }

  // A small stream outgrows its buffer, or may start hashing: its bytes move to the ring and a
  // worker starts.
  void StartRing(std::uint64_t total) {
    std::vector<std::uint8_t> ring_buffer(kRingSize);
    std::copy(buffer.begin(), buffer.end(), ring_buffer.begin());
    buffer.swap(ring_buffer);
    ring = true;
    hashed = 0;
    hashable = Hashable(total);
    try {
      worker = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller hashes as it goes (HashOnCaller), slower but the same.
    }
  }

  // What of the first `total` bytes cannot be the signature or its trailer: all but the last
  // kHeldBack, and all before the last kHeldBack of the announced size.
  std::uint64_t Hashable(std::uint64_t total) const {
    const std::uint64_t behind = total > kHeldBack ? total - kHeldBack : 0;
    return std::max(behind, std::min(total, hash_directly_until));
  }

  void HashOnCaller() {
    std::unique_lock lock(mutex);
    while (HashStep(lock)) {
    }
  }
};

SetupSignatureStream::SetupSignatureStream() : m_state(std::make_unique<State>()) { Reset(); }

SetupSignatureStream::~SetupSignatureStream() = default;

void SetupSignatureStream::Reset() {
  State& s = *m_state;
  // Queued bytes of the file that was abandoned must not reach the new digest.
  s.Stop(State::End::kDiscard);
  s.buffer = {};
  s.ring = false;
  s.hash_directly_until = 0;
  s.hashed = 0;
  s.hashable = 0;
  m_signedSize = 0;
  m_stampedAt.reset();
  m_wholeSha256.reset();
  s.failed = s.context == nullptr || EVP_DigestInit_ex(s.context.get(), EVP_sha256(), nullptr) != 1;
  m_total = 0;
}

void SetupSignatureStream::ExpectSize(std::uint64_t size) {
  if (m_total == 0 && size > kHeldBack) m_state->hash_directly_until = size - kHeldBack;
}

bool SetupSignatureStream::Append(const void* data, std::size_t size) {
  State& s = *m_state;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (!s.ring) {
    if (s.failed) return false;
    if (s.hash_directly_until == 0 && size <= kSmallHeld - s.buffer.size()) {
      s.buffer.insert(s.buffer.end(), bytes, bytes + size);
      m_total += size;
      return true;
    }
    s.StartRing(m_total);
  }
  while (size > 0) {
    std::uint64_t free = 0;
    {
      std::unique_lock lock(s.mutex);
      s.room.wait(lock, [&] { return s.failed || m_total - s.hashed < kRingSize; });
      if (s.failed) return false;
      free = kRingSize - (m_total - s.hashed);
    }
    const auto at = static_cast<std::size_t>(m_total % kRingSize);
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>({size, free, kRingSize - at, kCopyStep}));
    std::memcpy(s.buffer.data() + at, bytes, count);
    bytes += count;
    size -= count;
    m_total += count;
    bool wake = false;
    {
      const std::lock_guard lock(s.mutex);
      s.hashable = s.Hashable(m_total);
      wake = s.hashable - s.hashed >= kWakeBytes;
    }
    if (!s.worker.joinable()) {
      s.HashOnCaller();
    } else if (wake) {
      s.work.notify_one();
    }
  }
  const std::lock_guard lock(s.mutex);
  return !s.failed;
}

SignatureCheck SetupSignatureStream::Finish(std::string_view publisher, std::string_view roots_pem,
                                            std::string_view timestamp_roots_pem) {
  State& s = *m_state;
  m_stampedAt.reset();
  m_wholeSha256.reset();
  s.Stop(State::End::kDrain);
  s.HashOnCaller();  // what a worker that could not start left
  if (s.failed) return SignatureCheck::kUnreadable;
  s.failed = true;  // the stream is used up
  // The bytes not hashed, in one piece. Drained, the ring holds at most the held-back bytes. If
  // they wrap around its end they lie in two parts, the older at its end and the newer at its
  // start, with room between:
  //
  //   before:  [newer | room ............ | older]
  //   after:   [newer | older | newer copy | room]
  //                   ^ held
  //
  // (Turning the whole ring instead took some 5 ms at the end of every large update.)
  const auto unhashed = static_cast<std::size_t>(m_total - s.hashed);
  if (unhashed > kHeldBack) return SignatureCheck::kUnreadable;  // not drained: cannot happen
  std::size_t at = s.ring ? static_cast<std::size_t>(s.hashed % kRingSize) : 0;
  if (at + unhashed > s.buffer.size()) {
    const std::size_t older = s.buffer.size() - at;
    const std::size_t newer = unhashed - older;
    std::memmove(s.buffer.data() + newer, s.buffer.data() + at, older);
    std::memcpy(s.buffer.data() + newer + older, s.buffer.data(), newer);
    at = newer;
  }
  const std::span<const std::uint8_t> held(s.buffer.data() + at, unhashed);
  if (held.size() < kSignatureTrailerSize) return SignatureCheck::kNoSignature;
  const auto trailer = ParseSignatureTrailer(m_total, held.subspan(held.size() - kSignatureTrailerSize));
  if (!trailer) return SignatureCheck::kNoSignature;
  // The held bytes begin inside the content: the signature and its trailer always fit in them,
  // unless a file shorter than it promised was hashed too far.
  const std::uint64_t held_offset = m_total - held.size();
  if (trailer->content_size < held_offset) return SignatureCheck::kMalformed;
  const auto content_in_held = static_cast<std::size_t>(trailer->content_size - held_offset);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // The whole file's digest goes on from the content's: only the signature and its trailer are
  // hashed again.
  ScopedDigest whole(EVP_MD_CTX_new());
  if (EVP_DigestUpdate(s.context.get(), held.data(), content_in_held) != 1 || !whole ||
      EVP_MD_CTX_copy_ex(whole.get(), s.context.get()) != 1 ||
      EVP_DigestFinal_ex(s.context.get(), digest, &digest_size) != 1) {
    return SignatureCheck::kUnreadable;
  }
  const SignatureVerdict verdict = VerifySignedDigest(held.subspan(content_in_held, trailer->signature_size),
                                                      {digest, digest_size}, publisher, roots_pem, timestamp_roots_pem);
  m_stampedAt = verdict.stamped_at;
  if (verdict.check != SignatureCheck::kValid) return verdict.check;
  std::array<std::uint8_t, 32> whole_digest{};
  unsigned int whole_size = 0;
  if (EVP_DigestUpdate(whole.get(), held.data() + content_in_held, held.size() - content_in_held) != 1 ||
      EVP_DigestFinal_ex(whole.get(), whole_digest.data(), &whole_size) != 1 || whole_size != whole_digest.size()) {
    return SignatureCheck::kUnreadable;
  }
  m_wholeSha256 = whole_digest;
  m_signedSize = trailer->content_size;
  return verdict.check;
}

SignatureCheck VerifySetupSignature(const OpenedFile& file, std::string_view publisher, std::string_view roots_pem,
                                    std::string_view timestamp_roots_pem, std::optional<std::int64_t>* stamped_at) {
  if (stamped_at != nullptr) stamped_at->reset();
  SetupSignatureStream stream;
  std::vector<std::uint8_t> buffer(kFileReadSize);
  for (std::uint64_t offset = 0; offset < file.size();) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.size() - offset));
    if (!file.ReadAt(offset, buffer.data(), count)) return SignatureCheck::kUnreadable;
    if (!stream.Append(buffer.data(), count)) return SignatureCheck::kUnreadable;
    offset += count;
  }
  const SignatureCheck check = stream.Finish(publisher, roots_pem, timestamp_roots_pem);
  if (stamped_at != nullptr) *stamped_at = stream.stamped_at();
  return check;
}

SignatureCheck VerifyDownloadedSetup(SetupSignatureStream& stream, const OpenedFile& /*setup*/,
                                     std::string_view publisher, std::string_view roots_pem,
                                     std::string_view timestamp_roots_pem) {
  // The bytes were hashed as they were written: the file is not read again.
  return stream.Finish(publisher, roots_pem, timestamp_roots_pem);
}

SignatureCheck VerifyDetachedSignature(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
                                       std::string_view publisher, std::string_view roots_pem,
                                       std::string_view timestamp_roots_pem) {
  return VerifyDetached(content, signature, publisher, roots_pem, timestamp_roots_pem, EVP_sha256(), nullptr);
}

// What a parameter file's check needs of OpenSSL, made ready on a thread of its own. OpenSSL
// finds an algorithm in its provider on the algorithm's first fetch, and keeps it for every later
// fetch in the process: what is fetched here and freed again makes the check's own fetches cheap.
struct DetachedSignatureCheck::State {
  std::string_view roots_pem;
  std::thread thread;  // not joinable: prepared, or to be prepared on the caller
  bool prepared = false;
  ScopedStore roots;
  std::unique_ptr<EVP_MD, OpenSslDeleter<EVP_MD, EVP_MD_free>> sha256;

  void Prepare() {
    roots = LoadRoots(roots_pem);
    sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    // The key types and signature algorithms of the signer's certificate and of its chain: the
    // signature is decoded with the former and checked with the latter.
    for (const char* type : {"RSA", "EC"}) EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, type, nullptr));
    for (const char* algorithm : {"RSA", "ECDSA"}) {
      EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, algorithm, nullptr));
    }
    ERR_clear_error();
    prepared = true;
  }

  void Wait() {
    if (thread.joinable()) thread.join();
    if (!prepared) Prepare();
  }
};

DetachedSignatureCheck::DetachedSignatureCheck(std::string_view roots_pem) : m_state(std::make_unique<State>()) {
  m_state->roots_pem = roots_pem;
  try {
    m_state->thread = std::thread([state = m_state.get()] { state->Prepare(); });
  } catch (const std::system_error&) {
    // No thread to be had: Verify prepares, as VerifyDetachedSignature would.
  }
}

DetachedSignatureCheck::~DetachedSignatureCheck() {
  if (m_state->thread.joinable()) m_state->thread.join();
}

SignatureCheck DetachedSignatureCheck::Verify(std::span<const std::uint8_t> content,
                                              std::span<const std::uint8_t> signature, std::string_view publisher,
                                              std::string_view timestamp_roots_pem) {
  State& s = *m_state;
  s.Wait();
  // Roots that could not be decoded ahead are decoded again where the check needs them.
  return VerifyDetached(content, signature, publisher, s.roots_pem, timestamp_roots_pem,
                        s.sha256 ? s.sha256.get() : EVP_sha256(), s.roots.get());
}

bool CutToSignedContent(OpenedFile& setup, const SetupSignatureStream& stream) {
  return setup.CutTo(stream.signed_size());
}

}  // namespace quorb
