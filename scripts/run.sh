#!/usr/bin/env bash
# Installs what building and running the finder needs (no test tools), builds
# the program alone, and starts it (it opens the page in your browser).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset default -DTF_TESTS=OFF >/dev/null
cmake --build --preset default --target tavorinex-finder
exec ./build/tavorinex-finder
