"""Floods meant to exhaust memory, bandwidth or the page, on the virtual LAN:
after real controllers are listed, tools/hostile sends answers naming about
400 instances of about 5.8 KB each through overlapping pointers, answers full
of distinct instance names, and answers full of distinct host names; and a
hostile responder announces one HTTP server under 50 instance names whose
info document carries a name of '<' that brings its kept text to exactly
4 KiB (kept, six times longer in JSON, by as many instances as the
address's 32 KiB share holds), and 50 more whose name is 1 MiB (unusable);
and a peer announces 6144 instances of one HTTP server whose info name is
4095 '<' (about 250 KB of answers a round): the server is asked once per
batch, and the text kept from it stays within its address's share, so
"/api/devices" stays under 8 MiB and the peak RSS under 64 MiB.

The real controllers stay listed with their data; the program stays within
the bounds: RSS under 32 MiB, "/api/devices" under 2 MiB, under 256 KB
multicast per cycle, no device with a name past 255 octets, no more than
6144 devices."""
import sys
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402
import robustness  # noqa: E402

REAL = [
    {"instance": "Kitchen", "kind": "tavorinex", "txt": ["v=2"], "info": {"name": "Kitchen Strip", "ver": "2.2.0"}},
    {"instance": "Porch", "kind": "wled", "port": 8080, "info": {"name": "Porch Light", "ver": "0.14.4"}},
]
HTTP_PORT = 8123
INSTANCES = 50
FINDER_IP = "10.231.0.2"
CYCLE_WAIT = 90


VERSION = "6.6.6"
FITS = "<" * (4096 - len(VERSION))  # with the version, 4 KiB of kept text


def body(name):
    return '{"name":"%s","ver":"%s"}' % (name, VERSION)


class Scenario:
    """The real controllers, the program and the multicast counter; then the
    hostile part (`hostile`), then two whole cycles."""
    tag = ""
    list_bound = robustness.LIST_BOUND_BYTES

    @staticmethod
    def rss_bound():
        return robustness.rss_bound_kib()

    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan(cls.tag)
        # Namespace names carry the scenario's tag: both scenarios' stay until the end.
        ctl = cls.lan.controllers(cls.tag + "c")
        cls.sim = cls.lan.simulator(ctl, REAL)
        cls.before_finder()
        cls.counter = robustness.MulticastCounter(cls.lan, FINDER_IP, tag=cls.tag + "m")
        cls.finder = lan.Finder(cls.lan.finder_ns(cls.tag + "f"))
        first = cls.finder.wait_cycle_end(0, timeout=CYCLE_WAIT)
        cls.hostile()
        during = cls.finder.wait_cycle_end(first["lastScan"], timeout=CYCLE_WAIT)
        cls.reply = cls.finder.wait_cycle_end(during["lastScan"], timeout=CYCLE_WAIT)
        status, _, raw = cls.finder.request("GET", "/api/devices", timeout=10)
        assert status == 200
        cls.size = len(raw)
        cls.rss = cls.finder.peak_rss_kib()
        cls.after()

    @classmethod
    def tearDownClass(cls):
        # The next scenario runs alone; the namespaces go when the test ends.
        for p in [cls.finder, cls.sim, cls.counter] + [getattr(cls, n) for n in ("responder", "flood") if hasattr(cls, n)]:
            p.stop()

    @classmethod
    def before_finder(cls):
        pass

    @classmethod
    def after(cls):
        pass

    def test_real_controllers_listed_with_their_data(self):
        got = {d["id"]: d for d in self.reply["devices"]}
        for info, conf in zip(self.sim.info(), REAL):
            with self.subTest(conf["instance"]):
                d = got[info["id"]]
                self.assertEqual((d["name"], d["version"], d["host"], d["ip"], d["port"], d["online"]),
                                 (conf["info"]["name"], conf["info"]["ver"], info["host"], info["ip"],
                                  conf.get("port", 80), True))

    def test_bounds(self):
        cycles = self.counter.per_cycle()
        print(f"{self.tag}: peak RSS {self.rss} KiB, /api/devices {self.size} bytes, multicast per cycle {cycles}",
              file=sys.stderr)
        self.assertLess(self.rss, self.rss_bound())
        self.assertLess(self.size, self.list_bound)
        self.assertGreaterEqual(len(cycles), 3)
        self.assertLess(max(cycles), robustness.MULTICAST_PER_CYCLE_BOUND, cycles)


class BigInfoNameTest(Scenario, unittest.TestCase):
    tag = "hbig"

    @classmethod
    def before_finder(cls):
        hst = cls.lan.controllers("hst", count=2)
        fits, over = hst.addresses
        devices = []
        for ip, tag in ((fits, "Fits"), (over, "Over")):
            for i in range(INSTANCES):
                devices.append({"service": "wled", "instance": f"{tag}{i}", "host": [f"{tag.lower()}{i}", "local"],
                                "ip": ip, "port": HTTP_PORT})
        servers = [{"ip": fits, "port": HTTP_PORT, "mode": "body", "body": body(FITS)},
                   {"ip": over, "port": HTTP_PORT, "mode": "body", "body": body("<" * (1 << 20))}]
        cls.responder = robustness.Peer.responder(hst, {"devices": devices, "http": servers})

    @classmethod
    def hostile(cls):
        pass

    def test_info_names_within_4_kib_kept_longer_ones_unusable(self):
        # The instances of one address share 32 KiB of kept text: as many
        # as fit keep the whole 4 KiB, the others keep their own names.
        got = {d["id"]: d for d in self.reply["devices"]}
        kept = 0
        for i in range(INSTANCES):
            fits = got[f"fits{i}._wled._tcp.local"]
            over = got[f"over{i}._wled._tcp.local"]
            self.assertIn((fits["name"], fits["version"]), [(FITS, VERSION), (f"Fits{i}", "")])
            kept += fits["name"] == FITS
            self.assertEqual((over["name"], over["version"]), (f"Over{i}", ""))
        # Their TXT strings count against the same share.
        self.assertGreaterEqual(kept, 1)
        self.assertLessEqual(kept, 32 * 1024 // 4096)


class NameFloodTest(Scenario, unittest.TestCase):
    tag = "hfld"

    @classmethod
    def hostile(cls):
        # The real controllers listed with their info first.
        cls.finder.wait(lambda d: sum(1 for x in d["devices"] if x["version"]) >= len(REAL), timeout=CYCLE_WAIT)
        fld = cls.lan.controllers("fld")
        # Past its 45 s the flood goes on until it has heard the program ask,
        # which a sanitizer build under load may do late.
        cls.flood = robustness.Peer.flood(fld, seconds=45, rate=60, longest=tflib.scaled(120),
                                          kinds=["overlapping_names", "unique_ptr", "unique_a"])

    @classmethod
    def after(cls):
        cls.flood_result = cls.flood.result(timeout=150)

    def test_the_flood_ran(self):
        self.assertGreater(self.flood_result["datagrams"], 1000)
        self.assertGreater(len(self.flood_result["targets"]), 0, "never heard the program ask")

    def test_tables_bounded(self):
        ids = [d["id"] for d in self.reply["devices"]]
        self.assertLessEqual(len(ids), 6144)
        self.assertGreater(len(ids), 6000, "the flood did not fill the table")
        self.assertFalse([i for i in ids if len(i) > 253], "a name past 255 octets got in")
        err = self.finder.stderr()
        self.assertEqual(err.count("device table full"), 1, err)
        self.assertEqual(err.count("host table full"), 1, err)


class InstanceFloodTest(Scenario, unittest.TestCase):
    tag = "hins"
    list_bound = 8 * 1024 * 1024
    INSTANCES = 6144
    NAME = "<" * 4095

    @staticmethod
    def rss_bound():
        return robustness.peak_bound_kib()

    @classmethod
    def hostile(cls):
        # The real controllers listed with their info first: the flood then
        # fills the rest of the table.
        cls.finder.wait(lambda d: sum(1 for x in d["devices"] if x["version"]) >= len(REAL), timeout=CYCLE_WAIT)
        ins = cls.lan.controllers("ins", count=1)
        cls.server_ip = ins.addresses[0]
        cls.responder = robustness.Peer.responder(ins, {
            "swarms": [{"service": "wled", "prefix": "Swarm", "count": cls.INSTANCES, "host": ["swarm", "local"],
                        "ip": cls.server_ip, "port": HTTP_PORT}],
            "http": [{"ip": cls.server_ip, "port": HTTP_PORT, "mode": "body", "body": '{"name":"%s"}' % cls.NAME}]})

    @classmethod
    def after(cls):
        cls.connections = cls.responder.connections()

    def test_the_flood_is_listed(self):
        swarm = [d for d in self.reply["devices"] if d["id"].startswith("swarm")]
        self.assertGreater(len(swarm), 6000)
        self.assertTrue(all(d["ip"] == self.server_ip and d["port"] == HTTP_PORT for d in swarm))

    def test_one_request_per_batch(self):
        # Two or three batches ran since the flood began (the cycle it began
        # in, and the two waited for): never one request per instance.
        self.assertGreaterEqual(len(self.connections), 1)
        self.assertLessEqual(len(self.connections), 3, self.connections)

    def test_kept_text_within_the_share(self):
        named = [d for d in self.reply["devices"] if d["name"] == self.NAME]
        self.assertGreaterEqual(len(named), 1)
        self.assertLessEqual(len(named) * len(self.NAME), 32 * 1024)


if __name__ == "__main__":
    unittest.main(verbosity=2)
