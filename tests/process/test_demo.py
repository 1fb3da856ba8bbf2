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
        demo = subprocess.Popen([sys.executable, os.path.join(tflib.SOURCE, "tools", "demo.py"), "--out", out],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stdout, stderr = demo.communicate(timeout=tflib.scaled(180))
        self.assertEqual(demo.returncode, 0, stderr)
        shots = sorted(os.listdir(out))
        self.assertEqual(shots, ["finder-en.png", "finder-fr.png"])
        for name in shots:
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertIn(os.path.join(out, name), stdout)
        # Its namespaces carry its process id (other runs may have theirs).
        left = tflib.run("ip", "netns", "list").stdout.split()
        self.assertEqual([n for n in left if n.startswith("tf-") and n.endswith(f"-{demo.pid}")], [])


if __name__ == "__main__":
    tflib.require_root()
    unittest.main(verbosity=2)
