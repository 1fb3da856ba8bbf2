#!/usr/bin/python3
"""Whole-program benchmarks, each run in private network namespaces.

  bench/system_bench.py startup [--runs N] [--compare PROGRAM]
      exec to the first 200 reply on "/", in turn with an empty C++ program
      timed from exec to its end (and another build, if given)
  bench/system_bench.py idle [--seconds S] [--program PROGRAM]
      CPU and RSS of a polled program with no controller
  bench/system_bench.py api [--devices N]    wrk on /api/devices beside nginx serving the same body

Needs root (namespaces), tools/lan on PYTHONPATH, a built program (TF_BUILD, default build/), and for
`api` wrk, nginx and the controller simulator. Each run appends its figures to
bench/results/<kind>.jsonl so later runs can be compared with earlier ones.
"""
import argparse
import json
import os
import platform
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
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
    for path, keys in ((f"/proc/{pid}/status", ("VmRSS", "VmHWM")),
                       (f"/proc/{pid}/smaps_rollup", ("Pss", "Private_Dirty", "Pss_Anon"))):
        with open(path) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in keys:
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


EMPTY_PROGRAM = "int main() { return 0; }\n"


def empty_program():
    """An empty C++ program built as the finder is (g++ -O2): the reference
    whose whole-process time start-up is compared with."""
    d = tempfile.mkdtemp(prefix="tf-empty-")
    src, exe = os.path.join(d, "empty.cpp"), os.path.join(d, "empty")
    with open(src, "w") as f:
        f.write(EMPTY_PROGRAM)
    subprocess.run(["g++", "-O2", "-o", exe, src], check=True)
    return exe


def spread(times):
    return {"median_ms": round(statistics.median(times), 2), "min_ms": round(min(times), 2),
            "max_ms": round(max(times), 2)}


def bench_startup(args):
    ns = tflib.Netns("bstart")
    ns.enter()
    opener = tflib.Opener()
    programs = {"finder": tflib.FINDER}
    if args.compare:
        programs["compare"] = os.path.abspath(args.compare)
    empty = empty_program()
    times = {name: [] for name in list(programs) + ["empty"]}
    # In turn, so that a change in the machine's load touches all alike.
    for _ in range(args.runs):
        for name, path in programs.items():
            t0 = time.perf_counter()
            p = tflib.start_finder(opener, finder=path)
            first_page_reply()
            times[name].append((time.perf_counter() - t0) * 1000)
            tflib.request("POST", "/api/quit")
            p.wait(timeout=5)
            while not tflib.port_free():
                time.sleep(0.01)
        # The same clock from fork+exec, to the end of the process.
        t0 = time.perf_counter()
        subprocess.Popen([empty], env=opener.env()).wait()
        times["empty"].append((time.perf_counter() - t0) * 1000)
    ns.delete()
    figures = {"runs": args.runs, **spread(times["finder"]), "empty": spread(times["empty"]),
               "finder_to_empty": round(statistics.median(times["finder"]) / statistics.median(times["empty"]), 2)}
    if args.compare:
        figures["compare"] = {"program": programs["compare"], **spread(times["compare"]),
                              "to_empty": round(statistics.median(times["compare"]) /
                                                statistics.median(times["empty"]), 2)}
    record("startup", figures)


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
    program = os.path.abspath(args.program) if args.program else tflib.FINDER
    finder = tflib.start_finder(opener, finder=program, ns=host)
    poller = host.popen([sys.executable, "-c", POLLER])
    time.sleep(2)
    pid = int(subprocess.run(["pgrep", "-n", "-f", program], capture_output=True, text=True).stdout)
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
    record("idle", {"program": program, "seconds": round(t1 - t0, 1), "cpu_percent_of_one_core": round(100 * (cpu1 - cpu0) / (t1 - t0), 3),
                    "rss_median_kib": int(statistics.median(rss)), "rss_peak_kib": mem["VmHWM"],
                    # RSS counts shared library pages in full; these say what the process itself uses.
                    "pss_kib": mem["Pss"], "private_dirty_kib": mem["Private_Dirty"],
                    "pss_anon_kib": mem["Pss_Anon"]})


NGINX_CONF = """
worker_processes 2;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}; proxy_temp_path {dir}; fastcgi_temp_path {dir};
  uwsgi_temp_path {dir}; scgi_temp_path {dir};
  server {{
    listen 127.0.0.1:8081;
    location = /api/devices {{ default_type application/json; alias {dir}/devices.json; }}
  }}
}}
"""


def wrk(url, seconds, connections):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def ms(text):
        value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
        return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]

    lat = {p: ms(re.search(rf"^\s+{p}%\s+(\S+)", out, re.M).group(1)) for p in ("50", "75", "90", "99")}
    return rps, lat


def bench_api(args):
    import lan  # noqa: E402
    import tempfile

    net = lan.Lan("bapi")
    ctl = net.controllers("ctl")
    net.simulator(ctl, count=args.devices)
    fnd = net.finder_ns("fnd")
    finder = lan.Finder(fnd)
    reply = finder.wait(lambda d: sum(1 for x in d["devices"] if x["ip"] and x["version"]) >= args.devices,
                        timeout=120)
    d = tempfile.mkdtemp(prefix="tf-nginx-")
    body = json.dumps(reply, separators=(",", ":")) + "\n"
    with open(os.path.join(d, "devices.json"), "w") as f:
        f.write(body)
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(dir=d))
    nginx = fnd.popen(["nginx", "-c", os.path.join(d, "nginx.conf")])
    time.sleep(0.5)
    runs = {"finder": [], "nginx": []}
    for _ in range(args.rounds):
        for name, url in (("finder", "http://127.0.0.1:47521/api/devices"),
                          ("nginx", "http://127.0.0.1:8081/api/devices")):
            runs[name].append(wrk(url, args.seconds, args.connections))
    nginx.terminate()
    figures = {"devices": args.devices, "body_bytes": len(body), "rounds": args.rounds, "seconds": args.seconds,
               "connections": args.connections}
    for name, results in runs.items():
        figures[f"{name}_rps_median"] = round(statistics.median(r for r, _ in results))
        for p in ("50", "99"):
            figures[f"{name}_p{p}_ms_median"] = round(statistics.median(l[p] for _, l in results), 3)
    figures["rps_ratio_finder_to_nginx"] = round(figures["finder_rps_median"] / figures["nginx_rps_median"], 3)
    finder.stop()
    record("api", figures)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="kind", required=True)
    p = sub.add_parser("startup")
    p.add_argument("--runs", type=int, default=30)
    p.add_argument("--compare", help="another build of the program, timed in turn with this one")
    p = sub.add_parser("idle")
    p.add_argument("--seconds", type=int, default=120)
    p.add_argument("--program", help="the program to measure (default: TF_BUILD's)")
    p = sub.add_parser("api")
    p.add_argument("--devices", type=int, default=1000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--connections", type=int, default=16)
    args = parser.parse_args()
    tflib.require_root()
    {"startup": bench_startup, "idle": bench_idle, "api": bench_api}[args.kind](args)


if __name__ == "__main__":
    main()
