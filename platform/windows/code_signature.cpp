// The chain's parameters with their retrieval timeout, which the system reads only when the
// structure is declared with it, before any system header.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include "platform/code_signature.h"

#include <windows.h>

#include <bcrypt.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <mssip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/formats/pe_signature.h"
#include "platform/formats/signature_der.h"
#include "platform/windows/handles.h"

namespace quorb {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using ScopedStore = std::unique_ptr<void, StoreCloser>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ScopedChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

using Der = std::vector<BYTE>;

// The DER certificates of a PEM text; a block that does not decode is skipped.
std::vector<Der> ReadPemCertificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<Der> certificates;
  std::size_t from = 0;
  for (;;) {
    const std::size_t begin = pem.find(kBegin, from);
    if (begin == std::string_view::npos) break;
    const std::size_t end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) break;
    from = end + kEnd.size();
    const std::string block(pem.substr(begin, from - begin));
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr) ||
        size == 0) {
      continue;
    }
    Der der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr)) {
      continue;
    }
    der.resize(size);
    certificates.push_back(std::move(der));
  }
  return certificates;
}

bool SameBytes(const CERT_CONTEXT* certificate, const Der& der) {
  return certificate->cbCertEncoded == der.size() &&
         std::memcmp(certificate->pbCertEncoded, der.data(), der.size()) == 0;
}

std::wstring Widen(const std::string& text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The system's verdict on the file, with its state kept for the signer it found; the state is
// released when this goes.
class TrustVerdict {
 public:
  explicit TrustVerdict(const OpenedFile& file) : m_path(Widen(file.path())) {
    m_fileInfo.cbStruct = sizeof(m_fileInfo);
    m_fileInfo.pcwszFilePath = m_path.c_str();
    // The open file itself is checked: its name cannot be swapped for another file meanwhile.
    m_fileInfo.hFile = file.platform_file();
    m_data.cbStruct = sizeof(m_data);
    m_data.dwUIChoice = WTD_UI_NONE;
    m_data.fdwRevocationChecks = WTD_REVOKE_NONE;
    m_data.dwUnionChoice = WTD_CHOICE_FILE;
    m_data.pFile = &m_fileInfo;
    m_data.dwStateAction = WTD_STATEACTION_VERIFY;
    // A launcher asks no server about certificates: what it needs is in the file and its roots.
    m_data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    m_status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &m_action, &m_data);
  }
  TrustVerdict(const TrustVerdict&) = delete;
  TrustVerdict& operator=(const TrustVerdict&) = delete;
  ~TrustVerdict() {
    m_data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &m_action, &m_data);
  }

  [[nodiscard]] LONG status() const { return m_status; }
  [[nodiscard]] CRYPT_PROVIDER_DATA* provider() const {
    return m_data.hWVTStateData != nullptr ? WTHelperProvDataFromStateData(m_data.hWVTStateData) : nullptr;
  }

 private:
  GUID m_action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  std::wstring m_path;
  WINTRUST_FILE_INFO m_fileInfo{};
  WINTRUST_DATA m_data{};
  LONG m_status = 0;
};

// What the system's answer means for the file: kValid to go on to the facts. The signer's time
// and the system's own roots are not the system's to decide: the signer policy decides the time
// (a timestamp may move it), and the launcher's own roots decide the chain.
SignatureCheck FromTrustStatus(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case ERROR_SUCCESS:
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
      return SignatureCheck::kValid;
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return SignatureCheck::kNoSignature;
    case CERT_E_REVOKED:
    case CERT_E_UNTRUSTEDTESTROOT:
    case TRUST_E_EXPLICIT_DISTRUST:
    case TRUST_E_SUBJECT_NOT_TRUSTED:
      return SignatureCheck::kUntrusted;
    case CERT_E_WRONG_USAGE:
      return SignatureCheck::kNotCodeSigning;
    default:
      return SignatureCheck::kBadSignature;
  }
}

// basic constraints CA:TRUE (a missing extension is not an authority; one that does not decode is
// taken for one).
bool IsAuthority(const CERT_CONTEXT* certificate) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension = CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
  if (extension == nullptr) {
    return CertFindExtension(szOID_BASIC_CONSTRAINTS, info->cExtension, info->rgExtension) != nullptr;
  }
  CERT_BASIC_CONSTRAINTS2_INFO constraints{};
  DWORD size = sizeof(constraints);
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, extension->Value.pbData, extension->Value.cbData,
                           0, nullptr, &constraints, &size)) {
    return true;
  }
  return constraints.fCA != FALSE;
}

std::int64_t UnixTime(const FILETIME& time) {
  const std::int64_t ticks =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
  // 100-nanosecond ticks since 1601-01-01.
  return (ticks - 116444736000000000LL) / 10000000LL;
}

// What the signer policy needs to know of `certificate`, read by CryptoAPI; the names by the
// same reader as on every system, from the subject's DER.
CertificateFacts ReadCertificate(const CERT_CONTEXT* certificate) {
  CertificateFacts facts;
  const CERT_INFO* info = certificate->pCertInfo;
  facts.common_names = ReadCommonNames({info->Subject.pbData, info->Subject.cbData});
  const CERT_EXTENSION* eku = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
  if (eku != nullptr) {
    facts.has_extended_key_usage = true;
    facts.extended_key_usage_critical = eku->fCritical != FALSE;
    CERT_ENHKEY_USAGE* raw = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, eku->Value.pbData, eku->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &raw, &size)) {
      facts.extended_key_usage_unreadable = true;
    } else {
      const std::unique_ptr<CERT_ENHKEY_USAGE, LocalMemoryDeleter> usages(raw);
      for (DWORD i = 0; i < usages->cUsageIdentifier; ++i) {
        facts.extended_key_usages.emplace_back(usages->rgpszUsageIdentifier[i]);
      }
    }
  }
  facts.is_authority = IsAuthority(certificate);
  facts.has_key_usage = CertFindExtension(szOID_KEY_USAGE, info->cExtension, info->rgExtension) != nullptr;
  BYTE key_usage = 0;
  facts.allows_digital_signature =
      CertGetIntendedKeyUsage(X509_ASN_ENCODING, const_cast<CERT_INFO*>(info), &key_usage, 1) &&
      (key_usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0;
  facts.not_before = UnixTime(info->NotBefore);
  facts.not_after = UnixTime(info->NotAfter);
  return facts;
}

struct EngineFreer {
  void operator()(HCERTCHAINENGINE engine) const { CertFreeCertificateChainEngine(engine); }
};
using ScopedEngine = std::unique_ptr<std::remove_pointer_t<HCERTCHAINENGINE>, EngineFreer>;

// How long the revocation lists of one chain may take to come, in all.
constexpr DWORD kRevocationTimeoutMs = 15000;

// The chain of `certificate` through the `carried` certificates to one of `roots`, as facts,
// built at the current time but without regard to it (the policy decides the time). The roots
// are the engine's only roots where the system allows an exclusive root store; where it does
// not (Wine), they are one more store to build from, and the chain's top must be one of them.
// With `check_revocation`, every certificate but the root is looked up where it names a
// distribution point: revoked is reported, a list that cannot be had is not.
ChainFacts ReadChain(const CERT_CONTEXT* certificate, HCERTSTORE carried, const std::vector<Der>& roots,
                     bool check_revocation) {
  ChainFacts facts;
  facts.certificates.push_back(ReadCertificate(certificate));
  if (roots.empty()) return facts;
  const ScopedStore root_store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  const ScopedStore extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!root_store || !extra) return facts;
  for (const Der& root : roots) {
    CertAddEncodedCertificateToStore(root_store.get(), X509_ASN_ENCODING, root.data(), static_cast<DWORD>(root.size()),
                                     CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
  if (carried != nullptr) {
    for (const CERT_CONTEXT* c = CertEnumCertificatesInStore(carried, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(carried, c)) {
      CertAddCertificateContextToStore(extra.get(), c, CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof(config);
  config.hExclusiveRoot = root_store.get();
  // A revocation list that does not come soon counts as one that cannot be had.
  config.dwUrlRetrievalTimeout = kRevocationTimeoutMs;
  HCERTCHAINENGINE raw_engine = nullptr;
  ScopedEngine engine;
  if (CertCreateCertificateChainEngine(&config, &raw_engine)) {
    engine.reset(raw_engine);
  } else {
    // No exclusive roots to be had: the default engine, which may end the chain at a root of the
    // machine's own; only a root given counts (below).
    for (const CERT_CONTEXT* c = CertEnumCertificatesInStore(root_store.get(), nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(root_store.get(), c)) {
      CertAddCertificateContextToStore(extra.get(), c, CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  // The timeout is for all the lists together, not for each: a chain whose every certificate
  // names a distribution point that does not answer would otherwise hold the run that much longer.
  para.dwUrlRetrievalTimeout = kRevocationTimeoutMs;
  const DWORD flags = check_revocation
                          ? CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT
                          : 0;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!CertGetCertificateChain(engine.get(), certificate, nullptr, extra.get(), &para, flags, nullptr, &raw_chain)) {
    return facts;
  }
  const ScopedChain chain(raw_chain);
  if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) return facts;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* top = simple->rgpElement[simple->cElement - 1]->pCertContext;
  bool ours = false;
  for (const Der& root : roots) ours = ours || SameBytes(top, root);
  // Complaints that are not the system's to make: the time (the policy's), its usages (the
  // policy's), a root it does not trust itself (the launcher's roots are the only ones), and a
  // revocation list that cannot be had.
  constexpr DWORD kTolerated = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED |
                               CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_UNTRUSTED_ROOT |
                               CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION |
                               CERT_TRUST_IS_REVOKED;
  const DWORD errors = chain->TrustStatus.dwErrorStatus;
  facts.revoked = (errors & CERT_TRUST_IS_REVOKED) != 0;
  facts.ends_at_given_root = ours && (errors & ~kTolerated) == 0;
  facts.certificates.clear();
  for (DWORD i = 0; i < simple->cElement; ++i)
    facts.certificates.push_back(ReadCertificate(simple->rgpElement[i]->pCertContext));
  return facts;
}

struct MessageCloser {
  void operator()(HCRYPTMSG message) const { CryptMsgClose(message); }
};
using ScopedMessage = std::unique_ptr<void, MessageCloser>;

struct CertificateFreer {
  void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using ScopedCertificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

// A message parameter's bytes; nothing when the message has none.
std::optional<std::vector<BYTE>> MessageParam(HCRYPTMSG message, DWORD param, DWORD index = 0) {
  DWORD size = 0;
  if (!CryptMsgGetParam(message, param, index, nullptr, &size)) return std::nullopt;
  std::vector<BYTE> bytes(size);
  if (!CryptMsgGetParam(message, param, index, bytes.data(), &size)) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

// The hash of `data` by the system's algorithm `algorithm` (L"SHA256", ...), `size` bytes long.
bool Hash(const wchar_t* algorithm, std::size_t size, const BYTE* data, DWORD data_size, std::vector<BYTE>& out) {
  out.assign(size, 0);
  DWORD out_size = static_cast<DWORD>(out.size());
  return CryptHashCertificate2(algorithm, 0, nullptr, data, data_size, out.data(), &out_size) && out_size == size;
}

bool Sha256(const BYTE* data, DWORD size, std::vector<BYTE>& out) { return Hash(L"SHA256", 32, data, size, out); }

constexpr char kSigningCertificateAttribute[] = "1.2.840.113549.1.9.16.2.12";
constexpr char kSigningCertificateV2Attribute[] = "1.2.840.113549.1.9.16.2.47";

// Whether the token signer's signed attributes `attributes` name `authority`, its certificate:
// signingCertificate and signingCertificateV2 each at most once with one value, at least one of
// them there, and each one there naming it (platform/formats/signature_der.h).
bool NamesAuthority(const CRYPT_ATTRIBUTES& attributes, const CERT_CONTEXT* authority) {
  bool named = false;
  for (const auto& [oid, version2] :
       {std::pair{kSigningCertificateAttribute, false}, std::pair{kSigningCertificateV2Attribute, true}}) {
    int found = 0;
    for (DWORD i = 0; i < attributes.cAttr; ++i) {
      const CRYPT_ATTRIBUTE& attribute = attributes.rgAttr[i];
      if (attribute.pszObjId == nullptr || std::strcmp(attribute.pszObjId, oid) != 0) continue;
      if (++found > 1 || attribute.cValue != 1) return false;
      const auto id = ReadSigningCertificate({attribute.rgValue[0].pbData, attribute.rgValue[0].cbData}, version2);
      if (!id) return false;
      static constexpr const wchar_t* kAlgorithms[] = {L"SHA1", L"SHA256", L"SHA384", L"SHA512"};
      std::vector<BYTE> hash;
      if (!Hash(kAlgorithms[static_cast<std::size_t>(id->algorithm)], id->hash.size(), authority->pbCertEncoded,
                authority->cbCertEncoded, hash) ||
          hash != id->hash) {
        return false;
      }
      named = true;
    }
  }
  return named;
}

// Whether the signed attributes `attributes` hold exactly one message digest, and it is `digest`.
bool SignedDigestIs(const CRYPT_ATTRIBUTES& attributes, const std::vector<BYTE>& digest) {
  int found = 0;
  bool holds = false;
  for (DWORD i = 0; i < attributes.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& attribute = attributes.rgAttr[i];
    if (attribute.pszObjId == nullptr || std::strcmp(attribute.pszObjId, szOID_RSA_messageDigest) != 0) continue;
    ++found;
    if (attribute.cValue != 1) continue;
    CRYPT_DATA_BLOB* value = nullptr;
    DWORD value_size = 0;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, attribute.rgValue[0].pbData,
                            attribute.rgValue[0].cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &value, &value_size)) {
      const std::unique_ptr<CRYPT_DATA_BLOB, LocalMemoryDeleter> held(value);
      holds = value->cbData == digest.size() && std::memcmp(value->pbData, digest.data(), digest.size()) == 0;
    }
  }
  return found == 1 && holds;
}

constexpr char kTimeStampTokenAttribute[] = "1.3.6.1.4.1.311.3.3.1";
constexpr char kTstInfoContentType[] = "1.2.840.113549.1.9.16.1.4";
constexpr char kSha256Oid[] = "2.16.840.1.101.3.4.2.1";

// The RFC 3161 countersignature on the Authenticode signer `signer`, as facts: the one such
// unsigned attribute with one value, a SignedData of a TSTInfo signed (SHA-256) by a certificate
// it carries, whose signature and message digest hold, whose imprint is the SHA-256 of the
// signer's signature value, and whose signer chains to `timestamp_roots`.
TimestampFacts ReadTimestamp(const CMSG_SIGNER_INFO& signer, const std::vector<Der>& timestamp_roots) {
  TimestampFacts facts;
  const CRYPT_ATTRIBUTE* token_attribute = nullptr;
  for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& attribute = signer.UnauthAttrs.rgAttr[i];
    if (attribute.pszObjId == nullptr || std::strcmp(attribute.pszObjId, kTimeStampTokenAttribute) != 0) continue;
    if (token_attribute != nullptr) return facts;  // two: neither is the one
    token_attribute = &attribute;
  }
  if (token_attribute == nullptr || token_attribute->cValue != 1) return facts;
  const CRYPT_ATTR_BLOB& token = token_attribute->rgValue[0];

  const ScopedMessage message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!message || !CryptMsgUpdate(message.get(), token.pbData, token.cbData, TRUE)) return facts;
  DWORD type = 0;
  DWORD size = sizeof(type);
  DWORD signer_count = 0;
  DWORD count_size = sizeof(signer_count);
  const auto content_type = MessageParam(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM);
  if (!CryptMsgGetParam(message.get(), CMSG_TYPE_PARAM, 0, &type, &size) || type != CMSG_SIGNED ||
      !CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signer_count, &count_size) || signer_count != 1 ||
      !content_type ||
      std::strncmp(reinterpret_cast<const char*>(content_type->data()), kTstInfoContentType, content_type->size()) !=
          0) {
    return facts;
  }
  auto content = MessageParam(message.get(), CMSG_CONTENT_PARAM);
  if (!content) return facts;
  // Content of a type other than data comes as it is encoded in the message: an OCTET STRING
  // around the TSTInfo, whose bytes the signature's digest covers.
  CRYPT_DATA_BLOB* inner = nullptr;
  DWORD inner_size = 0;
  if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, content->data(), static_cast<DWORD>(content->size()),
                          CRYPT_DECODE_ALLOC_FLAG, nullptr, &inner, &inner_size)) {
    const std::unique_ptr<CRYPT_DATA_BLOB, LocalMemoryDeleter> held(inner);
    content->assign(inner->pbData, inner->pbData + inner->cbData);
  }
  const auto tst_info = ReadTimestampInfo({content->data(), content->size()});
  if (!tst_info) return facts;
  facts.found = true;
  facts.time = tst_info->time;

  std::vector<BYTE> imprint;
  facts.imprint_matches = tst_info->imprint_is_sha256 &&
                          Sha256(signer.EncryptedHash.pbData, signer.EncryptedHash.cbData, imprint) &&
                          imprint == tst_info->imprint;

  // The token's signer: the certificate it carries, by issuer and serial number.
  const auto signer_info_bytes = MessageParam(message.get(), CMSG_SIGNER_INFO_PARAM);
  const auto cert_info_bytes = MessageParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM);
  const auto attributes_bytes = MessageParam(message.get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
  if (!signer_info_bytes || !cert_info_bytes || !attributes_bytes) return facts;
  const auto* token_signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(signer_info_bytes->data());
  const auto* cert_info = reinterpret_cast<const CERT_INFO*>(cert_info_bytes->data());
  const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attributes_bytes->data());
  if (token_signer->HashAlgorithm.pszObjId == nullptr ||
      std::strcmp(token_signer->HashAlgorithm.pszObjId, kSha256Oid) != 0) {
    return facts;
  }
  const ScopedStore carried(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message.get()));
  if (!carried) return facts;
  const ScopedCertificate authority(
      CertGetSubjectCertificateFromStore(carried.get(), kEncoding, const_cast<CERT_INFO*>(cert_info)));
  if (!authority) return facts;
  // Its signature over the signed attributes, and their digest of the TSTInfo.
  std::vector<BYTE> content_digest;
  const bool digest_holds = Sha256(content->data(), static_cast<DWORD>(content->size()), content_digest) &&
                            SignedDigestIs(*attributes, content_digest);
  facts.token_signature_holds = digest_holds && CryptMsgControl(message.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE,
                                                                const_cast<CERT_INFO*>(authority->pCertInfo));
  if (!facts.token_signature_holds) return facts;
  facts.names_authority = NamesAuthority(*attributes, authority.get());
  facts.authority = ReadChain(authority.get(), carried.get(), timestamp_roots, false);
  return facts;
}

bool IsAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& algorithm, const char* oid) {
  return algorithm.pszObjId != nullptr && std::strcmp(algorithm.pszObjId, oid) == 0;
}

// Whether a message parameter that names an object identifier (a string that ends with its NUL)
// names `oid`.
bool IsObjectId(const std::vector<BYTE>& param, const char* oid) {
  const std::size_t size = std::strlen(oid) + 1;
  return param.size() == size && std::memcmp(param.data(), oid, size) == 0;
}

// Whether the signed attributes `attributes` say, once, that the content is plain data.
bool SignsPlainData(const CRYPT_ATTRIBUTES& attributes) {
  // The DER of the object identifier id-data (1.2.840.113549.1.7.1).
  static constexpr BYTE kDataOid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
  int found = 0;
  bool plain = false;
  for (DWORD i = 0; i < attributes.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& attribute = attributes.rgAttr[i];
    if (attribute.pszObjId == nullptr || std::strcmp(attribute.pszObjId, szOID_RSA_contentType) != 0) continue;
    ++found;
    plain = attribute.cValue == 1 && attribute.rgValue[0].cbData == sizeof(kDataOid) &&
            std::memcmp(attribute.rgValue[0].pbData, kDataOid, sizeof(kDataOid)) == 0;
  }
  return found == 1 && plain;
}

// Whether `der` is exactly one DER SEQUENCE, nothing before or after it.
bool IsOneSequence(std::span<const std::uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  std::size_t length = der[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | der[2 + i];
    header += count;
  }
  return length == der.size() - header;
}

// Whether the SignedData `signature` carries content of its own (it then signs those bytes, not
// the parameter file beside it), or does not decode without the detached content.
bool CarriesContent(std::span<const std::uint8_t> signature) {
  const ScopedMessage message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!message || !CryptMsgUpdate(message.get(), signature.data(), static_cast<DWORD>(signature.size()), TRUE)) {
    return true;
  }
  DWORD size = 0;
  return CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0, nullptr, &size) && size != 0;
}

}  // namespace

struct Sha256Digest::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256Digest::Sha256Digest() : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.failed = !BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&s.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
             !BCRYPT_SUCCESS(BCryptCreateHash(s.algorithm, &s.hash, nullptr, 0, nullptr, 0, 0));
}

Sha256Digest::~Sha256Digest() = default;

bool Sha256Digest::Update(const void* data, std::size_t size) {
  State& s = *m_state;
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (!s.failed && size > 0) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    s.failed = !BCRYPT_SUCCESS(BCryptHashData(s.hash, bytes, piece, 0));
    bytes += piece;
    size -= piece;
  }
  return !s.failed;
}

std::optional<std::array<std::uint8_t, 32>> Sha256Digest::Finish() {
  State& s = *m_state;
  std::array<std::uint8_t, 32> digest{};
  if (s.failed || !BCRYPT_SUCCESS(BCryptFinishHash(s.hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    s.failed = true;
    return std::nullopt;
  }
  s.failed = true;  // a finished hash takes no more bytes
  return digest;
}

CodeSignatureFacts ReadDetachedSignature(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
                                         std::string_view roots_pem) {
  CodeSignatureFacts facts;
  facts.refused = SignatureCheck::kMalformed;
  if (!IsOneSequence(signature) || signature.size() > 0xffffffffu || content.size() > 0xffffffffu ||
      CarriesContent(signature)) {
    return facts;
  }
  const ScopedMessage message(CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr));
  if (!message || !CryptMsgUpdate(message.get(), signature.data(), static_cast<DWORD>(signature.size()), TRUE)) {
    return facts;
  }
  DWORD type = 0;
  DWORD type_size = sizeof(type);
  DWORD signer_count = 0;
  DWORD count_size = sizeof(signer_count);
  const auto content_type = MessageParam(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM);
  if (!CryptMsgGetParam(message.get(), CMSG_TYPE_PARAM, 0, &type, &type_size) || type != CMSG_SIGNED ||
      !CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signer_count, &count_size) || signer_count != 1 ||
      !content_type || !IsObjectId(*content_type, szOID_RSA_data)) {
    return facts;
  }
  // The content follows the signature, as the message expects of detached content. An empty
  // file still ends the update.
  static constexpr BYTE kNothing = 0;
  const BYTE* content_bytes = content.empty() ? &kNothing : content.data();
  if (!CryptMsgUpdate(message.get(), content_bytes, static_cast<DWORD>(content.size()), TRUE)) return facts;

  const auto signer_info_bytes = MessageParam(message.get(), CMSG_SIGNER_INFO_PARAM);
  const auto cert_info_bytes = MessageParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM);
  if (!signer_info_bytes || !cert_info_bytes) return facts;
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(signer_info_bytes->data());
  const auto* cert_info = reinterpret_cast<const CERT_INFO*>(cert_info_bytes->data());
  // Without signed attributes there would be no digest of the content to compare.
  if (signer->HashAlgorithm.pszObjId == nullptr || std::strcmp(signer->HashAlgorithm.pszObjId, kSha256Oid) != 0 ||
      signer->AuthAttrs.cAttr == 0 || !SignsPlainData(signer->AuthAttrs)) {
    return facts;
  }
  // The signer's certificate must travel with the signature.
  const ScopedStore carried(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message.get()));
  if (!carried) return facts;
  const ScopedCertificate certificate(
      CertGetSubjectCertificateFromStore(carried.get(), kEncoding, const_cast<CERT_INFO*>(cert_info)));
  if (!certificate) return facts;

  facts.refused = SignatureCheck::kValid;
  // The same chain as a setup program's signer; a signer under no root of ours is refused (by the
  // policy) before its signature is looked at.
  facts.signer = ReadChain(certificate.get(), carried.get(), ReadPemCertificates(roots_pem), true);
  if (!facts.signer.ends_at_given_root) return facts;
  CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA verify{};
  verify.cbSize = sizeof(verify);
  verify.dwSignerIndex = 0;
  verify.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
  verify.pvSigner = const_cast<CERT_CONTEXT*>(certificate.get());
  // The signature covers the signed attributes; their message digest must be the content's own,
  // which is compared here rather than left to the system.
  std::vector<BYTE> content_digest;
  if (!CryptMsgControl(message.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &verify) ||
      !Sha256(content_bytes, static_cast<DWORD>(content.size()), content_digest) ||
      !SignedDigestIs(signer->AuthAttrs, content_digest)) {
    facts.refused = SignatureCheck::kBadSignature;
  }
  return facts;
}

CodeSignatureFacts ReadCodeSignature(const OpenedFile& file, std::string_view roots_pem,
                                     std::string_view timestamp_roots_pem) {
  CodeSignatureFacts facts;
  const std::vector<Der> roots = ReadPemCertificates(roots_pem);
  const TrustVerdict verdict(file);
  facts.refused = FromTrustStatus(verdict.status());
  if (facts.refused != SignatureCheck::kValid) return facts;
  // The signature's hash leaves the certificate table out, and the system accepts a table that
  // holds bytes after the signature: they would reach the program that runs unsigned.
  const ReadAtFunction read_at = [&file](std::uint64_t offset, void* out, std::size_t size) {
    return file.ReadAt(offset, out, size);
  };
  if (!FindSoleAuthenticodeSignature(file.size(), read_at)) {
    facts.refused = SignatureCheck::kMalformed;
    return facts;
  }

  CRYPT_PROVIDER_DATA* provider = verdict.provider();
  CRYPT_PROVIDER_SGNR* signer = provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* certificate = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (certificate == nullptr || certificate->pCert == nullptr) {
    facts.refused = SignatureCheck::kBadSignature;
    return facts;
  }
  // The file's digest and the signer's digest over it are SHA-256 alone, as on POSIX: the system
  // also accepts SHA-1, under which two files can be made to share one signature.
  const SIP_INDIRECT_DATA* indirect = provider->pPDSip != nullptr ? provider->pPDSip->psIndirectData : nullptr;
  if (indirect == nullptr || !IsAlgorithm(indirect->DigestAlgorithm, kSha256Oid) || signer->psSigner == nullptr ||
      !IsAlgorithm(signer->psSigner->HashAlgorithm, kSha256Oid)) {
    facts.refused = SignatureCheck::kMalformed;
    return facts;
  }
  // The certificates that the signature itself carries (the signer and its intermediates).
  const ScopedStore carried(
      provider->hMsg != nullptr ? CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, provider->hMsg) : nullptr);
  facts.signer = ReadChain(certificate->pCert, carried.get(), roots, true);
  // Without roots for authorities no timestamp counts, and none is read.
  const std::vector<Der> timestamp_roots = ReadPemCertificates(timestamp_roots_pem);
  if (!timestamp_roots.empty()) {
    facts.timestamp = ReadTimestamp(*signer->psSigner, timestamp_roots);
  }
  return facts;
}

}  // namespace quorb
