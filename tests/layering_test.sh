#!/usr/bin/env bash
# The layers' includes point one way: platform/formats/ below platform/, platform/ below the
# domain folders, those below app/; and the domain folders and app/ see the system only through
# platform/: no operating-system or toolkit header of their own (the C++ library, libcurl and
# OpenSSL are dependencies, not the system). Tests (*_test.cpp) are not part of any layer.
# Usage: layering_test.sh <source dir>
set -uo pipefail
cd "$1"
status=0

# allowed <folder> <project folders it may include from...>
allowed() {
  local folder=$1
  shift
  local pattern
  pattern=$(printf '%s\\|' "$@")
  pattern=${pattern%\\|}
  while IFS= read -r line; do
    echo "layering: $line: an include outside ${*}"
    status=1
  done < <(grep -Hn '^#include "' $(find "$folder" -maxdepth 1 -name '*.cpp' -o -maxdepth 1 -name '*.h' | grep -v '_test\.cpp$') \
             | grep -v "#include \"\\($pattern\\)/")
}

allowed platform/formats platform/formats
allowed platform platform res
allowed platform/posix platform res
allowed platform/windows platform res
allowed params params platform
allowed env env platform
allowed download download env platform res
allowed app app download env params platform res

# No system header in the domain folders and app/: standard C++ headers, libcurl and OpenSSL only.
while IFS= read -r line; do
  echo "layering: $line: a system header outside platform/"
  status=1
done < <(grep -Hn '^#include <' $(find app params env download -name '*.cpp' -o -name '*.h' | grep -v '_test\.cpp$') \
           | grep -v '#include <\(curl\|openssl\)/' | grep '#include <[^>]*\.h>')

[ $status -eq 0 ] && echo "layering: every include points down, and no system header is above platform/"
exit $status
