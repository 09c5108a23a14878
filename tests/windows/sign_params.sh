#!/usr/bin/env bash
# Makes detached signatures of one parameter file, kt.ini, with the openssl CLI as an operator
# makes them, under the certificates of make_test_pki.sh:
#   good.sig                the publisher's code-signing certificate under the test root
#   via-intermediate.sig    the same through an intermediate authority that the signature carries
#   other-root.sig wrong-cn.sig email-eku.sig expired.sig
#                           signers that must not be accepted (see make_test_pki.sh)
#   sha1.sig                a SHA-1 digest
#   no-attributes.sig       no signed attributes (the signature covers the content directly)
#   no-certificates.sig     without the signer's certificate
#   embedded.sig            the content inside the signature instead of beside it
#   two-signers.sig         the publisher and a second signer
# Usage: sign_params.sh <pki folder> <output folder>
set -euo pipefail
pki="$1"
out="$2"
mkdir -p "$out"
printf '[PARAM]\r\nTITLE=Korvimbale Player\r\nQUORBVERSION=1,2,0,1\r\n[SIGNED]\r\nSERIAL=7\r\nEXPIRES=2099-01-01T00:00:00Z\r\n' \
  >"$out/kt.ini"

sign() {  # sign <output name> <signer> [more openssl options]
  local name="$1" signer="$2"
  shift 2
  openssl cms -sign -binary -outform DER -md sha256 -nosmimecap -signer "$pki/$signer.pem" -inkey "$pki/$signer.key" \
    -in "$out/kt.ini" -out "$out/$name.sig" "$@"
}

sign good good
sign via-intermediate via-intermediate -certfile "$pki/intermediate.pem"
sign other-root other-root-signer
for signer in wrong-cn email-eku expired; do sign "$signer" "$signer"; done
sign sha1 good -md sha1
sign no-attributes good -noattr
sign no-certificates good -nocerts
sign embedded good -nodetach
sign two-signers good -signer "$pki/wrong-cn.pem" -inkey "$pki/wrong-cn.key"
touch "$out/stamp"
