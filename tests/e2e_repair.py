#!/usr/bin/env python3
"""End-to-end tests of repairs from a second copy (--repair-from): what the report says of each
damaged or gone file, the exit status, the summary, and what is left on disk.

Usage: e2e_repair.py [--emulator EMULATOR] VERIFY --sweep SWEEP [--sanitized]

The repair machinery itself (copies found by path, by checksum files and by content, kills,
full disks, links) has its own unit tests; these cases follow a whole run.
"""
import json
import os
import re
import shutil

import e2e_lib
from e2e_lib import sha, windows
from e2e_verify import (EACCES, ENOENT, ENOTDIR, P, USAGE, Verify, hand_over_to_nobody,
                        needs_unprivileged_runs)

ENAMETOOLONG = 36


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

    def kept(self, *folder):
        """The damaged versions kept in FOLDER's checksums256: {name: content}."""
        sums = self.path(*folder, "checksums256")
        return {n: self.read(*folder, "checksums256", n) for n in os.listdir(sums)
                if n.endswith(".damaged")}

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

    def test_each_damage_after_a_repair_is_repaired_and_kept(self):
        # (label, the damages of a, one repair after each, the versions kept in the end)
        cases = [
            ("three damages", [b"alphA", b"alpHa", b"aLpha"],
             {"a.damaged": b"alphA", "a.1.damaged": b"alpHa", "a.2.damaged": b"aLpha"}),
            ("the same damage twice", [b"alphA", b"alphA"], {"a.damaged": b"alphA"}),
            ("an older damage again", [b"alphA", b"alpHa", b"alphA"],
             {"a.damaged": b"alphA", "a.1.damaged": b"alpHa"}),
            ("the newest damage again", [b"alphA", b"alpHa", b"alpHa"],
             {"a.damaged": b"alphA", "a.1.damaged": b"alpHa"}),
        ]
        for label, damages, kept in cases:
            with self.subTest(label):
                for name in self.kept("live"):
                    os.remove(self.path("live", "checksums256", name))
                for n, damage in enumerate(damages):
                    self.damage("a", damage)
                    got = self.run_program("--repair-from", "copy", "live", cwd=self.dir)
                    self.assertEqual(got, (0, b"a: REPAIRED from copy/a\nb: OK\nd: OK\n",
                                           (P + "1 file repaired, 0 not repairable\n").encode()),
                                     n)
                    self.assertEqual(self.read("live", "a"), b"alpha")
                self.assertEqual(self.kept("live"), kept)
                self.assertEqual(os.stat(self.path("live", "a")).st_mtime_ns, 10**18)

    def test_kept_versions_are_no_checksums(self):
        # Two repairs of a, one of sub/c: then every run passes their versions over, and leaves
        # them.
        for damage in (b"alphA", b"alpHa"):
            self.damage("a", damage)
            self.damage("sub/c", damage)
            status, out, err = self.run_program("-r", "--repair-from", "copy", "live",
                                                cwd=self.dir)
            self.assertEqual(status, 0, err)
        kept = ({"a.damaged": b"alphA", "a.1.damaged": b"alpHa"},
                {"c.damaged": b"alphA", "c.1.damaged": b"alpHa"})
        self.assertEqual((self.kept("live"), self.kept("live", "sub")), kept)
        everything = b"a: OK\nb: OK\nd: OK\nsub/c: OK\n"
        for args, out in [(["-r"], everything), (["-r", "--update", "--prune"], everything),
                          (["-r", "--add", "--prune"], b""), (["-r"], everything)]:
            with self.subTest(args=args):
                self.assertEqual(self.run_program(*args, "live", cwd=self.dir), (0, out, b""))
                self.assertEqual((self.kept("live"), self.kept("live", "sub")), kept)
        self.sweep(cwd=self.path("live"))
        self.assertEqual((self.kept("live"), self.kept("live", "sub")), kept)

    def test_a_name_too_long_for_another_version(self):
        # NAME.checksum holds the most bytes a name may have: NAME.damaged fits, NAME.1.damaged
        # does not, and the second repair is undone.
        name = "n" * (255 - len(".checksum"))
        self.tree(self.path("live"), {name: b"november"})
        self.tree(self.path("copy"), {name: b"november"})
        self.damage(name, b"novembeR")
        status, out, err = self.run_program("--repair-from", "copy", "live", cwd=self.dir)
        self.assertEqual((status, self.read("live", name)), (0, b"november"), err)
        self.damage(name, b"Rovember")
        status, out, err = self.run_program("--repair-from", "copy", "live", cwd=self.dir)
        self.assertEqual((status, out.splitlines()[-1]), (2, name.encode() + b": FAILED"), err)
        too_long = P + "checksums256/" + name + ".1.damaged"
        self.assertRegex(err.decode(), "(?m)^" + re.escape(too_long) + ": " +
                         ("[^\n]+" if windows() else re.escape(os.strerror(ENAMETOOLONG))) + "$")
        self.assertIn((P + "0 files repaired, 1 not repairable\n").encode(), err)
        self.assertEqual(self.read("live", name), b"Rovember")
        self.assertEqual(self.kept("live"), {name + ".damaged": b"novembeR"})
        self.assertEqual([n for n in os.listdir(self.path("live", "checksums256"))
                          if n.endswith(".tmp")], [])

    def test_a_copy_that_is_no_folder_is_a_usage_error(self):
        self.damage("a", b"alphA")
        # (the folders of copies, the one complained of, the system's error)
        cases = [
            (["nowhere"], "nowhere", ENOENT),
            (["copy/a"], "copy/a", ENOTDIR),
            (["copy", "nowhere"], "nowhere", ENOENT),
            (["nowhere", "copy/a"], "nowhere", ENOENT),
        ]
        for copies, bad, error in cases:
            with self.subTest(copies=copies):
                args = [a for c in copies for a in ("--repair-from", c)]
                status, out, err = self.run_program("-r", *args, "live", cwd=self.dir)
                self.assertEqual((status, out), (2, b""), err)
                self.assert_stderr(err, [(P + f"bad folder '{bad}' for --repair-from", error),
                                         USAGE[:-1]])
        self.assertEqual(self.read("live", "a"), b"alphA")  # nothing checked, nothing mended
        self.assertEqual(self.kept("live"), {})

    def test_a_gone_file_copied_back_and_json(self):
        os.remove(self.path("live", "a"))
        self.damage("sub/c", b"charliE")
        os.mkdir(self.path("empty"))
        status, out, err = self.run_program("-r", "--json", "--repair-from", "empty",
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
        # A folder of copies without the copies is passed over for the next one.
        self.assertEqual(err, (P + "2 files repaired, 0 not repairable\n").encode())

    def test_nothing_damaged_costs_nothing(self):
        status, out, err = self.run_program("-r", "--repair-from", "copy", "live",
                                            cwd=self.dir)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out.splitlines(), [b"a: OK", b"b: OK", b"d: OK", b"sub/c: OK"])

    @needs_unprivileged_runs
    def test_an_unreadable_folder_of_copies_is_a_usage_error(self):
        if windows():
            self.skipTest("Wine cannot run as another user")
        self.damage("a", b"alphA")
        os.mkdir(self.path("locked"))
        hand_over_to_nobody(self.dir)
        os.chmod(self.path("locked"), 0)
        status, out, err = self.run_program("--repair-from", "locked", "live", cwd=self.dir,
                                            unprivileged=True)
        self.assertEqual((status, out), (2, b""), err)
        self.assert_stderr(err, [(P + "bad folder 'locked' for --repair-from", EACCES),
                                 USAGE[:-1]])
        self.assertEqual(self.read("live", "a"), b"alphA")

    def test_refused_with_update_or_add(self):
        for mode in ("--update", "--add"):
            status, out, err = self.run_program(mode, "--repair-from", "copy", "live",
                                                cwd=self.dir)
            self.assertEqual((status, out), (2, b""))
            self.assertIn(b"--repair-from cannot be combined with --update or --add", err)


if __name__ == "__main__":
    e2e_lib.main()
