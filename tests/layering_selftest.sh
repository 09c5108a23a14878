#!/usr/bin/env bash
# The layering check's own cases: on a copy of the tree's layer folders it plants one fault at a
# time and asserts that the check fails naming it, and that the clean copy (and the copies whose
# change breaks no rule) pass. Usage: layering_selftest.sh <source dir>
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: layering_selftest.sh <source dir>" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
check="$source_dir/tests/layering_test.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorb-layering.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/clean"
(cd "$source_dir" && cp -R app params env download platform "$work/clean/")

# name | change, run in the copy | expected outcome: "pass", or a text the failure must show
cases=$(
  cat <<'CASES'
the clean tree|true|pass
an upward include: a system's file includes env/|echo '#include "env/folders.h"' >> platform/posix/shell.cpp|platform/posix/shell.cpp:
an upward include: a portable platform file includes download/|echo '#include "download/setup_update.h"' >> platform/update_lock.cpp|platform/update_lock.cpp:
an upward include: env/ includes app/|echo '#include "app/launcher_app.h"' >> env/folders.cpp|env/folders.cpp:
a sideways include: params/ includes env/|echo '#include "env/folders.h"' >> params/launcher_param.cpp|params/launcher_param.cpp:
a system header in env/|echo '#include <unistd.h>' >> env/folders.cpp|the system header <unistd.h>
a toolkit header in download/|echo '#include <gtk/gtk.h>' >> download/download_dlg.cpp|the system header <gtk/gtk.h>
an indented system header under a condition in app/|printf '#ifdef __linux__\n#  include <sys/stat.h>\n#endif\n' >> app/launcher_app.cpp|the system header <sys/stat.h>
a system header in a portable reader|echo '#include <unistd.h>' >> platform/formats/proxy_list.cpp|platform/formats/proxy_list.cpp:
a per-system header in env/|echo '#include "platform/posix/native_path.h"' >> env/folders.h|a header of one system
a per-system header in app/|echo '#include "platform/windows/handles.h"' >> app/launcher_app.cpp|a header of one system
a per-system header in a portable platform file|echo '#include "platform/posix/strings.h"' >> platform/framework.cpp|platform/framework.cpp:
a per-system header in angle brackets in a portable platform file|echo '#include <platform/posix/strings.h>' >> platform/framework.cpp|platform/framework.cpp:
an upward include in angle brackets|echo '#include <env/folders.h>' >> platform/posix/shell.cpp|platform/posix/shell.cpp:
POSIX includes the Windows folder|echo '#include "platform/windows/handles.h"' >> platform/posix/process.cpp|does not see the other's
Windows includes the POSIX folder|echo '#include "platform/posix/strings.h"' >> platform/windows/process.cpp|does not see the other's
a portable reader includes platform/|echo '#include "platform/file.h"' >> platform/formats/proxy_list.cpp|platform/formats/ includes only from platform/formats
a missing folder|rm -rf env|no folder env/
a missing system folder|rm -rf platform/windows|no folder platform/windows/
an empty folder|find platform/formats -type f -delete|platform/formats/ holds no source files
a folder with only tests|find params -type f ! -name '*_test.cpp' -delete|params/ holds no source files
not the source dir: no layer folders|rm -rf app params env download platform|nothing was checked
a source in a subfolder of no layer|mkdir env/extra && echo '#include <unistd.h>' > env/extra/x.cpp|env/extra/x.cpp: in env/extra/, which is no layer
a test may include a system's headers|echo '#include "platform/posix/native_path.h"' >> env/folders_test.cpp|pass
libcurl and OpenSSL are dependencies, not the system|printf '#include <curl/curl.h>\n#include <openssl/evp.h>\n' >> env/folders.cpp|pass
CASES
)

failures=0
while IFS='|' read -r name change expected; do
  copy="$work/case"
  rm -rf "$copy"
  cp -R "$work/clean" "$copy"
  (cd "$copy" && eval "$change")
  status=0
  output=$(bash "$check" "$copy" 2>&1) || status=$?
  if [ "$expected" = pass ]; then
    if [ $status -eq 0 ]; then
      echo "ok: $name: passes"
    else
      echo "FAILED: $name: the check should pass, but it exited with $status:"
      echo "$output" | sed 's/^/    /'
      failures=$((failures + 1))
    fi
  elif [ $status -eq 0 ]; then
    echo "FAILED: $name: the check passed"
    failures=$((failures + 1))
  elif ! grep -qF -- "$expected" <<<"$output"; then
    echo "FAILED: $name: the check failed (exit $status) without naming '$expected':"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name: fails ($(grep -F -m1 -- "$expected" <<<"$output"))"
  fi
done <<<"$cases"

# And a source dir that is not there at all.
status=0
output=$(bash "$check" "$work/no such dir" 2>&1) || status=$?
if [ $status -ne 0 ] && grep -qF "no source dir" <<<"$output"; then
  echo "ok: a source dir that does not exist: fails ($output)"
else
  echo "FAILED: a source dir that does not exist: exit $status: $output"
  failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
  echo "layering self-test: $failures case(s) FAILED"
  exit 1
fi
echo "layering self-test: each planted fault fails the check, and the clean tree passes"
