"""The Windows installer under Wine, silent: "setup.exe /S" puts the program,
its Start-menu entry and its entry in the list of installed programs in
place for the user alone; "uninstall.exe /S" takes them all away again. A
running copy of the program is asked to quit first by both."""
import glob
import http.client
import os
import subprocess
import sys
import threading
import unittest

import tflib  # noqa: E402

tflib.require_root()
import wine  # noqa: E402

NAME = "Tavorinex Finder"
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + NAME


def setup_exe():
    found = glob.glob(os.path.join(wine.WINDOWS_BUILD, "tavorinex-finder-*-setup.exe"))
    if len(found) != 1:
        raise RuntimeError(f"expected one installer in {wine.WINDOWS_BUILD}, found {found}")
    return found[0]


class InstallerTest(unittest.TestCase):
    def setUp(self):
        self.ns = tflib.Netns("winst")
        self.prefix = wine.Prefix(self.ns)
        self.addCleanup(self.ns.delete)
        self.addCleanup(self.prefix.close)
        # The user's own folders inside the prefix (C:\users\<name>).
        users = [u for u in glob.glob(os.path.join(self.prefix.path, "drive_c", "users", "*"))
                 if os.path.basename(u) != "Public"]
        self.assertEqual(len(users), 1, users)
        self.home = users[0]
        self.dir = os.path.join(self.home, "AppData", "Local", "Programs", NAME)
        self.link = os.path.join(self.home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                                 NAME + ".lnk")

    def run_silent(self, exe):
        r = self.prefix.run([exe, "/S"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The uninstaller runs on from a copy of itself: wait for every program.
        self.prefix.wait_idle()

    def registry(self):
        r = self.prefix.run(["reg", "query", KEY])
        self.prefix.wait_idle()
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def start_installed(self):
        """Starts the installed program and waits until it serves."""
        opener = tflib.Opener()
        proc = self.prefix.popen([os.path.join(self.dir, "tavorinex-finder.exe")], env=opener.env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tflib.stop, proc)
        self.ns.enter()
        # The first program of a fresh prefix starts its wineserver first.
        self.assertTrue(tflib.wait_serving(60), "the installed program did not start")
        # Polled as its page would poll it, so that it does not end by
        # itself half a minute after start: only the quit request ends it.
        stop = threading.Event()

        def poll():
            while not stop.wait(1.0):
                try:
                    tflib.request("GET", "/api/devices")
                except (OSError, http.client.HTTPException):
                    pass

        poller = threading.Thread(target=poll)
        poller.start()
        self.addCleanup(poller.join)
        self.addCleanup(stop.set)
        return proc

    def test_running_program_quits_for_install_and_uninstall(self):
        """A running program holds its file: without being asked to quit it
        would stay, the old file in place (setup) or the file left behind with
        its entry gone (uninstall)."""
        setup = setup_exe()
        self.run_silent(setup)
        exe = os.path.join(self.dir, "tavorinex-finder.exe")
        # An "older version": one byte more at its end, which Windows ignores.
        with open(exe, "ab") as f:
            f.write(b"\0")
        running = self.start_installed()
        self.run_silent(setup)
        self.assertEqual(running.wait(timeout=30), 0, "the running copy did not quit")
        with open(exe, "rb") as a, open(wine.FINDER_EXE, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the running copy's file was not replaced")

        running = self.start_installed()
        self.run_silent(os.path.join(self.dir, "uninstall.exe"))
        self.assertEqual(running.wait(timeout=30), 0, "the running copy did not quit")
        self.assertFalse(os.path.exists(self.dir), os.listdir(self.dir) if os.path.exists(self.dir) else "")
        self.assertIsNone(self.registry())

    def test_silent_install_and_uninstall(self):
        setup = setup_exe()
        self.run_silent(setup)

        # The program as built, its icon and the uninstaller.
        self.assertEqual(sorted(os.listdir(self.dir)), ["tavorinex-finder.exe", "tavorinex-finder.ico", "uninstall.exe"])
        with open(os.path.join(self.dir, "tavorinex-finder.exe"), "rb") as a, \
                open(wine.FINDER_EXE, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the installed program differs from the build's")
        # The Start-menu entry starts the installed program.
        with open(self.link, "rb") as f:
            link = f.read()
        self.assertTrue(b"tavorinex-finder.exe" in link or "tavorinex-finder.exe".encode("utf-16-le") in link)

        want_dir = "C:\\users\\" + os.path.basename(self.home) + "\\AppData\\Local\\Programs\\" + NAME
        values = self.registry()
        self.assertIsNotNone(values, "no entry in the list of installed programs")
        self.assertEqual(values["DisplayName"], NAME)
        self.assertEqual(values["DisplayVersion"], os.path.basename(setup)[len("tavorinex-finder-"):-len("-setup.exe")])
        self.assertEqual(values["InstallLocation"].lower(), want_dir.lower())
        self.assertEqual(values["UninstallString"].lower(), f'"{want_dir}\\uninstall.exe"'.lower())
        self.assertEqual(values["QuietUninstallString"].lower(), f'"{want_dir}\\uninstall.exe" /s'.lower())
        self.assertEqual(values["DisplayIcon"].lower(), f"{want_dir}\\tavorinex-finder.exe,0".lower())

        # Nothing went where only an administrator may write.
        machine = glob.glob(os.path.join(self.prefix.path, "drive_c", "Program Files*", NAME))
        self.assertEqual(machine, [])

        self.run_silent(os.path.join(self.dir, "uninstall.exe"))
        self.assertFalse(os.path.exists(self.dir), os.listdir(self.dir) if os.path.exists(self.dir) else "")
        self.assertFalse(os.path.exists(self.link))
        self.assertIsNone(self.registry())


if __name__ == "__main__":
    unittest.main(verbosity=2)
