"""Discovery on a virtual LAN: the real program in a finder namespace, the
controller simulator in a controller namespace, a bridge between them.

Each test builds a LAN of its own with the controllers below and one of three
finders: "one" with a single interface, "two" with two interfaces (the second
also holding a link-local address listed first), and "none" whose only
interface has nothing but a link-local address. So any test runs alone and in
any order."""
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402

PTR, ANY, A = 12, 255, 1

# Controllers of both kinds, each answering in its own way.
DEVICES = [
    # All records in one answer.
    {"instance": "Living Room", "kind": "wled", "txt": ["mac=aabbccddeeff", "ver=0.14.4"]},
    # Only the PTR record: host, port and TXT need an ANY question, then the
    # address an A question. Two such devices share each follow-up message.
    {"instance": "Porch Light", "kind": "tavorinex", "port": 8080, "txt": ["fw=2.1.3"],
     "ptr_extras": False, "a_extras": False},
    {"instance": "Shed", "kind": "wled", "txt": ["a=1", "b="], "ptr_extras": False, "a_extras": False},
    # PTR, SRV and TXT but no address: an A question follows.
    {"instance": "Attic", "kind": "tavorinex", "txt": ["x=y"], "a_extras": False},
    # One record per datagram.
    {"instance": "Garage", "kind": "wled", "txt": ["g=1"], "split": True},
    # Answers to the group only, heard by the group listeners.
    {"instance": "Kitchen", "kind": "tavorinex", "txt": ["k=1"], "reply": "multicast"},
    # The first answers are lost; later iterations find it.
    {"instance": "Desk", "kind": "wled", "txt": ["d=1"], "drop_first": 3, "delay": [200, 400]},
    # A TXT record holding one empty string.
    {"instance": "Hall", "kind": "tavorinex", "txt": [""]},
    # Its info document is slow and unusable, so every cycle asks for it
    # again and waits for it: the end of each cycle takes a while.
    {"instance": "Slow", "kind": "wled", "txt": ["s=1"], "info_raw": "<html>busy</html>",
     "http_delay_ms": 1500},
]


# The finder namespaces: addresses of eth0, and more interfaces.
FINDERS = {
    "one": {"addrs": ["10.231.0.2/12"]},
    "two": {"addrs": ["10.231.0.3/12"], "extra": [("eth1", ["169.254.9.9/16", "10.231.0.4/12"])]},
    "none": {"addrs": ["169.254.7.7/16"]},
}


class DiscoveryTest(unittest.TestCase):
    def start(self, name):
        """A fresh LAN with the controllers and the finder `name`; returns
        that finder and the reply after its first cycle's query phase."""
        self.lan = lan.Lan("disc")
        self.addCleanup(self.lan.close)
        ctl = self.lan.controllers("ctl")
        self.sim = self.lan.simulator(ctl, DEVICES)
        self.expected = {}
        for info, conf in zip(self.sim.info(), DEVICES):
            self.expected[info["id"]] = {
                "id": info["id"], "instance": conf["instance"], "service": conf["kind"], "host": info["host"],
                "ip": info["ip"], "port": conf.get("port", 80), "txt": conf["txt"], "online": True}
        self.finder = lan.Finder(self.lan.finder_ns(name, **FINDERS[name]))
        self.addCleanup(self.finder.stop)
        return self.finder, self.finder.wait_cycle_end(0)

    def tearDown(self):
        # The program writes nothing; anything here is a sanitizer report.
        if getattr(self, "finder", None):
            self.assertEqual(self.finder.stderr(), "")

    def by_id(self, reply):
        return {d["id"]: d for d in reply["devices"]}

    def check_devices(self, reply):
        got = self.by_id(reply)
        self.assertEqual(sorted(got), sorted(self.expected))
        for id_, want in self.expected.items():
            with self.subTest(id_):
                self.assertEqual({k: got[id_][k] for k in want}, want)

    def ptr_messages(self, src, since=0):
        return [m for m in self.sim.messages()
                if m[0]["src"] == src and m[0]["t"] >= since and m[0]["qtype"] == PTR]

    def test_first_cycle(self):
        _, reply = self.start("one")
        self.check_devices(reply)
        self.assertEqual(reply["interfaces"], ["eth0 (10.231.0.2)"])

        # Every message from this finder came from its one query socket.
        messages = [m for m in self.sim.messages() if m[0]["src"] == "10.231.0.2"]
        ports = {m[0]["port"] for m in messages}
        self.assertEqual(len(ports), 1)
        mains = [m for m in messages if m[0]["qtype"] == PTR]
        for m in mains:
            self.assertEqual([(q["name"], q["qtype"], q["qclass"]) for q in m],
                             [("_tavorinex._tcp.local", PTR, 0x8001), ("_wled._tcp.local", PTR, 0x8001)])
        self.assertGreaterEqual(len(mains), 2)

        # Follow-ups: one ANY message naming both PTR-only devices, and A
        # questions for their hosts and for Attic's; none for the others.
        asked = {(q["qtype"], q["name"]) for m in messages for q in m}
        porch, shed = "porch light._tavorinex._tcp.local", "shed._wled._tcp.local"
        self.assertTrue(any({q["name"] for q in m} == {porch, shed} and all(q["qtype"] == ANY for q in m)
                            for m in messages), "no ANY message naming both devices without a host")
        for host in ("porch-light.local", "shed.local", "attic.local"):
            self.assertIn((A, host), asked)
        for m in messages:
            if m[0]["qtype"] in (ANY, A):
                self.assertTrue(all(q["qclass"] == 0x8001 for q in m))
        others = {i for i in self.expected if i not in (porch, shed)}
        self.assertFalse({name for t, name in asked if t == ANY} & others)
        self.assertFalse({name for t, name in asked if t == A} - {"porch-light.local", "shed.local", "attic.local"})

    def test_two_interfaces(self):
        _, reply = self.start("two")
        self.check_devices(reply)
        # The link-local address listed first on eth1 gives no entry.
        self.assertEqual(reply["interfaces"], ["eth0 (10.231.0.3)", "eth1 (10.231.0.4)"])

        # Every query of the first cycle went out once from each socket.
        def first_cycle(src):
            messages = [m for m in self.sim.messages() if m[0]["src"] == src]
            port = messages[0][0]["port"]
            return [tuple((q["qtype"], q["name"]) for q in m) for m in messages if m[0]["port"] == port]

        a, b = first_cycle("10.231.0.3"), first_cycle("10.231.0.4")
        self.assertEqual(sorted(a), sorted(b))
        kinds = {m[0][0] for m in a}
        self.assertEqual(kinds, {PTR, ANY, A})

    def test_no_usable_interface(self):
        _, reply = self.start("none")
        self.assertIsNone(reply["interfaces"])
        self.assertEqual(reply["devices"], [])
        self.assertGreater(reply["lastScan"], 0)
        self.assertFalse([q for q in self.sim.questions() if q["src"].startswith("169.254.")])

    def test_silent_controller_goes_offline_and_comes_back(self):
        f, _ = self.start("one")
        room = "living room._wled._tcp.local"
        # Once its info has been read, as the comparison below covers it.
        before = self.by_id(f.wait(lambda d: self.by_id(d)[room]["mac"]))[room]
        ip = before["ip"]
        self.sim.silence(ip)
        last = f.devices()["lastScan"]
        self.assertEqual(f.scan(), 204)
        reply = f.wait_cycle_end(last)
        got = self.by_id(reply)
        self.assertFalse(got[room]["online"])
        self.assertTrue(all(d["online"] for i, d in got.items() if i != room))

        # It comes back answering the PTR question alone: what it said
        # before is kept, and nobody asks for it again.
        self.sim.set(ip, ptr_extras=False, a_extras=False)
        self.sim.resume(ip)
        start = time.monotonic() * 1000
        self.assertEqual(f.scan(), 204)
        reply = f.wait_cycle_end(reply["lastScan"])
        again = self.by_id(reply)[room]
        self.assertTrue(again["online"])
        for key in ("instance", "name", "service", "host", "ip", "port", "txt", "version", "mac", "leds",
                    "product"):
            self.assertEqual(again[key], before[key], key)
        self.assertGreater(again["lastSeen"], before["lastSeen"])
        self.assertFalse([q for q in self.sim.questions()
                          if q["t"] >= start and q["name"] in (room, "living-room.local")])

    def test_scan_during_query_phase_joins_the_cycle(self):
        f, first = self.start("two")
        last = first["lastScan"]
        start = time.monotonic() * 1000
        self.assertEqual(f.scan(), 204)
        f.wait(lambda d: d["scanning"], timeout=5, period=0.02)
        self.assertEqual(f.scan(), 204)
        self.assertEqual(f.scan(), 204)
        self.assertTrue(f.devices()["scanning"])
        f.wait_cycle_end(last)
        # One cycle: a single query socket per interface sent the questions.
        for src in ("10.231.0.3", "10.231.0.4"):
            ports = {m[0]["port"] for m in self.ptr_messages(src, start)}
            self.assertEqual(len(ports), 1, src)

    def test_scan_at_cycle_end_starts_a_new_cycle(self):
        f, first = self.start("one")
        slow = next(i for i in self.sim.info() if i["instance"] == "Slow")

        def slow_asked(since):
            deadline = time.monotonic() + tflib.scaled(10)
            asked = []
            while not asked and time.monotonic() < deadline:
                asked = [r for r in self.sim.http_requests()
                         if r["t"] >= since and r["local"] == f"{slow['ip']}:80" and r["client"] == "10.231.0.2"]
                time.sleep(0.02)
            self.assertTrue(asked, "the info fetch did not ask the slow controller")
            return asked

        # The first cycle's own request for the slow document is not counted.
        slow_asked(0)
        last = first["lastScan"]
        start = time.monotonic() * 1000
        self.assertEqual(f.scan(), 204)
        f.wait_cycle_end(last)

        # The cycle is now waiting for the slow info document.
        asked = slow_asked(start)
        old_ports = {m[0]["port"] for m in self.ptr_messages("10.231.0.2", start)}
        self.assertEqual(f.scan(), 204)
        f.wait(lambda d: d["scanning"], timeout=5, period=0.02)

        # The new cycle's first query went out before the old cycle's fetch
        # got its answer: the two cycles overlapped.
        answered_at = asked[0]["t"] + slow_delay()
        deadline = time.monotonic() + tflib.scaled(5)
        new = []
        while not new and time.monotonic() < deadline:
            new = [m for m in self.ptr_messages("10.231.0.2", start) if m[0]["port"] not in old_ports]
            time.sleep(0.02)
        self.assertTrue(new, "no query from a new cycle")
        self.assertLess(new[0][0]["t"], answered_at)


def slow_delay():
    return next(d["http_delay_ms"] for d in DEVICES if d["instance"] == "Slow")


if __name__ == "__main__":
    unittest.main(verbosity=2)
