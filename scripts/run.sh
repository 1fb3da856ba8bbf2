#!/usr/bin/env bash
# Installs what is missing, builds, and starts the finder (it opens the page in your browser).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec ./build/tavorinex-finder
