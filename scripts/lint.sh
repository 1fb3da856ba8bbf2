#!/usr/bin/env bash
# clang-format and clang-tidy over the program's sources, using build/'s compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
[[ -f build/compile_commands.json ]] || cmake --preset default >/dev/null
cmake --build build --target finder >/dev/null  # generated sources must exist
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The Windows pieces are checked by the Windows build, not against Linux's compile commands.
if git ls-files 'src/*.cpp' ':!src/**/*_win.cpp' | xargs -P 2 -n 4 clang-tidy -p build --quiet >"$out" 2>&1; then
  echo "lint: clean"
else
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' "$out"
  exit 1
fi
