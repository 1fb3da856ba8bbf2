#!/usr/bin/env bash
# A virtual LAN of simulated controllers with the program inside it, until
# Ctrl-C (tools/lan/demo_lan.py; needs root):
#   sudo scripts/lan.sh [N] [-- command to run in the finder namespace...]
set -euo pipefail
cd "$(dirname "$0")/.."
export TF_BUILD=${TF_BUILD:-$PWD/build}
exec /usr/bin/python3 tools/lan/demo_lan.py "$@"
