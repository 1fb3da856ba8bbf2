#!/usr/bin/env bash
# The finder at work on a virtual LAN of simulated controllers (needs root).
#   scripts/demo.sh          saves screenshots of the page (English, French) and prints where
#   scripts/demo.sh --serve  keeps running; open http://127.0.0.1:47521/ in your browser
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec /usr/bin/python3 tools/demo.py "$@"
