#!/usr/bin/env python3
"""How soon a controller heard only by its broadcast is listed.

    sudo TF_BUILD=build PYTHONPATH=tools/lan bench/broadcast_bench.py [--rounds N]

The virtual LAN of tools/lan: the program in its namespace, N controllers in
the simulator's with mDNS off and no broadcasts of their own. Once the program
has ended its first cycle, each controller in turn is made to send one
node-information broadcast (the simulator's control command; it logs the
monotonic time it sent it), and "/api/devices" is polled every 5 ms until that
controller is listed. The figure is the time from the datagram to the first
reply listing it (the simulator answers at once). Rounds are 1.5 s apart, so
that each is one new sender with no other waiting before it. Appends its
figures to bench/results/broadcast.jsonl.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "lan"))
import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=20)
    args = p.parse_args()
    net = lan.Lan("bcb")
    ctl = net.controllers("ctl")
    sim = net.simulator(ctl, [{"instance": f"Node{i}", "kind": "tavorinex", "silent": True,
                               "info": {"name": f"Node{i}", "ver": "2.1.4"}} for i in range(args.rounds)])
    fnd = net.finder_ns("fnd")
    finder = net.start_finder(fnd)
    finder.wait_cycle_end(0, timeout=30)
    delays = []
    for c in sim.info():
        sim.broadcast(c["ip"])
        while c["ip"] not in {d["id"] for d in finder.devices()["devices"]}:
            time.sleep(0.005)
        listed = time.monotonic() * 1000
        with open(sim.log) as f:
            sent = [int(line.split()[1]) for line in f
                    if line.startswith("broadcast ") and line.split()[2] == c["ip"]]
        delays.append(listed - sent[0])
        time.sleep(1.5)
    net.close()
    entry = {
        "date": time.strftime("%Y-%m-%dT%H:%M:%S"),
        "machine": f"{platform.machine()} {os.cpu_count()} cpus {platform.release()}",
        "commit": subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                                 text=True).stdout.strip(),
        "rounds": len(delays),
        "median_ms": round(statistics.median(delays), 1),
        "max_ms": round(max(delays), 1),
        "min_ms": round(min(delays), 1),
    }
    with open(os.path.join(HERE, "results", "broadcast.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")
    print(json.dumps(entry, indent=2))


if __name__ == "__main__":
    main()
