"""Interoperability with an independent responder: Debian's avahi-daemon,
publishing static services of both kinds inside a controller namespace, is
discovered by the real program in a finder namespace.

avahi runs without D-Bus, with a configuration of its own and, through a
private mount namespace, its own /etc/avahi/services and /run: nothing is
written to the machine's real configuration."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402

AVAHI = shutil.which("avahi-daemon") or "/usr/sbin/avahi-daemon"
if not os.path.exists(AVAHI):
    print("SKIPPED: needs avahi-daemon")
    sys.exit(tflib.SKIP)

HOST = f"tfavahi{os.getpid()}"
SERVICES = [
    # file name, instance, kind, port, TXT strings
    ("kitchen.service", "Kitchen Strip", "tavorinex", 80, ["fw=2.1.3", "model=S1"]),
    ("porch.service", "Porch", "wled", 8080, ["mac=a0b1c2d3e4f5"]),
]

CONFIG = f"""[server]
host-name={HOST}
use-ipv4=yes
use-ipv6=no
allow-interfaces=c0
enable-dbus=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
"""


def service_xml(instance, kind, port, txt):
    records = "".join(f"<txt-record>{t}</txt-record>" for t in txt)
    return (f'<?xml version="1.0" standalone="no"?>\n<!DOCTYPE service-group SYSTEM "avahi-service.dtd">\n'
            f"<service-group><name>{instance}</name><service><type>_{kind}._tcp</type>"
            f"<port>{port}</port>{records}</service></service-group>\n")


def ptr_query(name):
    msg = struct.pack(">6H", 0, 0, 1, 0, 0, 0)
    for label in name.split("."):
        msg += bytes([len(label)]) + label.encode()
    return msg + b"\x00" + struct.pack(">HH", 12, 0x8001)


class AvahiTest(unittest.TestCase):
    def setUp(self):
        self.lan = lan.Lan("avahi")
        self.ctl = self.lan.controllers("avh")
        self.dir = tempfile.mkdtemp(prefix="tf-avahi-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        services = os.path.join(self.dir, "services")
        run = os.path.join(self.dir, "run")
        os.makedirs(services)
        os.makedirs(os.path.join(run, "avahi-daemon"))
        for file, instance, kind, port, txt in SERVICES:
            with open(os.path.join(services, file), "w") as f:
                f.write(service_xml(instance, kind, port, txt))
        conf = os.path.join(self.dir, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write(CONFIG)
        script = (f"mount --bind {services} /etc/avahi/services && mount --bind {run} /run && "
                  f"exec {AVAHI} -f {conf} --no-drop-root --no-chroot --no-rlimits")
        self.log = open(os.path.join(self.dir, "avahi.log"), "w+")
        self.addCleanup(self.log.close)
        self.avahi = self.ctl.popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                    stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_avahi)
        self.fnd = self.lan.finder_ns("fnd")

    def stop_avahi(self):
        tflib.stop(self.avahi)

    def wait_avahi_ready(self, timeout=20):
        """Asks as the finder would until avahi answers for both types."""
        self.fnd.enter()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("10.231.0.2", 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.231.0.2"))
        s.settimeout(0.5)
        seen = set()
        deadline = time.monotonic() + tflib.scaled(timeout)
        try:
            while time.monotonic() < deadline and len(seen) < 2:
                if self.avahi.poll() is not None:
                    break
                for kind in ("tavorinex", "wled"):
                    s.sendto(ptr_query(f"_{kind}._tcp.local"), ("224.0.0.251", 5353))
                try:
                    while True:
                        data, _ = s.recvfrom(9000)
                        for kind in ("tavorinex", "wled"):
                            if f"_{kind}".encode() in data and struct.unpack(">H", data[6:8])[0] > 0:
                                seen.add(kind)
                except socket.timeout:
                    pass
        finally:
            s.close()
        self.log.seek(0)
        self.assertEqual(seen, {"tavorinex", "wled"}, "avahi did not answer:\n" + self.log.read())

    def test_finder_discovers_avahi_services(self):
        self.wait_avahi_ready()
        finder = lan.Finder(self.fnd)
        reply = finder.wait_cycle_end(0)
        got = {d["id"]: d for d in reply["devices"]}
        want = {}
        for _, instance, kind, port, txt in SERVICES:
            id_ = f"{instance.lower()}._{kind}._tcp.local"
            want[id_] = {"id": id_, "instance": instance, "name": instance, "service": kind,
                         "host": f"{HOST}.local", "ip": self.ctl.gateway, "port": port, "txt": txt,
                         "online": True}
        self.assertEqual(sorted(got), sorted(want))
        for id_, fields in want.items():
            with self.subTest(id_):
                self.assertEqual({k: got[id_][k] for k in fields}, fields)
        self.assertEqual(reply["interfaces"], ["eth0 (10.231.0.2)"])
        self.assertEqual(finder.stderr(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
