#!/usr/bin/python3
"""Searching the program's own /24 on the virtual LAN, as the page's button
does: the program's only address is 10.250.3.2/24, two simulated controllers
answer at 10.250.3.77 and 10.250.3.177 (no mDNS, info at once), and the other
addresses of the /24 are silent (nothing answers their ARP requests).

  bench/search_bench.py [--runs 5]

Each run flushes the neighbour tables of both namespaces, POSTs the
suggested network to /api/addresses, polls /api/devices every 10 ms, then
forgets all addresses (POST /api/forget "*") for the next run.

Figures (seconds from the POST, per run):
  listed_s    until both controllers are listed online
  sweep_s     until /api/addresses says the search has ended

Needs root, tools/lan on PYTHONPATH, a built program and simulator (TF_BUILD,
default build/). Appends its figures to bench/results/search.jsonl.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
import tflib  # noqa: E402

NETWORK = "10.250.3.0/24"
CONTROLLERS = ["10.250.3.77", "10.250.3.177"]


def record(figures):
    entry = {
        "date": time.strftime("%Y-%m-%dT%H:%M:%S"),
        "machine": f"{platform.machine()} {os.cpu_count()} cpus {platform.release()}",
        "commit": subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                                 text=True).stdout.strip(),
        **figures,
    }
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "search.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")
    print(json.dumps(entry, indent=2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    tflib.require_root()
    import lan

    net = lan.Lan("srch")
    ctl = net.controllers("ctl")
    lan.ip_batch(ctl, [f"addr add {ip}/24 dev {ctl.ifname}" for ip in CONTROLLERS])
    devices = [{"instance": f"Lamp{i}", "kind": "tavorinex", "silent": True, "ip": ip,
                "info": {"name": f"Lamp {i}", "ver": "2.1.0"}} for i, ip in enumerate(CONTROLLERS)]
    net.simulator(ctl, devices)
    fnd = net.finder_ns("fnd", addrs=("10.250.3.2/24",))
    finder = lan.Finder(fnd)

    def addresses():
        status, _, body = finder.request("GET", "/api/addresses")
        assert status == 200, status
        return json.loads(body)

    suggest = addresses()["suggest"]
    if suggest != [NETWORK]:
        raise SystemExit(f"unexpected suggestion {suggest}")

    listed, swept = [], []
    for _ in range(args.runs):
        for ns in (fnd, ctl):
            tflib.run("ip", "-n", ns.name, "neigh", "flush", "all")
        start = time.monotonic()
        status, _, _ = finder.request("POST", "/api/addresses", body=suggest[0])
        assert status == 202, status
        got = None
        while time.monotonic() - start < 30:
            reply = finder.devices()
            online = {d["ip"] for d in reply["devices"] if d["online"]}
            now = time.monotonic() - start
            if got is None and set(CONTROLLERS) <= online:
                got = now
            if got is not None and not addresses()["sweeping"]:
                break
            time.sleep(0.01)
        listed.append(round(got, 3) if got is not None else None)
        swept.append(round(time.monotonic() - start, 3))
        status, _, _ = finder.request("POST", "/api/forget", body="*")
        assert status == 204, status
        if [a["address"] for a in addresses()["addresses"]]:
            raise SystemExit("forget all left addresses behind")

    done = [x for x in listed if x is not None]
    record({
        "bench": "search",
        "network": NETWORK,
        "controllers": len(CONTROLLERS),
        "listed_s": listed,
        "listed_median_s": statistics.median(done) if done else None,
        "listed_max_s": max(done) if done else None,
        "sweep_s": swept,
        "goal_s": 2.5,
        "finder_stderr": finder.stderr()[:2000],
    })
    finder.stop()
    net.close()


if __name__ == "__main__":
    main()
