"""A hostile LAN: while real simulated controllers keep answering, a host in
its own controller namespace floods the finder with malformed and oversized
mDNS responses (pointer loops, names of 64 labels and more, truncated
records, random bytes, 9000-byte answers, huge record counts), both to the
multicast group and to each cycle's query socket, for a bounded time that
spans two whole scan cycles.

The program must keep running and quiet, answer every "/api/devices" request
with valid JSON, keep its memory bounded, and still list the real
controllers online with their own data."""
import json
import os
import sys
import threading
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import robustness  # noqa: E402
import lan  # noqa: E402

FLOOD_SECONDS = 20
# Datagrams a second, each to the group and to every query socket heard. A
# sanitizer build (a debug build besides) runs the program many times slower:
# at the full rate its socket buffers overflow and the real answers are lost
# with the flood.
FLOOD_RATE = 400 if robustness.sanitizer() else 2000
# ASan holds freed blocks in a quarantine of up to 256 MiB, which would look
# like steady growth; a small one lets the growth check below see the program.
if "address" in robustness.sanitizer():
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))

CONTROLLERS = [
    {"instance": "Living Room", "kind": "tavorinex", "txt": ["mac=a0b1c2000001"]},
    {"instance": "Porch", "kind": "tavorinex", "port": 8080, "ptr_extras": False, "a_extras": False},
    {"instance": "Shed", "kind": "wled", "txt": ["ver=0.14.4"]},
    {"instance": "Garage", "kind": "wled", "split": True},
]


class HostileLanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("hlan")
        ctl = cls.lan.controllers("ctl")
        cls.sim = cls.lan.simulator(ctl, CONTROLLERS)
        cls.expected = {i["id"]: i for i in cls.sim.info()}
        flooder = cls.lan.controllers("fld")
        fnd = cls.lan.finder_ns("fnd")
        # The flood starts first, so the first cycle runs entirely under it.
        cls.flood = robustness.Peer.flood(flooder, FLOOD_SECONDS, FLOOD_RATE)
        cls.started = time.monotonic()
        cls.finder = lan.Finder(fnd)
        cls.replies, cls.failures, cls.rss = [], [], []
        cls.poller = threading.Thread(target=cls.poll, daemon=True)
        cls.poller.start()

        # A whole cycle under the flood, then a second one started by hand.
        cls.first = cls.finder.wait_cycle_end(0, timeout=FLOOD_SECONDS)
        cls.finder.scan()
        cls.second = cls.finder.wait_cycle_end(cls.first["lastScan"], timeout=FLOOD_SECONDS)
        cls.second_at = time.monotonic() - cls.started
        cls.stats = cls.flood.result(timeout=FLOOD_SECONDS + 30)
        cls.poller.join(60)
        cls.after = cls.finder.devices()
        print(f"flood: {json.dumps(cls.stats)}; {len(cls.replies)} replies; peak RSS "
              f"{cls.finder.peak_rss_kib()} KiB", file=sys.stderr)

    @classmethod
    def poll(cls):
        """Asks for the device list all along the flood, and samples RSS."""
        # Its own namespace handle: this thread's sockets must be the finder's.
        cls.finder.ns.enter()
        while time.monotonic() - cls.started < FLOOD_SECONDS + 1:
            t = time.monotonic() - cls.started
            try:
                status, _, body = tflib.request("GET", "/api/devices", timeout=10)
                cls.replies.append((t, status, body))
            except OSError as e:
                cls.failures.append((t, repr(e)))
            try:
                cls.rss.append((t, robustness.rss_kib(cls.finder.proc.pid)))
            except OSError:
                pass
            time.sleep(0.05)

    def check_controllers(self, reply):
        got = {d["id"]: d for d in reply["devices"]}
        for id_, want in self.expected.items():
            with self.subTest(id_):
                self.assertIn(id_, got)
                d = got[id_]
                self.assertTrue(d["online"])
                self.assertEqual((d["instance"], d["host"], d["ip"], d["port"]),
                                 (want["instance"], want["host"], want["ip"], want["port"]))

    def test_flood_reached_the_finder(self):
        # Otherwise the test proves nothing: the flood went to the group and
        # to the query sockets of both cycles, at least.
        self.assertEqual(self.stats["errors"], 0)
        self.assertGreater(self.stats["datagrams"], FLOOD_SECONDS * FLOOD_RATE // 4)
        self.assertTrue(all(t.startswith("10.231.0.2:") for t in self.stats["targets"]), self.stats["targets"])
        self.assertGreaterEqual(len(self.stats["targets"]), 2)
        self.assertGreater(self.stats["unicast"], self.stats["datagrams"] // 4)
        # Both cycles ended while the flood was still on.
        self.assertLess(self.second_at, self.stats["seconds"])

    def test_still_running_and_quiet(self):
        self.assertIsNone(self.finder.proc.poll())
        self.assertEqual(self.finder.stderr(), "")

    def test_every_request_answered_with_valid_json(self):
        self.assertEqual(self.failures, [])
        self.assertGreater(len(self.replies), 20)
        for t, status, body in self.replies:
            self.assertEqual(status, 200, t)
            reply = json.loads(body)
            self.assertIsInstance(reply["devices"], list)
        # Requests were answered all along, not only before or after the flood.
        times = [t for t, _, _ in self.replies]
        for second in range(2, FLOOD_SECONDS - 1):
            self.assertTrue(any(second <= t < second + 1 for t in times), f"no reply in second {second}")

    def test_real_controllers_listed_with_their_data(self):
        for reply in (self.first, self.second, self.after):
            self.check_controllers(reply)

    def test_memory_bounded(self):
        peak = self.finder.peak_rss_kib()
        self.assertLess(peak, robustness.peak_bound_kib())
        # No steady growth: RSS at the end of the flood is close to RSS in its middle.
        middle = [k for t, k in self.rss if FLOOD_SECONDS * 0.4 <= t <= FLOOD_SECONDS * 0.6]
        end = [k for t, k in self.rss if FLOOD_SECONDS * 0.85 <= t <= FLOOD_SECONDS]
        self.assertTrue(middle and end)
        self.assertLess(max(end), max(middle) * 1.25 + 4096, (middle, end))


if __name__ == "__main__":
    unittest.main(verbosity=2)
