"""Hostile names on the virtual LAN: controllers (announced by tools/hostile,
which can send any bytes) whose instance names, host names, TXT strings and
info documents hold markup, quotes, control characters, invalid UTF-8 and
63-label names.

"/api/devices" must stay strict JSON in valid UTF-8, with '<', '>' and '&'
only escaped, every invalid byte shown as U+FFFD, and each text otherwise as
the controller sent it. A name of 64 labels is one past the limit: nothing
of that controller is listed (its PTR record, whose target cannot be read,
gives the device with an empty name that any such record gives)."""
import json
import unittest

import tflib  # noqa: E402

tflib.require_root()
import robustness  # noqa: E402
import lan  # noqa: E402

SERVICE = ["_tavorinex", "_tcp", "local"]


def b(text):
    """Text with lone surrogates for raw bytes -> those bytes."""
    return text.encode("utf-8", "surrogateescape")


def shown(raw):
    """What the program shows for `raw`: valid UTF-8 as it is, each byte
    that is not part of a valid character as U+FFFD."""
    out, i = [], 0
    while i < len(raw):
        lead = raw[i]
        size = 1 if lead < 0x80 else 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else \
            4 if 0xF0 <= lead <= 0xF4 else 0
        try:
            if size == 0:
                raise UnicodeDecodeError("utf-8", raw, i, i + 1, "invalid lead")
            out.append(raw[i:i + size].decode("utf-8"))
            i += size
        except UnicodeDecodeError:
            out.append("\ufffd")
            i += 1
    return "".join(out)


def lowered(raw):
    # ASCII letters only: the cases below hold no other letters.
    return shown(raw).lower()


# Each case: the controller's instance labels, host labels, TXT strings and,
# when it serves one, its info document (a text, sent as its bytes).
# "\udcXX" stands for the raw byte XX.
CASES = {
    "markup": {
        "instance": ["<img src=x onerror=alert(1)>"],
        "host": ['"><script>alert(2)</script>', "local"],
        "txt": ["<b>bold</b>", "a&b=<i>"],
        "info": {"name": "<script>alert(3)</script>", "ver": '"><img src=x onerror=alert(4)>',
                 "mac": "<svg/onload=alert(5)>", "brand": "&amp;", "product": "</dd></dl><iframe>",
                 "leds": {"count": 7}},
    },
    "quotes": {
        "instance": ["Quote \" ' ` \\ \\\" end"],
        "host": ["q'uo\"te", "local"],
        "txt": ['k="v"', "back\\slash"],
        "info": {"name": "", "ver": "1.0 \"beta\"", "product": "'single'"},
    },
    "controls": {
        "instance": ["Ctl\x00\x01\x07\x08\x0c\x1b[31m\n\r\t\x7f end"],
        "host": ["c\x00t\x1fl", "local"],
        "txt": ["\x00", "x=\x1b\x0a"],
        "info": {"name": "Line\nBreak\u2028Sep\u2029", "ver": "\t"},
    },
    "invalid utf-8": {
        "instance": ["Bad\udcff\udcfe\udcc3( \udced\udca0\udc80 \udcf0\udc9f\udc98 \udcc0\udcaf ok é"],
        "host": ["h\udcc0\udcafst", "local"],
        "txt": ["t=\udcff", "\udce2\udc82"],
        # Raw bytes inside the document's strings.
        "info": {"name": "Info \udcff\udcfe name", "ver": "\udcf4\udc90\udc80\udc80"},
    },
    "63 labels": {
        "instance": [f"l{i}" for i in range(63 - len(SERVICE))],
        "host": [f"h{i}" for i in range(62)] + ["local"],
        "txt": ["n=63"],
        "info": None,
    },
}
# One label more: its PTR record is refused, so this controller is unknown.
TOO_LONG = {"instance": [f"x{i}" for i in range(64 - len(SERVICE))], "host": ["too-long", "local"], "txt": []}
INFO_PORT = 8124


class HostileNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = lan.Lan("hnam")
        hst = cls.lan.controllers("hst", count=len(CASES) + 1)
        devices, servers = [], []
        cls.ips = {}
        for (key, case), ip in zip(list(CASES.items()) + [("too long", TOO_LONG)], hst.addresses):
            cls.ips[key] = ip
            devices.append({"service": "tavorinex", "instance": case["instance"], "host": case["host"], "ip": ip,
                            "port": INFO_PORT, "txt": case["txt"]})
            if case.get("info") is not None:
                # ensure_ascii=False keeps the raw-byte stand-ins as they are.
                servers.append({"ip": ip, "port": INFO_PORT, "mode": "body",
                                "body": json.dumps(case["info"], ensure_ascii=False)})
        cls.peer = robustness.Peer.responder(hst, {"devices": devices, "http": servers})
        cls.finder = lan.Finder(cls.lan.finder_ns("fnd"))
        cls.finder.wait_cycle_end(0, timeout=60)
        # Until every case with a document has it.
        want = {shown(b(c["info"]["ver"])) for c in CASES.values() if c["info"]}
        cls.reply = cls.finder.wait(lambda d: want <= {x["version"] for x in d["devices"]}, timeout=60)
        _, _, cls.body = cls.finder.request("GET", "/api/devices", timeout=10)

    def test_body_is_strict_json_in_valid_utf8(self):
        text = self.body.decode("utf-8")  # strict: raises on invalid bytes
        doc = json.loads(text)  # strict: no raw control characters in strings
        self.assertGreaterEqual(len(doc["devices"]), len(CASES))
        # Nothing below U+0020 but the line end after the document.
        self.assertFalse([c for c in text.rstrip("\n") if ord(c) < 0x20])
        # Only escaped: the body holds no markup characters at all.
        for ch in "<>&":
            self.assertNotIn(ch, text)
        self.assertNotIn("\u2028", text)
        self.assertNotIn("\u2029", text)
        self.assertIn("\\u003c", text)

    def test_texts_as_sent(self):
        got = {d["ip"]: d for d in json.loads(self.body)["devices"]}
        for key, case in CASES.items():
            with self.subTest(key):
                d = got[self.ips[key]]
                inst = [b(x) for x in case["instance"]]
                instance = b".".join(inst)
                self.assertEqual(d["instance"], shown(instance))
                self.assertEqual(d["id"], lowered(b".".join(inst + [x.encode() for x in SERVICE])))
                self.assertEqual(d["host"], lowered(b".".join(b(x) for x in case["host"])))
                self.assertEqual(d["txt"], [shown(b(t)) for t in case["txt"]])
                self.assertEqual(d["port"], INFO_PORT)
                info = case["info"] or {}
                self.assertEqual(d["name"], shown(b(info.get("name") or "")) or shown(instance))
                self.assertEqual(d["version"], shown(b(info.get("ver", ""))))
                self.assertEqual(d["mac"], shown(b(info.get("mac", ""))))
                self.assertEqual(d["leds"], info.get("leds", {}).get("count", 0))
                want_product = (shown(b(info.get("brand", ""))) + " " + shown(b(info.get("product", "")))).strip()
                self.assertEqual(d["product"], want_product)

    def test_name_of_64_labels_not_listed(self):
        devices = json.loads(self.body)["devices"]
        self.assertNotIn(self.ips["too long"], {d["ip"] for d in devices})
        self.assertNotIn("too-long.local", {d["host"] for d in devices})
        listed = {self.ips[k] for k in CASES}
        extra = [(d["id"], d["instance"], d["name"], d["host"], d["ip"]) for d in devices if d["ip"] not in listed]
        self.assertLessEqual(len(extra), 1)
        for e in extra:
            self.assertEqual(e, ("", "", "", "", ""))

    def test_quiet(self):
        self.assertIsNone(self.finder.proc.poll())
        self.assertEqual(self.finder.stderr(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
