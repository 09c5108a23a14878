#!/usr/bin/env bash
# The layers' includes point one way: platform/formats/ below platform/, platform/ below the
# domain folders (params/, env/, download/), those below app/. Above platform/ only its portable
# headers are seen: neither platform/posix/ nor platform/windows/, nor any operating-system or
# toolkit header (the C++ library, libcurl and OpenSSL are dependencies, not the system).
# platform/'s own portable files see neither system's folder, and the two systems' folders do
# not see each other. Tests (*_test.cpp) are not part of any layer.
#
# This is what holds the layering: the static libraries would link an upward include quietly.
# Every layer folder must be there and hold sources, so that a wrong source dir or a moved folder
# fails rather than passing with nothing checked. layering_selftest.sh plants faults to show that
# each rule fails.
# Usage: layering_test.sh <source dir>
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: layering_test.sh <source dir>" >&2
  exit 2
fi
if ! cd "$1" 2>/dev/null; then
  echo "layering: FAILED: no source dir '$1'"
  exit 1
fi

layers=(app params env download platform platform/posix platform/windows platform/formats)
status=0
fail() {
  echo "layering: $*"
  status=1
}

# A layer's own sources: the files directly in its folder, without the tests.
sources() {
  find "$1" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.cc' -o -name '*.hpp' \) \
    ! -name '*_test.cpp' | LC_ALL=C sort
}

for folder in "${layers[@]}"; do
  if [ ! -d "$folder" ]; then
    fail "no folder $folder/ in $PWD: not the source dir, or a layer moved without this check"
  elif [ -z "$(sources "$folder")" ]; then
    fail "$folder/ holds no source files"
  fi
done
if [ $status -ne 0 ]; then
  echo "layering: FAILED: the layers are not all there, so nothing was checked"
  exit 1
fi

# Every source below a layer folder is in a layer: a subfolder of its own would escape the rules.
while IFS= read -r file; do
  dir=${file%/*}
  case " ${layers[*]} " in
    *" $dir "*) ;;
    *) fail "$file: in $dir/, which is no layer (add it to the layers here, or move the file)" ;;
  esac
done < <(find app params env download platform -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.cc' -o -name '*.hpp' \) \
           ! -name '*_test.cpp' | LC_ALL=C sort)

# The project includes of a layer, as "<file>:<line>:<included path>": quoted, or in angle
# brackets when they name a project folder (<platform/posix/strings.h> is still one of ours).
project_includes() {
  local files
  mapfile -t files < <(sources "$1")
  grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*("|<(app|params|env|download|platform|res)/)' \
    "${files[@]}" /dev/null |
    sed -E 's/^([^:]*:[0-9]*):[^"<]*["<]([^">]*)[">].*/\1:\2/' || true
}

# allowed <folder> <folders whose headers it may include...>: the included header's own folder
# must be one of them (platform means platform/'s portable headers, not its subfolders).
allowed() {
  local folder=$1
  shift
  local where path dir
  while IFS= read -r include; do
    path=${include##*:}
    where=${include%:*}
    dir=.
    [[ $path == */* ]] && dir=${path%/*}
    case " $* " in
      *" $dir "*) continue ;;
    esac
    case "$dir" in
      platform/posix | platform/windows)
        if [ "$folder" = platform/posix ] || [ "$folder" = platform/windows ]; then
          fail "$where: includes \"$path\": one system's folder does not see the other's"
        else
          fail "$where: includes \"$path\", a header of one system: $folder/ sees only platform/'s portable headers"
        fi
        ;;
      *) fail "$where: includes \"$path\": $folder/ includes only from $*" ;;
    esac
  done < <(project_includes "$folder")
}

allowed platform/formats platform/formats
allowed platform platform platform/formats res
allowed platform/posix platform/posix platform platform/formats res
allowed platform/windows platform/windows platform platform/formats res
allowed params params platform platform/formats
allowed env env platform platform/formats
allowed download download env platform platform/formats res
allowed app app download env params platform platform/formats res

# No system header in the domain folders and app/, and none in the portable readers of
# platform/formats/: standard C++ headers, libcurl and OpenSSL only. (A C++ library header has no
# ".h"; a system's or a toolkit's has.)
for folder in app params env download platform/formats; do
  mapfile -t files < <(sources "$folder")
  while IFS= read -r line; do
    fail "${line% *}: includes the system header ${line##* }: only platform/ sees the system"
  done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]*\.h>' "${files[@]}" /dev/null |
             sed 's/^\([^:]*:[0-9]*\):[^<]*\(<[^>]*>\).*/\1 \2/' | grep -v ' <\(curl\|openssl\)/' || true)
done

if [ $status -ne 0 ]; then
  echo "layering: FAILED"
  exit 1
fi
echo "layering: every include points down, and no system header is above platform/"
