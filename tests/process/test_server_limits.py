"""The local server against local clients that misbehave: a chunk-size line
that never ends, an oversized body, more connections than it keeps, idle and
half-sent requests, and a foreign web page polling it to keep it alive. Also
the headers of every kind of reply. Each test runs the real program in a
network namespace of its own."""
import socket
import sys
import time
import unittest

import tflib  # noqa: E402
from tflib import request  # noqa: E402
import robustness  # noqa: E402

HEAD = b"Host: 127.0.0.1:47521\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def closed_by_peer(sock, timeout):
    """True when the peer closes (or resets) the connection within `timeout`."""
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def connect():
    return socket.create_connection(("127.0.0.1", tflib.PORT), timeout=tflib.scaled(5))


class ServerLimitsTest(unittest.TestCase):
    def setUp(self):
        self.ns = tflib.Netns(self.id().split(".")[-1][5:15].replace("_", ""))
        self.ns.enter()
        self.opener = tflib.Opener()
        self.finder = tflib.start_finder(self.opener)
        self.assertTrue(tflib.wait_serving())
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        tflib.stop(self.finder)
        self.ns.delete()

    def keep(self, s):
        self.socks.append(s)
        return s

    def test_endless_chunk_size_line(self):
        before = rss_kib(self.finder.pid)
        s = self.keep(connect())
        # A chunk size with an extension that never ends.
        s.sendall(b"POST /api/devices HTTP/1.1\r\n" + HEAD + b"Transfer-Encoding: chunked\r\n\r\n1;ext=")
        sent = 0
        block = b"a" * 65536
        try:
            # Far more than the server may buffer; it must give up first.
            while sent < 64 * 1024 * 1024:
                s.sendall(block)
                sent += len(block)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertLess(sent, 16 * 1024 * 1024, "the server kept reading the line")
        # Sanitizer builds add shadow memory for every page touched; a server that kept
        # the line would still grow by tens of MiB there.
        growth_bound = 32768 if robustness.sanitizer() else 4096
        self.assertLess(rss_kib(self.finder.pid) - before, growth_bound)
        self.assertEqual(request("GET", "/api/devices")[0], 200)

    def test_bodies(self):
        cases = [
            # name, body length, status
            ("empty body", 0, 204),
            ("4 KiB", 4096, 204),
            ("one byte over", 4097, 413),
            ("a megabyte", 1 << 20, 413),
        ]
        for name, length, want in cases:
            with self.subTest(name):
                status, headers, _ = request("POST", "/api/scan", headers={"Content-Type": "text/plain"},
                                             body=b"x" * length)
                self.assertEqual(status, want)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
        self.assertEqual(request("GET", "/api/devices")[0], 200)

    def test_32_kib_of_cookies(self):
        # Other local programs may set that much for 127.0.0.1; the browser sends it all.
        cookie = "; ".join(f"c{i}={'v' * 60}" for i in range(32 * 1024 // 66))
        self.assertGreater(len(cookie), 30 * 1024)
        for path in ("/", "/api/devices"):
            with self.subTest(path):
                status, _, _ = request("GET", path, headers={"Cookie": cookie})
                self.assertEqual(status, 200)

    def test_65_idle_connections(self):
        first = self.keep(connect())
        time.sleep(0.1)
        # Half-sent requests count as idle too, after the first.
        rest = [self.keep(connect()) for _ in range(63)]
        for s in rest[::2]:
            s.sendall(b"GET /api/devices HTTP/1.1\r\n")
        time.sleep(0.2)
        self.assertFalse(closed_by_peer(first, 0.5), "closed before the limit was reached")
        # The 65th connection is served; the oldest idle one goes.
        self.assertEqual(request("GET", "/api/devices")[0], 200)
        self.assertTrue(closed_by_peer(first, tflib.scaled(5)))
        for s in rest:
            self.assertFalse(closed_by_peer(s, 0.01))
        # A connection that is used keeps its place: the page polls on.
        page = self.keep(connect())
        for _ in range(70):
            page.sendall(b"GET /api/devices HTTP/1.1\r\n" + HEAD + b"\r\n")
            self.assertTrue(page.recv(65536).startswith(b"HTTP/1.1 200 "))
            extra = connect()  # pushes out the oldest idle one each time
            extra.close()
        self.assertEqual(request("GET", "/api/devices")[0], 200)

    def test_idle_connection_closed_after_60_s(self):
        # A poller keeps the program alive past the idle watchdog's 30 s.
        poller = self.ns.popen([sys.executable, "-c", POLLER])
        try:
            idle = self.keep(connect())
            partial = self.keep(connect())
            partial.sendall(b"GET /api/devices HTTP/1.1\r\n")
            used = self.keep(connect())
            used.sendall(b"GET /api/devices HTTP/1.1\r\n" + HEAD + b"\r\n")
            self.assertTrue(used.recv(65536).startswith(b"HTTP/1.1 200 "))
            t0 = time.monotonic()
            self.assertFalse(closed_by_peer(idle, 50), "closed long before 60 s")
            self.assertTrue(closed_by_peer(idle, tflib.scaled(25)))
            self.assertTrue(closed_by_peer(partial, tflib.scaled(2)))
            self.assertTrue(closed_by_peer(used, tflib.scaled(2)))
            self.assertGreater(time.monotonic() - t0, 55)
            self.assertIsNone(poller.poll(), "the page's polls were answered throughout")
            self.assertIsNone(self.finder.poll())
        finally:
            tflib.stop(poller)

    def test_cross_site_polls_do_not_keep_it_alive(self):
        t0 = time.monotonic()
        statuses = set()
        # It ends 30 to 35 s after its start (before t0), and late by no
        # more than a slow machine makes it.
        late = tflib.scaled(5)
        while self.finder.poll() is None and time.monotonic() - t0 < 35 + 3 * late:
            try:
                statuses.add(request("GET", "/api/devices",
                                     headers={"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"})[0])
            except OSError:
                pass
            time.sleep(1.0)
        self.assertEqual(self.finder.wait(timeout=tflib.scaled(5)), 0)
        self.assertEqual(statuses, {403})
        self.assertLess(time.monotonic() - t0, 35 + late, "the watchdog did not end it: the polls kept it alive")

    def test_reply_headers(self):
        cases = [
            # name, method, path, extra headers, status, header -> expected value (None = absent)
            ("page", "GET", "/", {}, 200,
             {"content-security-policy": "frame-ancestors 'none'", "x-frame-options": "DENY",
              "cross-origin-resource-policy": None}),
            ("device list", "GET", "/api/devices", {}, 200,
             {"cross-origin-resource-policy": "same-origin", "x-frame-options": None}),
            ("scan", "POST", "/api/scan", {}, 204, {"cross-origin-resource-policy": "same-origin"}),
            ("cross-site list", "GET", "/api/devices", {"Sec-Fetch-Site": "cross-site"}, 403,
             {"cross-origin-resource-policy": "same-origin"}),
            ("not found", "GET", "/favicon.ico", {}, 404, {"cross-origin-resource-policy": None}),
            ("redirect", "GET", "//api/devices", {}, 301, {}),
            ("foreign host", "GET", "/", {"Host": "evil.example"}, 421, {}),
        ]
        for name, method, path, extra, want_status, want in cases:
            with self.subTest(name):
                status, headers, _ = request(method, path, headers=extra)
                self.assertEqual(status, want_status)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                for key, value in want.items():
                    self.assertEqual(headers.get(key), value, key)


POLLER = r"""
import http.client, time
while True:
    c = http.client.HTTPConnection("127.0.0.1", 47521, timeout=5)
    c.request("GET", "/api/devices"); r = c.getresponse(); r.read()
    if r.status != 200: raise SystemExit(1)
    c.close()
    time.sleep(1.5)
"""

if __name__ == "__main__":
    tflib.require_root()
    unittest.main(verbosity=2)
