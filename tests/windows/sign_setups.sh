#!/usr/bin/env bash
# Makes the setup programs of the Windows tests from one program, each signed (or not) with
# Authenticode by osslsigncode under the certificates of make_test_pki.sh:
#   good.exe               the publisher's code-signing certificate under the test root
#   via-intermediate.exe   the same through an intermediate authority that the signature carries
#   unsigned.exe           no signature at all
#   tampered.exe           good.exe with one byte of its code changed after signing
#   large.exe              the same program carrying 4 MiB of data in a section of its own, signed
#                          as good.exe: big enough that a cut download of it is kept
#   other-root.exe wrong-cn.exe nul-cn.exe no-eku.exe email-eku.exe expired.exe ca-signer.exe
#   key-agreement.exe via-server-intermediate.exe
#                          signers that must not be accepted (see make_test_pki.sh)
#   crl-good.exe crl-revoked.exe crl-unreachable.exe
#                          signers that name a revocation list, when the certificates have them
# Usage: sign_setups.sh <pki folder> <program.exe> <output folder>
set -euo pipefail
pki="$1"
program="$2"
out="$3"
mkdir -p "$out"

sign() {  # sign <output name> <signer> [intermediate]
  local extra=()
  [ $# -ge 3 ] && extra=(-ac "$pki/$3.pem")
  rm -f "$out/$1.exe"
  osslsigncode sign -certs "$pki/$2.pem" -key "$pki/$2.key" "${extra[@]+"${extra[@]}"}" -h sha256 \
    -n "Korvimbale Setup" -in "$program" -out "$out/$1.exe" >/dev/null
}

sign good good
# A section of data that the program never reads makes it a setup of some megabytes, as real ones are.
head -c $((4 * 1024 * 1024)) /dev/urandom >"$out/padding.bin"
# The section goes after the program's image, where the system maps it without touching the rest.
headers="$(x86_64-w64-mingw32-objdump -p "$program")"
image_base=$(awk '$1 == "ImageBase" { print $2 }' <<<"$headers")
image_size=$(awk '$1 == "SizeOfImage" { print $2 }' <<<"$headers")
x86_64-w64-mingw32-objcopy --add-section .quorbpad="$out/padding.bin" \
  --set-section-flags .quorbpad=contents,alloc,load,readonly,data \
  --change-section-address .quorbpad=$(printf '0x%x' $((0x$image_base + 0x$image_size))) \
  "$program" "$out/large-unsigned.exe"
rm -f "$out/padding.bin"
program_large="$out/large-unsigned.exe"
rm -f "$out/large.exe"
osslsigncode sign -certs "$pki/good.pem" -key "$pki/good.key" -h sha256 \
  -n "Korvimbale Setup" -in "$program_large" -out "$out/large.exe" >/dev/null
rm -f "$program_large"
sign via-intermediate via-intermediate intermediate
for signer in other-root-signer wrong-cn nul-cn no-eku email-eku expired ca-signer key-agreement; do
  sign "$signer" "$signer"
done
sign via-server-intermediate via-server-intermediate server-intermediate
if [ -f "$pki/crl-good.pem" ]; then
  for signer in crl-good crl-revoked crl-unreachable; do sign "$signer" "$signer"; done
fi
mv "$out/other-root-signer.exe" "$out/other-root.exe"
cp "$program" "$out/unsigned.exe"

# One byte inside the code changes: the signature no longer holds over the file.
cp "$out/good.exe" "$out/tampered.exe"
offset=$((0x$(x86_64-w64-mingw32-objdump -h "$out/good.exe" | awk '$2 == ".text" { print $6; exit }') + 64))
byte=$(od -An -tu1 -j "$offset" -N1 "$out/tampered.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$out/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
touch "$out/stamp"
