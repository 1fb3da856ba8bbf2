"""Helpers of the robustness tests: the hostile peers of
tools/hostile/hostile_peer.py started inside a test's namespace, and the
memory bounds of the program."""
import atexit
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import tflib

TOOL = os.path.join(tflib.SOURCE, "tools", "hostile", "hostile_peer.py")
PYTHON = sys.executable


def sanitizer():
    """The sanitizers of the build under test ("" for none)."""
    return tflib.sanitizers()


def peak_bound_kib():
    """A generous bound of the program's peak RSS. Sanitizer builds carry
    shadow memory and (ASan) a quarantine of freed blocks, so theirs is larger."""
    san = sanitizer()
    if "thread" in san:
        return 1024 * 1024
    if "address" in san:
        return 768 * 1024
    return 64 * 1024


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Peer:
    """tools/hostile/hostile_peer.py running in a namespace."""

    def __init__(self, ns, args):
        self.dir = tempfile.mkdtemp(prefix="tf-hostile-")
        atexit.register(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "log")
        self.errors = open(os.path.join(self.dir, "stderr"), "w+")
        if args[0] == "respond":
            args = list(args) + ["--log", self.log]
        self.proc = ns.popen([PYTHON, TOOL] + list(args), stdout=subprocess.PIPE, stderr=self.errors, text=True)
        atexit.register(self.stop)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        if line.strip() != "ready":
            self.errors.seek(0)
            raise RuntimeError(f"hostile peer did not start: {line!r} {self.errors.read()}")

    @classmethod
    def responder(cls, ns, config):
        path = tempfile.NamedTemporaryFile("w", prefix="tf-hostile-conf-", suffix=".json", delete=False)
        atexit.register(os.unlink, path.name)
        json.dump(config, path)
        path.close()
        peer = cls(ns, ["respond", "--interface", ns.ifname, "--config", path.name])
        return peer

    @classmethod
    def flood(cls, ns, seconds, rate, kinds=None, longest=None):
        args = ["flood", "--interface", ns.ifname, "--seconds", str(seconds), "--rate", str(rate)]
        args += ["--longest", str(longest)] if longest else []
        return cls(ns, args + (["--kinds", ",".join(kinds)] if kinds else []))

    @classmethod
    def offlink(cls, ns, targets, seconds, rate=50):
        return cls(ns, ["offlink", "--targets", targets, "--seconds", str(seconds), "--rate", str(rate)])

    def connections(self):
        """The HTTP connections logged so far (see tools/hostile)."""
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def result(self, timeout):
        """The flood's closing JSON line."""
        out, _ = self.proc.communicate(timeout=tflib.scaled(timeout))
        return json.loads(out.strip().splitlines()[-1])

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# What the program may cost however hostile its peers are (plain builds).
RSS_BOUND_KIB = 32 * 1024
LIST_BOUND_BYTES = 2 * 1024 * 1024
MULTICAST_PER_CYCLE_BOUND = 256 * 1000


def rss_bound_kib():
    """RSS_BOUND_KIB, or the sanitizer builds' larger bound (shadow memory)."""
    return RSS_BOUND_KIB if not sanitizer() else peak_bound_kib()


COUNTER = r"""
import socket, struct, sys, time
src = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("224.0.0.251", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("=4s4si", socket.inet_aton("224.0.0.251"), bytes(4), socket.if_nametoindex("m0")))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
print("ready", flush=True)
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        data, (addr, port) = s.recvfrom(65536)
        if addr == src:
            log.write(f"{time.monotonic():.3f} {len(data)}\n")
"""


class MulticastCounter:
    """Counts what `src` multicasts to the mDNS group, from a namespace of
    its own on the LAN (the bridge floods multicast to every port)."""

    def __init__(self, lan, src, addr="10.231.0.250/12", tag="mcount"):
        self.ns = tflib.Netns(tag)
        lan.attach(self.ns, "m0", [addr])
        self.log = tempfile.NamedTemporaryFile(prefix="tf-mcount-", delete=False).name
        atexit.register(os.unlink, self.log)
        self.proc = self.ns.popen([PYTHON, "-c", COUNTER, src, self.log], stdout=subprocess.PIPE, text=True)
        atexit.register(self.stop)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        if not ready or self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("multicast counter did not start")

    def per_cycle(self):
        """Payload bytes per burst of sending: a cycle sends within about
        7 s and the next starts at least 25 s later."""
        bursts, last = [], None
        with open(self.log) as f:
            for line in f:
                t, n = line.split()
                t, n = float(t), int(n)
                if last is None or t - last > 10:
                    bursts.append(0)
                bursts[-1] += n
                last = t
        return bursts

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + tflib.scaled(timeout)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError(what)
