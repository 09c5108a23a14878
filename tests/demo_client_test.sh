#!/usr/bin/env bash
# The demo's client (tools/demo_client.cpp) does what scripts/demo shows: started as
# KorvimbaleSetup.exe it installs a copy of itself that carries file version 1.2.0.1 and registers
# that copy's path, escaped as REGEDIT4 escapes it; without a machine to install on it fails and
# writes nothing; started as the client it records its arguments and the hand-off file.
# Usage: demo_client_test.sh <demo client> <file_version tool> <work dir>
set -euo pipefail
client="$1"
file_version="$2"
work="$3"
rm -rf "$work"
failures=0
check() {  # check <what> <expected> <actual>
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    printf 'FAILED: %s:\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# A machine whose path needs REGEDIT4's escape of '"'. (A '\' would be escaped too, but the
# launcher reads any '\' in a path as '/', so no client path holds one.)
machine="$work/a \"quoted\" machine"
mkdir -p "$machine" "$work/download" "$work/records"
cp "$client" "$work/download/KorvimbaleSetup.exe"
status=0
QUORB_PREFIX="$machine" QUORB_DEMO_RECORD_DIR="$work/records" "$work/download/KorvimbaleSetup.exe" || status=$?
check "the setup program succeeds" 0 "$status"
installed="$machine/Program Files/Korvimbale Updated/korvimbale client"
check "the installed copy carries file version 1.2.0.1" "1,2,0,1" "$("$file_version" "$installed" || true)"
escaped=${installed//\\/\\\\}
escaped=${escaped//\"/\\\"}
check "it registers the copy" \
  "$(printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n"EXEPATH"="%s"\r\n' "$escaped")" \
  "$(cat "$machine/system.reg")"
check "the setup program records how it ran" \
  "$(printf 'KorvimbaleSetup.exe: the setup program ran with:\nargc=1\nargv[0]=%s' "$work/download/KorvimbaleSetup.exe")" \
  "$(cat "$work"/records/setup-*.txt)"

# No machine named: it fails, and installs and registers nothing.
rm -rf "$work/records"/* "$work/empty"
mkdir "$work/empty"
status=0
(cd "$work/empty" && env -u QUORB_PREFIX QUORB_DEMO_RECORD_DIR="$work/records" "$work/download/KorvimbaleSetup.exe") 2>/dev/null || status=$?
check "without QUORB_PREFIX the setup program fails" 1 "$status"
check "and leaves nothing" "" "$(cd "$work/empty" && find . -mindepth 1)"

# The client, with a hand-off file and with one that is not there.
printf '[korvimbale]\r\nTITLE=Korvimbale Demo\r\n' >"$work/Qrb1.tmp"
for handoff in "$work/Qrb1.tmp" "$work/gone.tmp"; do
  rm -rf "$work/records"/*
  QUORB_DEMO_RECORD_DIR="$work/records" "$installed" "$handoff"
  if [ -f "$handoff" ]; then
    expected_text="--- hand-off file"$'\n'"$(cat "$handoff")"
  else
    expected_text="--- hand-off file (unreadable)"
  fi
  check "the client records its start with $(basename "$handoff")" \
    "client: the client was started with:"$'\n'"argc=2"$'\n'"argv[0]=$installed"$'\n'"argv[1]=$handoff"$'\n'"$expected_text" \
    "$(cat "$work"/records/client-*.txt)"
done

[ $failures -eq 0 ] || { echo "$failures check(s) FAILED"; exit 1; }
