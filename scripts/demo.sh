#!/usr/bin/env bash
# The finder at work on a virtual LAN of simulated controllers (needs root).
#   sudo scripts/demo.sh          saves screenshots of the page (English, French) and prints where
#   sudo scripts/demo.sh --serve  keeps running; open http://127.0.0.1:47521/ in your browser
#
# Installs what the demo needs and nothing of the test suite (scripts/bootstrap.sh
# --demo), and builds the program and the simulator into build-demo/. Started
# through sudo, it builds as the user who called sudo and hands the
# screenshots to them: nothing in the source tree belongs to root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "demo: needs root for its network namespaces: sudo scripts/demo.sh $*" >&2
  exit 1
fi
./scripts/bootstrap.sh --demo

as_user=()
if [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  as_user=(runuser -u "$SUDO_USER" --)
fi
"${as_user[@]}" cmake --preset demo >/dev/null
"${as_user[@]}" cmake --build --preset demo

out=build-demo/demo
if [[ ${1:-} != --serve ]]; then
  "${as_user[@]}" mkdir -p "$out"
fi
status=0
TF_BUILD=$PWD/build-demo PYTHONPATH=$PWD/tools/lan PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 tools/demo.py --out "$out" "$@" || status=$?
if ((${#as_user[@]})) && [[ -d $out ]]; then
  chown -R "$SUDO_UID:$SUDO_GID" "$out"
fi
exit "$status"
