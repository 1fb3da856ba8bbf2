"""The Debian package, checked without installing it on this machine: its
control fields and contents (dpkg-deb), Debian's checkers (lintian,
desktop-file-validate, appstreamcli), and the program unpacked from it,
started the way its desktop entry says, serving its page (inside a private
namespace)."""
import configparser
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import tflib  # noqa: E402

NAME = "tavorinex-finder"
DESKTOP = f"usr/share/applications/{NAME}.desktop"
DOC = f"usr/share/doc/{NAME}"
CHECKERS = ("lintian", "desktop-file-validate", "appstreamcli")


def cache_value(key):
    with open(os.path.join(tflib.BUILD, "CMakeCache.txt")) as f:
        m = re.search(rf"^{key}:\w+=(.*)$", f.read(), re.M)
    return m.group(1) if m else None


def fields(text):
    """The fields of a Debian control paragraph (continuation lines joined)."""
    out, key = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and key:
            out[key] += "\n" + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            out[key] = value.strip()
    return out


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tf-pkg-")
        tflib.run("cpack", "--config", os.path.join(tflib.BUILD, "CPackConfig.cmake"), "-B", cls.dir)
        debs = [f for f in os.listdir(cls.dir) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.dir, debs[0])
        cls.root = os.path.join(cls.dir, "root")
        tflib.run("dpkg-deb", "-x", cls.deb, cls.root)
        cls.control = fields(tflib.run("dpkg-deb", "-f", cls.deb).stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_control_fields(self):
        version = cache_value("CMAKE_PROJECT_VERSION")
        arch = tflib.run("dpkg", "--print-architecture").stdout.strip()
        cases = [
            ("Package", lambda v: v == NAME),
            ("Version", lambda v: v == version),
            ("Architecture", lambda v: v == arch),
            ("Section", lambda v: v == "net"),
            ("Maintainer", lambda v: re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", v)),
            # Found by dpkg-shlibdeps from the program's own libraries; plain HTTP
            # to numeric addresses needs no transfer or TLS library, and Boost and
            # the C++ runtime are compiled in.
            ("Depends", lambda v: "libc6" in v and "libutf8proc" in v
             and not any(lib in v for lib in ("libcurl", "libssl", "libgnutls", "libboost", "libstdc++"))),
            ("Recommends", lambda v: v == "xdg-utils"),
            ("Description", lambda v: "\n" in v and "multicast DNS" in v),
        ]
        for field, check in cases:
            with self.subTest(field=field):
                self.assertIn(field, self.control)
                self.assertTrue(check(self.control[field]), f"{field}: {self.control[field]!r}")

    def test_contents(self):
        listing = {}
        for line in tflib.run("dpkg-deb", "-c", self.deb).stdout.splitlines():
            parts = line.split()
            listing[parts[-1].removeprefix("./")] = (parts[0], parts[1])
        cases = [
            (f"usr/bin/{NAME}", "-rwxr-xr-x"),
            (DESKTOP, "-rw-r--r--"),
            ("usr/share/metainfo/example.tavorinex.finder.metainfo.xml", "-rw-r--r--"),
            (f"usr/share/icons/hicolor/scalable/apps/{NAME}.svg", "-rw-r--r--"),
            (f"usr/share/man/man1/{NAME}.1.gz", "-rw-r--r--"),
            (f"{DOC}/copyright", "-rw-r--r--"),
            (f"{DOC}/changelog.gz", "-rw-r--r--"),
        ] + [(f"usr/share/icons/hicolor/{n}x{n}/apps/{NAME}.png", "-rw-r--r--") for n in (16, 32, 48, 64, 128, 256)]
        for path, mode in cases:
            with self.subTest(path=path):
                self.assertIn(path, listing)
                self.assertEqual(listing[path], (mode, "root/root"))
        files = {p for p, (m, _) in listing.items() if not m.startswith("d")}
        self.assertEqual(files, {p for p, _ in cases}, "nothing else is packaged")

    def test_changelog_names_this_version(self):
        with gzip.open(os.path.join(self.root, DOC, "changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertEqual(first.split()[:2], [NAME, f"({self.control['Version']})"])

    def test_debian_checkers_report_nothing(self):
        # lintian: no error or warning (its informational tags are allowed).
        out = subprocess.run(["lintian", "--no-tag-display-limit", self.deb], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True).stdout
        self.assertEqual([line for line in out.splitlines() if re.match(r"[EW]: ", line)], [], out)
        # desktop-file-validate prints errors, warnings and hints alike.
        res = tflib.run("desktop-file-validate", os.path.join(self.root, DESKTOP), check=False)
        self.assertEqual((res.returncode, res.stdout + res.stderr), (0, ""))
        # The metainfo file together with the desktop entry it launches.
        res = tflib.run("appstreamcli", "validate-tree", "--no-net", self.root, check=False)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertNotRegex(res.stdout, r"(?m)^\s*[EW]: ")

    def test_start_from_the_desktop_entry(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(self.root, DESKTOP))
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Type"], "Application")
        self.assertEqual(desktop["Categories"], "Network;")
        for icon in ("scalable/apps/{}.svg", "48x48/apps/{}.png"):
            self.assertTrue(os.path.exists(os.path.join(self.root, "usr/share/icons/hicolor",
                                                        icon.format(desktop["Icon"]))))

        ns = tflib.Netns("pkg")
        ns.enter()
        opener = tflib.Opener()
        env = opener.env()
        # The unpacked tree stands in for /usr: its program is the one found.
        env["PATH"] = os.path.join(self.root, "usr", "bin") + ":" + env["PATH"]
        args = [a for a in shlex.split(desktop["Exec"]) if not a.startswith("%")]
        self.assertEqual(shutil.which(args[0], path=env["PATH"]), os.path.join(self.root, "usr", "bin", NAME))
        proc = subprocess.Popen(args, env=env)
        try:
            self.assertTrue(tflib.wait_serving())
            status, headers, body = tflib.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
            self.assertIn(b"Tavorinex Finder", body)
            self.assertEqual(tflib.request("POST", "/api/quit")[0], 204)
            self.assertEqual(proc.wait(timeout=tflib.scaled(5)), 0)
            self.assertEqual(opener.wait_calls(1), ["http://127.0.0.1:47521/"])
        finally:
            tflib.stop(proc)
            ns.delete()


if __name__ == "__main__":
    tflib.require_root()
    if cache_value("TF_SANITIZE"):
        print("SKIPPED: the package is built and tested from the plain build only")
        sys.exit(tflib.SKIP)
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps") + CHECKERS:
        if shutil.which(tool) is None:
            print(f"SKIPPED: needs {tool} (scripts/bootstrap.sh --test installs it)")
            sys.exit(tflib.SKIP)
    unittest.main(verbosity=2)
