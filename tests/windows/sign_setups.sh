#!/usr/bin/env bash
# Makes the setup programs of the Windows tests from one program, each signed (or not) with
# Authenticode by osslsigncode under the certificates of make_test_pki.sh:
#   good.exe               the publisher's code-signing certificate under the test root
#   via-intermediate.exe   the same through an intermediate authority that the signature carries
#   unsigned.exe           no signature at all
#   tampered.exe           good.exe with one byte of its code changed after signing
#   padded-table.exe       good.exe with bytes after its signature inside its certificate table,
#                          the table's sizes grown to hold them: the signature's hash leaves the
#                          table out, so the system finds the file signed as it was
#   second-entry.exe       good.exe with a second entry in its certificate table
#   large.exe              the same program carrying 4 MiB of data in a section of its own, signed
#                          as good.exe: big enough that a cut download of it is kept
#   sha1.exe               the publisher's certificate under the test root, but SHA-1 for the
#                          file's digest and the signer's (osslsigncode -h sha1)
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
  osslsigncode sign -certs "$pki/$2.pem" -key "$pki/$2.key" "${extra[@]+"${extra[@]}"}" -h "${digest:-sha256}" \
    -n "Korvimbale Setup" -in "$program" -out "$out/$1.exe" >/dev/null
}

sign good good
digest=sha1 sign sha1 good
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
# The certificate table (the fifth data directory) of a PE32+ image: where its directory entry is.
le32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
put_le32() {  # put_le32 <file> <offset> <value>
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
grow_table() {  # grow_table <file> <file of the bytes to put inside the table> <also grow the first entry: 1 or 0>
  local pe directory table length added
  pe=$(le32 "$1" 60)
  directory=$((pe + 4 + 20 + 112 + 4 * 8))
  table=$(le32 "$1" "$directory")
  length=$(le32 "$1" $((directory + 4)))
  [ $((table + length)) -eq "$(stat -c %s "$1")" ] || { echo "sign_setups.sh: $1: the table does not end the file" >&2; exit 1; }
  added=$(stat -c %s "$2")
  cat "$2" >>"$1"
  put_le32 "$1" $((directory + 4)) $((length + added))
  if [ "$3" = 1 ]; then put_le32 "$1" "$table" $(($(le32 "$1" "$table") + added)); fi
}
# Text a setup program could take for its own, with the zeros that keep the table's size a multiple of 8.
printf 'QUORB-UNSIGNED-PAYLOAD: A SETUP THAT READS ITS END WOULD READ THIS.\n\0\0\0\0' >"$out/payload.bin"
cp "$out/good.exe" "$out/padded-table.exe"
grow_table "$out/padded-table.exe" "$out/payload.bin" 1
# A second WIN_CERTIFICATE: length 16, revision 2.0, type PKCS_SIGNED_DATA, eight bytes of body.
printf '\x10\x00\x00\x00\x00\x02\x02\x00payload!' >"$out/payload.bin"
cp "$out/good.exe" "$out/second-entry.exe"
grow_table "$out/second-entry.exe" "$out/payload.bin" 0
rm -f "$out/payload.bin"
touch "$out/stamp"
