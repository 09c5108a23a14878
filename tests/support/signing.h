// Setup programs and parameter files signed the way an operator signs them, with the plain openssl
// CLI.
#pragma once

#include <string>
#include <vector>

namespace quorb::testing {

// The DER CMS signature of `content` by the certificate `<pki>/<signer>.pem` and its key, made
// by `openssl cms -sign`; `chain` names a PEM file of intermediates to include, or is empty;
// `extra` are more options for openssl (given last, so they win).
[[nodiscard]] std::string OpensslSign(const std::string& content, const std::string& pki, const std::string& signer,
                                      const std::string& chain = "", const std::vector<std::string>& extra = {});

// `der` with one more attribute on its signer that the signature does not cover (an unsigned
// attribute), holding `value` as an OCTET STRING: what anyone on the way could add to a signature.
[[nodiscard]] std::string AddUnsignedAttribute(const std::string& der, const std::string& value);

// content | signature | info | magic: the appended-signature layout.
[[nodiscard]] std::string AppendSignature(const std::string& content, const std::string& der);

// A parameter file for signing: TITLE `title` for a current client (QUORBVERSION 1,2,0,1), then
// the lines `extra` (each ended by CR LF), then its [SIGNED] section of serial `serial` that
// expires at `expires` ("2099-01-01T00:00:00Z").
[[nodiscard]] std::string SignedParamsText(const std::string& title, int serial, const std::string& expires,
                                           const std::string& extra = "");

// The SHA-256 of `bytes` in lower-case hex, as a parameter file's SETUPSHA256 names a setup.
[[nodiscard]] std::string Sha256Hex(const std::string& bytes);

}  // namespace quorb::testing
