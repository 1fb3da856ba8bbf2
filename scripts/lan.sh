#!/usr/bin/env bash
# Demo LAN: builds the virtual LAN of tools/lan/lan.py (a bridge in its
# own namespace, a finder namespace, a controller namespace), starts the
# controller simulator with N controllers and the program, and waits. Ctrl-C
# tears everything down; nothing touches the machine's real interfaces.
#
#   sudo scripts/lan.sh [N] [-- command to run in the finder namespace...]
#   e.g. sudo scripts/lan.sh 20 -- chromium --headless ... http://127.0.0.1:47521/
#
# Uses the build in $TF_BUILD (default build/). While it runs, other commands
# can join the finder namespace: sudo ip netns exec <name printed> COMMAND
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-12}
shift || true
[[ ${1:-} == -- ]] && shift
export TF_BUILD=${TF_BUILD:-$PWD/build}
exec /usr/bin/python3 - "$count" "$@" <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, "tools/lan")
import lan
count, command = int(sys.argv[1]), sys.argv[2:]
net = lan.Lan("demo")
ctl = net.controllers("ctl")
sim = net.simulator(ctl, count=count)
fnd = net.finder_ns("fnd")
finder = lan.Finder(fnd)
print(f"finder namespace: {fnd.name}  (page: http://127.0.0.1:47521/ inside it)")
print(f"controllers: {count} in {ctl.name}, control socket {sim.control}")
print("Ctrl-C to stop and tear down.", flush=True)
if command:
    subprocess.run(["ip", "netns", "exec", fnd.name] + command)
else:
    while finder.proc.poll() is None:
        time.sleep(1)
        # The program ends itself 30 s after the last poll; keep it alive.
        finder.devices()
PY
