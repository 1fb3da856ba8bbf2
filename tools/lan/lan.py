"""A virtual LAN made of network namespaces, with the finder and the
controller simulator running inside it. Used by the process-level and browser
tests, the benchmarks and the demo.

Layout (every name carries this process's pid, see tflib.Netns):

    switch namespace:  br0, a bridge with multicast snooping off
    finder namespace:  eth0 10.231.0.2/12 (plus its own loopback)
    controller namespace:  c0 10.231.0.10/16, the "gateway" address, and the
        controllers' own addresses 10.232.x.y/32 on the same interface

The controllers' addresses sit behind the gateway address: finder namespaces
get a route 10.232.0.0/16 via 10.231.0.10, so that a thousand controllers
cost the finder one neighbour entry instead of a thousand (the neighbour
table is shared by all namespaces of the machine). The finder's /12 subnet
holds the controllers' blocks (10.224.0.0 to 10.239.255.255), so that they
count as on its link, as real controllers are: the program takes unicast
answers only from its interfaces' subnets. Multicast flows on the
bridge as on a real LAN; nothing is connected to the root namespace, and
everything is deleted when the process exits (also on SIGINT/SIGTERM).

Typical use:

    lan = Lan("disc")
    ctl = lan.controllers("ctl", count=0)               # namespace, no addresses yet
    sim = lan.simulator(ctl, [{"instance": "Kitchen", "kind": "wled"}])
    fnd = lan.finder_ns("fnd")                           # eth0 10.231.0.2/12
    finder = lan.start_finder(fnd)                       # starts the program there
    finder.wait(lambda d: d["lastScan"] > 0)

`Lan(tag, finder=...)` chooses the program: Finder (the native build) by
default, or any class taking a namespace as Finder does (e.g. the Windows
build under Wine, tools/wine/wine.py).

Every deadline here is scaled by tflib.TIME_SCALE (slower builds and busy
machines): callers give the time an idle machine needs.
"""
import atexit
import ipaddress
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import tflib
from tflib import run

SIMULATOR = os.path.join(tflib.BUILD, "tf-simulator")
LAN_PREFIX = "10.231.0.0/16"
_signals_installed = False


def _exit_on_signal(signum, frame):
    # atexit handlers (namespace deletion) run on SystemExit, not on a signal.
    raise SystemExit(128 + signum)


def install_signal_cleanup():
    global _signals_installed
    if not _signals_installed:
        signal.signal(signal.SIGTERM, _exit_on_signal)
        signal.signal(signal.SIGINT, _exit_on_signal)
        _signals_installed = True


def delete_stale_namespaces():
    """Deletes tf-*-PID namespaces whose creating process is gone (left by a
    run that was killed), so they cannot pile up."""
    out = run("ip", "netns", "list", check=False).stdout
    for line in out.splitlines():
        m = re.match(r"^(tf-\S+-(\d+))\b", line)
        if not m:
            continue
        pid = int(m.group(2))
        if pid == os.getpid() or os.path.exists(f"/proc/{pid}"):
            continue
        for p in run("ip", "netns", "pids", m.group(1), check=False).stdout.split():
            try:
                os.kill(int(p), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run("ip", "netns", "del", m.group(1), check=False)


def ip_batch(ns, commands):
    """Runs many `ip` commands in one process inside `ns` (fast for 1000s)."""
    if commands:
        subprocess.run(["ip", "-n", ns.name, "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                       check=True, capture_output=True)


class Lan:
    def __init__(self, tag="lan", finder=None):
        tflib.require_root()
        self.finder_class = finder or Finder
        install_signal_cleanup()
        delete_stale_namespaces()
        self.tag = tag
        self.switch = tflib.Netns(f"{tag}sw")
        self.namespaces = [self.switch]
        self.simulators = []
        run("ip", "-n", self.switch.name, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.switch.name, "link", "set", "br0", "type", "bridge", "mcast_snooping", "0")
        run("ip", "-n", self.switch.name, "link", "set", "br0", "up")
        self.ports = 0
        self.routes = []  # (prefix, via) for every finder namespace
        self.finders = []
        self.gateways = 0

    def attach(self, ns, ifname="eth0", addrs=(), up=True):
        """Connects `ns` to the bridge through a new interface `ifname`."""
        port = f"p{self.ports}"
        self.ports += 1
        sw = self.switch.name
        # Created inside the switch namespace, then one end moved: nothing
        # ever appears in the root namespace.
        run("ip", "-n", sw, "link", "add", port, "type", "veth", "peer", "name", port + "x")
        run("ip", "-n", sw, "link", "set", port + "x", "netns", ns.name)
        run("ip", "-n", ns.name, "link", "set", port + "x", "name", ifname)
        run("ip", "-n", sw, "link", "set", port, "master", "br0", "up")
        ip_batch(ns, [f"addr add {a} dev {ifname}" for a in addrs])
        if up:
            run("ip", "-n", ns.name, "link", "set", ifname, "up")
        return ns

    def finder_ns(self, tag="fnd", addrs=("10.231.0.2/12",), ifname="eth0", extra=()):
        """A namespace for a finder: one interface with `addrs`, and more
        interfaces from `extra`, a list of (ifname, addrs)."""
        ns = tflib.Netns(tag)
        self.namespaces.append(ns)
        self.attach(ns, ifname, addrs)
        for name, more in extra:
            self.attach(ns, name, more)
        # Answer ARP only on the interface that holds the address, so that
        # replies to each address arrive on its own interface.
        subprocess.run(["ip", "netns", "exec", ns.name, "sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=1"],
                       check=True)
        # A namespace without an address on the LAN cannot reach the gateway.
        for prefix, via in self.routes:
            run("ip", "-n", ns.name, "route", "add", prefix, "via", via, check=False)
        self.finders.append(ns)
        return ns

    def start_finder(self, ns, **kw):
        """Starts the LAN's program (see `finder` of the constructor) in `ns`."""
        return self.finder_class(ns, **kw)

    def controllers(self, tag="ctl", count=0, ifname="c0", block=None, gateway=None):
        """A namespace for simulated controllers. It has the gateway address
        10.231.0.(10+k)/16 on `ifname` and `count` addresses from `block`
        (default 10.232.0.0/16 for the first such namespace, 10.233.0.0/16
        for the second...), reachable from every finder namespace. Returns
        the namespace; `ns.addresses` lists the controller addresses and
        `ns.block`, `ns.gateway`, `ns.ifname` describe it."""
        k = self.gateways
        self.gateways += 1
        gateway = gateway or f"10.231.0.{10 + k}"
        block = ipaddress.ip_network(block or f"10.{232 + k}.0.0/16")
        ns = tflib.Netns(tag)
        self.namespaces.append(ns)
        self.attach(ns, ifname, [f"{gateway}/16"])
        ns.ifname, ns.gateway, ns.block, ns.addresses = ifname, gateway, block, []
        self.add_addresses(ns, count)
        self.routes.append((str(block), gateway))
        for f in self.finders:
            run("ip", "-n", f.name, "route", "add", str(block), "via", gateway, check=False)
        return ns

    def behind_router(self, tag="far", subnet="10.240.1.0/24"):
        """A controller namespace on a subnet of its own, `subnet`, reached
        from the LAN only through a router namespace that forwards unicast
        (multicast does not cross it, as between VLANs or over a VPN). The
        router holds the subnet's last host address; the controllers take the
        others from the first on (see add_addresses and simulator). Finder
        namespaces get a route to the subnet through the router."""
        net = ipaddress.ip_network(subnet)
        inside = str(net.broadcast_address - 1)
        k = self.gateways
        self.gateways += 1
        outside = f"10.231.0.{10 + k}"
        router = self.attach(tflib.Netns(f"{tag}rt"), "eth0", [f"{outside}/16"])
        ns = tflib.Netns(tag)
        self.namespaces += [router, ns]
        # Made inside the router namespace with its peer straight in `ns`:
        # nothing appears in the root namespace.
        run("ip", "-n", router.name, "link", "add", "eth1", "type", "veth", "peer", "name", "c0", "netns", ns.name)
        run("ip", "-n", router.name, "addr", "add", f"{inside}/{net.prefixlen}", "dev", "eth1")
        run("ip", "-n", router.name, "link", "set", "eth1", "up")
        subprocess.run(["ip", "netns", "exec", router.name, "sysctl", "-qw", "net.ipv4.ip_forward=1"], check=True)
        run("ip", "-n", ns.name, "link", "set", "c0", "up")
        run("ip", "-n", ns.name, "route", "add", inside, "dev", "c0")
        run("ip", "-n", ns.name, "route", "add", "default", "via", inside, "dev", "c0")
        ns.router = router
        ns.ifname, ns.gateway, ns.block, ns.addresses = "c0", inside, net, []
        self.routes.append((str(net), outside))
        for f in self.finders:
            run("ip", "-n", f.name, "route", "add", str(net), "via", outside, check=False)
        return ns

    def add_addresses(self, ns, count):
        """Adds `count` more controller addresses to a controller namespace."""
        hosts = ns.block.hosts()
        start = len(ns.addresses)
        new = []
        for i, a in enumerate(hosts):
            if i < start:
                continue
            if len(new) == count:
                break
            new.append(str(a))
        ip_batch(ns, [f"addr add {a}/32 dev {ns.ifname}" for a in new])
        ns.addresses.extend(new)
        return new

    def simulator(self, ns, devices=(), count=0, args=(), kind="mixed", broadcast=False):
        """Starts tf-simulator in a controller namespace. `devices` is a list
        of controller objects (see tools/simulator); those without "ip" get
        the next free addresses of the namespace, added as needed; `count`
        more generated controllers follow them. With `broadcast`, the
        controllers send their node-information broadcasts (each one's
        "broadcast" key may still turn its own off); without it, none does,
        so that they are found only as each test means them to be."""
        devices = [dict(d) for d in devices]
        missing = sum(1 for d in devices if "ip" not in d)
        needed = missing + count - (len(ns.addresses) - getattr(ns, "used", 0))
        if needed > 0:
            self.add_addresses(ns, needed)
        free = ns.addresses[getattr(ns, "used", 0):]
        for d in devices:
            if "ip" not in d:
                d["ip"] = free.pop(0)
        extra = []
        if count:
            extra = ["--count", str(count), "--first-ip", free[0], "--kind", kind]
            free = free[count:]
        ns.used = len(ns.addresses) - len(free)
        if not broadcast:
            extra.append("--no-broadcast")
        sim = Simulator(ns, devices, list(extra) + list(args))
        self.simulators.append(sim)
        return sim

    def close(self):
        """Stops the simulators and deletes the LAN's namespaces with
        whatever still runs in them, so that a new LAN may take their names.
        (Process exit does the same for a LAN never closed.)"""
        for sim in self.simulators:
            sim.stop()
        for ns in reversed(self.namespaces):
            ns.delete()


class Simulator:
    """A running tf-simulator: control commands and the question log."""

    def __init__(self, ns, devices, args):
        self.ns = ns
        self.dir = tempfile.mkdtemp(prefix="tf-sim-")
        atexit.register(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "log")
        self.control = os.path.join(self.dir, "control")
        cmd = [SIMULATOR, "--interface", ns.ifname, "--log", self.log, "--control", self.control]
        # Generated controllers come first in the simulator, then `devices`.
        if devices:
            path = os.path.join(self.dir, "devices.json")
            with open(path, "w") as f:
                json.dump(devices, f)
            cmd += ["--devices", path]
        cmd += args
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+")
        self.proc = ns.popen(cmd, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        atexit.register(self.stop)
        ready, _, _ = select.select([self.proc.stdout], [], [], tflib.scaled(20))
        line = self.proc.stdout.readline() if ready else ""
        if line.strip() != "ready":
            self.stderr.seek(0)
            raise RuntimeError(f"simulator did not start: {line!r} {self.stderr.read()}")

    def command(self, line):
        """Sends one control line; returns the text after "ok"."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(tflib.scaled(10))
            s.connect(self.control)
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        text = reply.decode().rstrip("\n")
        if not text.startswith("ok"):
            raise RuntimeError(f"simulator: {line!r} -> {text!r}")
        return text[3:]

    def silence(self, sel):
        self.command(f"silence {sel}")

    def resume(self, sel):
        self.command(f"resume {sel}")

    def set(self, sel, **config):
        self.command(f"set {sel} {json.dumps(config)}")

    def goodbye(self, sel):
        self.command(f"goodbye {sel}")

    def announce(self, sel):
        self.command(f"announce {sel}")

    def broadcast(self, sel):
        """Sends the node-information broadcast of the chosen controllers now."""
        self.command(f"broadcast {sel}")

    def restart(self, sel):
        """Its uptime starts again from 0, as after a power cut."""
        self.command(f"restart {sel}")

    def info(self, sel="all"):
        return json.loads(self.command(f"info {sel}"))

    def stats(self):
        return json.loads(self.command("stats"))

    def questions(self):
        """Every question received so far, as dicts with seq (one number per
        message), t (monotonic ms), src, port, dst, qtype, qclass, name."""
        out = []
        with open(self.log) as f:
            for line in f:
                if not line.startswith("q "):
                    continue
                _, seq, t, src, dst, qtype, qclass, name = line.rstrip("\n").split(" ", 7)
                addr, port = src.rsplit(":", 1)
                out.append({"seq": int(seq), "t": int(t), "src": addr, "port": int(port), "dst": dst,
                            "qtype": int(qtype), "qclass": int(qclass), "name": name})
        return out

    def messages(self):
        """The questions grouped by message, in arrival order."""
        groups = {}
        for q in self.questions():
            groups.setdefault(q["seq"], []).append(q)
        return [groups[k] for k in sorted(groups)]

    def http_requests(self):
        """Every HTTP request: dicts with t, client, local ("ip:port"), method, target."""
        out = []
        with open(self.log) as f:
            for line in f:
                if line.startswith("http "):
                    _, t, client, local, method, target = line.rstrip("\n").split(" ", 5)
                    out.append({"t": int(t), "client": client, "local": local, "method": method,
                                "target": target})
        return out

    def stop(self):
        tflib.stop(self.proc)


class Finder:
    """The real program running in a finder namespace."""

    def __init__(self, ns, env=None, home=None):
        """`home`: the program's home folder (a new one when not given); the
        same folder for a second program makes it find what the first saved."""
        self.ns = ns
        self.opener = tflib.Opener(home)
        self.home = self.opener.home
        self.addresses_file = self.opener.addresses_file()
        self.errfile = tempfile.NamedTemporaryFile(prefix="tf-finder-err-", delete=False)
        atexit.register(os.unlink, self.errfile.name)
        self.proc = tflib.start_finder(self.opener, ns=ns, stdout=subprocess.DEVNULL, stderr=self.errfile)
        atexit.register(self.stop)
        self.ns.enter()
        if not tflib.wait_serving(10):
            raise RuntimeError("finder did not start: " + self.stderr())

    def stderr(self):
        with open(self.errfile.name, errors="replace") as f:
            return f.read()

    def request(self, method, path, **kw):
        self.ns.enter()
        return tflib.request(method, path, **kw)

    def devices(self):
        status, _, body = self.request("GET", "/api/devices", timeout=10)
        if status != 200:
            raise RuntimeError(f"/api/devices: {status}")
        return json.loads(body)

    def scan(self):
        status, _, _ = self.request("POST", "/api/scan")
        return status

    def wait(self, predicate, timeout=30, period=0.1):
        """Polls /api/devices until `predicate(reply)` is true; returns that
        reply, or raises TimeoutError with the last one. `timeout` is what an
        idle machine needs; it is scaled for this one."""
        deadline = time.monotonic() + tflib.scaled(timeout)
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"finder exited with {self.proc.returncode}: {self.stderr()}")
            last = self.devices()
            if predicate(last):
                return last
            time.sleep(period)
        raise TimeoutError(f"condition not met within {tflib.scaled(timeout):.0f} s; last reply: {json.dumps(last)[:2000]}")

    def wait_cycle_end(self, after=0, timeout=30):
        """Waits until a cycle has finished its query phase after `after`
        (a lastScan value) and returns that reply."""
        return self.wait(lambda d: d["lastScan"] > after and not d["scanning"], timeout)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
