"""Info fetch end to end on the virtual LAN: after the first scan cycle of the
real program, every simulated controller's card data (name, version, MAC,
LED count, product) is in "/api/devices".

The expected values come from each controller's own "/json/info" document,
read by this test with Python's JSON reader after the check, so nothing
about the simulator's defaults is repeated here."""
import http.client
import json
import unittest

import tflib  # noqa: E402

tflib.require_root()
import lan  # noqa: E402

GENERATED = 100
DEVICES = [
    # Its own name replaces the instance name.
    {"instance": "Kitchen", "kind": "tavorinex",
     "info": {"name": "Kitchen Shelf", "ver": "2.1.4", "mac": "a0b1c2d3e4f5", "brand": "Tavorinex",
              "product": "Strip Pro", "leds": {"count": 144}}},
    # An empty name keeps the instance name; asked at its own port.
    {"instance": "Porch", "kind": "wled", "port": 8080,
     "info": {"name": "", "ver": "0.15.0", "mac": "c8c9a3000001", "brand": "B", "product": "P",
              "leds": {"count": 30}}},
    # Only a product: no stray space, the other fields empty.
    {"instance": "Shed", "kind": "wled",
     "info": {"name": None, "ver": None, "mac": None, "brand": None, "leds": None, "product": "P"}},
    # The status code is not examined.
    {"instance": "Attic", "kind": "tavorinex", "http_status": 404},
    # Slow, but well within the 2 s limit also on a busy machine.
    {"instance": "Garage", "kind": "tavorinex", "http_delay_ms": 1000},
]
# Closes the connection without a reply: the card keeps what discovery gave it.
NO_HTTP = {"instance": "Dark", "kind": "wled", "http": False}


def get_info(ip, port):
    conn = http.client.HTTPConnection(ip, port, timeout=5)
    try:
        conn.request("GET", "/json/info")
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def card(doc, instance):
    """What the program shows for a controller serving `doc`."""
    leds = doc.get("leds") or {}
    return {
        "name": doc.get("name") or instance,
        "version": doc.get("ver") or "",
        "mac": format_mac(doc.get("mac") or ""),
        "leds": leds.get("count") or 0,
        "product": ((doc.get("brand") or "") + " " + (doc.get("product") or "")).strip(),
    }


def format_mac(text):
    if len(text.encode()) != 12:
        return text
    return ":".join(text[i:i + 2].upper() for i in range(0, 12, 2))


class InfoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("info")
        ctl = cls.lan.controllers("ctl")
        cls.sim = cls.lan.simulator(ctl, DEVICES + [NO_HTTP], count=GENERATED)
        cls.controllers = cls.sim.info()
        fnd = cls.lan.finder_ns("fnd")
        cls.finder = lan.Finder(fnd)
        cls.first = cls.finder.wait_cycle_end(0)
        # The cycle ends with the info batch; all requests of it end within 2 s.
        cls.filled = cls.finder.wait(lambda d: cls.all_filled(d), timeout=15)
        cls.requests = cls.sim.http_requests()

    @classmethod
    def all_filled(cls, reply):
        got = {d["id"]: d for d in reply["devices"]}
        for c in cls.controllers:
            d = got.get(c["id"])
            if d is None or (c["instance"] != NO_HTTP["instance"] and d["version"] == "" and d["product"] == ""):
                return False
        return True

    def test_cards_after_first_cycle(self):
        reply = self.filled
        # Still the first cycle: its batch filled every card.
        self.assertEqual(reply["lastScan"], self.first["lastScan"])
        self.assertEqual(len(self.controllers), GENERATED + len(DEVICES) + 1)
        got = {d["id"]: d for d in reply["devices"]}
        self.finder.ns.enter()
        for c in self.controllers:
            with self.subTest(c["instance"]):
                d = got[c["id"]]
                if c["instance"] == NO_HTTP["instance"]:
                    want = {"name": c["instance"], "version": "", "mac": "", "leds": 0, "product": ""}
                else:
                    want = card(get_info(c["ip"], c["port"]), c["instance"])
                self.assertEqual({k: d[k] for k in want}, want)

    def test_known_cards(self):
        got = {d["name"]: d for d in self.filled["devices"]}
        self.assertEqual({k: got["Kitchen Shelf"][k] for k in ("version", "mac", "leds", "product")},
                         {"version": "2.1.4", "mac": "A0:B1:C2:D3:E4:F5", "leds": 144, "product": "Tavorinex Strip Pro"})
        self.assertEqual({k: got["Porch"][k] for k in ("version", "mac", "leds", "product")},
                         {"version": "0.15.0", "mac": "C8:C9:A3:00:00:01", "leds": 30, "product": "B P"})
        self.assertEqual({k: got["Shed"][k] for k in ("version", "mac", "leds", "product")},
                         {"version": "", "mac": "", "leds": 0, "product": "P"})

    def test_each_controller_asked_once_at_its_address(self):
        self.maxDiff = None
        asked = {}
        # Once a controller has answered, its list of the others is asked too.
        for r in self.requests:
            self.assertIn((r["method"], r["target"]), {("GET", "/json/info"), ("GET", "/json/nodes")})
            if r["target"] == "/json/nodes":
                continue
            asked.setdefault(r["local"], 0)
            asked[r["local"]] += 1
        # The one without HTTP is asked too; the simulator logs the request and closes.
        want = {f'{c["ip"]}:{c["port"]}': 1 for c in self.controllers}
        self.assertEqual(asked, want)

    def test_quiet(self):
        self.assertEqual(self.finder.stderr(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
