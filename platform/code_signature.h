// The code signature that the system itself checks on a program file.
//
// Windows: Authenticode. POSIX programs carry no signature of the system's: there the launcher
// checks the signature appended to a setup program itself (download/setup_signature.h), and this
// header has no implementation.
#pragma once

#include <string_view>

#include "platform/opened_file.h"

namespace quorb {

enum class CodeSignatureCheck {
  kValid,
  kNoSignature,     // the file carries no signature the system recognises
  kBadSignature,    // the signature does not hold over the file (a changed byte), or is malformed
  kUntrusted,       // the signer does not chain to one of the given roots, or is not valid now
  kNotCodeSigning,  // the signer's certificate, or one above it, must not vouch for code
  kWrongPublisher,  // the signer's certificate does not have exactly one Common Name, the publisher's
  kUnreadable,      // the file, or the roots, could not be read
};

// Verifies the Authenticode signature of the open program `file`: the system's WinVerifyTrust
// (WINTRUST_ACTION_GENERIC_VERIFY_V2, no user interface, no revocation look-up) must accept the
// file, and then the signer's certificate must
//   - chain to one of the PEM certificates in `roots_pem`, the chain's root byte for byte one of
//     them (the system's own trusted roots count for nothing; none given means nothing verifies),
//   - be valid now, as every certificate of its chain,
//   - carry the extended key usage codeSigning, and have a key usage, when it has one, that
//     allows digitalSignature; in its chain, a certificate with an extended key usage must allow
//     codeSigning or any purpose,
//   - not be an authority (basic constraints CA:TRUE),
//   - have exactly one Common Name, equal to `publisher`.
// When the system does not trust the root itself (a root of the operator's own, not in the
// machine's store) that alone does not fail the file: the roots given are the only ones that count.
[[nodiscard]] CodeSignatureCheck VerifyCodeSignature(const OpenedFile& file, std::string_view publisher,
                                                     std::string_view roots_pem);

}  // namespace quorb
