#!/usr/bin/env bash
# The launcher loads its display module from one place only, lib/quorb/ beside its bin/ folder,
# and uses it only when the module was built for the launcher's own version of their boundary: a
# module of another version is refused as if there were none, and the console shows the message.
# The launcher reads a module's table before anything else of it: a refused module is never
# started, so it has not opened the display either.
# Usage: ui_module_test.sh <launcher> <real module> <stale module>...
set -euo pipefail
launcher="$1"
real="$2"
shift 2
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A fresh installation-like layout: <root>/bin/QuorbLauncher, and the modules a case puts there.
# Runs it with a display named (none is there, so a real module's GTK does not start) and the
# dynamic loader naming what it loads; the parameter file cannot be fetched, so the launcher
# shows its message box.
run_in_layout() {
  local root="$1"
  env -i PATH=/usr/bin:/bin DISPLAY=:9999 QUORB_PREFIX="$root/machine" HOME="$root" LD_DEBUG=files \
    "$root/bin/QuorbLauncher" 2>&1 || true
}
# Whatever the run comes to (the download's failure, as a rule), it says so on the console.
console_line="QuorbLauncher: .*"

# Case: <name> <module in lib/quorb, or -> <module beside the executable, or -> <the one that must load, or ->
check() {
  local name="$1" in_lib="$2" beside="$3" loaded="$4" root out
  root="$stage/$name"
  mkdir -p "$root/bin" "$root/lib/quorb"
  cp "$launcher" "$root/bin/QuorbLauncher"
  [ "$in_lib" = - ] || cp "$in_lib" "$root/lib/quorb/quorb_gtk_ui.so"
  [ "$beside" = - ] || cp "$beside" "$root/bin/quorb_gtk_ui.so"
  out="$(run_in_layout "$root")"
  grep -q "stale module used" <<<"$out" && fail "$name: the launcher used a stale module: $(grep 'stale module used' <<<"$out" | head -1)"
  # A stale module in lib/quorb was refused by its table, which was read: not for failing to load.
  if [ "$in_lib" != - ] && [ "$in_lib" != "$real" ]; then
    grep -q "stale module asked for its table" <<<"$out" || fail "$name: the stale module's table was never read"
  else
    grep -q "stale module asked for its table" <<<"$out" && fail "$name: a stale module's table was read"
  fi
  grep -q "^$console_line" <<<"$out" || fail "$name: no console message; the run said: $(tail -3 <<<"$out")"
  # The loader names every file it tries; it initialises only what it loaded.
  grep -q "$root/bin/quorb_gtk_ui.so" <<<"$out" && fail "$name: the module beside the executable was tried"
  if [ "$loaded" = - ]; then
    grep -q "calling init: .*quorb_gtk_ui.so" <<<"$out" && fail "$name: a module was loaded where none is"
  else
    grep -q "calling init: $root/bin/../lib/quorb/quorb_gtk_ui.so" <<<"$out" ||
      fail "$name: the module in lib/quorb was not loaded"
  fi
  return 0
}

check real-in-lib "$real" - lib
check none - - -
index=0
for stale in "$@"; do
  index=$((index + 1))
  check "stale-$index-in-lib" "$stale" - lib
  check "stale-$index-beside" - "$stale" -
  check "stale-$index-beside-real-in-lib" "$real" "$stale" lib
done
[ "$index" -gt 0 ] || fail "no stale module given"
[ "$failures" -eq 0 ] || exit 1
echo "ok"
