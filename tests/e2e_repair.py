#!/usr/bin/env python3
"""End-to-end tests of repairs from a second copy (--repair-from): what the report says of each
damaged or gone file, the exit status, the summary, and what is left on disk.

Usage: e2e_repair.py [--emulator EMULATOR] VERIFY --sweep SWEEP [--sanitized]

The repair machinery itself (copies found by path, by checksum files and by content, kills,
full disks, links) has its own unit tests; these cases follow a whole run.
"""
import json
import os
import shutil

import e2e_lib
from e2e_lib import sha, windows
from e2e_verify import ENOENT, P, Verify


class Repairs(Verify):
    def tree(self, root, files):
        """Files with their checksum files under ROOT: {path: content}."""
        for name, content in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
            folder, _, base = name.rpartition("/")
            sums = os.path.join(root, folder, "checksums256")
            os.makedirs(sums, exist_ok=True)
            with open(os.path.join(sums, base + ".checksum"), "wb") as f:
                f.write(sha(content))
            os.utime(path, ns=(10**18, 10**18))  # well before its checksum file

    def damage(self, name, content):
        path = self.path("live", name)
        st = os.stat(path)
        with open(path, "wb") as f:
            f.write(content)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def setUp(self):
        super().setUp()
        files = {"a": b"alpha", "b": b"bravo", "sub/c": b"charlie", "d": b"delta"}
        self.tree(self.path("live"), files)
        # The replica keeps c under another name, its own checksum file saying so.
        self.tree(self.path("copy"), {"a": b"alpha", "elsewhere/c-renamed": b"charlie",
                                      "d": b"not delta"})

    def test_each_outcome(self):
        self.damage("a", b"alphA")       # a good copy at the same path
        self.damage("sub/c", b"charliE")  # found by the replica's checksum files
        self.damage("d", b"deltA")       # the replica's copy is itself wrong
        os.remove(self.path("live", "b"))  # gone: repaired only with --repair-missing
        cases = [
            ([], 1, [b"a: REPAIRED from copy/a", b"b: FAILED open or read",
                     b"d: FAILED (no good copy in copy)", b"sub/c: REPAIRED from copy/elsewhere/c-renamed"],
             "2 files repaired, 1 not repairable"),
            (["--repair-missing"], 1, [b"a: OK", b"b: FAILED (no good copy in copy)",
                                       b"d: FAILED (no good copy in copy)", b"sub/c: OK"],
             "0 files repaired, 2 not repairable"),
        ]
        for args, status, lines, summary in cases:
            with self.subTest(args=args):
                got, out, err = self.run_program("-r", "--repair-from", "copy", *args, "live",
                                                 cwd=self.dir)
                self.assertEqual((got, out.splitlines()), (status, lines), err)
                self.assertIn((P + summary + "\n").encode(), err)
        # Mended files hold the good bytes, keep their times, and their damaged bytes are kept.
        self.assertEqual(self.read("live", "a"), b"alpha")
        self.assertEqual(self.read("live", "sub", "c"), b"charlie")
        self.assertEqual(self.read("live", "checksums256", "a.damaged"), b"alphA")
        self.assertEqual(self.read("live", "sub", "checksums256", "c.damaged"), b"charliE")
        self.assertEqual(os.stat(self.path("live", "a")).st_mtime_ns, 10**18)
        self.assertEqual(self.read("live", "d"), b"deltA")  # no good copy: left as it was
        self.assertFalse(os.path.exists(self.path("live", "checksums256", "d.damaged")))
        status, out, err = self.run_program("-r", "live", cwd=self.dir)
        self.assertEqual(out.splitlines(), [b"a: OK", b"b: FAILED open or read", b"d: FAILED",
                                            b"sub/c: OK"])

    def test_a_gone_file_copied_back_and_json(self):
        os.remove(self.path("live", "a"))
        self.damage("sub/c", b"charliE")
        status, out, err = self.run_program("-r", "--json", "--repair-from", "nowhere",
                                            "--repair-from", "copy", "--repair-missing",
                                            "--discard-damaged", "live", cwd=self.dir)
        self.assertEqual(status, 0, err)
        objs = [json.loads(line) for line in out.splitlines()]
        said = {o["path"]: (o["outcome"], o.get("from"), o.get("reason")) for o in objs[:-1]}
        self.assertEqual(said["a"], ("REPAIRED", "copy/a", "missing"))
        self.assertEqual(said["sub/c"], ("REPAIRED", "copy/elsewhere/c-renamed", "damage"))
        self.assertEqual(objs[-1]["outcomes"]["REPAIRED"], 2)
        self.assertEqual(objs[-1]["outcomes"]["FAILED"], 0)
        self.assertEqual(self.read("live", "a"), b"alpha")
        self.assertFalse(os.path.exists(self.path("live", "sub", "checksums256", "c.damaged")))
        # The folder of copies that cannot be opened is said, and the others are used.
        self.assertIn(b"nowhere", err)

    def test_nothing_damaged_costs_nothing(self):
        status, out, err = self.run_program("-r", "--repair-from", "no such folder", "live",
                                            cwd=self.dir)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), [b"a: OK", b"b: OK", b"d: OK", b"sub/c: OK"])

    def test_refused_with_update_or_add(self):
        for mode in ("--update", "--add"):
            status, out, err = self.run_program(mode, "--repair-from", "copy", "live",
                                                cwd=self.dir)
            self.assertEqual((status, out), (2, b""))
            self.assertIn(b"--repair-from cannot be combined with --update or --add", err)


if __name__ == "__main__":
    e2e_lib.main()
