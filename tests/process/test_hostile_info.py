"""Hostile controllers for the info fetch, on the virtual LAN: beside normal
simulated controllers, controllers announced by tools/hostile whose HTTP
servers send an endless body, drip one byte every 100 ms, hold a 32 MiB
string in an unknown member, nest 100000 arrays deep, redirect to
themselves forever, redirect to another address (a bystander's, which must
never be asked) or to https, or send a header block over 16 KiB.

The normal controllers get their info, the hostile ones none; the program
keeps answering; every batch ends (the rescan loop runs the next cycle only
after the previous cycle's batch returned, so a second cycle proves it); and
memory stays bounded. The test prints how long each batch kept the hostile
servers' connections open (see bench/README.md)."""
import sys
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import robustness  # noqa: E402
import lan  # noqa: E402

NORMAL = [
    {"instance": "Kitchen", "kind": "tavorinex", "info": {"name": "Kitchen Strip", "ver": "2.2.0"}},
    {"instance": "Porch", "kind": "wled", "port": 8080, "info": {"name": "Porch Light", "ver": "0.14.4"}},
]
# Mode of tools/hostile's HTTP server -> what happens to the connection:
# "kept" when the server would go on forever unless the program ends it.
HOSTILE = {
    "endless": "kept",
    "drip": "kept",
    "huge": "kept",
    "deep": "kept",
    "redirect": "loop",
    "offsite": "once",
    "tls": "once",
    "bighead": "kept",
}
# Where "offsite" and "tls" send the program (see setUpClass).
MOVED = {"offsite": "http://{bystander}:{port}/json/info", "tls": "https://{ip}:{port}/json/info"}
HOSTILE_PORT = 8123
CYCLE_WAIT = 90  # the rescan pause is 25 s; generous for sanitizer builds


class HostileInfoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("hinf")
        ctl = cls.lan.controllers("ctl")
        cls.sim = cls.lan.simulator(ctl, NORMAL)
        # One address per hostile controller, and a bystander's that no controller names.
        hst = cls.lan.controllers("hst", count=len(HOSTILE) + 1)
        cls.bystander = hst.addresses[-1]
        devices = []
        servers = [{"ip": cls.bystander, "port": HOSTILE_PORT, "mode": "body",
                    "body": '{"name":"Bystander","ver":"6.6.6"}'}]
        for (mode, _), ip in zip(HOSTILE.items(), hst.addresses):
            devices.append({"service": "tavorinex", "instance": mode.capitalize(), "host": [mode, "local"],
                            "ip": ip, "port": HOSTILE_PORT, "txt": [f"mode={mode}"]})
            server = {"ip": ip, "port": HOSTILE_PORT, "mode": mode}
            if mode in MOVED:
                server["location"] = MOVED[mode].format(bystander=cls.bystander, ip=ip, port=HOSTILE_PORT)
            servers.append(server)
        cls.ips = {mode: ip for mode, ip in zip(HOSTILE, hst.addresses)}
        cls.peer = robustness.Peer.responder(hst, {"devices": devices, "http": servers})
        cls.finder = lan.Finder(cls.lan.finder_ns("fnd"))

        cls.first = cls.finder.wait_cycle_end(0, timeout=CYCLE_WAIT)
        # While the first batch holds the hostile connections open.
        cls.during = []
        for _ in range(10):
            cls.during.append(cls.finder.devices())
            time.sleep(0.1)
        cls.filled = cls.finder.wait(cls.normal_filled, timeout=CYCLE_WAIT)
        cls.second = cls.finder.wait_cycle_end(cls.first["lastScan"], timeout=CYCLE_WAIT)
        # The second cycle's batch too.
        cls.connections = robustness.wait_for(lambda: cls.batches(2), CYCLE_WAIT, "the second batch's connections")
        cls.after = cls.finder.devices()
        for n, batch in enumerate(cls.connections):
            spans = {c["mode"]: round(c["end"] - c["start"], 3) for c in batch}
            span = max(c["end"] for c in batch) - min(c["start"] for c in batch)
            print(f"batch {n + 1}: hostile connections open {span:.3f} s in all; per mode {spans}", file=sys.stderr)
        print(f"peak RSS {cls.finder.peak_rss_kib()} KiB", file=sys.stderr)

    @classmethod
    def normal_filled(cls, reply):
        got = {d["instance"]: d for d in reply["devices"]}
        return all(c["instance"] in got and got[c["instance"]]["version"] for c in NORMAL)

    @classmethod
    def batches(cls, count):
        """The logged connections split into batches (a gap of 5 s or more
        between starts separates two), once `count` batches have every
        connection ended; each batch keeps the redirect loop's last one."""
        conns = sorted((c for c in cls.peer.connections() if c["mode"] in HOSTILE), key=lambda c: c["start"])
        out = []
        for c in conns:
            if not out or c["start"] - out[-1][-1]["start"] >= 5:
                out.append([])
            out[-1].append(c)
        if len(out) < count:
            return None
        # Every mode that keeps its connection has logged its end.
        for batch in out[:count]:
            if {c["mode"] for c in batch} != set(HOSTILE):
                return None
        return out[:count]

    def test_normal_controllers_get_their_info(self):
        for reply in (self.filled, self.after):
            got = {d["instance"]: d for d in reply["devices"]}
            for c in NORMAL:
                with self.subTest(c["instance"]):
                    self.assertEqual((got[c["instance"]]["name"], got[c["instance"]]["version"]),
                                     (c["info"]["name"], c["info"]["ver"]))

    def test_hostile_controllers_listed_without_info(self):
        for reply in (self.filled, self.second, self.after):
            got = {d["instance"]: d for d in reply["devices"]}
            for mode, ip in self.ips.items():
                with self.subTest(mode):
                    d = got[mode.capitalize()]
                    self.assertEqual((d["ip"], d["port"], d["online"]), (ip, HOSTILE_PORT, True))
                    # Nothing from their documents (each names itself first).
                    self.assertEqual((d["name"], d["version"], d["product"], d["mac"], d["leds"]),
                                     (mode.capitalize(), "", "", "", 0))

    def test_program_ended_each_hostile_transfer(self):
        for n, batch in enumerate(self.connections):
            for mode, kind in HOSTILE.items():
                with self.subTest(batch=n, mode=mode):
                    conns = [c for c in batch if c["mode"] == mode]
                    if kind == "kept":
                        self.assertEqual(len(conns), 1)
                        # The server never stops on its own: the program closed it.
                        self.assertTrue(conns[0]["closed_by_peer"])
                    elif kind == "once":
                        # The redirect was not followed.
                        self.assertEqual(len(conns), 1)
                    else:
                        # It followed the loop a few times, then gave up.
                        self.assertGreater(len(conns), 1)
                        self.assertLess(len(conns), 50)

    def test_bystander_never_asked(self):
        self.assertEqual([c for c in self.peer.connections() if c["ip"] == self.bystander], [])

    def test_answers_during_the_batch(self):
        self.assertEqual(len(self.during), 10)
        self.assertTrue(all(not r["scanning"] for r in self.during))

    def test_cycles_go_on(self):
        self.assertGreater(self.second["lastScan"], self.first["lastScan"])
        self.assertIsNone(self.finder.proc.poll())

    def test_memory_bounded(self):
        self.assertLess(self.finder.peak_rss_kib(), robustness.peak_bound_kib())

    def test_quiet(self):
        self.assertEqual(self.finder.stderr(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
