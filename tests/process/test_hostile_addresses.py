"""Addresses learnt from mDNS are checked: a reflector-like peer on the LAN
relays answers naming a controller on another subnet behind a router, and
answers naming 127.0.0.1, 0.0.0.0 and the program's own address. The far
controller is listed and its info fetched through the router; the others are
listed without an address, and nothing asks the HTTP listeners at 127.0.0.1
and at the program's own address.

    LAN 10.231.0.0/12: finder 10.231.0.2, reflector 10.231.0.1x
    router 10.231.0.1x | 10.240.1.254 --- far controller 10.240.1.1
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "lan"))
import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402
import robustness  # noqa: E402

FINDER_IP = "10.231.0.2"
TRAP_PORT = 8124
CYCLE_WAIT = 90

# Logs every connection to any of its addresses, one line each.
TRAP = r"""
import socket, sys, threading
log = open(sys.argv[1], "a", buffering=1)
def serve(ip):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, int(sys.argv[2])))
    s.listen(16)
    while True:
        c, peer = s.accept()
        log.write(f"{ip} {peer[0]}\n")
        c.close()
for ip in sys.argv[3:]:
    threading.Thread(target=serve, args=(ip,), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
"""


class ReflectedAddressesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("hadr")
        far = cls.lan.behind_router("hadfar", "10.240.1.0/24")
        cls.far_ip = cls.lan.add_addresses(far, 1)[0]
        cls.far = robustness.Peer.responder(far, {"http": [
            {"ip": cls.far_ip, "port": 80, "mode": "body", "body": '{"name":"Far Lamp","ver":"0.15.1"}'}]})
        fnd = cls.lan.finder_ns("hadf")
        cls.trap_log = tempfile.NamedTemporaryFile(prefix="tf-trap-", delete=False).name
        cls.trap = fnd.popen([robustness.PYTHON, "-c", TRAP, cls.trap_log, str(TRAP_PORT), "127.0.0.1", FINDER_IP],
                             stdout=subprocess.PIPE, text=True)
        if cls.trap.stdout.readline().strip() != "ready":
            raise RuntimeError("trap listener did not start")
        refl = cls.lan.controllers("hadrf")
        devices = [{"service": "wled", "instance": "Far Lamp", "host": ["far-lamp", "local"], "ip": cls.far_ip,
                    "port": 80}]
        for name, ip in (("Loop", "127.0.0.1"), ("Self", FINDER_IP), ("Zero", "0.0.0.0"), ("Group", "224.0.0.251")):
            devices.append({"service": "wled", "instance": name, "host": [name.lower(), "local"], "ip": ip,
                            "port": TRAP_PORT})
        cls.reflector = robustness.Peer.responder(refl, {"devices": devices})
        cls.finder = lan.Finder(fnd)
        got = cls.finder.wait(lambda d: any(x["name"] == "Far Lamp" and x["version"] for x in d["devices"]),
                              timeout=CYCLE_WAIT)
        # One more whole cycle and its batch: anything stored would be asked.
        after = cls.finder.wait_cycle_end(got["lastScan"], timeout=CYCLE_WAIT)
        cls.reply = cls.finder.wait_cycle_end(after["lastScan"], timeout=CYCLE_WAIT)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.finder, cls.reflector, cls.far):
            p.stop()
        tflib.stop(cls.trap)
        os.unlink(cls.trap_log)

    def devices(self):
        return {d["instance"]: d for d in self.reply["devices"]}

    def test_far_controller_listed_with_its_info(self):
        d = self.devices()["Far Lamp"]
        self.assertEqual((d["name"], d["version"], d["ip"], d["port"], d["online"]),
                         ("Far Lamp", "0.15.1", self.far_ip, 80, True))
        self.assertTrue(self.far.connections(), "the far controller was never asked")

    def test_refused_addresses_not_stored(self):
        got = self.devices()
        for name in ("Loop", "Self", "Zero", "Group"):
            with self.subTest(name):
                self.assertEqual((got[name]["host"], got[name]["ip"]), (f"{name.lower()}.local", ""))

    def test_nothing_asked_at_loopback_or_own_address(self):
        with open(self.trap_log) as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
