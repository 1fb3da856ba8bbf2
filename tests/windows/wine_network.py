"""The network report of the Windows program under Wine: the same LANs and
checks as tests/process/test_network.py. A send the namespace's firewall
refuses reaches the program as a Windows socket error, whose text the
report shows."""
import unittest

import tflib  # noqa: E402

tflib.require_root()
import test_network  # noqa: E402
import wine  # noqa: E402


class WindowsNetworkReportTest(test_network.NetworkReportTest):
    def FINDER(self, ns):
        f = wine.Finder(ns)
        # Each prefix's wineserver ends while its namespace still exists.
        self.addCleanup(f.prefix.close)
        return f

    # What Wine makes of the refusal (EPERM): WSAEACCES, in Wine's words
    # (Windows itself says "An attempt was made to access a socket in a way
    # forbidden by its access permissions").
    REFUSED = "Access denied"


if __name__ == "__main__":
    unittest.main(verbosity=2)
