"""Sets up the virtual LAN for the browser tests and keeps it up.

Reads a JSON array of simulated controllers (see tools/simulator) as its
argument, builds the LAN of tools/lan/lan.py with the simulator and the
real program in a finder namespace, prints one JSON line
{"finder_ns": NAME, "devices": [...the simulator's view...], "addresses_file":
PATH} and then waits
until its standard input closes. Everything it made (namespaces, processes)
goes when it exits, so the browser test only has to close the pipe, and a
test that dies closes it too.
"""
import json
import os
import sys

SOURCE = os.environ.get("TF_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "lan"))
import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402


def main():
    devices = json.loads(sys.argv[1])
    net = lan.Lan("web")
    ctl = net.controllers("ctl")
    sim = net.simulator(ctl, devices)
    fnd = net.finder_ns("fnd")
    finder = lan.Finder(fnd)
    print(json.dumps({"finder_ns": fnd.name, "devices": sim.info(), "addresses_file": finder.addresses_file}),
          flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
