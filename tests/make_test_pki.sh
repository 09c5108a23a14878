#!/usr/bin/env bash
# Makes the certificates the signature tests sign with, using only the openssl CLI:
#   root.pem               the root compiled into the tests' launcher
#   other-root.pem         a root that is not
#   <name>.pem/.key        signers: good (code signing, the test publisher's name), wrong-cn,
#                          no-eku, email-eku, other-root, expired, via-intermediate (with
#                          intermediate.pem, its issuer), and certificates that must not vouch
#                          for code under the right root and name: ca-signer (an authority),
#                          key-agreement (its key usage lacks digitalSignature),
#                          via-server-intermediate (with server-intermediate.pem, an authority
#                          limited to serverAuth)
#   nul-cn.pem/.key        a code signer under root whose Common Name is the publisher's, a NUL
#                          and "x" (a C string of it reads as the publisher's name)
#   tsa-root.pem           the root of time-stamping authorities compiled into the tests' launcher
#   tsa.pem/.key           an authority under it (extended key usage timeStamping, critical, alone)
#   tsa-other-root.pem/.key  an authority of the same kind under other-root
#   tsa-code-signing.pem/.key  a certificate under tsa-root that is no time-stamping authority
#                          (codeSigning instead of timeStamping)
#   tsa-via-intermediate.pem/.key  an authority under tsa-intermediate.pem (an authority under
#                          tsa-root that names no usages)
#   tsa-via-server-intermediate.pem/.key  an authority under tsa-server-intermediate.pem (an
#                          authority under tsa-root limited to serverAuth)
#   crl-good.pem/.key crl-revoked.pem/.key crl-unreachable.pem/.key
#                          only with a revocation list URL: code signers under root that name a
#                          distribution point, <URL>/root.crl for the first two (root.crl, in
#                          DER, lists crl-revoked as revoked) and one where nothing answers
#   ca.cnf ext.cnf         what `openssl ca` needs to issue more signers under root, such as
#                          the tests' short-lived ones (extensions codesign)
# Usage: make_test_pki.sh <output folder> <publisher Common Name> [<revocation list URL folder>]
set -euo pipefail
out="$1"
publisher="$2"
crl_url="${3:-}"
mkdir -p "$out"
cd "$out"
rm -rf ca && mkdir -p ca/newcerts && : > ca/index.txt && echo 1000 > ca/serial

cat > ext.cnf <<'CNF'
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
[codesign]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[noeku]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
[emaileku]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = emailProtection
[casigner]
basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = codeSigning
[keyagreement]
basicConstraints = CA:FALSE
keyUsage = critical, keyAgreement
extendedKeyUsage = codeSigning
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[tsacodesigning]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
[serverintermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
CNF

cat > ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
dir = ca
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
CNF

# QUORB_TEST_KEY_TYPE=rsa makes RSA keys instead of P-256 ones (wine's Authenticode check
# verifies only RSA certificate signatures).
newkey() {
  if [ "${QUORB_TEST_KEY_TYPE:-ec}" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  fi
}

root() {  # root <name> <CN>
  newkey "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem"
}

leaf() {  # leaf <name> <CN> <issuer> <extensions>
  newkey "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 825 -sha256 \
    -extfile ext.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
}

root root "Quorb Test Root"
root other-root "Quorb Other Root"
leaf good "$publisher" root codesign
leaf wrong-cn "Someone Else" root codesign
leaf no-eku "$publisher" root noeku
leaf email-eku "$publisher" root emaileku
leaf other-root-signer "$publisher" other-root codesign
leaf intermediate "Quorb Test Intermediate" root intermediate
leaf via-intermediate "$publisher" intermediate codesign
leaf ca-signer "$publisher" root casigner
leaf key-agreement "$publisher" root keyagreement
leaf server-intermediate "Quorb Server Intermediate" root serverintermediate
leaf via-server-intermediate "$publisher" server-intermediate codesign
root tsa-root "Quorb Test Timestamp Root"
leaf tsa "Quorb Test Time-Stamping Authority" tsa-root tsa
leaf tsa-other-root "Quorb Other Time-Stamping Authority" other-root tsa
leaf tsa-code-signing "Quorb Test Code-Signing Authority" tsa-root tsacodesigning
leaf tsa-intermediate "Quorb Test Timestamp Intermediate" tsa-root intermediate
leaf tsa-via-intermediate "Quorb Intermediate Time-Stamping Authority" tsa-intermediate tsa
leaf tsa-server-intermediate "Quorb Server Timestamp Intermediate" tsa-root serverintermediate
leaf tsa-via-server-intermediate "Quorb Server Time-Stamping Authority" tsa-server-intermediate tsa

# A signer whose validity ended long ago: only `openssl ca` can set the dates.
newkey expired
openssl req -new -key expired.key -subj "/CN=$publisher" -out expired.csr
openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in expired.csr -out expired.pem -notext \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile ext.cnf -extensions codesign 2>/dev/null

# The NUL cannot be typed into a subject: the certificate is made with a placeholder byte, the
# byte is changed in its to-be-signed part, and that part is signed again by the root (openssl
# dgst) and put back together with the certificate's own algorithm.
bytes() { for b in "$@"; do printf "\\$(printf %03o "$b")"; done; }
der_length() {
  if [ "$1" -lt 128 ]; then bytes "$1"; elif [ "$1" -lt 256 ]; then bytes 129 "$1"; else bytes 130 $(($1 >> 8)) $(($1 & 255)); fi
}
leaf nul-cn "${publisher}_x" root codesign
openssl x509 -in nul-cn.pem -outform DER -out nul-cn-draft.der
read -r _ _ t2 t3 < <(od -An -tu1 -j4 -N4 nul-cn-draft.der)
tbs_size=$((4 + (t2 << 8 | t3)))
dd if=nul-cn-draft.der of=nul-cn-tbs.der bs=1 skip=4 count=$tbs_size status=none
read -r _ a1 < <(od -An -tu1 -j$((4 + tbs_size)) -N2 nul-cn-draft.der)
dd if=nul-cn-draft.der of=nul-cn-alg.der bs=1 skip=$((4 + tbs_size)) count=$((2 + a1)) status=none
offset=$(grep -obUa -- "${publisher}_x" nul-cn-tbs.der | head -n1 | cut -d: -f1)
printf '\000' | dd of=nul-cn-tbs.der bs=1 seek=$((offset + ${#publisher})) conv=notrunc status=none
openssl dgst -sha256 -sign root.key -out nul-cn-sig.bin nul-cn-tbs.der
sig_size=$(stat -c %s nul-cn-sig.bin)
{ bytes 3; der_length $((sig_size + 1)); bytes 0; cat nul-cn-sig.bin; } > nul-cn-bits.der
body_size=$((tbs_size + $(stat -c %s nul-cn-alg.der) + $(stat -c %s nul-cn-bits.der)))
{ bytes 48; der_length $body_size; cat nul-cn-tbs.der nul-cn-alg.der nul-cn-bits.der; } > nul-cn-draft.der
openssl x509 -inform DER -in nul-cn-draft.der -out nul-cn.pem
rm -f nul-cn-draft.der nul-cn-tbs.der nul-cn-alg.der nul-cn-sig.bin nul-cn-bits.der

# Signers that name where their revocation list is: one listed as revoked, one not, and one whose
# list cannot be had. `openssl ca` keeps the record that the list is made from.
if [ -n "$crl_url" ]; then
  cat >> ext.cnf <<CNF
[crl]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
crlDistributionPoints = URI:$crl_url/root.crl
[crlunreachable]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
crlDistributionPoints = URI:http://127.0.0.1:1/root.crl
CNF
  for name in crl-good crl-revoked crl-unreachable; do
    extensions=crl
    [ "$name" = crl-unreachable ] && extensions=crlunreachable
    newkey "$name"
    openssl req -new -key "$name.key" -subj "/CN=$publisher" -out "$name.csr"
    openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in "$name.csr" -out "$name.pem" -notext \
      -days 825 -extfile ext.cnf -extensions "$extensions" 2>/dev/null
  done
  openssl ca -config ca.cnf -cert root.pem -keyfile root.key -revoke crl-revoked.pem 2>/dev/null
  openssl ca -config ca.cnf -cert root.pem -keyfile root.key -gencrl -crldays 3650 -out root.crl.pem 2>/dev/null
  openssl crl -in root.crl.pem -outform DER -out root.crl
  rm -f root.crl.pem
fi

rm -f ./*.csr ./*.srl
touch stamp
