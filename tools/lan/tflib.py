"""Helpers of the virtual LAN, the process-level tests, the benchmarks and
the demo: private network namespaces, the real program started inside them,
and plain HTTP to its loopback port.

A test enters a namespace of its own (setns), so every socket it opens and
every program it starts sees only that namespace; nothing touches the
machine's real interfaces. Tests need root; without it they exit with 77,
which CTest reports as skipped.
"""
import atexit
import ctypes
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PORT = 47521
BUILD = os.environ.get("TF_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("TF_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
FINDER = os.path.join(BUILD, "tavorinex-finder")
SKIP = 77
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def sanitizers(build=None):
    """TF_SANITIZE of the build in `build` (the build under test when not
    given), from its CMake cache ("" for none)."""
    build = build or BUILD
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("TF_SANITIZE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def _time_scale():
    """How much longer than on an idle machine anything may take. Deadlines
    are ceilings of waits on conditions, so a generous factor costs nothing
    when the program is on time: a busy two-core machine, and much more a
    sanitizer build on one, is several times slower. TF_TIME_SCALE overrides."""
    if os.environ.get("TF_TIME_SCALE"):
        return float(os.environ["TF_TIME_SCALE"])
    sanitize = sanitizers(BUILD)
    if "thread" in sanitize:
        return 6.0
    if sanitize:
        return 4.0
    return 2.0


TIME_SCALE = _time_scale()


def scaled(seconds):
    """A deadline of `seconds` on an idle machine, made fit for this one."""
    return seconds * TIME_SCALE


def require_root():
    """Skips the whole test file (exit 77) when namespaces cannot be made."""
    if os.geteuid() != 0:
        print("SKIPPED: needs root to create network namespaces")
        sys.exit(SKIP)
    if shutil.which("ip") is None:
        print("SKIPPED: needs iproute2 ('ip') to create network namespaces")
        sys.exit(SKIP)


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


def stop(proc, grace=5):
    """Ends a child process: SIGTERM, then SIGKILL after `grace` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Netns:
    """A named network namespace with its loopback up, deleted at exit."""

    def __init__(self, tag):
        self.name = f"tf-{tag}-{os.getpid()}"
        run("ip", "netns", "add", self.name)
        run("ip", "-n", self.name, "link", "set", "lo", "up")
        atexit.register(self.delete)

    def enter(self):
        """Moves this (single-threaded) test process into the namespace."""
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns failed")
        finally:
            os.close(fd)

    def popen(self, args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.name] + list(args), **kw)

    def delete(self):
        # Anything still running in the namespace goes with it.
        pids = run("ip", "netns", "pids", self.name, check=False).stdout.split()
        for pid in pids:
            if int(pid) == os.getpid():
                continue  # this test process may have entered the namespace
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run("ip", "netns", "del", self.name, check=False)


class Opener:
    """A stand-in for the desktop's URL opener that records each call. The
    program started with its environment also gets a home folder of its own
    (`home`, or a new one), so that it never reads or writes the real user's
    configuration (the remembered addresses)."""

    def __init__(self, home=None):
        self.dir = tempfile.mkdtemp(prefix="tf-opener-")
        self.home = home or os.path.join(self.dir, "home")
        os.makedirs(self.home, exist_ok=True)
        self.log = os.path.join(self.dir, "opened")
        path = os.path.join(self.dir, "xdg-open")
        with open(path, "w") as f:
            # Also records how many sockets the opener inherited (a browser it
            # starts would keep them open).
            # And the signals it ignores and its open-file limits: a browser
            # it starts would inherit those as well.
            f.write(f'#!/bin/sh\nls -l /proc/$$/fd | grep -c socket: >> "{self.log}.sockets"\n'
                    f'grep SigIgn: /proc/$$/status >> "{self.log}.sigign"\n'
                    f'echo "$(ulimit -Sn) $(ulimit -Hn)" >> "{self.log}.nofile"\n'
                    f'echo "$@" >> "{self.log}"\n')
        os.chmod(path, 0o755)
        atexit.register(shutil.rmtree, self.dir, True)

    def env(self):
        env = dict(os.environ)
        env["PATH"] = self.dir + ":" + env.get("PATH", "/usr/bin:/bin")
        env["HOME"] = self.home
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        return env

    def addresses_file(self):
        """Where the program keeps the addresses added by the user."""
        return os.path.join(self.home, ".config", "tavorinex-finder", "addresses")

    def inherited_sockets(self):
        try:
            with open(self.log + ".sockets") as f:
                return [int(n) for n in f.read().split()]
        except FileNotFoundError:
            return []

    def ignored_signals(self):
        """The set of signal numbers each call of the opener started with ignored."""
        try:
            with open(self.log + ".sigign") as f:
                masks = [int(line.split()[1], 16) for line in f]
        except FileNotFoundError:
            return []
        return [{n for n in range(1, 65) if mask >> (n - 1) & 1} for mask in masks]

    def open_file_limits(self):
        """(soft, hard) of each call; "unlimited" counts as -1."""
        try:
            with open(self.log + ".nofile") as f:
                return [tuple(-1 if v == "unlimited" else int(v) for v in line.split()) for line in f]
        except FileNotFoundError:
            return []

    def wait_calls(self, count, timeout=5.0):
        """The calls once there are `count` (the opener runs on its own, and
        may still be starting when the program has already ended)."""
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline and len(self.calls()) < count:
            time.sleep(0.02)
        return self.calls()

    def calls(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


def start_finder(opener, finder=FINDER, ns=None, **kw):
    """Starts the program in the current namespace (or in `ns`)."""
    args = [finder]
    if ns is not None:
        return ns.popen(args, env=opener.env(), **kw)
    return subprocess.Popen(args, env=opener.env(), **kw)


def request(method, path, headers=None, body=None, host="127.0.0.1", timeout=5):
    """One HTTP request to the program; returns (status, headers dict, body bytes)."""
    conn = http.client.HTTPConnection(host, PORT, timeout=scaled(timeout))
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        hdrs = {"Host": f"127.0.0.1:{PORT}"}
        hdrs.update(headers or {})
        for k, v in hdrs.items():
            if v is not None:
                conn.putheader(k, v)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def wait_serving(timeout=5.0):
    """Waits until something accepts connections on the program's port."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def port_free():
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", PORT))
        return True
    except OSError:
        return False
    finally:
        s.close()
