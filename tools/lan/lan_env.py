"""Builds a virtual LAN or a lone finder namespace for a program in another
language (the browser tests, the demo's screenshots) and keeps it up.

    lan_env.py lan CONTROLLERS   the LAN of lan.py: the simulator playing
                                 CONTROLLERS (a JSON array, see
                                 tools/simulator) and the real program in a
                                 finder namespace
    lan_env.py alone TAG         the real program in a namespace of its own
                                 with nothing but its loopback

It prints one JSON line {"finder_ns": NAME, "devices": [...the simulator's
view, empty when alone...], "addresses_file": PATH} (the program's address
list) and then waits until its standard input closes.
Everything it made (namespaces, processes) goes when it exits, so the caller
only has to close the pipe, and a caller that dies closes it too. This is the
only place where namespaces are made and the program is started for them.
"""
import json
import sys

import tflib

tflib.require_root()
import lan  # noqa: E402


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("lan", "alone"):
        sys.exit(__doc__)
    if sys.argv[1] == "lan":
        net = lan.Lan("web")
        sim = net.simulator(net.controllers("ctl"), json.loads(sys.argv[2]))
        fnd = net.finder_ns("fnd")
        finder = net.start_finder(fnd)
        devices = sim.info()
    else:
        lan.install_signal_cleanup()
        lan.delete_stale_namespaces()
        fnd = tflib.Netns(sys.argv[2])
        finder = lan.Finder(fnd)
        devices = []
    print(json.dumps({"finder_ns": fnd.name, "devices": devices, "addresses_file": finder.addresses_file}),
          flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
