"""The Debian package: it builds, installs with dpkg, and the program started
the way its desktop entry says serves its page (inside a private namespace)."""
import configparser
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "lan"))
import tflib  # noqa: E402

DESKTOP = "/usr/share/applications/tavorinex-finder.desktop"


def sanitized_build():
    with open(os.path.join(tflib.BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^TF_SANITIZE:STRING=(.+)$", f.read(), re.M) is not None


class PackageTest(unittest.TestCase):
    def test_install_and_start_from_the_desktop_entry(self):
        out = tempfile.mkdtemp(prefix="tf-pkg-")
        tflib.run("cpack", "--config", os.path.join(tflib.BUILD, "CPackConfig.cmake"), "-B", out)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(out, debs[0])
        info = tflib.run("dpkg-deb", "-f", deb, "Package", "Depends").stdout
        self.assertIn("Package: tavorinex-finder", info)

        tflib.run("dpkg", "-i", deb)
        self.addCleanup(tflib.run, "dpkg", "-r", "tavorinex-finder", check=False)

        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(DESKTOP)
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Type"], "Application")
        self.assertIn("Network", desktop["Categories"].split(";"))
        self.assertIn("Utility", desktop["Categories"].split(";"))
        self.assertTrue(os.path.exists(f"/usr/share/icons/hicolor/scalable/apps/{desktop['Icon']}.svg"))
        self.assertTrue(os.path.exists(f"/usr/share/icons/hicolor/48x48/apps/{desktop['Icon']}.png"))
        self.assertTrue(os.path.exists("/usr/share/doc/tavorinex-finder/copyright"))

        ns = tflib.Netns("pkg")
        ns.enter()
        opener = tflib.Opener()
        args = [a for a in shlex.split(desktop["Exec"]) if not a.startswith("%")]
        proc = subprocess.Popen(args, env=opener.env())
        try:
            self.assertTrue(tflib.wait_serving())
            status, headers, body = tflib.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
            self.assertIn(b"Tavorinex Finder", body)
            self.assertEqual(tflib.request("POST", "/api/quit")[0], 204)
            self.assertEqual(proc.wait(timeout=5), 0)
            self.assertEqual(opener.wait_calls(1), ["http://127.0.0.1:47521/"])
        finally:
            if proc.poll() is None:
                proc.kill()
            ns.delete()


if __name__ == "__main__":
    tflib.require_root()
    if sanitized_build():
        print("SKIPPED: the package is built and tested from the plain build only")
        sys.exit(tflib.SKIP)
    for tool in ("cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            print(f"SKIPPED: needs {tool}")
            sys.exit(tflib.SKIP)
    unittest.main(verbosity=2)
