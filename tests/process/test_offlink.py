"""Answers from beyond a router are dropped: a host on another network
sends well-formed controller answers by unicast to the program's port 5353
and to its current query sockets (tools/hostile, "offlink"), through a router
namespace between its network and the LAN. None of its controllers is
listed, while the real controllers on the LAN are, with their data.

    far namespace 198.51.100.7/24 --- router 198.51.100.1 | 10.231.0.1 --- LAN
"""
import os
import tempfile
import threading
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402
import robustness  # noqa: E402

REAL = [
    {"instance": "Kitchen", "kind": "tavorinex", "txt": ["v=2"]},
    {"instance": "Porch", "kind": "wled", "port": 8080},
]
FINDER_IP = "10.231.0.2"


def udp_ports(pid, ip):
    """The UDP ports the process's namespace has bound at `ip`."""
    want = "".join(f"{int(b):02X}" for b in reversed(ip.split(".")))
    ports = set()
    with open(f"/proc/{pid}/net/udp") as f:
        next(f)
        for line in f:
            local = line.split()[1]
            addr, port = local.split(":")
            if addr == want:
                ports.add(int(port, 16))
    return ports


class OffLinkTest(unittest.TestCase):
    # The program under test: the native build unless a subclass says otherwise.
    FINDER = lan.Finder

    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("offl", finder=cls.FINDER)
        ctl = cls.lan.controllers("ctl")
        cls.sim = cls.lan.simulator(ctl, REAL)
        fnd = cls.lan.finder_ns("fnd")

        # The router: on the LAN, and on a link of its own to the far host.
        router = tflib.Netns("rtr")
        cls.lan.attach(router, "eth0", ["10.231.0.1/12"])
        far = tflib.Netns("far")
        tflib.run("ip", "-n", router.name, "link", "add", "r1", "type", "veth", "peer", "name", "f0")
        tflib.run("ip", "-n", router.name, "link", "set", "f0", "netns", far.name)
        tflib.run("ip", "-n", router.name, "addr", "add", "198.51.100.1/24", "dev", "r1")
        tflib.run("ip", "-n", router.name, "link", "set", "r1", "up")
        tflib.run("ip", "netns", "exec", router.name, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        tflib.run("ip", "-n", far.name, "addr", "add", "198.51.100.7/24", "dev", "f0")
        tflib.run("ip", "-n", far.name, "link", "set", "f0", "up")
        tflib.run("ip", "-n", far.name, "route", "add", "default", "via", "198.51.100.1")
        # The program's host reaches other networks through the router, as usual.
        tflib.run("ip", "-n", fnd.name, "route", "add", "default", "via", "10.231.0.1")
        cls.router, cls.far = router, far

        cls.finder = cls.lan.start_finder(fnd)
        cls.targets = tempfile.NamedTemporaryFile("w", prefix="tf-offlink-", delete=False).name
        cls.stop_tracking = threading.Event()
        cls.seen_ports = set()
        cls.tracker = threading.Thread(target=cls.track_sockets, daemon=True)
        cls.tracker.start()
        cls.peer = robustness.Peer.offlink(far, cls.targets, seconds=120, rate=50)
        first = cls.finder.wait_cycle_end(0, timeout=60)
        # A second whole cycle with the peer sending all along.
        cls.reply = cls.finder.wait_cycle_end(first["lastScan"], timeout=60)
        cls.rss = cls.finder.peak_rss_kib()
        cls.stop_tracking.set()

    @classmethod
    def track_sockets(cls):
        """Keeps the peer's target list on the program's port 5353 and its
        current query sockets (a new one every cycle)."""
        while not cls.stop_tracking.is_set():
            ports = udp_ports(cls.finder.proc.pid, FINDER_IP) | {5353}
            cls.seen_ports |= ports
            with open(cls.targets + ".new", "w") as f:
                f.write("".join(f"{FINDER_IP}:{p}\n" for p in sorted(ports)))
            os.replace(cls.targets + ".new", cls.targets)
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.stop_tracking.set()
        cls.peer.stop()
        os.unlink(cls.targets)

    def test_the_far_peer_reached_the_program(self):
        # Otherwise the test would show nothing: the answers went to a query
        # socket of the program and to its port 5353, and the router passed
        # them on.
        self.assertIn(5353, self.seen_ports)
        self.assertGreater(len(self.seen_ports), 1, "no query socket was ever seen")
        counters = tflib.run("ip", "netns", "exec", self.router.name, "cat", "/proc/net/snmp").stdout
        forwarded = int(counters.split("\nIp: ")[1].split()[5])  # ForwDatagrams
        self.assertGreater(forwarded, 100)

    def test_no_far_controller_listed(self):
        ids = [d["id"] for d in self.reply["devices"]]
        self.assertFalse([i for i in ids if "offlink" in i], ids)

    def test_real_controllers_listed_with_their_data(self):
        got = {d["id"]: d for d in self.reply["devices"]}
        for info, conf in zip(self.sim.info(), REAL):
            with self.subTest(conf["instance"]):
                d = got[info["id"]]
                self.assertEqual((d["instance"], d["host"], d["ip"], d["port"], d["online"]),
                                 (conf["instance"], info["host"], info["ip"], conf.get("port", 80), True))

    def test_bounds(self):
        self.assertLess(self.rss, robustness.rss_bound_kib())


if __name__ == "__main__":
    unittest.main(verbosity=2)
