#!/usr/bin/env bash
# `cmake --install` lays the launcher out so that it finds its GTK module, and CPack makes a .deb
# with the same files. Usage: install_test.sh <build dir>
set -euo pipefail
build="$1"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage/usr" >/dev/null
for f in bin/QuorbLauncher bin/quorb-sign lib/quorb/quorb_gtk_ui.so share/doc/quorblauncher/README.md; do
  [ -f "$stage/usr/$f" ] || { echo "not installed: $f"; exit 1; }
done

# With a display named, the first message box loads the module from ../lib/quorb; the display is
# not there, so GTK does not start and the console shows the message instead.
out="$(env -i PATH=/usr/bin:/bin DISPLAY=:9999 QUORB_PREFIX="$stage/machine" HOME="$stage" \
         LD_DEBUG=files "$stage/usr/bin/QuorbLauncher" 2>&1 || true)"
grep -q "$stage/usr/bin/../lib/quorb/quorb_gtk_ui.so" <<<"$out" || { echo "the module was not loaded from lib/quorb"; echo "$out" | tail -5; exit 1; }
grep -q "^QuorbLauncher: Can not get download information$" <<<"$out" || { echo "no console message"; exit 1; }

(cd "$build" && cpack -G DEB -B "$stage/package" >/dev/null)
deb="$(ls "$stage"/package/*.deb)"
listing="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/QuorbLauncher ./usr/bin/quorb-sign ./usr/lib/quorb/quorb_gtk_ui.so; do
  grep -q " $f\$" <<<"$listing" || { echo "not in the package: $f"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libcurl4
echo "install and package: ok"
