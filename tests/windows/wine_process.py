"""The Windows program under Wine on the virtual LAN: the API's first reply
and routes, discovery of both service kinds with their follow-up questions
against the controller simulator (a Linux program in its own namespace), the
info fetch, the hand-over to a second instance, and the idle exit.

One LAN serves every check but the idle exit, which runs meanwhile in a
namespace of its own: each start of a Wine program costs seconds."""
import json
import os
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402
import wine  # noqa: E402
from test_info import card, get_info  # noqa: E402

PTR, ANY, A = 12, 255, 1
PLAIN = "text/plain; charset=utf-8"

DEVICES = [
    # All records in one answer.
    {"instance": "Living Room", "kind": "wled", "txt": ["mac=aabbccddeeff"],
     "info": {"name": "Living Room Lamp", "ver": "0.14.4", "mac": "aabbccddeeff", "brand": "B", "product": "P",
              "leds": {"count": 60}}},
    # Only the PTR record: an ANY question naming both, then A questions.
    {"instance": "Porch Light", "kind": "tavorinex", "port": 8080, "txt": ["fw=2.1.3"],
     "ptr_extras": False, "a_extras": False},
    {"instance": "Shed", "kind": "wled", "txt": ["a=1"], "ptr_extras": False, "a_extras": False},
    # No address in the answer: an A question follows.
    {"instance": "Attic", "kind": "tavorinex", "txt": ["x=y"], "a_extras": False},
    # Answers to the group only: heard by the group listener, which on
    # Windows is bound to the wildcard address.
    {"instance": "Kitchen", "kind": "tavorinex", "txt": ["k=1"], "reply": "multicast"},
]
IFNAME = "réseau-1"
FIRST_REPLY = r'^\{"devices":\[\],"interfaces":null,"lastScan":0,"scanning":(true|false)\}\n\Z'


class WindowsProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("win")
        ctl = cls.lan.controllers("ctl")
        cls.sim = cls.lan.simulator(ctl, DEVICES)
        # Never polled: it ends on its own.
        cls.idle_ns = tflib.Netns("widle")
        cls.lan.namespaces.append(cls.idle_ns)
        cls.idle_prefix = wine.Prefix(cls.idle_ns)
        # An address file it cannot read: it is kept aside as ".bad", and
        # the diagnostic saying so goes to the log file (no stderr on Windows).
        roaming, local = wine.app_data(cls.idle_prefix)
        cls.idle_addresses = os.path.join(roaming, "Tavorinex Finder", "addresses")
        os.makedirs(os.path.dirname(cls.idle_addresses))
        with open(cls.idle_addresses, "wb") as f:
            f.write(b"192.168.1.40\n\x89PNG\n")
        cls.idle_log = os.path.join(local, "Tavorinex Finder", "diagnostics.txt")
        os.makedirs(os.path.dirname(cls.idle_log))
        with open(cls.idle_log, "w") as f:
            f.write("a line of an earlier run\n")
        cls.idle_opener = tflib.Opener()
        cls.idle_started = time.monotonic()
        cls.idle = cls.idle_prefix.popen([wine.FINDER_EXE], env=cls.idle_opener.env())

        # Wine names each adapter after its interface: one beyond ASCII shows
        # the friendly name coming through as UTF-8.
        cls.finder = wine.Finder(cls.lan.finder_ns("fnd", ifname=IFNAME))
        cls.first = cls.finder.request("GET", "/api/devices")

    @classmethod
    def tearDownClass(cls):
        cls.finder.stop()
        cls.finder.prefix.close()
        cls.idle_prefix.close()
        cls.lan.close()

    def by_id(self, reply):
        return {d["id"]: d for d in reply["devices"]}

    def test_1_first_reply_and_routes(self):
        status, headers, body = self.first
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertRegex(body.decode(), FIRST_REPLY)
        cases = [
            # name, method, path, extra headers, status, body, location
            ("quit by GET", "GET", "/api/quit", {}, 405, b"POST only\n", None),
            ("unknown path", "GET", "/favicon.ico", {}, 404, b"404 page not found\n", None),
            ("dot segments", "POST", "/api/./x/../quit", {}, 301, None, "/api/quit"),
            ("rebound host name", "GET", "/api/devices", {"Host": "attacker.example:47521"}, 421, None, None),
            ("cross-site quit", "POST", "/api/quit",
             {"Sec-Fetch-Site": "cross-site", "Origin": "https://attacker.example"}, 403, None, None),
            ("the page", "GET", "/", {}, 200, None, None),
        ]
        for name, method, path, extra, want_status, want_body, want_loc in cases:
            with self.subTest(name):
                status, headers, body = self.finder.request(method, path, headers=extra)
                self.assertEqual(status, want_status)
                if want_body is not None:
                    self.assertEqual(body, want_body)
                self.assertEqual(headers.get("location"), want_loc)
        status, headers, body = self.finder.request("GET", "/")
        self.assertTrue(headers["content-type"].startswith("text/html"))
        self.assertIn(b"<html", body[:500].lower())

    def test_2_discovery(self):
        reply = self.finder.wait_cycle_end(0, timeout=60)
        got = self.by_id(reply)
        for info, conf in zip(self.sim.info(), DEVICES):
            with self.subTest(conf["instance"]):
                want = {"instance": conf["instance"], "service": conf["kind"], "host": info["host"],
                        "ip": info["ip"], "port": conf.get("port", 80), "txt": conf["txt"], "online": True}
                self.assertIn(info["id"], got)
                self.assertEqual({k: got[info["id"]][k] for k in want}, want)
        self.assertEqual(len(got), len(DEVICES))
        self.assertEqual(reply["interfaces"], [IFNAME + " (10.231.0.2)"])

        messages = [m for m in self.sim.messages() if m[0]["src"] == "10.231.0.2"]
        mains = [m for m in messages if m[0]["qtype"] == PTR]
        self.assertTrue(mains)
        for m in mains:
            self.assertEqual([(q["name"], q["qtype"], q["qclass"]) for q in m],
                             [("_tavorinex._tcp.local", PTR, 0x8001), ("_wled._tcp.local", PTR, 0x8001)])
        porch, shed = "porch light._tavorinex._tcp.local", "shed._wled._tcp.local"
        self.assertTrue(any({q["name"] for q in m} == {porch, shed} and all(q["qtype"] == ANY for q in m)
                            for m in messages), "no ANY message naming both devices without a host")
        asked = {q["name"] for m in messages for q in m if q["qtype"] == A}
        self.assertEqual(asked, {"porch-light.local", "shed.local", "attic.local"})

    def test_3_info(self):
        controllers = self.sim.info()

        def filled(reply):
            got = self.by_id(reply)
            return all(c["id"] in got and got[c["id"]]["version"] for c in controllers)

        reply = self.finder.wait(filled, timeout=30)
        got = self.by_id(reply)
        self.finder.ns.enter()
        for c in controllers:
            with self.subTest(c["instance"]):
                want = card(get_info(c["ip"], c["port"]), c["instance"])
                self.assertEqual({k: got[c["id"]][k] for k in want}, want)
        self.assertEqual(got["living room._wled._tcp.local"]["mac"], "AA:BB:CC:DD:EE:FF")

    def test_3b_remembered_address(self):
        """An address the user adds is kept in %APPDATA%\\Tavorinex Finder,
        replaced whole (MoveFileExW over the old file), and forgotten again."""
        attic = next(c for c in self.sim.info() if c["instance"] == "Attic")
        porch = next(c for c in self.sim.info() if c["instance"] == "Porch Light")
        first, second = attic["ip"], f'{porch["ip"]}:{porch["port"]}'
        path = self.finder.addresses_file

        def entries():
            with open(path) as f:
                return [line for line in f.read().splitlines() if line and not line.startswith("#")]

        self.assertFalse(os.path.exists(path))
        for address, want in ((first, [first]), (second, [first, second])):
            status, _, _ = self.finder.request("POST", "/api/addresses", body=address,
                                               headers={"Content-Type": "text/plain"})
            self.assertEqual(status, 202)
            self.assertEqual(entries(), want)
        # The replacement left no temporary file beside it.
        self.assertEqual(os.listdir(os.path.dirname(path)), ["addresses"])
        status, _, body = self.finder.request("GET", "/api/addresses")
        self.assertEqual([a["address"] for a in json.loads(body)["addresses"]], [first, second])
        for address in (first, second):
            status, _, _ = self.finder.request("POST", "/api/forget", body=address,
                                               headers={"Content-Type": "text/plain"})
            self.assertEqual(status, 204)
        self.assertEqual(entries(), [])

    def test_4_hand_over(self):
        first = self.finder.proc
        # The port is this instance's alone: the second can only have it
        # once the first has quit when asked to.
        second = self.finder.start()
        self.addCleanup(tflib.stop, second)
        self.assertEqual(first.wait(timeout=tflib.scaled(30)), 0)
        self.assertTrue(tflib.wait_serving(10))
        self.assertIsNone(second.poll(), "the new instance keeps running")
        self.assertEqual(self.finder.request("GET", "/api/devices")[0], 200)
        # Each instance opened the page in the browser through the shell.
        self.assertEqual(self.finder.opener.wait_calls(2, timeout=15), ["http://127.0.0.1:47521/"] * 2)
        status, _, _ = self.finder.request("POST", "/api/quit", headers={"Content-Type": "text/plain"}, body="")
        self.assertEqual(status, 204)
        self.assertEqual(second.wait(timeout=tflib.scaled(15)), 0)

    def test_6_quiet(self):
        # On a normal run the program writes nothing (Wine's own messages are
        # off), to stderr or to its log file.
        self.assertEqual(self.finder.stderr(), "")
        _, local = wine.app_data(self.finder.prefix)
        self.assertFalse(os.path.exists(os.path.join(local, "Tavorinex Finder", "diagnostics.txt")))

    def test_5_idle_exit(self):
        """Never polled, the program ends by itself 30 to 35 s after start."""
        self.assertEqual(self.idle.wait(timeout=tflib.scaled(90)), 0)
        # Measured from before Wine started it: a little more than its own time.
        self.assertGreater(time.monotonic() - self.idle_started, 29.5)
        self.assertEqual(self.idle_opener.wait_calls(1), ["http://127.0.0.1:47521/"])
        # The bad address file, kept aside, is named in the log, which holds
        # nothing of the earlier run.
        self.assertTrue(os.path.exists(self.idle_addresses + ".bad"))
        with open(self.idle_log, "rb") as f:
            log = f.read().decode()
        want = ("tavorinex-finder: could not read the address list C:\\users\\" + wine.user(self.idle_prefix) +
                "\\AppData\\Roaming\\Tavorinex Finder\\addresses; kept it as ")
        self.assertTrue(log.startswith(want), log)
        self.assertTrue(log.endswith("addresses.bad\r\n"), log)
        self.assertEqual(log.count("\n"), 1, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
