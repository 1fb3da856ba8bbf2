"""A virtual LAN to try things on: the LAN of lan.py (a bridge in its own
namespace, a finder namespace, a controller namespace) with the controller
simulator playing COUNT controllers and the program, until Ctrl-C, which
tears everything down; nothing touches the machine's real interfaces.

    sudo scripts/lan.sh [COUNT] [-- command to run in the finder namespace...]
    e.g. sudo scripts/lan.sh 20 -- chromium --headless ... http://127.0.0.1:47521/

Uses the build in $TF_BUILD (default build/). While it runs, other commands
can join the finder namespace: sudo ip netns exec <name printed> COMMAND
"""
import subprocess
import sys
import time

import tflib

tflib.require_root()
import lan  # noqa: E402


def main(argv):
    count = int(argv[0]) if argv and argv[0] != "--" else 12
    rest = argv[1:] if argv and argv[0] != "--" else argv
    command = rest[1:] if rest[:1] == ["--"] else rest
    net = lan.Lan("demo")
    ctl = net.controllers("ctl")
    sim = net.simulator(ctl, count=count)
    fnd = net.finder_ns("fnd")
    finder = net.start_finder(fnd)
    print(f"finder namespace: {fnd.name}  (page: http://127.0.0.1:47521/ inside it)")
    print(f"controllers: {count} in {ctl.name}, control socket {sim.control}")
    print("Ctrl-C to stop and tear down.", flush=True)
    if command:
        subprocess.run(["ip", "netns", "exec", fnd.name] + command)
        return
    while finder.proc.poll() is None:
        time.sleep(1)
        # The program ends itself 30 s after the last poll; keep it alive.
        finder.devices()


if __name__ == "__main__":
    main(sys.argv[1:])
