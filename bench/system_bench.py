#!/usr/bin/python3
"""Whole-program benchmarks, each run in private network namespaces.

  bench/system_bench.py startup [--runs N]   exec to the first 200 reply on "/"
  bench/system_bench.py idle [--seconds S]   CPU and RSS of a polled program with no controller
  bench/system_bench.py api [--devices N]    wrk on /api/devices beside nginx serving the same body

Needs root (namespaces), a built program (TF_BUILD, default build/), and for
`api` wrk, nginx and the controller simulator. Each run appends its figures to
bench/results/<kind>.jsonl so later runs can be compared with earlier ones.
"""
import argparse
import json
import os
import platform
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "process"))
import tflib  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def record(kind, figures):
    entry = {
        "date": time.strftime("%Y-%m-%dT%H:%M:%S"),
        "machine": f"{platform.machine()} {os.cpu_count()} cpus {platform.release()}",
        "commit": subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                                 text=True).stdout.strip(),
        **figures,
    }
    with open(os.path.join(HERE, "results", f"{kind}.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")
    print(json.dumps(entry, indent=2))


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_mem_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def first_page_reply():
    """Connects as soon as the port accepts and returns when "/" answers 200."""
    while True:
        try:
            status, _, _ = tflib.request("GET", "/", timeout=2)
            if status == 200:
                return
        except OSError:
            time.sleep(0.0005)


def bench_startup(args):
    ns = tflib.Netns("bstart")
    ns.enter()
    opener = tflib.Opener()
    times = []
    for _ in range(args.runs):
        t0 = time.perf_counter()
        p = tflib.start_finder(opener)
        first_page_reply()
        times.append((time.perf_counter() - t0) * 1000)
        tflib.request("POST", "/api/quit")
        p.wait(timeout=5)
        while not tflib.port_free():
            time.sleep(0.01)
    ns.delete()
    record("startup", {"runs": args.runs, "median_ms": round(statistics.median(times), 2),
                       "min_ms": round(min(times), 2), "max_ms": round(max(times), 2)})


POLLER = r"""
import http.client, time
while True:
    try:
        c = http.client.HTTPConnection("127.0.0.1", 47521, timeout=5)
        c.request("GET", "/api/devices"); c.getresponse().read(); c.close()
    except OSError:
        pass
    time.sleep(1.5)
"""


def bench_idle(args):
    # One interface with a routable address, nobody answering: cycles send and hear nothing.
    sw = tflib.Netns("bidsw")
    host = tflib.Netns("bidhost")
    tflib.run("ip", "-n", sw.name, "link", "add", "br0", "type", "bridge")
    tflib.run("ip", "-n", sw.name, "link", "set", "br0", "up")
    tflib.run("ip", "-n", sw.name, "link", "add", "h0", "type", "veth", "peer", "name", "h0p")
    tflib.run("ip", "-n", sw.name, "link", "set", "h0", "netns", host.name)
    tflib.run("ip", "-n", sw.name, "link", "set", "h0p", "master", "br0", "up")
    tflib.run("ip", "-n", host.name, "addr", "add", "10.231.0.2/16", "dev", "h0")
    tflib.run("ip", "-n", host.name, "link", "set", "h0", "up")
    opener = tflib.Opener()
    finder = tflib.start_finder(opener, ns=host)
    poller = host.popen([sys.executable, "-c", POLLER])
    time.sleep(2)
    pid = int(subprocess.run(["pgrep", "-n", "-f", tflib.FINDER], capture_output=True, text=True).stdout)
    cpu0, t0 = proc_cpu_seconds(pid), time.monotonic()
    rss = []
    while time.monotonic() - t0 < args.seconds:
        time.sleep(1)
        rss.append(proc_mem_kib(pid)["VmRSS"])
    cpu1, t1 = proc_cpu_seconds(pid), time.monotonic()
    mem = proc_mem_kib(pid)
    poller.kill()
    finder.kill()
    host.delete()
    sw.delete()
    record("idle", {"seconds": round(t1 - t0, 1), "cpu_percent_of_one_core": round(100 * (cpu1 - cpu0) / (t1 - t0), 3),
                    "rss_median_kib": int(statistics.median(rss)), "rss_peak_kib": mem["VmHWM"]})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="kind", required=True)
    p = sub.add_parser("startup")
    p.add_argument("--runs", type=int, default=30)
    p = sub.add_parser("idle")
    p.add_argument("--seconds", type=int, default=120)
    args = parser.parse_args()
    tflib.require_root()
    {"startup": bench_startup, "idle": bench_idle}[args.kind](args)


if __name__ == "__main__":
    main()
