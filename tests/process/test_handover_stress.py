"""Many starts in a row, each while the previous instance serves: every start
ends with exactly one instance serving, every instance exits with status 0,
and nothing holds the port at the end."""
import subprocess
import time
import unittest

import tflib  # noqa: E402

STARTS = 50


def serving_pids():
    """Processes of the program listening on the port in this namespace."""
    out = subprocess.run(["ss", "-H", "-ltnp", f"sport = :{tflib.PORT}"], capture_output=True, text=True).stdout
    return {int(part.split("=")[1]) for part in out.replace(")", ",").split(",") if part.startswith("pid=")}


class HandOverStress(unittest.TestCase):
    def test_fifty_starts_in_a_row(self):
        ns = tflib.Netns("stress")
        ns.enter()
        self.addCleanup(ns.delete)
        opener = tflib.Opener()
        previous = tflib.start_finder(opener)
        self.assertTrue(tflib.wait_serving())
        for i in range(STARTS):
            with self.subTest(start=i + 1):
                current = tflib.start_finder(opener)
                self.assertEqual(previous.wait(timeout=tflib.scaled(10)), 0)
                # The page is opened once the port is held. The opener's child holds
                # the listening socket, too, from its fork until it closes the
                # program's descriptors: look only once the opener has run.
                self.assertEqual(len(opener.wait_calls(i + 2, timeout=10)), i + 2)
                deadline = time.monotonic() + tflib.scaled(10)
                serving = serving_pids()
                while time.monotonic() < deadline and serving != {current.pid}:
                    time.sleep(0.02)
                    serving = serving_pids()
                self.assertEqual(serving, {current.pid})
                self.assertEqual(tflib.request("GET", "/api/devices")[0], 200)
                previous = current
        self.assertEqual(tflib.request("POST", "/api/quit")[0], 204)
        self.assertEqual(previous.wait(timeout=tflib.scaled(5)), 0)
        deadline = time.monotonic() + tflib.scaled(5)
        while time.monotonic() < deadline and not tflib.port_free():
            time.sleep(0.02)
        self.assertTrue(tflib.port_free())
        self.assertEqual(serving_pids(), set())
        # Each instance opened the page once.
        self.assertEqual(len(opener.wait_calls(STARTS + 1)), STARTS + 1)


if __name__ == "__main__":
    tflib.require_root()
    unittest.main(verbosity=2)
