"""Answers from beyond a router are dropped by the Windows program too. There
its group listener cannot be bound to the group address and takes port 5353
on every address: the check of each answer's source address against the
interfaces' subnets is all that keeps them out. The same LAN, far host and
checks as tests/process/test_offlink.py, with the program under Wine."""
import os
import time
import unittest

import tflib  # noqa: E402

tflib.require_root()
import test_offlink  # noqa: E402
import wine  # noqa: E402


class WindowsOffLinkTest(test_offlink.OffLinkTest):
    FINDER = wine.Finder

    @classmethod
    def track_sockets(cls):
        """As the native test does, with the sockets Wine binds: a socket
        bound to an interface's address is bound to 0.0.0.0 and to the
        interface (SO_BINDTODEVICE), so it hears every address of the link."""
        cls.wildcard_ports = set()
        while not cls.stop_tracking.is_set():
            wildcard = test_offlink.udp_ports(cls.finder.proc.pid, "0.0.0.0")
            cls.wildcard_ports |= wildcard
            ports = wildcard | test_offlink.udp_ports(cls.finder.proc.pid, test_offlink.FINDER_IP) | {5353}
            cls.seen_ports |= ports
            with open(cls.targets + ".new", "w") as f:
                f.write("".join(f"{test_offlink.FINDER_IP}:{p}\n" for p in sorted(ports)))
            os.replace(cls.targets + ".new", cls.targets)
            time.sleep(0.1)

    def test_listener_takes_every_address(self):
        # What makes this test differ from the native one: the answers sent
        # to 10.231.0.2:5353 reach a socket bound to 0.0.0.0:5353.
        self.assertIn(5353, self.wildcard_ports)

    def test_bounds(self):
        self.skipTest("the memory of a Wine process is not that of the program on Windows")


if __name__ == "__main__":
    unittest.main(verbosity=2)
