"""Windows programs of the Windows build under Wine, in the virtual LAN's
network namespaces (see tools/lan/lan.py).

Wine keeps every socket of a prefix in that prefix's wineserver, whatever
namespace the program itself was started in. So each namespace gets a prefix
of its own, copied from the template prefix (tools/wine/run.sh makes it once,
inside a throwaway namespace), and its wineserver is ended before the
namespace is deleted. Nothing here runs Wine in the root namespace.
"""
import atexit
import os
import shutil
import subprocess
import tempfile

import lan  # noqa: E402
import tflib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "run.sh")
WINE64 = os.environ.get("WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WINESERVER", "/usr/lib/wine/wineserver")
WINDOWS_BUILD = os.environ.get("TF_WINDOWS_BUILD", os.path.join(tflib.SOURCE, "build-windows"))
FINDER_EXE = os.path.join(WINDOWS_BUILD, "tavorinex-finder.exe")


def template():
    return subprocess.run([RUN, "--template"], check=True, capture_output=True, text=True).stdout.strip()


class Prefix:
    """A Wine prefix of its own for the programs of one namespace."""

    def __init__(self, ns):
        self.ns = ns
        self.dir = tempfile.mkdtemp(prefix="tf-wine-")
        self.path = os.path.join(self.dir, "prefix")
        subprocess.run(["cp", "-a", "--reflink=auto", template(), self.path], check=True)
        # Registered after the namespace: atexit runs this first.
        atexit.register(self.close)

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env.update(WINEPREFIX=self.path, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def popen(self, args, env=None, **kw):
        return self.ns.popen([WINE64] + list(args), env=self.env(env), **kw)

    def run(self, args, env=None, timeout=120):
        return subprocess.run(["ip", "netns", "exec", self.ns.name, WINE64] + list(args), env=self.env(env),
                              capture_output=True, text=True, timeout=timeout)

    def wait_idle(self, timeout=60):
        """Waits until every program of the prefix has ended (its wineserver too)."""
        subprocess.run(["ip", "netns", "exec", self.ns.name, WINESERVER, "-w"], env=self.env(), timeout=timeout,
                       check=False)

    def close(self):
        if self.dir is None:
            return
        # Ends the prefix's programs and wineserver while the namespace exists.
        if os.path.exists(f"/run/netns/{self.ns.name}"):
            subprocess.run(["ip", "netns", "exec", self.ns.name, WINESERVER, "-k"], env=self.env(),
                           capture_output=True, check=False)
            subprocess.run(["ip", "netns", "exec", self.ns.name, WINESERVER, "-w"], env=self.env(),
                           capture_output=True, check=False, timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None


def user(prefix):
    """The name of the prefix's user (C:\\users\\<name>)."""
    users = [u for u in os.listdir(os.path.join(prefix.path, "drive_c", "users")) if u != "Public"]
    return users[0]


def app_data(prefix):
    """The user's roaming and local application-data folders in the prefix."""
    home = os.path.join(prefix.path, "drive_c", "users", user(prefix))
    return os.path.join(home, "AppData", "Roaming"), os.path.join(home, "AppData", "Local")


class Finder(lan.Finder):
    """The Windows program under Wine in a finder namespace; the same checks
    as lan.Finder. Instances started with start() share the prefix."""

    def __init__(self, ns, prefix=None):
        self.ns = ns
        self.prefix = prefix or Prefix(ns)
        self.opener = tflib.Opener()
        self.home = self.opener.home
        # The user's roaming application data inside the prefix.
        users = [u for u in os.listdir(os.path.join(self.prefix.path, "drive_c", "users")) if u != "Public"]
        self.addresses_file = os.path.join(self.prefix.path, "drive_c", "users", users[0], "AppData", "Roaming",
                                           "Tavorinex Finder", "addresses")
        self.errfile = tempfile.NamedTemporaryFile(prefix="tf-finder-err-", delete=False)
        atexit.register(os.unlink, self.errfile.name)
        self.proc = self.start()
        atexit.register(self.stop)
        self.ns.enter()
        # The first program of a fresh prefix starts its wineserver first.
        if not tflib.wait_serving(30):
            raise RuntimeError("finder did not start: " + self.stderr())

    def start(self):
        """Starts another instance in the same namespace and prefix."""
        # Wine hands "open" on a URL to the desktop's opener: the test's stand-in.
        return self.prefix.popen([FINDER_EXE], env=self.opener.env(), stdout=subprocess.DEVNULL,
                                 stderr=self.errfile)
