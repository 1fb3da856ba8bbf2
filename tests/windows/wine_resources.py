"""The Windows program's resources, read from the file: the version
information that Explorer, Task Manager and the firewall's prompt show, and
the manifest (runs as the user, Windows 10/11, UTF-8 as its ANSI code page)."""
import os
import re
import struct
import unittest

WINDOWS_BUILD = os.environ.get("TF_WINDOWS_BUILD", "build-windows")
SOURCE = os.environ.get("TF_SOURCE", ".")
RT_VERSION, RT_MANIFEST = 16, 24


def resources(path):
    """{type id: [data of each resource of that type]} of a PE file."""
    with open(path, "rb") as f:
        pe = f.read()
    (at,) = struct.unpack_from("<I", pe, 0x3C)
    assert pe[at:at + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H12xH", pe, at + 6)
    optional = at + 24
    magic = struct.unpack_from("<H", pe, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva, _ = struct.unpack_from("<II", pe, directories + 2 * 8)
    table = optional + optional_size
    for i in range(sections):
        _, vsize, rva, _, raw = struct.unpack_from("<8sIIII", pe, table + 40 * i)
        if rva <= rsrc_rva < rva + vsize:
            base = raw + rsrc_rva - rva
            delta = raw - rva
            break
    else:
        return {}

    def entries(offset):
        named, ids = struct.unpack_from("<HH", pe, base + offset + 12)
        for j in range(named + ids):
            name, target = struct.unpack_from("<II", pe, base + offset + 16 + 8 * j)
            yield name, target

    def leaves(target):
        if target & 0x80000000:
            for _, sub in entries(target & 0x7FFFFFFF):
                yield from leaves(sub)
        else:
            data_rva, size = struct.unpack_from("<II", pe, base + target)
            yield pe[data_rva + delta:data_rva + delta + size]

    return {name: list(leaves(target)) for name, target in entries(0)}


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(tavorinex-finder VERSION ([0-9.]+)", f.read()).group(1)


def utf16(text):
    return text.encode("utf-16-le")


class ResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.found = resources(os.path.join(WINDOWS_BUILD, "tavorinex-finder.exe"))

    def test_version_information(self):
        self.assertEqual(len(self.found.get(RT_VERSION, [])), 1, "no version information")
        info = self.found[RT_VERSION][0]
        version = project_version()
        # The fixed part: file and product version as four 16-bit numbers.
        fixed = info.find(struct.pack("<I", 0xFEEF04BD))
        self.assertGreater(fixed, 0)
        ms, ls = struct.unpack_from("<II", info, fixed + 8)
        major, minor, patch = (int(n) for n in version.split("."))
        self.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), (major, minor, patch, 0))
        # The strings, each a key then its value, UTF-16 with padding between.
        for key, value in (("ProductName", "Tavorinex Finder"), ("FileDescription", "Tavorinex Finder"),
                           ("ProductVersion", version), ("FileVersion", version),
                           ("OriginalFilename", "tavorinex-finder.exe")):
            with self.subTest(key):
                self.assertRegex(info, re.escape(utf16(key + "\0")) + b"(\0\0)?" + re.escape(utf16(value + "\0")))

    def test_manifest(self):
        self.assertEqual(len(self.found.get(RT_MANIFEST, [])), 1, "no manifest, or more than one")
        manifest = self.found[RT_MANIFEST][0].decode()
        self.assertIn('<requestedExecutionLevel level="asInvoker" uiAccess="false"/>', manifest)
        self.assertIn('<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>', manifest)
        self.assertRegex(manifest, r"<activeCodePage [^>]*>UTF-8</activeCodePage>")
        self.assertIn(f'version="{project_version()}.0"', manifest)


if __name__ == "__main__":
    unittest.main(verbosity=2)
