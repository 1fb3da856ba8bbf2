#!/usr/bin/env bash
# clang-format and clang-tidy over the program's sources, using build/'s compile
# commands (build-windows/'s for the Windows pieces).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
# The arrows between the folders of src/, as their CMake libraries link: a
# folder may include its own headers and those of the folders listed here.
declare -A may_use=(
  [text]="" [platform]="" [web]=""
  [mdns]="text"
  [state]="mdns text"
  [info]="state text platform"
  [addresses]="info state platform"
  [discovery]="state mdns platform"
  [app]="addresses discovery info state mdns web text platform"
)
arrows=0
while IFS=: read -r file _ line; do
  from=${file#src/}
  from=${from%%/*}
  to=$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$line")
  [[ -v may_use[$from] ]] || { echo "lint: $file: folder $from has no row in lint.sh's arrows"; arrows=1; continue; }
  if [[ $to != "$from" && " ${may_use[$from]} " != *" $to "* ]]; then
    echo "lint: $file: $from may not include $to ($line)"
    arrows=1
  fi
done < <(git grep -n -E '^#include "[^/"]+/' -- 'src/*.cpp' 'src/*.h')
((arrows == 0)) || exit 1
[[ -f build/compile_commands.json ]] || cmake --preset default >/dev/null
cmake --build build --target tf-app >/dev/null  # generated sources must exist
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
# The Windows pieces against the Windows build's compile commands (mingw-w64's
# headers; clang-tidy is told where its C++ library lives), when it is installed.
git ls-files 'src/*.cpp' ':!src/**/*_win.cpp' | xargs -P 2 -n 4 clang-tidy -p build --quiet >"$out" 2>&1 || status=1
mingw_cxx=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ 2>/dev/null | tail -1)
if [[ -n $mingw_cxx ]] && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  [[ -f build-windows/compile_commands.json ]] || cmake --preset windows >/dev/null
  git ls-files 'src/**/*_win.cpp' | xargs -P 2 -n 4 clang-tidy -p build-windows --quiet \
    --extra-arg=-isystem"$mingw_cxx" --extra-arg=-isystem"$mingw_cxx/x86_64-w64-mingw32" >>"$out" 2>&1 || status=1
else
  echo "lint: mingw-w64 is not installed; the Windows pieces (*_win.cpp) are not checked" >&2
fi
if ((status == 0)); then
  echo "lint: clean"
else
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' "$out"
  exit 1
fi
