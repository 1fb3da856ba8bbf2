"""The program's shell as a user meets it: the local API over real HTTP,
hand-over between instances, the quit route, and the idle watchdog. Every
test runs the real program in a network namespace of its own."""
import json
import re
import resource
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import tflib  # noqa: E402
from tflib import request  # noqa: E402

PLAIN = "text/plain; charset=utf-8"


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.ns = tflib.Netns(self.id().split(".")[-1][5:15].replace("_", ""))
        self.ns.enter()
        self.opener = tflib.Opener()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.ns.delete()

    def start(self):
        p = tflib.start_finder(self.opener)
        self.procs.append(p)
        return p

    def test_api_replies(self):
        self.start()
        self.assertTrue(tflib.wait_serving())

        status, headers, body = request("GET", "/api/devices")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["cache-control"], "no-store")
        # The first cycle may already be in its query phase.
        self.assertRegex(body.decode(),
                         r'^\{"devices":\[\],"interfaces":null,"lastScan":0,"scanning":(true|false)\}\n\Z')

        cases = [
            # name, method, path, extra headers, status, body, content type, location
            ("quit by GET", "GET", "/api/quit", {}, 405, b"POST only\n", PLAIN, None),
            ("scan by GET", "GET", "/api/scan", {}, 405, b"POST only\n", PLAIN, None),
            ("unknown path", "GET", "/favicon.ico", {}, 404, b"404 page not found\n", PLAIN, None),
            ("trailing slash", "GET", "/api/devices/", {}, 404, b"404 page not found\n", PLAIN, None),
            ("repeated slashes", "GET", "//api//devices?x=1", {}, 301, None, None, "/api/devices?x=1"),
            ("dot segments", "POST", "/api/./x/../quit", {}, 301, None, None, "/api/quit"),
            ("rebound host name", "GET", "/api/devices", {"Host": "attacker.example:47521"}, 421, None, PLAIN,
             None),
            ("cross-site quit", "POST", "/api/quit", {"Sec-Fetch-Site": "cross-site",
                                                      "Origin": "https://attacker.example"}, 403, None, PLAIN,
             None),
            ("cross-site scan, old browser", "POST", "/api/scan", {"Origin": "http://attacker.example"}, 403, None,
             PLAIN, None),
            ("the page's own scan", "POST", "/api/scan", {"Sec-Fetch-Site": "same-origin",
                                                          "Origin": "http://127.0.0.1:47521"}, 204, b"", None,
             None),
            ("localhost name", "GET", "/api/devices", {"Host": "localhost:47521"}, 200, None, "application/json",
             None),
        ]
        for name, method, path, extra, want_status, want_body, want_type, want_loc in cases:
            with self.subTest(name):
                status, headers, body = request(method, path, headers=extra)
                self.assertEqual(status, want_status)
                if want_body is not None:
                    self.assertEqual(body, want_body)
                self.assertEqual(headers.get("content-type"), want_type)
                if want_type == PLAIN:
                    self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                self.assertEqual(headers.get("location"), want_loc)

        # The refused requests did not end the program.
        self.assertEqual(request("GET", "/api/devices")[0], 200)

    def test_quit_route_ends_the_process(self):
        p = self.start()
        self.assertTrue(tflib.wait_serving())
        status, _, body = request("POST", "/api/quit", headers={"Content-Type": "text/plain"}, body="")
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(p.wait(timeout=tflib.scaled(5)), 0)
        self.assertTrue(tflib.port_free())
        self.assertEqual(self.opener.wait_calls(1), ["http://127.0.0.1:47521/"])

    def test_opener_inherits_no_socket(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        soft = min(1024, hard // 2)
        # Started with a soft limit below the hard one, which it raises.
        p = tflib.start_finder(self.opener,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
        self.procs.append(p)
        self.assertTrue(tflib.wait_serving())
        deadline = time.monotonic() + tflib.scaled(5)
        while time.monotonic() < deadline and not self.opener.calls():
            time.sleep(0.05)
        self.assertEqual(self.opener.inherited_sockets(), [0])
        # The program ignores SIGPIPE and raises its own open-file limit; the
        # opener (and a browser it starts) gets neither. Only the C library's
        # own two signals may be ignored: glibc's posix_spawn leaves 32 and 33
        # (below SIGRTMIN) so in every program it starts, and glibc sets them
        # up again in a program that uses them.
        ignored = self.opener.ignored_signals()
        self.assertEqual(len(ignored), 1)
        self.assertEqual(ignored[0] - {32, 33}, set())
        self.assertEqual(self.opener.open_file_limits(), [(soft, hard)])

    def test_second_start_takes_over(self):
        first = self.start()
        self.assertTrue(tflib.wait_serving())
        second = self.start()
        self.assertEqual(first.wait(timeout=tflib.scaled(10)), 0)
        # One opener call per started instance.
        self.assertEqual(self.opener.wait_calls(2, timeout=10), ["http://127.0.0.1:47521/"] * 2)
        self.assertIsNone(second.poll(), "the new instance keeps running")
        self.assertEqual(request("GET", "/api/devices")[0], 200)

    def _hold_port(self, answer):
        """A program that holds the port and does not quit when asked.
        `answer`: None (never answers), or a function from the request line
        to the reply bytes."""
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", tflib.PORT))
        srv.listen(16)
        held = []

        def serve():
            while True:
                try:
                    conn, _ = srv.accept()
                except OSError:
                    return
                held.append(conn)
                if answer:
                    request_line = conn.recv(4096).split(b"\r\n", 1)[0]
                    conn.sendall(answer(request_line))

        threading.Thread(target=serve, daemon=True).start()

        def release():
            srv.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
            srv.close()
            for conn in held:
                conn.close()

        return release

    def test_port_holder_that_ignores_quit(self):
        def reply(body, status=b"200 OK"):
            return (b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\nContent-Length: "
                    + str(len(body)).encode() + b"\r\n\r\n" + body)

        envelope = b'{"devices":[],"interfaces":null,"lastScan":0,"scanning":false}\n'
        cases = [
            # name, how the holder answers, whether the user's browser is sent to it
            ("answers 404", lambda line: reply(b"", b"404 Not Found"), False),
            ("never answers", None, False),
            ("another program's JSON", lambda line: reply(b'{"status":"ok"}'), False),
            ("an instance that does not quit",
             lambda line: reply(envelope) if line.startswith(b"GET /api/devices ") else reply(b"", b"204 No Content"),
             True),
        ]
        for name, answers, browser in cases:
            with self.subTest(name):
                open(self.opener.log, "w").close()
                release = self._hold_port(answers)
                try:
                    t0 = time.monotonic()
                    p = self.start_logged()
                    self.assertEqual(p.wait(timeout=tflib.scaled(20)), 0)
                    elapsed = time.monotonic() - t0
                    # It tried again for 20 x 250 ms before giving up.
                    self.assertGreaterEqual(elapsed, 4.5)
                    if browser:
                        self.assertEqual(self.opener.wait_calls(1), ["http://127.0.0.1:47521/"])
                        self.assertEqual(p.stderr.read(), b"")
                    else:
                        # Given time to show up, had it been called.
                        self.assertEqual(self.opener.wait_calls(1, timeout=1), [])
                        self.assertIn(b"held by another program", p.stderr.read())
                finally:
                    release()

    def start_logged(self):
        p = tflib.start_finder(self.opener, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def test_broken_connections_do_not_end_the_process(self):
        self.start()
        self.assertTrue(tflib.wait_serving())
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", tflib.PORT))
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 20)
            # Reset instead of a clean close, so the program writes into a dead connection.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(0.3)
        self.assertEqual(request("GET", "/api/devices")[0], 200)

    def test_idle_watchdog(self):
        """Unpolled, the program ends 30 to 35 s after start; polled, it keeps running."""
        idle = self.start()
        polled_ns = tflib.Netns("polled")
        polled = tflib.start_finder(self.opener, ns=polled_ns)
        self.procs.append(polled)
        poller = polled_ns.popen([sys.executable, "-c", POLLER])
        self.procs.append(poller)
        t0 = time.monotonic()
        self.assertEqual(idle.wait(timeout=35 + tflib.scaled(5)), 0)
        elapsed = time.monotonic() - t0
        self.assertGreater(elapsed, 29.5)
        time.sleep(max(0.0, 41 - (time.monotonic() - t0)))
        self.assertIsNone(polled.poll(), "a polled program keeps running")
        self.assertIsNone(poller.poll(), "every poll was answered")
        polled_ns.delete()


POLLER = r"""
import http.client, time
while True:
    c = http.client.HTTPConnection("127.0.0.1", 47521, timeout=5)
    for _ in range(50):
        try:
            c.request("GET", "/api/devices"); r = c.getresponse(); r.read()
            if r.status == 200: break
        except OSError:
            time.sleep(0.1); c = http.client.HTTPConnection("127.0.0.1", 47521, timeout=5)
    else:
        raise SystemExit(1)
    time.sleep(1.5)
"""

if __name__ == "__main__":
    tflib.require_root()
    unittest.main(verbosity=2)
