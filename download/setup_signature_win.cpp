// The setup program's signature on Windows: Authenticode, which the system checks on the file
// itself once it is written (platform/code_signature.h). The stream that the download feeds only
// counts the bytes, so that the size of the file that is started can be compared with the size
// that was received.
#include "download/setup_signature.h"

#include "platform/code_signature.h"

namespace quorb {

struct SetupSignatureStream::State {};

SetupSignatureStream::SetupSignatureStream() = default;

SetupSignatureStream::~SetupSignatureStream() = default;

void SetupSignatureStream::Reset() { total_ = 0; }

void SetupSignatureStream::ExpectSize(std::uint64_t /*size*/) {}

bool SetupSignatureStream::Append(const void* /*data*/, std::size_t size) {
  total_ += size;
  return true;
}

// The bytes alone prove nothing here: an Authenticode signature is checked on the file
// (VerifySetupSignature), so this never says yes.
SignatureCheck SetupSignatureStream::Finish(std::string_view /*publisher*/, std::string_view /*roots_pem*/) {
  return SignatureCheck::kNoSignature;
}

SignatureCheck VerifySetupSignature(const OpenedFile& file, std::string_view publisher, std::string_view roots_pem) {
  switch (VerifyCodeSignature(file, publisher, roots_pem)) {
    case CodeSignatureCheck::kValid:
      return SignatureCheck::kValid;
    case CodeSignatureCheck::kNoSignature:
      return SignatureCheck::kNoSignature;
    case CodeSignatureCheck::kBadSignature:
      return SignatureCheck::kBadSignature;
    case CodeSignatureCheck::kUntrusted:
      return SignatureCheck::kUntrusted;
    case CodeSignatureCheck::kNotCodeSigning:
      return SignatureCheck::kNotCodeSigning;
    case CodeSignatureCheck::kWrongPublisher:
      return SignatureCheck::kWrongPublisher;
    case CodeSignatureCheck::kUnreadable:
      break;
  }
  return SignatureCheck::kUnreadable;
}

}  // namespace quorb
