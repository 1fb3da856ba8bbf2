"""The demo command builds its LAN, finds the simulated controllers and saves
its two screenshots, leaving no namespace behind."""
import os
import subprocess
import sys
import tempfile
import unittest

import tflib  # noqa: E402


class DemoTest(unittest.TestCase):
    def test_screenshots(self):
        out = tempfile.mkdtemp(prefix="tf-demo-")
        before = set(tflib.run("ip", "netns", "list").stdout.split())
        res = subprocess.run([sys.executable, os.path.join(tflib.SOURCE, "tools", "demo.py"), "--out", out],
                             capture_output=True, text=True, timeout=tflib.scaled(180))
        self.assertEqual(res.returncode, 0, res.stderr)
        shots = sorted(os.listdir(out))
        self.assertEqual(shots, ["finder-en.png", "finder-fr.png"])
        for name in shots:
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertIn(os.path.join(out, name), res.stdout)
        after = set(tflib.run("ip", "netns", "list").stdout.split())
        self.assertEqual({n for n in after - before if n.startswith("tf-demo")}, set())


if __name__ == "__main__":
    tflib.require_root()
    unittest.main(verbosity=2)
