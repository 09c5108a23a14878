// The setup program's signature on Windows: Authenticode, which the system reads on the file
// itself once it is written (platform/code_signature.h), for the one signer policy to decide. The
// stream that the download feeds counts the bytes, so that the size of the file that is started
// can be compared with the size that was received, and hashes them, for a parameter file that
// names the one setup program by its SHA-256.
#include "download/setup_signature.h"

#include "platform/code_signature.h"

namespace quorb {

struct SetupSignatureStream::State {
  std::optional<Sha256Digest> digest;
};

SetupSignatureStream::SetupSignatureStream() : m_state(std::make_unique<State>()) { Reset(); }

SetupSignatureStream::~SetupSignatureStream() = default;

void SetupSignatureStream::Reset() {
  m_total = 0;
  m_signedSize = 0;
  m_stampedAt.reset();
  m_wholeSha256.reset();
  m_state->digest.emplace();
}

void SetupSignatureStream::ExpectSize(std::uint64_t /*size*/) {}

bool SetupSignatureStream::Append(const void* data, std::size_t size) {
  m_total += size;
  return m_state->digest->Update(data, size);
}

// The bytes alone prove nothing here: an Authenticode signature is checked on the file
// (VerifySetupSignature), so this never says yes.
SignatureCheck SetupSignatureStream::Finish(std::string_view /*publisher*/, std::string_view /*roots_pem*/,
                                            std::string_view /*timestamp_roots_pem*/) {
  return SignatureCheck::kNoSignature;
}

SignatureCheck VerifySetupSignature(const OpenedFile& file, std::string_view publisher, std::string_view roots_pem,
                                    std::string_view timestamp_roots_pem, std::optional<std::int64_t>* stamped_at) {
  const SignatureVerdict verdict =
      DecideSignature(ReadCodeSignature(file, roots_pem, timestamp_roots_pem), publisher, CurrentTime());
  if (stamped_at != nullptr) *stamped_at = verdict.stamped_at;
  return verdict.check;
}

SignatureCheck VerifyDownloadedSetup(SetupSignatureStream& stream, const OpenedFile& setup, std::string_view publisher,
                                     std::string_view roots_pem, std::string_view timestamp_roots_pem) {
  const SignatureCheck check = VerifySetupSignature(setup, publisher, roots_pem, timestamp_roots_pem);
  // The stream is used up either way; its digest stands only for a program that may run.
  auto digest = stream.m_state->digest->Finish();
  if (check == SignatureCheck::kValid) stream.m_wholeSha256 = digest;
  return check;
}

bool CutToSignedContent(OpenedFile& /*setup*/, const SetupSignatureStream& /*stream*/) { return true; }

// The parameter file's signature, read by CryptoAPI (platform/code_signature.h) and decided by the
// one signer policy at the current time: no timestamp counts for it.
SignatureCheck VerifyDetachedSignature(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
                                       std::string_view publisher, std::string_view roots_pem,
                                       std::string_view /*timestamp_roots_pem*/) {
  if (signature.empty()) return SignatureCheck::kNoSignature;
  if (signature.size() > kMaxSignatureSize) return SignatureCheck::kMalformed;
  return DecideSignature(ReadDetachedSignature(content, signature, roots_pem), publisher, CurrentTime()).check;
}

struct DetachedSignatureCheck::State {
  std::string_view roots_pem;
};

DetachedSignatureCheck::DetachedSignatureCheck(std::string_view roots_pem)
    : m_state(std::make_unique<State>(State{roots_pem})) {}

DetachedSignatureCheck::~DetachedSignatureCheck() = default;

SignatureCheck DetachedSignatureCheck::Verify(std::span<const std::uint8_t> content,
                                              std::span<const std::uint8_t> signature, std::string_view publisher,
                                              std::string_view timestamp_roots_pem) {
  return VerifyDetachedSignature(content, signature, publisher, m_state->roots_pem, timestamp_roots_pem);
}

}  // namespace quorb
