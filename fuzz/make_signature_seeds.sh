#!/usr/bin/env bash
# The signature fuzzer's fixed root and its seeds: a signed file (with and without an announced
# length), a file signed under an intermediate, and refused certificates' signatures, all made
# with the openssl CLI; and signatures stamped by the test authorities (openssl ts -reply), the
# token put in by stamp_seed.
# Usage: make_signature_seeds.sh <source dir> <pki dir> <seed dir> <publisher> <stamp_seed program>
set -euo pipefail
source_dir="$1"
pki="$2"
seeds="$3"
publisher="$4"
stamp_seed="$5"
bash "$source_dir/tests/make_test_pki.sh" "$pki" "$publisher" >/dev/null
mkdir -p "$seeds"
content="$pki/seed-content"
printf 'quorb fuzz seed content: a small setup program\n' > "$content"

# <first byte: how the bytes arrive> content | signature | info | magic
cat > "$pki/ts.cnf" <<CNF
[tsa]
default_tsa = seed_tsa
[seed_tsa]
serial = $pki/ts-serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.2.1
digests = sha256
ess_cert_id_alg = sha256
CNF
echo 01 > "$pki/ts-serial"

# stamp <name> <authority>: $pki/<name>.der gets a token of <authority> over its signature value.
stamp() {
  openssl ts -query -digest "$("$stamp_seed" imprint "$pki/$1.der")" -sha256 -cert -out "$pki/$1.tsq" 2>/dev/null
  openssl ts -reply -config "$pki/ts.cnf" -queryfile "$pki/$1.tsq" -signer "$pki/$2.pem" -inkey "$pki/$2.key" \
    -token_out -out "$pki/$1.token" 2>/dev/null
  "$stamp_seed" add "$pki/$1.der" "$pki/$1.token" "$pki/$1.der"
}

seed() {  # seed <name> <how byte, octal> <signer> [--stamp <authority>] [openssl options...]
  local name="$1" how="$2" signer="$3" authority=""
  shift 3
  if [ "${1:-}" = --stamp ]; then
    authority="$2"
    shift 2
  fi
  openssl cms -sign -binary -outform DER -md sha256 -nosmimecap -signer "$pki/$signer.pem" \
    -inkey "$pki/$signer.key" -in "$content" -out "$pki/$name.der" "$@"
  [ -z "$authority" ] || stamp "$name" "$authority"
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
seed stamped 001 good --stamp tsa
seed stamped-pieces 035 good --stamp tsa
seed stamped-expired 000 expired --stamp tsa
seed stamped-other-root 001 good --stamp tsa-other-root
