#!/usr/bin/env bash
# Packs the test publisher's code-signing key and certificate (make_test_pki.sh's "good") into a
# PKCS#12 file, as an operator's signer arrives, with its password on the first line of a
# password file whose second line is not the password:
#   package-signer.p12  package-signer.password
# Usage: make_package_signer.sh <pki folder>
set -euo pipefail
cd "$1"
printf 'test package password\nnot the password\n' >package-signer.password
# openssl's file: reads the first line as the password, as the signing does.
openssl pkcs12 -export -in good.pem -inkey good.key -name "QuorbLauncher Test Publisher" \
  -passout file:package-signer.password -out package-signer.p12
