"""Controllers added by address, end to end on the virtual LAN: controllers
that answer no mDNS question (info server only), one on a subnet behind a
router that multicast does not cross, a /24 swept with two controllers in it,
a /24 where one host answers every address with 404 and null (nothing kept),
a controller both discovered and added, a controller switched off, forget,
bad and cross-site requests, the list kept across a restart in the program's
own home folder (never the real user's), the search of the program's own
network that it suggests, and forgetting all.

The tests run in order (test_1..., test_2...): each builds on what the
earlier ones added."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402
import robustness  # noqa: E402

QUIET = [
    # No mDNS at all: only the info server answers.
    {"instance": "Attic", "kind": "tavorinex", "silent": True,
     "info": {"name": "Attic Beam", "ver": "2.1.4", "mac": "a0b1c2000001", "brand": "Tavorinex",
              "product": "Strip Pro", "leds": {"count": 144}}},
    # No name, an earlier firmware, another port.
    {"instance": "Porch", "kind": "wled", "silent": True, "port": 8080,
     "info": {"name": "", "ver": "0.15.0", "mac": "c8c9a3000002", "brand": "WLED", "product": "FOSS",
              "leds": {"count": 30}}},
    # Found by mDNS as well.
    {"instance": "Kitchen", "kind": "tavorinex",
     "info": {"name": "Kitchen Shelf", "ver": "2.0.1"}},
]
SWEPT = [
    # Answers after the other one: the list still follows the addresses.
    {"instance": "Shed", "kind": "tavorinex", "silent": True, "ip": "10.232.7.7", "http_delay_ms": 600,
     "info": {"name": "Shed"}},
    {"instance": "Gate", "kind": "wled", "silent": True, "ip": "10.232.7.200", "info": {"name": "Gate", "ver": "0.14"}},
]
# On the program's own /24 (10.231.0.0/24 of its 10.231.0.2/12), found only by
# the search it suggests.
NEAR = [
    {"instance": "Lintel", "kind": "tavorinex", "silent": True, "ip": "10.231.0.7",
     "info": {"name": "Lintel", "ver": "2.2.0"}},
    # No version: a numeric LED count is enough.
    {"instance": "Stoop", "kind": "wled", "silent": True, "ip": "10.231.0.200",
     "info": {"name": "Stoop", "ver": None, "leds": {"count": 0}}},
]
NEAR_IPS = [c["ip"] for c in NEAR]
# A host that answers every address of its /24 (and its own) with 404 and null.
NOT_FOUND_NET = "10.236.0.0/24"
NOT_FOUND = r"""
import socket, sys, threading
log, lock = open(sys.argv[1], "a", buffering=1), threading.Lock()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 80))
s.listen(1024)
print("ready", flush=True)
def serve(c):
    try:
        c.settimeout(10)
        req = b""
        while b"\r\n\r\n" not in req and len(req) < 16384:
            chunk = c.recv(4096)
            if not chunk:
                break
            req += chunk
        c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 4\r\nConnection: close\r\n\r\nnull")
        with lock:
            log.write(c.getsockname()[0] + "\n")
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""
FAR = {"instance": "Cellar", "kind": "tavorinex", "info": {"name": "Cellar", "ver": "2.1.0"}}
BAD = [
    "kitchen.local",
    "192.168.1.256",
    "10.0.0.1:0",
    "10.0.0.0/16",
    "10.0.0.9-10.0.0.1",
    "10.0.0.0-10.0.4.0",
    "127.0.0.1",
    "224.0.0.251",
    "255.255.255.255",
    "0.0.0.0",
    "",
    " " * 246 + "10.232.0.77",  # 257 bytes
]


def by_id(reply):
    return {d["id"]: d for d in reply["devices"]}


class AddressesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("addr")
        cls.ctl = cls.lan.controllers("ctl")
        cls.far = cls.lan.behind_router("far", "10.240.1.0/24")
        # The swept ones sit in a /24 of their own inside the controllers' block.
        lan.ip_batch(cls.ctl, [f'addr add {c["ip"]}/32 dev {cls.ctl.ifname}' for c in SWEPT + NEAR])
        cls.sim = cls.lan.simulator(cls.ctl, QUIET + SWEPT + NEAR)
        # Every address of NOT_FOUND_NET is the host's own.
        cls.nf = cls.lan.controllers("adnf", block=NOT_FOUND_NET)
        tflib.run("ip", "-n", cls.nf.name, "route", "add", "local", NOT_FOUND_NET, "dev", "lo")
        cls.nf_log = tempfile.NamedTemporaryFile(prefix="tf-notfound-", delete=False).name
        cls.nf_server = cls.nf.popen([sys.executable, "-c", NOT_FOUND, cls.nf_log], stdout=subprocess.PIPE,
                                     text=True)
        if cls.nf_server.stdout.readline().strip() != "ready":
            raise RuntimeError("the 404 server did not start")
        cls.far_sim = cls.lan.simulator(cls.far, [FAR])
        cls.ctl_by_name = {c["instance"]: c for c in cls.sim.info()}
        cls.far_ip = cls.far_sim.info()[0]["ip"]
        cls.fnd = cls.lan.finder_ns("fnd")
        cls.finder = lan.Finder(cls.fnd)
        cls.home = cls.finder.home
        cls.file = cls.finder.addresses_file

    @classmethod
    def tearDownClass(cls):
        tflib.stop(cls.nf_server)
        os.unlink(cls.nf_log)

    # Helpers.
    def post(self, path, body, **headers):
        status, _, reply = self.finder.request("POST", path, body=body, headers=headers)
        return status, reply.decode()

    def addresses(self):
        status, hdrs, body = self.finder.request("GET", "/api/addresses")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["content-type"], "application/json; charset=utf-8")
        self.assertEqual(hdrs["cache-control"], "no-store")
        self.assertTrue(body.endswith(b"}\n"))
        return json.loads(body)

    def listed(self):
        return [a["address"] for a in self.addresses()["addresses"]]

    def file_text(self):
        with open(self.file) as f:
            return f.read()

    def file_entries(self):
        return [line for line in self.file_text().splitlines() if line and not line.startswith("#")]

    def addr(self, name):
        c = self.ctl_by_name[name]
        return c["ip"] if c["port"] == 80 else f'{c["ip"]}:{c["port"]}'

    # Tests, in order.
    def test_1_starts_with_none(self):
        # Its own network offered, in the /24 that holds its address (a /12).
        self.assertEqual(self.addresses(), {"addresses": [], "sweeping": False, "suggest": ["10.231.0.0/24"]})
        self.assertFalse(os.path.exists(self.file))

    def test_2_bad_inputs_refused(self):
        for body in BAD:
            with self.subTest(body=body[-20:]):
                status, reply = self.post("/api/addresses", body)
                self.assertEqual(status, 400)
                self.assertEqual(reply.count("\n"), 1)
                self.assertTrue(reply.endswith("\n"))
        self.assertEqual(self.listed(), [])
        self.assertFalse(os.path.exists(self.file))

    def test_3_info_server_only(self):
        for name in ("Attic", "Porch"):
            status, reply = self.post("/api/addresses", " " + self.addr(name) + "\n")
            self.assertEqual((status, reply), (202, ""))
        # Adding one again changes nothing.
        self.assertEqual(self.post("/api/addresses", self.addr("Attic")), (202, ""))
        # Remembered at once, in the order added, and kept for the user only.
        self.assertEqual(self.listed(), [self.addr("Attic"), self.addr("Porch")])
        self.assertEqual(self.file_entries(), [self.addr("Attic"), self.addr("Porch")])
        self.assertEqual(stat.S_IMODE(os.stat(self.file).st_mode), 0o600)

        attic, porch = self.ctl_by_name["Attic"], self.ctl_by_name["Porch"]
        reply = self.finder.wait(lambda d: {attic["ip"], porch["ip"] + ":8080"} <= set(by_id(d)), timeout=15)
        got = by_id(reply)
        self.assertEqual(got[attic["ip"]], {
            "id": attic["ip"], "instance": "Attic Beam", "name": "Attic Beam", "service": "tavorinex",
            "host": "", "ip": attic["ip"], "port": 80, "txt": None, "version": "2.1.4",
            "mac": "A0:B1:C2:00:00:01", "leds": 144, "product": "Tavorinex Strip Pro", "online": True,
            "lastSeen": got[attic["ip"]]["lastSeen"]})
        self.assertEqual(list(got[attic["ip"]]), ["id", "instance", "name", "service", "host", "ip", "port", "txt",
                                                  "version", "mac", "leds", "product", "online", "lastSeen"])
        p = got[porch["ip"] + ":8080"]
        self.assertEqual((p["instance"], p["name"], p["service"], p["port"], p["online"]),
                         (porch["ip"] + ":8080", porch["ip"] + ":8080", "wled", 8080, True))
        # The list says when each answered: read between two equal address
        # lists, so that no later answer (a scan cycle's) comes in between.
        for _ in range(50):
            first = self.addresses()["addresses"]
            got = by_id(self.finder.devices())
            answers = self.addresses()["addresses"]
            if answers == first:
                break
        answers = {a["address"]: a["lastAnswer"] for a in answers}
        self.assertEqual(answers[self.addr("Attic")], got[attic["ip"]]["lastSeen"])
        self.assertEqual(answers[self.addr("Porch")], got[porch["ip"] + ":8080"]["lastSeen"])

    def test_4_file_unchanged_by_bad_and_cross_site_requests(self):
        before = self.file_text()
        mtime = os.stat(self.file).st_mtime_ns
        for body in BAD:
            self.assertEqual(self.post("/api/addresses", body)[0], 400)
        cross = [{"Sec-Fetch-Site": "cross-site"}, {"Sec-Fetch-Site": "same-site"},
                 {"Origin": "http://evil.example"}]
        for headers in cross:
            with self.subTest(headers=headers):
                self.assertEqual(self.post("/api/addresses", "10.232.0.99", **headers)[0], 403)
                self.assertEqual(self.post("/api/forget", self.addr("Attic"), **headers)[0], 403)
        status, _, _ = self.finder.request("POST", "/api/addresses", body="10.232.0.99",
                                           headers={"Host": "evil.example:47521"})
        self.assertEqual(status, 421)
        self.assertEqual(self.file_text(), before)
        self.assertEqual(os.stat(self.file).st_mtime_ns, mtime)
        self.assertEqual(self.listed(), [self.addr("Attic"), self.addr("Porch")])

    def test_5_behind_a_router(self):
        # Multicast does not cross the router: discovery never finds it.
        first = self.finder.wait_cycle_end(0, timeout=40)
        self.assertNotIn("cellar._tavorinex._tcp.local", by_id(first))
        self.assertEqual(self.post("/api/addresses", self.far_ip), (202, ""))
        reply = self.finder.wait(lambda d: self.far_ip in by_id(d), timeout=15)
        cellar = by_id(reply)[self.far_ip]
        self.assertEqual((cellar["name"], cellar["service"], cellar["online"]), ("Cellar", "tavorinex", True))

    def test_6_discovered_and_added_is_one_device(self):
        kitchen = self.ctl_by_name["Kitchen"]
        self.finder.wait(lambda d: "kitchen._tavorinex._tcp.local" in by_id(d), timeout=40)
        self.assertEqual(self.post("/api/addresses", kitchen["ip"]), (202, ""))
        self.finder.wait(lambda d: any(a["address"] == kitchen["ip"] and a["lastAnswer"] > 0
                                       for a in self.addresses()["addresses"]), timeout=15)
        reply = self.finder.devices()
        at_kitchen = [d["id"] for d in reply["devices"] if d["ip"] == kitchen["ip"]]
        self.assertEqual(at_kitchen, ["kitchen._tavorinex._tcp.local"])

    def test_7_sweep(self):
        status, reply = self.post("/api/addresses", "10.232.7.77/24")
        self.assertEqual((status, reply), (202, ""))
        # Addresses that do not answer take the whole 2 s: still sweeping.
        self.assertTrue(self.addresses()["sweeping"])
        self.finder.wait(lambda d: not self.addresses()["sweeping"], timeout=40)
        listed = self.listed()
        swept = [a for a in listed if a.startswith("10.232.7.")]
        self.assertEqual(swept, ["10.232.7.7", "10.232.7.200"])
        self.assertEqual(self.file_entries(), listed)
        got = by_id(self.finder.devices())
        self.assertEqual((got["10.232.7.7"]["name"], got["10.232.7.7"]["service"]), ("Shed", "tavorinex"))
        self.assertEqual(got["10.232.7.200"]["service"], "wled")
        self.assertEqual((got["10.232.7.200"]["name"], got["10.232.7.200"]["online"]), ("Gate", True))
        # Asked at port 80 only.
        asked = {r["local"] for r in self.sim.http_requests() if r["local"].startswith("10.232.7.")}
        self.assertEqual(asked, {"10.232.7.200:80", "10.232.7.7:80"})

    def test_7b_sweep_keeps_only_controllers(self):
        before = self.listed()
        self.assertEqual(self.post("/api/addresses", NOT_FOUND_NET), (202, ""))
        self.finder.wait(lambda d: not self.addresses()["sweeping"], timeout=40)
        # Every address answered, and none is kept.
        robustness.wait_for(lambda: len(self.not_found_answers()) >= 254, 20, "the 404 server's answers")
        self.assertEqual(self.listed(), before)
        self.assertEqual(self.file_entries(), before)
        self.assertFalse([d for d in self.finder.devices()["devices"] if d["ip"].startswith("10.236.")])
        # A single address typed there is kept, as any typed address is.
        self.assertEqual(self.post("/api/addresses", "10.236.0.9"), (202, ""))
        self.finder.wait(lambda d: "10.236.0.9" in by_id(d), timeout=15)
        self.assertEqual(self.post("/api/forget", "10.236.0.9"), (204, ""))
        self.assertEqual(self.listed(), before)

    def not_found_answers(self):
        with open(self.nf_log) as f:
            return f.read().split()

    def test_8_switched_off(self):
        attic = self.ctl_by_name["Attic"]
        self.assertTrue(by_id(self.finder.devices())[attic["ip"]]["online"])
        tflib.run("ip", "-n", self.ctl.name, "addr", "del", f'{attic["ip"]}/32', "dev", self.ctl.ifname)
        try:
            before = self.finder.devices()["lastScan"]
            self.assertEqual(self.finder.scan(), 204)
            self.finder.wait_cycle_end(before, timeout=40)
            reply = self.finder.wait(lambda d: not by_id(d)[attic["ip"]]["online"], timeout=15)
            # Still listed, offline, with what it said last.
            self.assertEqual(by_id(reply)[attic["ip"]]["name"], "Attic Beam")
            self.assertTrue(by_id(reply)[self.far_ip]["online"])
            self.assertIn(self.addr("Attic"), self.listed())
        finally:
            tflib.run("ip", "-n", self.ctl.name, "addr", "add", f'{attic["ip"]}/32', "dev", self.ctl.ifname)

    def test_9_forget(self):
        porch = self.addr("Porch")
        self.assertEqual(self.post("/api/forget", porch), (204, ""))
        self.assertNotIn(porch, self.listed())
        self.assertNotIn(porch, by_id(self.finder.devices()))
        self.assertNotIn(porch, self.file_entries())
        self.assertEqual(self.post("/api/forget", porch)[0], 404)
        # Forgetting the discovered one leaves its mDNS card.
        kitchen = self.ctl_by_name["Kitchen"]["ip"]
        self.assertEqual(self.post("/api/forget", kitchen), (204, ""))
        self.assertIn("kitchen._tavorinex._tcp.local", by_id(self.finder.devices()))

    def test_z1_remembered_across_restart(self):
        listed = self.listed()
        self.assertEqual(listed, [self.addr("Attic"), self.far_ip, "10.232.7.7", "10.232.7.200"])
        self.finder.stop()
        second = type(self).finder = lan.Finder(self.fnd, home=self.home)
        try:
            self.assertEqual(self.addresses()["addresses"], [{"address": a, "lastAnswer": 0} for a in listed])
            reply = second.wait(lambda d: set(listed) <= set(by_id(d)), timeout=40)
            self.assertTrue(all(by_id(reply)[a]["online"] for a in listed))
            self.assertEqual(second.stderr(), "")
        finally:
            second.stop()

    def test_z2_bad_file_kept_aside(self):
        self.finder.stop()
        with open(self.file, "w") as f:
            f.write("10.232.0.1\nnot an address\n")
        third = type(self).finder = lan.Finder(self.fnd, home=self.home)
        try:
            self.assertEqual(self.addresses()["addresses"], [])
            with open(self.file + ".bad") as f:
                self.assertEqual(f.read(), "10.232.0.1\nnot an address\n")
            self.assertFalse(os.path.exists(self.file))
            self.assertEqual(len(third.stderr().splitlines()), 1)
            self.assertIn(self.file + ".bad", third.stderr())
            # The next change writes a fresh file beside the one kept aside.
            self.assertEqual(self.post("/api/addresses", self.far_ip), (202, ""))
            self.assertEqual(self.file_entries(), [self.far_ip])
            with open(self.file + ".bad") as f:
                self.assertEqual(f.read(), "10.232.0.1\nnot an address\n")
        finally:
            third.stop()

    def test_z3_ranges_waiting_are_bounded(self):
        self.finder.stop()
        fourth = type(self).finder = lan.Finder(self.fnd)
        try:
            # Nothing answers there: each sweep takes its whole 2 s, so the
            # ones posted meanwhile wait; one runs, at most 16 wait.
            statuses = []
            for i in range(1, 21):
                status, reply = self.post("/api/addresses", f"10.232.9.{i}/32")
                statuses.append(status)
                if status == 400:
                    self.assertIn("16 ranges are waiting", reply)
                    self.assertEqual(reply.count("\n"), 1)
            self.assertEqual(statuses[:16], [202] * 16)
            refused = statuses.index(400)
            self.assertIn(refused, (16, 17))
            self.assertEqual(statuses[refused:], [400] * (20 - refused))
            # The same range again is one already waiting, not another.
            self.assertEqual(self.post("/api/addresses", "10.232.9.16/32"), (202, ""))
            self.assertTrue(self.addresses()["sweeping"])
        finally:
            fourth.stop()

    def test_z4_failed_save_answers_500_and_keeps_nothing(self):
        self.finder.stop()
        fifth = type(self).finder = lan.Finder(self.fnd)
        file = fifth.addresses_file
        try:
            self.assertEqual(self.post("/api/addresses", self.far_ip), (202, ""))
            self.assertEqual(self.file_entries_of(file), [self.far_ip])
            # A folder in the file's place: the new file cannot take its name.
            os.rename(file, file + ".keep")
            os.mkdir(file)
            for path, body in (("/api/addresses", "10.232.7.7"), ("/api/forget", self.far_ip), ("/api/forget", "*")):
                with self.subTest(path):
                    status, reply = self.post(path, body)
                    self.assertEqual(status, 500)
                    self.assertTrue(reply.startswith("could not save the address list: "), reply)
                    self.assertEqual(reply.count("\n"), 1)
                    self.assertTrue(reply.endswith("\n"))
                    self.assertEqual(self.listed(), [self.far_ip])
            fifth.stop()
            # What the disk holds is the last list saved.
            os.rmdir(file)
            os.rename(file + ".keep", file)
            sixth = type(self).finder = lan.Finder(self.fnd, home=fifth.home)
            try:
                self.assertEqual(self.listed(), [self.far_ip])
            finally:
                sixth.stop()
        finally:
            type(self).finder.stop()

    def test_z5_search_this_network(self):
        type(self).finder = lan.Finder(self.fnd)
        suggest = self.addresses()["suggest"]
        self.assertEqual(suggest, ["10.231.0.0/24"])
        # Posted as the page's button does: the suggestion's text as it is.
        self.assertEqual(self.post("/api/addresses", suggest[0]), (202, ""))
        reply = self.finder.wait(lambda d: set(NEAR_IPS) <= set(by_id(d)), timeout=15)
        got = by_id(reply)
        self.assertEqual([(got[ip]["name"], got[ip]["online"]) for ip in NEAR_IPS],
                         [("Lintel", True), ("Stoop", True)])
        self.finder.wait(lambda d: not self.addresses()["sweeping"], timeout=40)
        # The gateways there answer too (the 404 host's with 404 and null,
        # the simulator's not at all): only the controllers are kept.
        self.assertEqual(self.listed(), NEAR_IPS)
        self.assertEqual(self.file_entries_of(self.finder.addresses_file), NEAR_IPS)

    def test_z6_forget_all(self):
        try:
            self.assertEqual(self.listed(), NEAR_IPS)
            self.assertEqual(self.post("/api/forget", " *\n"), (204, ""))
            self.assertEqual(self.listed(), [])
            self.assertEqual(self.file_entries_of(self.finder.addresses_file), [])
            got = by_id(self.finder.devices())
            self.assertFalse(set(NEAR_IPS) & set(got))
            # Once more with nothing left: nothing to forget, no error.
            self.assertEqual(self.post("/api/forget", "*"), (204, ""))
            self.assertEqual(self.finder.stderr(), "")
        finally:
            self.finder.stop()

    def file_entries_of(self, file):
        with open(file) as f:
            return [line for line in f.read().splitlines() if line and not line.startswith("#")]


if __name__ == "__main__":
    unittest.main(verbosity=2)
