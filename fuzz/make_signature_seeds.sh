#!/usr/bin/env bash
# The signature fuzzer's fixed root and its seeds: a signed file (with and without an announced
# length), a file signed under an intermediate, and refused certificates' signatures, all made
# with the openssl CLI. Usage: make_signature_seeds.sh <source dir> <pki dir> <seed dir> <publisher>
set -euo pipefail
source_dir="$1"
pki="$2"
seeds="$3"
publisher="$4"
bash "$source_dir/tests/make_test_pki.sh" "$pki" "$publisher" >/dev/null
mkdir -p "$seeds"
content="$pki/seed-content"
printf 'quorb fuzz seed content: a small setup program\n' > "$content"

# <first byte: how the bytes arrive> content | signature | info | magic
seed() {  # seed <name> <how byte, octal> <signer> [openssl options...]
  local name="$1" how="$2" signer="$3"
  shift 3
  openssl cms -sign -binary -outform DER -md sha256 -nosmimecap -signer "$pki/$signer.pem" \
    -inkey "$pki/$signer.key" -in "$content" -out "$pki/$name.der" "$@"
  local length
  length=$(stat -c %s "$pki/$name.der")
  {
    printf "\\$how"
    cat "$content" "$pki/$name.der"
    printf '\000\000\002\000\000\000\000\000'
    printf "\\$(printf %03o $((length >> 24 & 255)))\\$(printf %03o $((length >> 16 & 255)))"
    printf "\\$(printf %03o $((length >> 8 & 255)))\\$(printf %03o $((length & 255)))"
    printf '~Module signature appended~\n'
  } > "$seeds/$name"
}
seed good 000 good
seed good-announced 001 good
seed good-pieces 035 good
seed via-intermediate 001 via-intermediate -certfile "$pki/intermediate.pem"
seed wrong-cn 000 wrong-cn
seed ca-signer 001 ca-signer
seed key-agreement 000 key-agreement
seed server-intermediate 001 via-server-intermediate -certfile "$pki/server-intermediate.pem"
seed no-eku 000 no-eku
