#!/usr/bin/env bash
# `cmake --install` lays the launcher out so that it finds its GTK module, and CPack makes of the
# same files a Debian package that lintian passes: stripped programs, computed dependencies,
# copyright, changelog, manual pages, desktop entry and icon, right owners and modes. An
# operator's package settings (name, version suffix, maintainer) reach the package, and bad ones
# are refused at configure time. Usage: install_test.sh <build dir>
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

fail() { echo "$*"; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps lintian desktop-file-validate objdump readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/bootstrap installs it)"
done

# The package settings of this build, and the version they make.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
name="$(cache_value QUORB_PACKAGE_NAME)"
suffix="$(cache_value QUORB_PACKAGE_VERSION_SUFFIX)"
maintainer="$(cache_value QUORB_PACKAGE_MAINTAINER)"
project_version="$(sed -n 's/^project(QuorbLauncher VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
[ -n "$name" ] && [ -n "$project_version" ] || fail "no package name or project version for $build"
version="$project_version${suffix:++$suffix}"

# --- The installed layout ---------------------------------------------------------------------
cmake --install "$build" --prefix "$stage/usr" >/dev/null
for f in bin/QuorbLauncher bin/quorb-sign lib/quorb/quorb_gtk_ui.so \
         share/doc/$name/README.md share/doc/$name/copyright share/doc/$name/changelog.gz \
         share/man/man1/QuorbLauncher.1.gz share/man/man1/quorb-sign.1.gz \
         share/applications/quorblauncher.desktop; do
  [ -f "$stage/usr/$f" ] || fail "not installed: $f"
done
compgen -G "$stage/usr/share/icons/hicolor/*x*/apps/quorblauncher.png" >/dev/null || fail "no icon installed"

# With a display named, the first message box loads the module from ../lib/quorb; the display is
# not there, so GTK does not start and the console shows the message instead.
module_loaded_from_lib() {
  local usr="$1" out
  out="$(env -i PATH=/usr/bin:/bin DISPLAY=:9999 QUORB_PREFIX="$stage/machine" HOME="$stage" \
           LD_DEBUG=files "$usr/bin/QuorbLauncher" 2>&1 || true)"
  grep -q "$usr/bin/../lib/quorb/quorb_gtk_ui.so" <<<"$out" || { echo "the module was not loaded from lib/quorb"; echo "$out" | tail -5; return 1; }
  grep -q "^QuorbLauncher: Can not get download information$" <<<"$out" || { echo "no console message"; return 1; }
}
module_loaded_from_lib "$stage/usr"

# --- The package ------------------------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$stage/package" >"$stage/cpack.log" 2>&1) || { cat "$stage/cpack.log"; fail "cpack failed"; }
debs=("$stage"/package/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb="${debs[0]}"
[ "$(basename "$deb")" = "${name}_${version}_$(dpkg --print-architecture).deb" ] || fail "package file named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package: $(field Package), not $name"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer), not $maintainer"
[ "$(field Description | wc -l)" -gt 3 ] || fail "no extended description"
depends="$(field Depends)"
for p in libcurl4 libssl3 libgtk-3-0; do
  grep -Eq "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
grep -q "libcurl4 (>= 7.85)" <<<"$depends" || fail "Depends lacks libcurl4 (>= 7.85): $depends"
# libc6 at least at the newest glibc symbol version the programs and the module use.
libc="$(sed -n 's/.*libc6 (>= \([^)]*\)).*/\1/p' <<<"$depends")"
[ -n "$libc" ] || fail "Depends has no versioned libc6: $depends"

listing="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/QuorbLauncher ./usr/bin/quorb-sign ./usr/lib/quorb/quorb_gtk_ui.so; do
  grep -q " $f\$" <<<"$listing" || fail "not in the package: $f"
done
# Owners root, folders 0755, programs 0755, everything else (the module too) 0644.
while read -r mode owner _ _ _ path; do
  [ "$owner" = "root/root" ] || fail "owned by $owner: $path"
  case "$path" in
    */) want=drwxr-xr-x ;;
    ./usr/bin/*) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "mode $mode, not $want: $path"
done <<<"$listing"

# What the package holds runs as installed: stripped, and still finding its module and resources.
root="$stage/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/QuorbLauncher usr/bin/quorb-sign usr/lib/quorb/quorb_gtk_ui.so; do
  ! readelf -SW "$root/$f" | grep -Eq '\] \.(symtab|debug_info|comment) ' || fail "not stripped: $f"
  needed="$(objdump -T "$root/$f" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)"
  [ -z "$needed" ] || dpkg --compare-versions "$libc" ge "$needed" || fail "$f needs glibc $needed, Depends has libc6 (>= $libc)"
done
module_loaded_from_lib "$root/usr"
set +e; "$root/usr/bin/quorb-sign" >/dev/null 2>&1; rc=$?; set -e
[ $rc -eq 2 ] || fail "packaged quorb-sign without arguments exited $rc, not 2 (usage)"

doc="$root/usr/share/doc/$name"
head -1 "$doc/copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  || fail "copyright is not in the machine-readable format"
# The changelog's latest entry is this package at this version.
top="$(zcat "$doc/changelog.gz" | head -1)"
[[ "$top" == "$name ($version) "* ]] || fail "changelog starts with '$top', not $name ($version)"
# The desktop entry starts the packaged launcher with an icon the package has.
entry="$root/usr/share/applications/quorblauncher.desktop"
desktop-file-validate "$entry" || fail "the desktop entry is not valid"
grep -qx "Exec=QuorbLauncher" "$entry" || fail "desktop entry does not start QuorbLauncher"
icon="$(sed -n 's/^Icon=//p' "$entry")"
compgen -G "$root/usr/share/icons/hicolor/*x*/apps/$icon.png" >/dev/null || fail "no icon '$icon' in the package"
for png in "$root"/usr/share/icons/hicolor/*x*/apps/"$icon".png; do
  size="$(basename "$(dirname "$(dirname "$png")")")"
  head -c 8 "$png" | od -An -tx1 | tr -d ' \n' | grep -qx 89504e470d0a1a0a || fail "not a PNG: $png"
  # The width and height, big-endian at bytes 16 and 20, match the folder's name.
  w=$((16#$(od -An -tx1 -j16 -N4 "$png" | tr -d ' \n'))); h=$((16#$(od -An -tx1 -j20 -N4 "$png" | tr -d ' \n')))
  [ "${w}x${h}" = "$size" ] || fail "icon of ${w}x${h} in $size"
done

# lintian at its default level: no error, no warning.
lintian_out="$(lintian --fail-on error,warning "$deb" 2>&1)" || { echo "$lintian_out"; fail "lintian fails the package"; }
if grep -E '^[EW]: ' <<<"$lintian_out"; then fail "lintian: errors or warnings"; fi

# --- An operator's package settings -----------------------------------------------------------
# Configure alone, and the package's own files: the programs need not be built again for this.
op="$stage/operator"
cmake -S "$src" -B "$op" -DQUORB_BUILD_TESTS=OFF -DQUORB_DOWNLOAD_ORIGIN=https://downloads.example.com \
  -DQUORB_SETUP_PUBLISHER="Example Publisher" -DQUORB_PACKAGE_NAME=quorblauncher-example \
  -DQUORB_PACKAGE_VERSION_SUFFIX=example1 -DQUORB_PACKAGE_MAINTAINER="Example Operator <packages@example.com>" \
  >"$stage/operator.log" 2>&1 || { cat "$stage/operator.log"; fail "an operator's configure failed"; }
cmake --build "$op" --target quorb_package_files >"$stage/operator.log" 2>&1 || { cat "$stage/operator.log"; fail "the package files of an operator's build failed"; }
op_version="$project_version+example1"
grep -q "^set(CPACK_PACKAGE_NAME \"quorblauncher-example\")" "$op/CPackConfig.cmake" || fail "an operator's package name is not used"
grep -q "^set(CPACK_PACKAGE_VERSION \"$op_version\")" "$op/CPackConfig.cmake" || fail "an operator's version is not $op_version"
grep -q "^set(CPACK_PACKAGE_CONTACT \"Example Operator <packages@example.com>\")" "$op/CPackConfig.cmake" || fail "an operator's maintainer is not used"
grep -q "share/doc/quorblauncher-example" "$op/cmake_install.cmake" || fail "an operator's docs do not go to share/doc/quorblauncher-example"
op_changelog="$(zcat "$op/packaging/gz/changelog.gz")"
[ "$(head -1 <<<"$op_changelog")" = "quorblauncher-example ($op_version) unstable; urgency=medium" ] \
  || fail "an operator's changelog starts with: $(head -1 <<<"$op_changelog")"
grep -q "https://downloads.example.com" <<<"$op_changelog" || fail "an operator's changelog does not name its server"
grep -q "^ -- Example Operator <packages@example.com>  " <<<"$op_changelog" || fail "an operator's changelog entry is not signed by its maintainer"
grep -q "^quorblauncher-example ($project_version) " <<<"$op_changelog" || fail "an operator's changelog lost the project's entries"
zcat "$op/packaging/gz/QuorbLauncher.1.gz" | grep -q "https://downloads.example.com/dorvel/kt/kt.ini" \
  || fail "an operator's manual page does not name its server"

refused() {
  if cmake -S "$src" -B "$stage/refused" -DQUORB_BUILD_TESTS=OFF "$@" >"$stage/refused.log" 2>&1; then
    fail "configure took $*"
  fi
  local setting="${1#-D}"
  grep -q -- "${setting%%=*}" "$stage/refused.log" || { cat "$stage/refused.log"; fail "configure refused $* without saying why"; }
  rm -rf "$stage/refused"
}
refused -DQUORB_PACKAGE_NAME=Quorb_Launcher
refused -DQUORB_PACKAGE_VERSION_SUFFIX=example-1
refused "-DQUORB_PACKAGE_MAINTAINER=QuorbLauncher developers <quorblauncher@localhost>"
refused -DQUORB_PACKAGE_MAINTAINER=quorblauncher@example.com

echo "install and package: ok"
