"""Controllers found without multicast, end to end on the virtual LAN:
controllers whose mDNS is off, found by their own broadcasts; a controller on
a subnet behind a router, added by address, whose list names two more there;
forged broadcasts (one from an address off the program's link, one whose
address field names another host than its sender) that create nothing; and a
list naming loopback, a public and a multicast address, none of which is ever
asked.

    LAN 10.231.0.0/16 (finder 10.231.0.2/12)
      ctl:  Loft, Yard (broadcasting, no mDNS), Vault (silent in every way)
      odd:  Rogue 198.51.100.1, on the same wire but not on the finder's subnet
      far:  Hub, Deck, Barn on 10.240.1.0/24 behind a router

The tests run in order: each builds on what the earlier ones saw."""
import ipaddress
import json
import os
import socket
import subprocess
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402

HEARD = [
    {"instance": "Loft", "kind": "tavorinex", "silent": True, "info": {"name": "Loft Beam", "ver": "2.1.4"}},
    # Older firmware: the 40-byte datagram.
    {"instance": "Yard", "kind": "wled", "silent": True, "broadcast_legacy": True,
     "info": {"name": "Yard", "ver": "0.15.0"}},
    # Neither mDNS nor broadcasts: only a forger names it.
    {"instance": "Vault", "kind": "tavorinex", "silent": True, "broadcast": False,
     "info": {"name": "Vault", "ver": "2.1.4"}},
]
FAR_NET = "10.240.1.0/24"
FAR_HOSTS = [str(a) for a in list(ipaddress.ip_network(FAR_NET).hosts())[:3]]
REFUSED = ["127.0.0.1", "8.8.8.8", "224.0.0.1"]
FAR = [
    {"instance": "Hub", "kind": "tavorinex", "info": {"name": "Hub", "ver": "2.1.4"},
     "nodes": [{"name": n, "type": 32, "ip": ip, "age": 0, "vid": 2412100}
               for n, ip in [("Deck", FAR_HOSTS[1]), ("Barn", FAR_HOSTS[2])] + [("x", a) for a in REFUSED]]},
    {"instance": "Deck", "kind": "wled", "info": {"name": "Deck", "ver": "0.15.0"}},
    {"instance": "Barn", "kind": "tavorinex", "info": {"name": "Barn", "ver": "2.0.1"}},
]
ROGUE_NET = "198.51.100.0/24"
FORGER = "10.232.0.250"


def datagram(field_ip, name, size=44):
    out = bytearray(size)
    out[0], out[1] = 255, 1
    out[2:6] = socket.inet_aton(field_ip)
    out[6:6 + len(name)] = name.encode()
    out[38] = 0x80 | 32
    out[39] = int(field_ip.rsplit(".", 1)[1])
    if size >= 44:
        out[40:44] = (2412100).to_bytes(4, "little")
    return bytes(out)


def ids(reply):
    return {d["id"] for d in reply["devices"]}


def nft_packets(ns):
    """Packets the finder namespace sent towards the refused addresses."""
    out = subprocess.run(["ip", "netns", "exec", ns.name, "nft", "-j", "list", "table", "ip", "tfwatch"],
                         check=True, capture_output=True, text=True).stdout
    total = 0
    for item in json.loads(out)["nftables"]:
        rule = item.get("rule")
        if rule:
            for expr in rule["expr"]:
                if "counter" in expr:
                    total += expr["counter"]["packets"]
    return total


class LearntTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("lrn")
        ctl = cls.lan.controllers("ctl")
        cls.sim = cls.lan.simulator(ctl, HEARD, args=["--broadcast-every", "3"], broadcast=True)
        cls.ctl = ctl

        far = cls.lan.behind_router("far", FAR_NET)
        cls.far_sim = cls.lan.simulator(far, FAR, broadcast=True)
        assert [d["ip"] for d in cls.far_sim.info()] == FAR_HOSTS
        far_gateway = cls.lan.routes[-1][1]

        # A host on the same wire whose address is not on the finder's subnet;
        # both sides can reach each other, so only the on-link rule keeps it out.
        odd = tflib.Netns("odd")
        cls.lan.namespaces.append(odd)
        cls.lan.attach(odd, "c0", [])
        odd.ifname, odd.block, odd.addresses = "c0", ipaddress.ip_network(ROGUE_NET), []
        tflib.run("ip", "-n", odd.name, "route", "add", lan.LAN_PREFIX, "dev", "c0")
        cls.rogue_sim = cls.lan.simulator(odd, [{"instance": "Rogue", "silent": True,
                                                 "info": {"name": "Rogue", "ver": "2.1.4"}}],
                                          args=["--broadcast-every", "3"], broadcast=True)

        fnd = cls.lan.finder_ns("fnd")
        tflib.run("ip", "-n", fnd.name, "route", "add", ROGUE_NET, "dev", "eth0")
        # Somewhere for a request to 8.8.8.8 to go, so that one would be counted.
        tflib.run("ip", "-n", fnd.name, "route", "add", "default", "via", far_gateway)
        ruleset = ("table ip tfwatch {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
                   "  ip daddr { " + ", ".join(REFUSED) + " } tcp dport 80 counter\n }\n}\n")
        subprocess.run(["ip", "netns", "exec", fnd.name, "nft", "-f", "-"], input=ruleset, text=True, check=True)
        cls.fnd = fnd

        # The forger: another address on the controllers' wire.
        tflib.run("ip", "-n", ctl.name, "addr", "add", f"{FORGER}/32", "dev", ctl.ifname)
        cls.finder = cls.lan.start_finder(fnd)
        cls.vault = cls.sim.info("Vault")[0]["ip"]
        cls.forge()

    @classmethod
    def forge(cls):
        """Broadcasts naming Vault, sent from the forger's own address."""
        cls.ctl.enter()
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, cls.ctl.ifname.encode())
                s.bind((FORGER, 0))
                for size in (44, 40):
                    s.sendto(datagram(cls.vault, "Vault", size), ("255.255.255.255", 65506))
        finally:
            cls.fnd.enter()

    @classmethod
    def tearDownClass(cls):
        cls.finder.stop()
        cls.lan.close()

    def details(self):
        """Where each device came from: each entry's "source" and "via"."""
        status, _, body = self.finder.request("GET", "/api/details")
        self.assertEqual(status, 200)
        return {
            id: {k: v for k, v in entry.items() if k in ("source", "via")}
            for id, entry in json.loads(body)["details"].items()
        }

    def test_1_found_by_their_broadcasts(self):
        loft, yard = (self.sim.info(n)[0]["ip"] for n in ("Loft", "Yard"))
        reply = self.finder.wait(lambda d: {loft, yard} <= ids(d), timeout=30)
        devices = {d["id"]: d for d in reply["devices"]}
        self.assertEqual(devices[loft]["name"], "Loft Beam")
        self.assertEqual(devices[loft]["service"], "tavorinex")
        self.assertEqual(devices[yard]["service"], "wled")
        for d in (devices[loft], devices[yard]):
            self.assertEqual((d["host"], d["txt"], d["port"], d["online"]), ("", None, 80, True))
        details = self.details()
        self.assertEqual(details[loft], {"source": "broadcast"})
        self.assertEqual(details[yard], {"source": "broadcast"})
        self.assertEqual(set(details), ids(self.finder.devices()))
        # Not the user's: neither listed as added by address nor saved.
        _, _, body = self.finder.request("GET", "/api/addresses")
        self.assertEqual(json.loads(body)["addresses"], [])
        if os.path.exists(self.finder.addresses_file):
            with open(self.finder.addresses_file) as f:
                self.assertNotIn(loft, f.read())

    def test_2_a_far_controllers_list_names_the_others(self):
        hub, deck, barn = FAR_HOSTS
        status, _, _ = self.finder.request("POST", "/api/addresses", body=hub.encode())
        self.assertEqual(status, 202)
        self.finder.wait(lambda d: hub in ids(d), timeout=20)
        # The lists are asked after a cycle's info batch: one more cycle.
        self.assertEqual(self.finder.scan(), 204)
        reply = self.finder.wait(lambda d: {hub, deck, barn} <= ids(d), timeout=60)
        names = {d["id"]: d["name"] for d in reply["devices"]}
        self.assertEqual((names[deck], names[barn]), ("Deck", "Barn"))
        details = self.details()
        self.assertEqual(details[hub], {"source": "address"})
        self.assertEqual(details[deck], {"source": "list", "via": hub})
        self.assertEqual(details[barn], {"source": "list", "via": hub})
        _, _, body = self.finder.request("GET", "/api/addresses")
        self.assertEqual([a["address"] for a in json.loads(body)["addresses"]], [hub])
        with open(self.finder.addresses_file) as f:
            self.assertEqual(f.read().split("\n")[2:], [hub, ""])
        asked = [r for r in self.far_sim.http_requests() if r["target"] == "/json/nodes"]
        self.assertTrue(asked and all(r["local"] == f"{hub}:80" for r in asked), asked)

    def test_3_forged_broadcasts_create_nothing(self):
        # Sent again now that the program has surely been listening for a while,
        # then a whole cycle for anything they might have caused.
        self.forge()
        start = self.finder.devices()["lastScan"]
        self.assertEqual(self.finder.scan(), 204)
        reply = self.finder.wait_cycle_end(start, timeout=30)
        rogue = self.rogue_sim.info()[0]["ip"]
        with open(self.rogue_sim.log) as f:
            self.assertTrue(any(line.startswith("broadcast ") for line in f))
        self.assertFalse({rogue, self.vault} & ids(reply))
        self.assertFalse({rogue, self.vault} & set(self.details()))
        self.assertEqual(self.rogue_sim.http_requests(), [])
        self.assertEqual([r for r in self.sim.http_requests() if r["local"].startswith(self.vault + ":")], [])

    def test_4_a_list_leads_only_to_private_addresses(self):
        # Test 2 had the list read; nothing went to the addresses it named
        # outside the private ranges.
        self.assertGreater(len([r for r in self.far_sim.http_requests() if r["target"] == "/json/nodes"]), 0)
        self.assertEqual(nft_packets(self.fnd), 0)
        # The counter does count: a connection attempt of our own to one of them.
        self.fnd.enter()
        with socket.socket() as s:
            s.settimeout(2)
            try:
                s.connect(("127.0.0.1", 80))
            except OSError:
                pass
        self.assertGreater(nft_packets(self.fnd), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
