#!/usr/bin/python3
"""Discovery at scale on the virtual LAN: N simulated controllers (half of
each kind, answers delayed 20-120 ms as RFC 6762 responders do) and the real
program in its own namespace.

  bench/discovery_bench.py [--count 1000] [--cycles 5] [--ptr-only]

Figures:
  first_all_online_s   program start until every controller is listed online
                       with its address (polled every 0.25 s)
  first_cycle_complete whether that held when the first cycle ended its query phase
  first_cycle_cpu_s    CPU seconds of the process from start to the end of the
                       first cycle's info fetch (it asks all N controllers)
  cycle_cpu_s          CPU seconds per cycle over --cycles back-to-back cycles
                       started with POST /api/scan (info re-fetches included
                       when they fall due, every 20 s), less the measured cost
                       of the benchmark's own polls (one a second)
  poll_cpu_s           CPU seconds of one GET /api/devices with N devices (the
                       benchmark's own polls are part of the figures above)
  peak_rss_mib         VmHWM of the program at the end
  peak_rss_when_all_online_mib  VmHWM when all were first listed (before any
                       info fetch)
--ptr-only makes the controllers answer a PTR question with the PTR record
alone, so that host, port, TXT and address come only from the follow-up ANY
and A questions (one message each, naming every such device).

Needs root, tools/lan on PYTHONPATH, a built program and simulator (TF_BUILD,
default build/). Appends its figures to bench/results/discovery.jsonl.
"""
import argparse
import json
import os
import platform
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
import tflib  # noqa: E402


def record(figures):
    entry = {
        "date": time.strftime("%Y-%m-%dT%H:%M:%S"),
        "machine": f"{platform.machine()} {os.cpu_count()} cpus {platform.release()}",
        "commit": subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                                 text=True).stdout.strip(),
        **figures,
    }
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "discovery.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")
    print(json.dumps(entry, indent=2))


def complete(reply, count):
    online = [d for d in reply["devices"] if d["online"] and d["ip"]]
    return len(online) == count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--cycles", type=int, default=5)
    ap.add_argument("--ptr-only", action="store_true")
    args = ap.parse_args()
    tflib.require_root()
    import lan

    net = lan.Lan("bench")
    ctl = net.controllers("ctl")
    sim = net.simulator(ctl, count=args.count, args=["--no-extras"] if args.ptr_only else [])
    fnd = net.finder_ns("fnd")

    start = time.monotonic()
    finder = lan.Finder(fnd)
    all_online = None
    first_end = None
    while time.monotonic() - start < 60:
        reply = finder.devices()
        now = time.monotonic() - start
        if all_online is None and complete(reply, args.count):
            all_online = now
            rss_discovered = finder.peak_rss_kib()
        if first_end is None and reply["lastScan"] > 0 and not reply["scanning"]:
            first_end = reply
        if first_end is not None and all_online is not None:
            break
        time.sleep(0.25)
    first_complete = first_end is not None and complete(first_end, args.count)

    # The first cycle ends with an info request to every controller.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(sim.http_requests()) < args.count:
        time.sleep(0.25)
    time.sleep(2.5)  # the fetch's 2 s limit
    first_cpu = finder.cpu_seconds()

    # The cost of one poll of the full list, measured alone.
    cpu0 = finder.cpu_seconds()
    for _ in range(20):
        finder.devices()
    poll_cpu = (finder.cpu_seconds() - cpu0) / 20

    cpu0 = finder.cpu_seconds()
    last = finder.devices()["lastScan"]
    questions0 = len(sim.questions())
    polls = 1
    for _ in range(args.cycles):
        finder.scan()
        while True:
            time.sleep(1.0)
            reply = finder.devices()
            polls += 1
            if reply["lastScan"] > last and not reply["scanning"]:
                break
        last = reply["lastScan"]
    time.sleep(2.5)
    cycle_cpu = (finder.cpu_seconds() - cpu0 - polls * poll_cpu) / args.cycles
    msgs = sim.messages()
    biggest = max((len(m) for m in msgs), default=0)

    record({
        "bench": "discovery",
        "count": args.count,
        "ptr_only": args.ptr_only,
        "first_all_online_s": round(all_online, 2) if all_online is not None else None,
        "first_cycle_complete": first_complete,
        "first_cycle_cpu_s": round(first_cpu, 3),
        "cycle_cpu_s": round(cycle_cpu, 3),
        "poll_cpu_s": round(poll_cpu, 4),
        "peak_rss_mib": round(finder.peak_rss_kib() / 1024, 1),
        "peak_rss_when_all_online_mib": round(rss_discovered / 1024, 1) if all_online is not None else None,
        "questions_per_cycle": round((len(sim.questions()) - questions0) / args.cycles, 1),
        "most_questions_in_one_message": biggest,
        "online_at_end": sum(1 for d in reply["devices"] if d["online"] and d["ip"]),
        "finder_stderr": finder.stderr()[:2000],
    })


if __name__ == "__main__":
    main()
