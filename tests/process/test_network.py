"""The network report on a virtual LAN: what the program counts on each
interface and the cause it gives when nothing is found. Each test builds a
LAN of its own: a finder whose multicast sends its own firewall refuses, a
LAN where nobody else speaks mDNS, one where another host asks questions but
no controller answers, and one with a controller."""
import json
import shutil
import subprocess
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402

# Refuses every datagram to the mDNS group at the sender: the program's
# sendto fails with "Operation not permitted".
REFUSE_MDNS = """table ip block {
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr 224.0.0.251 udp dport 5353 counter reject
  }
}
"""

# Another host that asks the group for printers twice a second, as phones and
# computers on a LAN keep doing.
ASKER = """
import socket, sys, time
me = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((me, 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(me))
question = bytes(4) + b"\\x00\\x01" + bytes(6) + b"\\x04_ipp\\x04_tcp\\x05local\\x00" + b"\\x00\\x0c\\x00\\x01"
print("ready", flush=True)
while True:
    s.sendto(question, ("224.0.0.251", 5353))
    time.sleep(0.5)
"""

KEYS = ["interfaces", "broadcasts", "cycles", "cause"]
INTERFACE_KEYS = ["name", "address", "prefix", "sent", "sendError", "heard", "answers"]


class NetworkReportTest(unittest.TestCase):
    # The program under test: the native build here, the Windows one under
    # Wine in tests/windows/wine_network.py.
    FINDER = lan.Finder

    def setUp(self):
        self.lan = lan.Lan("net")
        self.addCleanup(self.lan.close)
        self.finders = []

    def tearDown(self):
        # The program writes nothing; anything here is a sanitizer report.
        for f in self.finders:
            self.assertEqual(f.stderr(), "")

    def start(self, ns):
        f = self.FINDER(ns)
        self.addCleanup(f.stop)
        self.finders.append(f)
        return f

    # The text of a send refused by the namespace's firewall.
    REFUSED = "Operation not permitted"

    def network(self, f):
        status, headers, body = f.request("GET", "/api/network")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        report = json.loads(body)
        self.assertEqual(list(report), KEYS)
        for i in report["interfaces"]:
            self.assertEqual(list(i), INTERFACE_KEYS)
        return report

    def wait_network(self, f, predicate, timeout=30):
        """Polls /api/network until `predicate(report)`; returns that report."""
        deadline = time.monotonic() + tflib.scaled(timeout)
        last = None
        while time.monotonic() < deadline:
            last = self.network(f)
            if predicate(last):
                return last
            time.sleep(0.1)
        raise TimeoutError(f"condition not met; last report: {json.dumps(last)}")

    def next_cycle(self, f, report):
        """Starts a cycle at once and returns the report after it has ended."""
        cycles = report["cycles"]
        self.assertEqual(f.scan(), 204)
        return self.wait_network(f, lambda r: r["cycles"] > cycles)

    def test_refused_sends_are_blocked(self):
        if shutil.which("nft") is None:
            self.skipTest("needs nft (Debian package nftables)")
        ns = self.lan.finder_ns("fnd")
        ns_exec = ["ip", "netns", "exec", ns.name]
        tflib.run(*ns_exec, "nft", "-f", "-", input=REFUSE_MDNS)
        f = self.start(ns)
        report = self.wait_network(f, lambda r: r["cycles"] >= 1)
        self.assertEqual(report["cause"], "blocked")
        [eth0] = report["interfaces"]
        self.assertEqual((eth0["name"], eth0["address"], eth0["prefix"]), ("eth0", "10.231.0.2", 12))
        self.assertEqual(eth0["sent"], 0)
        self.assertEqual(eth0["sendError"], self.REFUSED)
        refused = tflib.run(*ns_exec, "nft", "list", "table", "ip", "block").stdout
        self.assertRegex(refused, r"counter packets [1-9]")

        # Lifted: the next cycle's sends go out, and the error is gone.
        tflib.run(*ns_exec, "nft", "delete", "table", "ip", "block")
        report = self.next_cycle(f, report)
        [eth0] = report["interfaces"]
        self.assertGreater(eth0["sent"], 0)
        self.assertEqual(eth0["sendError"], "")
        self.assertNotEqual(report["cause"], "blocked")

    def test_nobody_speaks_mdns_is_silent_after_two_cycles(self):
        f = self.start(self.lan.finder_ns("fnd"))
        before = self.network(f)
        self.assertEqual(before["cause"], "none")
        first = self.wait_network(f, lambda r: r["cycles"] >= 1)
        # One cycle is not enough to tell.
        self.assertEqual(first["cause"], "none")
        [eth0] = first["interfaces"]
        self.assertGreater(eth0["sent"], 0)
        # Its own questions, looped back to its group listener, are not heard.
        self.assertEqual((eth0["heard"], eth0["answers"], eth0["sendError"]), (0, 0, ""))

        second = self.next_cycle(f, first)
        self.assertEqual(second["cause"], "silent")
        [eth0again] = second["interfaces"]
        self.assertGreater(eth0again["sent"], eth0["sent"])
        self.assertEqual(eth0again["heard"], 0)
        self.assertEqual(second["broadcasts"]["heard"], 0)

    def test_questions_but_no_answer(self):
        ns = self.lan.finder_ns("ask", addrs=("10.231.0.3/12",))
        asker = ns.popen(["python3", "-c", ASKER, "10.231.0.3"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(asker.stdout.close)
        self.addCleanup(tflib.stop, asker)
        self.assertEqual(asker.stdout.readline().strip(), "ready")
        f = self.start(self.lan.finder_ns("fnd"))
        report = self.wait_network(f, lambda r: r["cycles"] >= 1)
        self.assertEqual(report["cause"], "noanswer")
        [eth0] = report["interfaces"]
        self.assertGreater(eth0["heard"], 0)
        self.assertEqual(eth0["answers"], 0)
        self.assertEqual(f.devices()["devices"], [])

    def test_a_controller_answers(self):
        sim = self.lan.simulator(self.lan.controllers("ctl"),
                                 [{"instance": "Kitchen", "kind": "tavorinex", "txt": ["k=1"]},
                                  {"instance": "Hall", "kind": "wled", "txt": ["h=1"], "reply": "multicast"}])
        f = self.start(self.lan.finder_ns("fnd"))
        report = self.wait_network(f, lambda r: r["cycles"] >= 1)
        self.assertEqual(report["cause"], "none")
        self.assertEqual(len(f.devices()["devices"]), len(sim.info()))
        [eth0] = report["interfaces"]
        # One answer to the unicast question and one to the group at least;
        # every answer is heard.
        self.assertGreaterEqual(eth0["answers"], 2)
        self.assertGreaterEqual(eth0["heard"], eth0["answers"])
        self.assertEqual(eth0["sendError"], "")

        # The counts go on across cycles, though each opens new sockets.
        again = self.next_cycle(f, report)
        [eth0again] = again["interfaces"]
        self.assertEqual(again["cause"], "none")
        self.assertGreater(eth0again["sent"], eth0["sent"])
        self.assertGreater(eth0again["answers"], eth0["answers"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
