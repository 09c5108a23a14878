// Setup programs signed the way an operator signs them, with the plain openssl CLI.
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

}  // namespace quorb::testing
