#include "platform/code_signature.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorb {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kAnyExtendedKeyUsage[] = "2.5.29.37.0";

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using ScopedStore = std::unique_ptr<void, StoreCloser>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ScopedChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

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

std::string Utf8(const wchar_t* text, std::size_t length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
  return out;
}

// The system's verdict on the file, with its state kept for the signer it found; the state is
// released when this goes.
class TrustVerdict {
 public:
  explicit TrustVerdict(const OpenedFile& file) : path_(Widen(file.path())) {
    file_info_.cbStruct = sizeof(file_info_);
    file_info_.pcwszFilePath = path_.c_str();
    // The open file itself is checked: its name cannot be swapped for another file meanwhile.
    file_info_.hFile = file.platform_file();
    data_.cbStruct = sizeof(data_);
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_info_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    // A launcher asks no server about certificates: what it needs is in the file and its roots.
    data_.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    status_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  TrustVerdict(const TrustVerdict&) = delete;
  TrustVerdict& operator=(const TrustVerdict&) = delete;
  ~TrustVerdict() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }

  [[nodiscard]] LONG status() const { return status_; }
  [[nodiscard]] CRYPT_PROVIDER_DATA* provider() const {
    return data_.hWVTStateData != nullptr ? WTHelperProvDataFromStateData(data_.hWVTStateData) : nullptr;
  }

 private:
  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  std::wstring path_;
  WINTRUST_FILE_INFO file_info_{};
  WINTRUST_DATA data_{};
  LONG status_ = 0;
};

// What the system's answer means for the file; kValid to go on with the launcher's own checks.
CodeSignatureCheck FromTrustStatus(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case ERROR_SUCCESS:
    // The signature holds, but the system's trusted roots do not include the signer's: the
    // launcher's own roots decide that below.
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return CodeSignatureCheck::kValid;
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return CodeSignatureCheck::kNoSignature;
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
    case CERT_E_REVOKED:
    case CERT_E_UNTRUSTEDTESTROOT:
    case TRUST_E_EXPLICIT_DISTRUST:
    case TRUST_E_SUBJECT_NOT_TRUSTED:
      return CodeSignatureCheck::kUntrusted;
    case CERT_E_WRONG_USAGE:
      return CodeSignatureCheck::kNotCodeSigning;
    default:
      return CodeSignatureCheck::kBadSignature;
  }
}

// The extended key usages a certificate carries in its extension; nothing when it has none.
std::optional<std::vector<std::string>> ExtendedKeyUsages(const CERT_CONTEXT* certificate, bool& malformed) {
  malformed = false;
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) {
    if (GetLastError() != static_cast<DWORD>(CRYPT_E_NOT_FOUND)) malformed = true;
    return std::nullopt;
  }
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
    malformed = true;
    return std::nullopt;
  }
  std::vector<std::string> usages;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) usages.emplace_back(usage->rgpszUsageIdentifier[i]);
  return usages;
}

bool Allows(const std::vector<std::string>& usages, const char* wanted) {
  for (const std::string& usage : usages) {
    if (usage == wanted) return true;
  }
  return false;
}

// basic constraints CA:TRUE (a missing extension is not an authority; one that does not decode is
// taken for one, so it fails).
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

// The texts of every Common Name in the subject, in UTF-8; nothing when the name does not decode.
std::optional<std::vector<std::string>> CommonNames(const CERT_CONTEXT* certificate) {
  CERT_NAME_INFO* raw = nullptr;
  DWORD size = 0;
  const CERT_NAME_BLOB& subject = certificate->pCertInfo->Subject;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, subject.pbData, subject.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &raw, &size)) {
    return std::nullopt;
  }
  const std::unique_ptr<CERT_NAME_INFO, LocalFreer> name(raw);
  std::vector<std::string> names;
  for (DWORD r = 0; r < name->cRDN; ++r) {
    const CERT_RDN& rdn = name->rgRDN[r];
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[a];
      if (attribute.pszObjId == nullptr || std::strcmp(attribute.pszObjId, szOID_COMMON_NAME) != 0) continue;
      // The decoded text may count its terminator.
      const auto* text = reinterpret_cast<const wchar_t*>(attribute.Value.pbData);
      names.push_back(Utf8(text, text != nullptr ? wcsnlen(text, attribute.Value.cbData / sizeof(wchar_t)) : 0));
    }
  }
  return names;
}

// The launcher's own rules for the signer and its chain.
CodeSignatureCheck CheckSigner(const CERT_CONTEXT* signer, HCERTSTORE carried, const std::vector<Der>& roots,
                               std::string_view publisher) {
  // The chain is built from the roots given and the certificates the signature carries.
  const ScopedStore extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!extra) return CodeSignatureCheck::kUnreadable;
  for (const Der& root : roots) {
    CertAddEncodedCertificateToStore(extra.get(), X509_ASN_ENCODING, root.data(), static_cast<DWORD>(root.size()),
                                     CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
  if (carried != nullptr) {
    for (const CERT_CONTEXT* c = CertEnumCertificatesInStore(carried, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(carried, c)) {
      CertAddCertificateContextToStore(extra.get(), c, CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
  }
  char code_signing[] = szOID_PKIX_KP_CODE_SIGNING;
  LPSTR usages[] = {code_signing};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!CertGetCertificateChain(nullptr, signer, nullptr, extra.get(), &para, 0, nullptr, &raw_chain)) {
    return CodeSignatureCheck::kUntrusted;
  }
  const ScopedChain chain(raw_chain);
  if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) return CodeSignatureCheck::kUntrusted;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* top = simple->rgpElement[simple->cElement - 1]->pCertContext;
  bool ours = false;
  for (const Der& root : roots) ours = ours || SameBytes(top, root);
  // The system may end the chain at a root of its own store, or stop short of any root: only a
  // root given to the launcher counts.
  if (!ours) return CodeSignatureCheck::kUntrusted;

  // The chain's root is not in the system's trusted store, and nothing asked about revocation:
  // those are the only complaints the system may have.
  constexpr DWORD kTolerated =
      CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  const DWORD errors = chain->TrustStatus.dwErrorStatus & ~kTolerated;
  if ((errors & ~static_cast<DWORD>(CERT_TRUST_IS_NOT_VALID_FOR_USAGE)) != 0) return CodeSignatureCheck::kUntrusted;
  for (DWORD i = 0; i < simple->cElement; ++i) {
    if (CertVerifyTimeValidity(nullptr, simple->rgpElement[i]->pCertContext->pCertInfo) != 0) {
      return CodeSignatureCheck::kUntrusted;
    }
  }
  if ((errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return CodeSignatureCheck::kNotCodeSigning;

  bool malformed = false;
  const auto signer_usages = ExtendedKeyUsages(signer, malformed);
  if (malformed || !signer_usages || !Allows(*signer_usages, szOID_PKIX_KP_CODE_SIGNING)) {
    return CodeSignatureCheck::kNotCodeSigning;
  }
  for (DWORD i = 1; i < simple->cElement; ++i) {
    const auto usages = ExtendedKeyUsages(simple->rgpElement[i]->pCertContext, malformed);
    if (malformed) return CodeSignatureCheck::kNotCodeSigning;
    if (usages && !Allows(*usages, szOID_PKIX_KP_CODE_SIGNING) && !Allows(*usages, kAnyExtendedKeyUsage)) {
      return CodeSignatureCheck::kNotCodeSigning;
    }
  }
  if (IsAuthority(signer)) return CodeSignatureCheck::kNotCodeSigning;
  BYTE key_usage = 0;
  if (CertGetIntendedKeyUsage(X509_ASN_ENCODING, signer->pCertInfo, &key_usage, 1) &&
      (key_usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) == 0) {
    return CodeSignatureCheck::kNotCodeSigning;
  }

  const auto names = CommonNames(signer);
  if (!names || names->size() != 1 || names->front() != publisher) return CodeSignatureCheck::kWrongPublisher;
  return CodeSignatureCheck::kValid;
}

}  // namespace

CodeSignatureCheck VerifyCodeSignature(const OpenedFile& file, std::string_view publisher, std::string_view roots_pem) {
  const std::vector<Der> roots = ReadPemCertificates(roots_pem);
  const TrustVerdict verdict(file);
  const CodeSignatureCheck system = FromTrustStatus(verdict.status());
  if (system != CodeSignatureCheck::kValid) return system;
  // No root given: nothing can verify.
  if (roots.empty()) return CodeSignatureCheck::kUntrusted;

  CRYPT_PROVIDER_DATA* provider = verdict.provider();
  CRYPT_PROVIDER_SGNR* signer = provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* certificate = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (certificate == nullptr || certificate->pCert == nullptr) return CodeSignatureCheck::kBadSignature;

  // The certificates that the signature itself carries (the signer and its intermediates).
  const ScopedStore carried(
      provider->hMsg != nullptr ? CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, provider->hMsg) : nullptr);
  return CheckSigner(certificate->pCert, carried.get(), roots, publisher);
}

}  // namespace quorb
