"""The fleet values end to end on the virtual LAN: the simulator's documents
carry them (a weak signal on request, an uptime that counts and drops on a
restart), and "/api/devices" answers a matching If-None-Match with a
body-less 304 over the real server, the connection staying usable."""
import http.client
import json
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402

DEVICES = [
    {"instance": "Desk", "kind": "tavorinex"},
    {"instance": "Attic", "kind": "wled", "weak_signal": True},
    {"instance": "Porch", "kind": "tavorinex", "info": {"uptime": 5000}},
]


def get_info(ip, port):
    conn = http.client.HTTPConnection(ip, port, timeout=tflib.scaled(5))
    try:
        conn.request("GET", "/json/info")
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


class FleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("fleet")
        ctl = cls.lan.controllers("ctl")
        cls.sim = cls.lan.simulator(ctl, DEVICES)
        cls.controllers = {c["instance"]: c for c in cls.sim.info()}
        fnd = cls.lan.finder_ns("fnd")
        cls.finder = lan.Finder(fnd)
        cls.filled = cls.finder.wait(
            lambda d: len(d["devices"]) == len(DEVICES) and all(x["version"] for x in d["devices"]), timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()

    def info(self, instance):
        self.finder.ns.enter()
        c = self.controllers[instance]
        return get_info(c["ip"], c["port"])

    def wait_info(self, instance, predicate, timeout=10):
        end = time.monotonic() + tflib.scaled(timeout)
        while True:
            doc = self.info(instance)
            if predicate(doc):
                return doc
            if time.monotonic() > end:
                self.fail(f"{instance}: condition not met; last document {doc}")
            time.sleep(0.1)

    def test_documents_carry_the_fleet_values(self):
        for name in self.controllers:
            with self.subTest(name):
                doc = self.info(name)
                wifi = doc["wifi"]
                self.assertTrue(0 <= wifi["signal"] <= 100)
                self.assertLess(wifi["rssi"], 0)
                self.assertIsInstance(wifi["channel"], int)
                self.assertRegex(wifi["bssid"], r"^([0-9A-F]{2}:){5}[0-9A-F]{2}$")
                for key in ("uptime", "freeheap", "vid"):
                    self.assertIsInstance(doc[key], int)
                self.assertIsInstance(doc["live"], bool)
                self.assertTrue(doc["arch"] and doc["release"])
                self.assertLessEqual(doc["fs"]["u"], doc["fs"]["t"])
        self.assertLess(self.info("Attic")["wifi"]["signal"], 40)
        self.assertGreaterEqual(self.info("Desk")["wifi"]["signal"], 40)
        self.sim.set("Attic", weak_signal=False)
        self.assertGreaterEqual(self.info("Attic")["wifi"]["signal"], 40)
        self.sim.set("Attic", weak_signal=True)

    def test_uptime_counts_and_drops_on_restart(self):
        start = self.info("Porch")["uptime"]
        self.assertGreaterEqual(start, 5000)
        self.wait_info("Porch", lambda d: d["uptime"] > start)
        self.sim.restart("Porch")
        after = self.info("Porch")["uptime"]
        self.assertLess(after, 5)
        self.assertGreater(self.info("Desk")["uptime"], 86000)

    def test_not_modified_keeps_the_connection(self):
        self.finder.ns.enter()
        conn = http.client.HTTPConnection("127.0.0.1", tflib.PORT, timeout=tflib.scaled(10))
        host = {"Host": f"127.0.0.1:{tflib.PORT}"}
        try:
            conn.request("GET", "/api/devices", headers=host)
            first = conn.getresponse()
            body = first.read()
            tag = first.getheader("ETag")
            self.assertEqual(first.status, 200)
            self.assertRegex(tag, r'^"[0-9a-f]{16}"$')
            conn.request("GET", "/api/devices", headers={**host, "If-None-Match": tag})
            cached = conn.getresponse()
            self.assertEqual(cached.read(), b"")
            self.assertEqual(cached.status, 304)
            self.assertEqual(cached.getheader("ETag"), tag)
            self.assertIsNone(cached.getheader("Content-Length"))
            # The same connection goes on: a stale tag gets the whole list.
            conn.request("GET", "/api/devices", headers={**host, "If-None-Match": '"0000000000000000"'})
            full = conn.getresponse()
            self.assertEqual(full.status, 200)
            self.assertEqual(full.getheader("ETag"), tag)
            self.assertEqual(full.read(), body)
        finally:
            conn.close()

    def test_quiet(self):
        self.assertEqual(self.finder.stderr(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
