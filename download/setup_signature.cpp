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
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorb {
namespace {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using ScopedCms = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using ScopedStore = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using ScopedX509 = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
void FreeBio(BIO* bio) { BIO_free_all(bio); }
using ScopedBio = std::unique_ptr<BIO, OpenSslDeleter<BIO, FreeBio>>;
void FreeCertStack(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using ScopedCertStack = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), FreeCertStack>>;

std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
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

// A certificate that vouches for code: an end entity (an authority signs certificates, not
// programs) whose key, when its use is limited, may make signatures.
bool IsCodeSignerKind(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_CA) != 0) return false;
  return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

// An authority limited to other uses (say, web servers) cannot lend code signing to what it
// issues: every certificate on the chain that names its uses must allow code signing or any use.
bool ChainAllowsCodeSigning(STACK_OF(X509) * chain) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) continue;
    if ((X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) return false;
  }
  return true;
}

// The signature is over plain data, and says so in what it signed: another content type would
// make the same bytes mean something else to another reader.
bool SignsPlainData(CMS_ContentInfo* cms, CMS_SignerInfo* info) {
  if (OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data) return false;
  const auto* signed_type = static_cast<const ASN1_OBJECT*>(
      CMS_signed_get0_data_by_OBJ(info, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
  return signed_type != nullptr && OBJ_obj2nid(signed_type) == NID_pkcs7_data;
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

// The checks of CMS_verify, against a digest of the content computed by the caller: the signer
// chains to a root, its signature covers the signed attributes, and their message digest is the
// content's.
SignatureCheck VerifySignedDigest(std::span<const std::uint8_t> der, std::span<const unsigned char> digest,
                                  std::string_view publisher, std::string_view roots_pem) {
  const unsigned char* p = der.data();
  ScopedCms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    ERR_clear_error();
    return SignatureCheck::kMalformed;
  }
  STACK_OF(CMS_SignerInfo)* signer_infos = CMS_get0_SignerInfos(cms.get());
  if (signer_infos == nullptr || sk_CMS_SignerInfo_num(signer_infos) != 1) return SignatureCheck::kMalformed;
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(signer_infos, 0);
  // Without signed attributes there would be no digest of the content to compare.
  if (CMS_signed_get_attr_count(info) <= 0 || !SignsPlainData(cms.get(), info)) return SignatureCheck::kMalformed;
  // The signer's certificate must travel with the signature.
  if (CMS_set1_signers_certs(cms.get(), nullptr, 0) != 1) {
    ERR_clear_error();
    return SignatureCheck::kMalformed;
  }
  X509* signer = nullptr;
  X509_ALGOR* digest_algorithm = nullptr;
  CMS_SignerInfo_get0_algs(info, nullptr, &signer, &digest_algorithm, nullptr);
  if (signer == nullptr || digest_algorithm == nullptr || OBJ_obj2nid(digest_algorithm->algorithm) != NID_sha256 ||
      digest.size() != 32) {
    return SignatureCheck::kMalformed;
  }

  int root_count = 0;
  ScopedStore store = LoadRoots(roots_pem, root_count);
  if (!store || root_count == 0) return SignatureCheck::kUntrusted;
  ScopedCertStack certs(CMS_get1_certs(cms.get()));
  std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>> chain(X509_STORE_CTX_new());
  if (!chain || X509_STORE_CTX_init(chain.get(), store.get(), signer, certs.get()) != 1) {
    return SignatureCheck::kUnreadable;
  }
  if (X509_verify_cert(chain.get()) != 1) {
    ERR_clear_error();
    return SignatureCheck::kUntrusted;
  }
  if (CMS_SignerInfo_verify(info) != 1) {
    ERR_clear_error();
    return SignatureCheck::kBadSignature;
  }
  const auto* signed_digest = static_cast<const ASN1_OCTET_STRING*>(
      CMS_signed_get0_data_by_OBJ(info, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  if (signed_digest == nullptr || static_cast<std::size_t>(ASN1_STRING_length(signed_digest)) != digest.size() ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(signed_digest), digest.data(), digest.size()) != 0) {
    return SignatureCheck::kBadSignature;
  }
  if (!AllowsCodeSigning(signer) || !IsCodeSignerKind(signer) ||
      !ChainAllowsCodeSigning(X509_STORE_CTX_get0_chain(chain.get()))) {
    return SignatureCheck::kNotCodeSigning;
  }
  if (!HasCommonName(signer, publisher)) return SignatureCheck::kWrongPublisher;
  return SignatureCheck::kValid;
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

const char* DescribeSignatureCheck(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kValid:
      return "valid";
    case SignatureCheck::kNoSignature:
      return "no appended signature";
    case SignatureCheck::kMalformed:
      return "the signature is not a detached SHA-256 CMS SignedData of plain data with one signer";
    case SignatureCheck::kBadSignature:
      return "the signature does not match the content";
    case SignatureCheck::kUntrusted:
      return "the signer does not chain to a trusted root, or is not valid now";
    case SignatureCheck::kNotCodeSigning:
      return "the signer's certificate, or one above it, does not allow code signing";
    case SignatureCheck::kWrongPublisher:
      return "the signer is not the expected publisher";
    case SignatureCheck::kUnreadable:
      return "the file cannot be read";
  }
  return "unknown";
}

// Offsets are counted from the file's start: the ring holds the bytes [hashed, total) at their
// offset modulo kRingSize. While the worker runs, `mutex` guards hashed, hashable, end and failed;
// the worker reads the ring only in [hashed, hashable) and the caller writes it only past total,
// so neither touches bytes the other is using.
struct SetupSignatureStream::State {
  enum class End { kNone, kDrain, kDiscard };

  EVP_MD_CTX* context = EVP_MD_CTX_new();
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

  ~State() {
    Stop(End::kDiscard);
    EVP_MD_CTX_free(context);
  }

  // Hashes the next piece of [hashed, hashable), with `lock` held on entry and on return but not
  // while hashing. False when nothing is left to hash or hashing failed.
  bool HashStep(std::unique_lock<std::mutex>& lock) {
    if (failed || hashable == hashed) return false;
    const auto at = static_cast<std::size_t>(hashed % kRingSize);
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>({hashable - hashed, kRingSize - at, kHashStep}));
    lock.unlock();
    const bool ok = EVP_DigestUpdate(context, buffer.data() + at, count) == 1;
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

SetupSignatureStream::SetupSignatureStream() : state_(std::make_unique<State>()) { Reset(); }

SetupSignatureStream::~SetupSignatureStream() = default;

void SetupSignatureStream::Reset() {
  State& s = *state_;
  // Queued bytes of the file that was abandoned must not reach the new digest.
  s.Stop(State::End::kDiscard);
  s.buffer = {};
  s.ring = false;
  s.hash_directly_until = 0;
  s.hashed = 0;
  s.hashable = 0;
  signed_size_ = 0;
  s.failed = s.context == nullptr || EVP_DigestInit_ex(s.context, EVP_sha256(), nullptr) != 1;
  total_ = 0;
}

void SetupSignatureStream::ExpectSize(std::uint64_t size) {
  if (total_ == 0 && size > kHeldBack) state_->hash_directly_until = size - kHeldBack;
}

bool SetupSignatureStream::Append(const void* data, std::size_t size) {
  State& s = *state_;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (!s.ring) {
    if (s.failed) return false;
    if (s.hash_directly_until == 0 && size <= kSmallHeld - s.buffer.size()) {
      s.buffer.insert(s.buffer.end(), bytes, bytes + size);
      total_ += size;
      return true;
    }
    s.StartRing(total_);
  }
  while (size > 0) {
    std::uint64_t free = 0;
    {
      std::unique_lock lock(s.mutex);
      s.room.wait(lock, [&] { return s.failed || total_ - s.hashed < kRingSize; });
      if (s.failed) return false;
      free = kRingSize - (total_ - s.hashed);
    }
    const auto at = static_cast<std::size_t>(total_ % kRingSize);
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>({size, free, kRingSize - at, kCopyStep}));
    std::memcpy(s.buffer.data() + at, bytes, count);
    bytes += count;
    size -= count;
    total_ += count;
    bool wake = false;
    {
      const std::lock_guard lock(s.mutex);
      s.hashable = s.Hashable(total_);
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

SignatureCheck SetupSignatureStream::Finish(std::string_view publisher, std::string_view roots_pem) {
  State& s = *state_;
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
  const auto unhashed = static_cast<std::size_t>(total_ - s.hashed);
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
  const auto trailer = ParseSignatureTrailer(total_, held.subspan(held.size() - kSignatureTrailerSize));
  if (!trailer) return SignatureCheck::kNoSignature;
  // The held bytes begin inside the content: the signature and its trailer always fit in them,
  // unless a file shorter than it promised was hashed too far.
  const std::uint64_t held_offset = total_ - held.size();
  if (trailer->content_size < held_offset) return SignatureCheck::kMalformed;
  const auto content_in_held = static_cast<std::size_t>(trailer->content_size - held_offset);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestUpdate(s.context, held.data(), content_in_held) != 1 ||
      EVP_DigestFinal_ex(s.context, digest, &digest_size) != 1) {
    return SignatureCheck::kUnreadable;
  }
  const SignatureCheck check = VerifySignedDigest(held.subspan(content_in_held, trailer->signature_size),
                                                  {digest, digest_size}, publisher, roots_pem);
  if (check == SignatureCheck::kValid) signed_size_ = trailer->content_size;
  return check;
}

SignatureCheck VerifySetupSignature(const OpenedFile& file, std::string_view publisher, std::string_view roots_pem) {
  SetupSignatureStream stream;
  std::vector<std::uint8_t> buffer(kFileReadSize);
  for (std::uint64_t offset = 0; offset < file.size();) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.size() - offset));
    if (!file.ReadAt(offset, buffer.data(), count)) return SignatureCheck::kUnreadable;
    if (!stream.Append(buffer.data(), count)) return SignatureCheck::kUnreadable;
    offset += count;
  }
  return stream.Finish(publisher, roots_pem);
}

}  // namespace quorb
