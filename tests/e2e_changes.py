#!/usr/bin/env python3
"""End-to-end tests of what sha256sweep-verify tells by looking at a whole folder or tree at
once: files moved or renamed, known by their digests; subfolders recorded as holding checksums,
missed once they are gone or have lost them; and links that can never have a checksum, passed
over.

Usage: e2e_changes.py [--emulator EMULATOR] VERIFY --sweep SWEEP [--sanitized]

Each case checks the exact standard output, standard error and exit status, and every checksum
file and folder record afterwards.
"""
import json
import os
import shutil
import stat
import subprocess
import unittest

import e2e_lib
import e2e_verify
from e2e_lib import LIMIT, sha, windows
from e2e_update import UNREAD, Updating, summary as update_summary, well_formed_but_not_ours
from e2e_verify import ENOENT, ENOTDIR, P, large_warning, lines, posix_only, warnings


def summary(moved=0, **counts):
    """The last line of a run that wrote or removed anything. The moves follow the replaced
    count and come before the re-dated one, which no case here has."""
    assert "redated" not in counts
    return update_summary(**counts) + (f", {moved} moved" if moved else "")


def lost(count):
    """The warning of a tree's check that missed recorded folders."""
    if count == 1:
        return P + "WARNING: 1 recorded folder is missing or has lost its checksums"
    return P + f"WARNING: {count} recorded folders are missing or have lost their checksums"


class Changes(Updating):
    def stage(self, files):
        """Files with their checksum files: {path: content}, or {path: (content, the checksum
        file's content)}."""
        for name, content in files.items():
            stored = sha(content) if isinstance(content, bytes) else content[1]
            content = content if isinstance(content, bytes) else content[0]
            os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
            self.write(name, content)
            self.store(name, stored)

    def change(self, steps):
        """Moves, removals and writes, in order: ("mv", from, to), ("rm", path),
        ("write", path, content), ("mkdir", path), and ("age", path, seconds) to set a file's
        time relative to that of its checksum file."""
        for step, name, *rest in steps:
            if step == "mv":
                os.makedirs(os.path.dirname(self.path(rest[0])) or self.dir, exist_ok=True)
                os.rename(self.path(name), self.path(rest[0]))
            elif step == "rm":
                os.remove(self.path(name))
            elif step == "write":
                self.write(name, rest[0])
            elif step == "mkdir":
                os.mkdir(self.path(name))
            else:
                self.set_time(name, rest[0])

    def entries(self, suffix, top=""):
        """The entries ending in `suffix` of every checksums256 below `top`, by the path they
        stand for ('/' between folders, relative to `top`): their contents."""
        found = {}
        for root, dirs, _ in os.walk(self.path(top)):
            if "checksums256" in dirs:
                rel = os.path.relpath(root, self.path(top))
                prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
                sums = os.path.join(root, "checksums256")
                for n in os.listdir(sums):
                    if n.endswith(suffix):
                        p = os.path.join(sums, n)
                        data = None
                        if stat.S_ISREG(os.lstat(p).st_mode):
                            with open(p, "rb") as f:
                                data = f.read()
                        found[prefix + n[:-len(suffix)]] = data
            dirs[:] = [d for d in dirs if d != "checksums256"]
        return found

    def stored(self, top=""):
        return self.entries(".checksum", top)

    def recorded(self, top=""):
        """The folders recorded as holding checksums, each by a regular file that holds the
        folder's identity, or nothing where the system gives none."""
        found = self.entries(".folder", top)
        for name, data in found.items():
            self.assertLessEqual(len(data), 128, name)
            self.assertNotIn(b"\n", data, name)
        return sorted(found)


# Files moved, renamed, copied and changed between two runs. Each case: its files with checksum
# files, what happens to them, whether the tree is checked (-r), and what the run makes of it:
# new paths paired with gone ones, gone files left over, new files left over, files as they
# were, and files changed without a later time.
MOVES = [
    ("renamed in its folder", {"a": (b"A", well_formed_but_not_ours(b"A")), "keep": b"K"},
     [("mv", "a", "z")], False,
     dict(moved=[("z", "a")], ok=["keep"])),
    ("renamed and changed: no move", {"a": b"A", "keep": b"K"},
     [("mv", "a", "b"), ("write", "b", b"A, edited")], False,
     dict(gone=["a"], new=["b"], ok=["keep"])),
    ("across folders of a tree", {"sub/x": b"X", "top": b"T", "sub/keep": b"K"},
     [("mv", "sub/x", "x2"), ("mv", "top", "sub/top")], True,
     dict(moved=[("sub/top", "top"), ("x2", "sub/x")], ok=["sub/keep"])),
    ("into a folder never swept", {"x": b"X", "keep": b"K"},
     [("mkdir", "fresh"), ("mv", "x", "fresh/x")], True,
     dict(moved=[("fresh/x", "x")], ok=["keep"])),
    ("into a subfolder, not checked without -r", {"x": b"X", "keep": b"K"},
     [("mkdir", "sub"), ("mv", "x", "sub/x")], False,
     dict(gone=["x"], ok=["keep"])),
    # b takes a's bytes and a's older time: b looks damaged, and c has the digest of a file
    # that is still there, so neither is a move.
    ("a chain: b to c, then a to b", {"a": b"A", "b": b"B"},
     [("mv", "b", "c"), ("mv", "a", "b"), ("age", "b", -60)], False,
     dict(gone=["a"], new=["c"], damaged=["b"])),
    ("swapped: both keep their names", {"a": b"A", "b": b"B"},
     [("mv", "a", "t"), ("mv", "b", "a"), ("mv", "t", "b"), ("age", "a", -60),
      ("age", "b", -60)], False,
     dict(damaged=["a", "b"])),
    # Nothing tells which of two equal files went where: the first gone path pairs with the
    # first new one, in byte order.
    ("two gone with one digest, one new", {"g1": b"D", "g2": b"D", "keep": b"K"},
     [("mv", "g2", "n"), ("rm", "g1")], False,
     dict(moved=[("n", "g1")], gone=["g2"], ok=["keep"])),
    ("one gone, two new with its digest", {"g": b"D"},
     [("write", "n1", b"D"), ("mv", "g", "n2")], False,
     dict(moved=[("n1", "g")], new=["n2"])),
    ("pairs in byte order of whole paths", {"sub/z": b"D", "y": b"D", "sub/keep": b"K"},
     [("mv", "sub/z", "sub/b"), ("mv", "y", "a")], True,
     dict(moved=[("a", "sub/z"), ("sub/b", "y")], ok=["sub/keep"])),
]

MODES = [[], ["--update"], ["--add"], ["--add", "--prune"]]


def outcome(what, mode):
    """The status, the lines, and the causes, warnings and summary on stderr of a case's
    outcome under a mode."""
    moved, gone, new = what.get("moved", []), what.get("gone", []), what.get("new", [])
    ok, damaged = what.get("ok", []), what.get("damaged", [])
    keeping, adding, prune = bool(mode), "--add" in mode, "--prune" in mode
    report = [(n.encode(), f"MOVED from {was}") for n, was in moved]
    report += [(n.encode(), "REMOVED" if prune else UNREAD) for n in gone]
    report += [(n.encode(), "ADDED" if keeping else "NEW") for n in new]
    if not adding:  # --add does not read files whose checksum file is older
        report += [(n.encode(), "OK") for n in ok]
        report += [(n.encode(), "FAILED") for n in damaged]
    unread = [] if prune else gone
    mismatched = 0 if adding else len(damaged)
    err = [(P + n, ENOENT) for n in sorted(unread)]
    err += warnings(gone=len(unread), mismatched=mismatched,
                    damaged=[] if adding else sorted(damaged))
    done = dict(added=len(new), removed=len(gone) if prune else 0, moved=len(moved))
    if keeping and any(done.values()):
        err.append(summary(**done))
    return 1 if unread or mismatched else 0, lines(*report), err


class Moves(Changes):
    IN_MEMORY = True  # every mode over many trees, each swept and rewritten
    def test_moves_under_each_mode(self):
        for name, files, steps, recursive, what in MOVES:
            for mode in MODES:
                args = mode + (["-r"] if recursive else [])
                with self.subTest(name, args=args):
                    self.tearDown()
                    self.setUp()
                    self.stage(files)
                    self.change(steps)
                    before, stored = self.snapshot(), self.stored()
                    status, out, err = outcome(what, mode)
                    self.assert_run(args, status, out, err)
                    if not mode:
                        self.assertEqual(self.snapshot(), before)  # read-only
                        continue
                    # Each checksum lives under the name its file has now, and only there.
                    expect = dict(stored)
                    for n, was in what.get("moved", []):
                        del expect[was]
                        expect[n] = None
                    for n in what.get("new", []):
                        expect[n] = None
                    if "--prune" in mode:
                        for n in what.get("gone", []):
                            del expect[n]
                    after = self.stored()
                    self.assertEqual(sorted(after), sorted(expect))
                    for n, data in expect.items():
                        if data is None:
                            self.assert_written(n)
                        else:
                            self.assertEqual(after[n], data, n)
                    # The next check finds every file where it is now.
                    settled = dict(what, ok=what.get("ok", []) + what.get("new", []) +
                                   [n for n, _ in what.get("moved", [])],
                                   moved=[], new=[], gone=[] if "--prune" in mode
                                   else what.get("gone", []))
                    status, out, err = outcome(settled, [])
                    self.assert_run(["-r"] if recursive else [], status, out, err)

    def test_moves_shown_quietly_or_not_at_all(self):
        cases = [
            # (arguments, the move's line shown, the summary shown)
            (["--quiet"], True, False),
            (["--status"], False, False),
            (["--add", "--quiet"], True, True),
            (["--update", "--status"], False, False),
        ]
        for args, shown, summarized in cases:
            with self.subTest(args=args):
                self.tearDown()
                self.setUp()
                self.stage({"a": b"A", "keep": b"K"})
                self.change([("mv", "a", "b")])
                self.assert_run(args, 0, lines((b"b", "MOVED from a")) if shown else b"",
                                [summary(moved=1)] if summarized else [])


@posix_only
class MovesOntoAnotherFileSystem(Changes):
    """A file moved onto a tmpfs mounted inside the tree (root only), or off one: its checksum
    file cannot be renamed there, so the new one is written whole on the new name's file
    system, and only then is the old one removed. A step that fails keeps the digest under the
    old name, or under both, and says which step failed."""

    def test_a_checksum_that_crosses_file_systems_is_never_lost(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        erofs = os.strerror(30)
        enospc = os.strerror(28)
        cases = [
            # (the move, the mounted folder's state at the run, status, stderr's cause,
            #  the checksum files left of the two names)
            (("d/a", "mnt/a2"), "as it is", 0, None, {"mnt/a2"}),
            (("mnt/m", "d/m2"), "as it is", 0, None, {"d/m2"}),
            (("d/a", "mnt/a2"), "full", 2, f"./mnt/checksums256/a2.checksum: {enospc}",
             {"d/a"}),
            (("mnt/m", "d/m2"), "read-only", 2, f"./mnt/checksums256/m.checksum: {erofs}",
             {"mnt/m", "d/m2"}),
        ]
        for (was, now), mounted, status, cause, left in cases:
            with self.subTest(was=was, now=now, mounted=mounted):
                self.tearDown()
                self.setUp()
                os.mkdir(self.path("mnt"))
                with e2e_lib.SmallTmpfs(self, self.path("mnt"), "size=64k"):
                    self.stage({"d/a": b"A", "d/keep": b"K", "mnt/m": b"M", "mnt/keep": b"k"})
                    self.assert_run(["-r", "--add"], 0, b"", [])
                    digest = self.stored()[was]
                    shutil.move(self.path(was), self.path(now))  # a copy, then a removal
                    if mounted == "full":  # a file can still be made, not written
                        os.mkdir(self.path("mnt", "filler"))
                        with open(self.path("mnt", "filler", "big"), "wb", buffering=0) as f:
                            with self.assertRaises(OSError):
                                while True:
                                    f.write(b"\0" * 4096)
                    elif mounted == "read-only":
                        subprocess.run(["mount", "-o", "remount,ro", self.path("mnt")],
                                       check=True)
                    r, out, err = self.run_program("-r", "--add", "--prune", "--exclude", "filler/",
                                                    cwd=self.dir)
                    self.assertEqual((r, out), (status, lines((now.encode(),
                                                               f"MOVED from {was}"))))
                    causes = [line for line in err.decode().splitlines()
                              if not line.startswith(P + "0 checksums")]
                    self.assertEqual(causes, [P + cause] if cause else [])
                    stored = self.stored()
                    self.assertEqual({n for n in (was, now) if n in stored}, left)
                    for n in left:
                        self.assertEqual(stored[n], digest, n)
                    for folder in ("d", "mnt"):
                        self.assertEqual(self.temporaries(folder), [], folder)


@posix_only
class PosixNames(Changes):
    def test_moved_names_needing_escapes_escape_both(self):
        self.stage({"plain": b"1", "back\\slash": b"2", "a\nb": b"3"})
        self.change([("mv", "plain", "new\nline"), ("mv", "back\\slash", "other"),
                     ("mv", "a\nb", "c\\d")])
        # In byte order of the new names as they are: "c\d", "new<LF>line", "other".
        out = (b"\\c\\\\d: MOVED from a\\nb\n"
               b"\\new\\nline: MOVED from plain\n"
               b"\\other: MOVED from back\\\\slash\n")
        self.assert_run([], 0, out, [])
        self.assert_run(["--add"], 0, out, [summary(moved=3)])
        self.assertEqual(sorted(self.stored()), ["c\\d", "new\nline", "other"])
        for n in ("c\\d", "new\nline", "other"):
            self.assert_written(n)

    def test_recorded_folder_needing_escapes(self):
        os.mkdir(self.path("new\nline"))
        self.write("new\nline/a", b"a")
        self.write("top", b"top")
        status, _, err = self.run_program("-r", "--add")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.recorded(), ["new\nline"])
        shutil.rmtree(self.path("new\nline"))
        self.assert_run(["-r"], 1, lines((b"\\new\\nline/", UNREAD), (b"top", "OK")),
                        [(P + "\\new\\nline/", ENOENT), lost(1)])


# A tree recorded by `-r --add`: sub and deep in the root's checksums256, deep/inner in
# deep's, whose own files are none. Names around "sub/" in byte order: "sub.txt", "sub/",
# "sub0".
TREE = {"sub.txt": b"t", "sub0": b"0", "sub/x": b"x", "deep/inner/w": b"w"}
RECORDED = ["deep", "deep/inner", "sub"]
MISSING, NEW, OK, NONE = "missing", "new", "ok", None
# What a recorded folder that holds no checksum any more is told with.
EMPTIED = "no checksum file left in it or below it"


def to_link_to_deep(test):
    shutil.rmtree(test.path("sub"))
    os.symlink(test.path("deep"), test.path("sub"))  # a link to a folder is never entered


def to_dangling_link(test):
    shutil.rmtree(test.path("sub"))
    os.symlink("/nonexistent", test.path("sub"))


def to_file(test):
    shutil.rmtree(test.path("sub"))
    test.write("sub", b"a file now")


# Each case: how the tree changes, its lines as they differ from TREE's (a recorded folder
# "PATH/" missing, a file new, or no line), the causes of the missing ones, the recorded folders
# after --add and after --add --prune, and whether it needs POSIX.
FOLDERS = [
    ("deleted", lambda t: shutil.rmtree(t.path("sub")),
     {"sub/x": NONE, "sub/": MISSING}, [(P + "sub/", ENOENT)],
     RECORDED, ["deep", "deep/inner"], False),
    # One line for a folder gone with the records inside it.
    ("deleted with a recorded folder of its own", lambda t: shutil.rmtree(t.path("deep")),
     {"deep/inner/w": NONE, "deep/": MISSING}, [(P + "deep/", ENOENT)],
     ["deep", "sub"], ["sub"], False),
    # Its line comes before what the folder holds now; a run that writes its files' checksums
    # again records it again, also where --prune removed its record.
    ("checksums256 deleted", lambda t: shutil.rmtree(t.path("sub", "checksums256")),
     {"sub/x": NEW, "sub/": MISSING}, [P + "sub/: " + EMPTIED],
     RECORDED, RECORDED, False),
    # A folder whose subtree held checksums only below: both have lost them.
    ("checksums256 deleted below a folder of folders",
     lambda t: shutil.rmtree(t.path("deep", "inner", "checksums256")),
     {"deep/inner/w": NEW, "deep/": MISSING, "deep/inner/": MISSING},
     [P + "deep/: " + EMPTIED, P + "deep/inner/: " + EMPTIED],
     RECORDED, RECORDED, False),
    ("replaced by a file", to_file,
     {"sub/x": NONE, "sub": NEW, "sub/": MISSING}, [(P + "sub/", ENOTDIR)],
     RECORDED, ["deep", "deep/inner"], False),
    ("replaced by a link to a folder", to_link_to_deep,
     {"sub/x": NONE, "sub/": MISSING}, [(P + "sub/", ENOTDIR)],
     RECORDED, ["deep", "deep/inner"], True),
    ("replaced by a dangling link", to_dangling_link,
     {"sub/x": NONE, "sub/": MISSING}, [(P + "sub/", ENOTDIR)],
     RECORDED, ["deep", "deep/inner"], True),
    # Made again: the same name, another folder. Its files are new.
    ("deleted and made again", lambda t: (shutil.rmtree(t.path("sub")), os.mkdir(t.path("sub")),
                                          t.write("sub/x", b"x")),
     {"sub/": MISSING, "sub/x": NEW}, [P + "sub/: " + EMPTIED], RECORDED, RECORDED, False),
]


class RecordedFolders(Changes):
    IN_MEMORY = True  # every mode over many trees, each swept and rewritten
    def record_tree(self):
        for n, data in TREE.items():
            os.makedirs(os.path.dirname(self.path(n)), exist_ok=True)
            self.write(n, data)
        status, _, err = self.run_program("-r", "--add")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.recorded(), RECORDED)

    def test_recorded_folder_missing_or_without_checksums(self):
        modes = [["-r"], ["-r", "--add"], ["-r", "--add", "--prune"],
                 ["-r", "--update", "--prune"]]
        for name, change, differs, causes, after_add, after_prune, posix in FOLDERS:
            if posix and windows():
                continue
            for args in modes:
                with self.subTest(name, args=args):
                    self.tearDown()
                    self.setUp()
                    self.record_tree()
                    change(self)
                    kinds = {n: OK for n in TREE}
                    kinds.update(differs)
                    kinds = {n: k for n, k in kinds.items() if k is not NONE}
                    keeping, prune = len(args) > 1, "--prune" in args
                    verdicts = {MISSING: "REMOVED" if prune else UNREAD,
                                NEW: "ADDED" if keeping else "NEW",
                                OK: None if "--add" in args else "OK"}
                    report = [(n.encode(), verdicts[k]) for n, k in kinds.items()
                              if verdicts[k] is not None]
                    missing = sum(1 for k in kinds.values() if k == MISSING)
                    added = sum(1 for k in kinds.values() if k == NEW)
                    err = [] if prune else causes + [lost(missing)]
                    if keeping and (added or prune):
                        err.append(summary(added=added, removed=missing if prune else 0))
                    before = self.snapshot()
                    self.assert_run(args, 0 if prune else 1, lines(*report), err)
                    if not keeping:
                        self.assertEqual(self.snapshot(), before)
                        continue
                    self.assertEqual(self.recorded(), after_prune if prune else after_add)
                    if prune:
                        # Nothing is missed any more.
                        self.assert_run(["-r"], 0, lines(
                            *[(n.encode(), "OK") for n, k in kinds.items() if k != MISSING]), [])

    def test_folders_moved_whole_are_told_by_their_records(self):
        """A recorded folder renamed or moved elsewhere in the tree keeps what its record says
        it is: one line at its new place, no failure; a run that writes moves the record."""
        def rename(t):
            os.rename(t.path("sub"), t.path("sub2"))

        def move_deeper(t):
            os.rename(t.path("sub"), t.path("deep", "inner", "moved"))

        def move_with_a_recorded_folder(t):
            os.rename(t.path("deep"), t.path("sub", "deep"))

        def copy_and_delete(t):  # another folder with the same files: no move
            shutil.copytree(t.path("sub"), t.path("sub2"))
            shutil.rmtree(t.path("sub"))

        cases = [
            # (change, lines of a plain check, status, records after -r --add)
            (rename, [(b"deep/inner/w", "OK"), (b"sub.txt", "OK"), (b"sub0", "OK"),
                      (b"sub2/", "MOVED from sub/"), (b"sub2/x", "OK")], 0,
             ["deep", "deep/inner", "sub2"]),
            (move_deeper, [(b"deep/inner/moved/", "MOVED from sub/"),
                           (b"deep/inner/moved/x", "OK"), (b"deep/inner/w", "OK"),
                           (b"sub.txt", "OK"), (b"sub0", "OK")], 0,
             ["deep", "deep/inner", "deep/inner/moved"]),
            (move_with_a_recorded_folder, [(b"sub.txt", "OK"), (b"sub/deep/", "MOVED from deep/"),
                                           (b"sub/deep/inner/w", "OK"), (b"sub/x", "OK"),
                                           (b"sub0", "OK")], 0,
             ["sub", "sub/deep", "sub/deep/inner"]),
            (copy_and_delete, [(b"deep/inner/w", "OK"), (b"sub.txt", "OK"), (b"sub/", UNREAD),
                               (b"sub0", "OK"), (b"sub2/x", "OK")], 1,
             ["deep", "deep/inner", "sub", "sub2"]),
        ]
        for change, report, status, after in cases:
            with self.subTest(change.__name__):
                self.tearDown()
                self.setUp()
                self.record_tree()
                if not self.entries(".folder")["sub"]:
                    self.skipTest("this file system gives folders no time of birth")
                change(self)
                before = self.snapshot()
                err = [(P + "sub/", ENOENT), lost(1)] if status else []
                self.assert_run(["-r", "--quiet"], status,
                                lines(*[(n, v) for n, v in report if v != "OK"]), err)
                self.assertEqual(self.snapshot(), before)
                self.assert_run(["-r"], status, lines(*report), err)
                moved = [(n, v) for n, v in report if v.startswith("MOVED")]
                self.assert_run(["-r", "--add"], status,
                                lines(*moved + ([(b"sub/", UNREAD)] if status else [])),
                                err + ([summary(moved=len(moved))] if moved else []))
                self.assertEqual(self.recorded(), after)
                if not status:
                    # Nothing left to tell.
                    self.assert_run(["-r", "--quiet"], 0, b"", [])

    def test_files_moved_out_of_a_folder_moved_whole_name_their_old_path(self):
        """A file moved out of a recorded folder that was then moved whole was, when its
        checksum was made, under the folder's old name: its line names that path."""
        tree = {"d1/a": b"A", "d1/keep": b"K", "d1/sub/s": b"S", "d2/c": b"C"}
        # Wine gives a folder, for its time of creation, the time of its last change where
        # Linux keeps no time of birth: a file moved out of it makes it another folder there.
        steady_folders = not (windows() and e2e_lib.EMULATOR)
        cases = [
            # (name, moves in order, the MOVED lines of a check)
            ("moved out, then its folder renamed",
             [("d1/a", "d2/a2"), ("d1", "d3")],
             [(b"d2/a2", "MOVED from d1/a"), (b"d3/", "MOVED from d1/")]),
            ("moved out of a subfolder, then the folder renamed",
             [("d1/sub/s", "d2/s2"), ("d1", "d3")],
             [(b"d2/s2", "MOVED from d1/sub/s"), (b"d3/", "MOVED from d1/")]),
            ("moved out, then its folder moved into another",
             [("d1/a", "a2"), ("d1", "d2/in")],
             [(b"a2", "MOVED from d1/a"), (b"d2/in/", "MOVED from d1/")]),
            ("moved within a tree whose folders stay",
             [("d1/a", "d2/a2")],
             [(b"d2/a2", "MOVED from d1/a")]),
            ("a folder moved with its files, nothing else",
             [("d1", "d3")],
             [(b"d3/", "MOVED from d1/")]),
        ]
        for name, steps, moved in cases:
            if not steady_folders and len(steps) > 1 and steps[0][0].count("/") == 1:
                continue
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                for n, data in tree.items():
                    os.makedirs(os.path.dirname(self.path(n)), exist_ok=True)
                    self.write(n, data)
                status, _, err = self.run_program("-r", "--add")
                self.assertEqual(status, 0, err)
                if not self.entries(".folder")["d1"]:
                    self.skipTest("this file system gives folders no time of birth")
                self.change([("mv", a, b) for a, b in steps])
                self.assert_run(["-r", "--quiet"], 0, lines(*moved), [])
                status, out, _ = self.run_program("-r", "--json")
                said = {o["path"]: o.get("from") for o in map(json.loads, out.splitlines()[:-1])}
                self.assertEqual({n.decode(): v[len("MOVED from "):] for n, v in moved},
                                 {n: f for n, f in said.items() if f is not None})
                self.assert_run(["-r", "--add", "--quiet"], 0, lines(*moved),
                                [summary(moved=len(moved))])
                self.assert_run(["-r", "--quiet"], 0, b"", [])

    def test_plural_warning(self):
        self.record_tree()
        shutil.rmtree(self.path("sub"))
        shutil.rmtree(self.path("deep"))
        self.assert_run(["-r"], 1, lines((b"deep/", UNREAD), (b"sub.txt", "OK"),
                                         (b"sub/", UNREAD), (b"sub0", "OK")),
                        [(P + "deep/", ENOENT), (P + "sub/", ENOENT), lost(2)])

    def test_records_only_where_a_subtree_holds_checksums(self):
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                # The tree is a folder of its own: its root is recorded nowhere.
                new = ["tree/top", "tree/a/x", "tree/a/deep/y", "tree/only-sub/deeper/y"]
                for n in new:
                    os.makedirs(os.path.dirname(self.path(n)), exist_ok=True)
                    self.write(n, n.encode())
                self.stage({"tree/stored/s": b"s"})  # recorded for the checksums it had
                os.mkdir(self.path("tree", "empty"))
                os.mkdir(self.path("tree", "large-only"))
                self.sparse("tree/large-only/big", LIMIT)  # never gets a checksum
                if not windows():
                    os.symlink("a", self.path("tree", "link"))  # never entered
                    os.mkdir(self.path("tree", "links-only"))
                    os.symlink("../a", self.path("tree", "links-only", "a"))
                report = [(n[len("tree/"):].encode(), "ADDED") for n in new]
                if mode == "--update":
                    report.append((b"stored/s", "OK"))
                self.assert_run([mode, "-r", "tree"], 0, lines(*report),
                                [large_warning(1), summary(added=len(new), large=1)])
                self.assertEqual(self.recorded("tree"),
                                 ["a", "a/deep", "only-sub", "only-sub/deeper", "stored"])
                self.assertFalse(os.path.lexists(self.path("checksums256")))  # none above it
                # A second run records nothing new.
                before = self.snapshot()
                self.assert_run(["--add", "-r", "tree"], 0, b"", [large_warning(1)])
                self.assertEqual(self.snapshot(), before)

    def test_never_recorded_without_r_or_by_a_plain_check(self):
        cases = [
            # (arguments, status, stdout)
            (["-r"], 0, lines((b"sub/inner/y", "NEW"), (b"sub/x", "OK"), (b"top", "NEW"))),
            (["--add"], 0, lines((b"top", "ADDED"))),
            (["--update"], 0, lines((b"top", "ADDED"))),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                self.tearDown()
                self.setUp()
                self.stage({"sub/x": b"x"})
                os.mkdir(self.path("checksums256"))
                os.mkdir(self.path("sub", "inner"))
                self.write("sub/inner/y", b"y")
                self.write("top", b"top")
                status_, out_, err_ = self.run_program(*args)
                self.assertEqual((status_, out_), (status, out), err_)
                self.assertEqual(self.recorded(), [])

    def test_the_sweep_and_a_check_without_r_pass_records_over(self):
        self.record_tree()
        shutil.rmtree(self.path("sub"))
        self.assert_run([], 0, lines((b"sub.txt", "OK"), (b"sub0", "OK")), [])
        self.sweep()
        self.assertEqual(self.recorded(), RECORDED)
        self.assert_run(["-r"], 1, lines((b"deep/inner/w", "OK"), (b"sub.txt", "OK"),
                                         (b"sub/", UNREAD), (b"sub0", "OK")),
                        [(P + "sub/", ENOENT), lost(1)])

    # A folder whose last checksum file the run itself removes (a file pruned, or moved out)
    # holds no checksum afterwards: the same run is to leave no record of it, or the very next
    # check would miss it.
    LEFT_EMPTY = [
        # (what happens to sub's only file, arguments)
        ([("rm", "sub/x")], ["-r", "--add", "--prune"]),
        ([("mv", "sub/x", "x")], ["-r", "--add"]),
        ([("mv", "sub/x", "x")], ["-r", "--add", "--prune"]),
    ]

    def assert_left_without_record(self, recorded_first):
        for steps, args in self.LEFT_EMPTY:
            if recorded_first and "--prune" not in args:
                continue  # a recorded folder that lost its checksums is missed until pruned
            with self.subTest(steps=steps, args=args):
                self.tearDown()
                self.setUp()
                self.stage({"sub/x": b"x", "top": b"top"})
                if recorded_first:
                    self.write("checksums256/sub.folder")
                self.change(steps)
                status, _, err = self.run_program(*args)
                self.assertEqual(status, 0, err)
                self.assertEqual(self.recorded(), [])
                report = [(b"top", "OK")] + ([(b"x", "OK")] if steps[0][0] == "mv" else [])
                self.assert_run(["-r"], 0, lines(*report), [])

    # The run must not record sub from the checksum files it listed before removing the last
    # of them, or the next check takes a tidy-up for lost checksums.
    def test_a_folder_left_without_checksums_is_not_recorded(self):
        self.assert_left_without_record(recorded_first=False)

    # Nor keep the record of a folder whose last checksum file it removed.
    def test_pruning_a_folder_left_without_checksums_removes_its_record(self):
        self.assert_left_without_record(recorded_first=True)


    # Each case: the files a tree is recorded with, the patterns, and the lines of a plain check
    # with them. What the patterns leave out is not looked at, so a folder whose checksums may
    # all be there is never missed, and its record stays.
    LEFT_OUT = [
        ("a folder's only checksums in a folder left out", ["a/cache/f", "top"], ["cache/"],
         ["top"]),
        ("further down", ["a/b/cache/f", "a/b2/g", "top"], ["cache/"], ["a/b2/g", "top"]),
        ("the recorded folder itself left out", ["a/f", "top"], ["a/"], ["top"]),
        ("its only file left out", ["a/x.log", "top"], ["*.log"], ["top"]),
        ("its only folder left out by a pattern of names", ["a/x.log/f", "top"], ["*.log"],
         ["top"]),
    ]

    def test_what_is_left_out_is_never_missed(self):
        modes = [["-r"], ["-r", "--update", "--prune"], ["-r", "--add", "--prune"]]
        for name, files, patterns, seen in self.LEFT_OUT:
            for args in modes:
                with self.subTest(name, args=args):
                    self.tearDown()
                    self.setUp()
                    for n in files:
                        os.makedirs(os.path.dirname(self.path(n)) or self.dir, exist_ok=True)
                        self.write(n, n.encode())
                    status, _, err = self.run_program("-r", "--add")
                    self.assertEqual(status, 0, err)
                    recorded = self.recorded()
                    excluding = [a for p in patterns for a in ("--exclude", p)]
                    report = [] if "--add" in args else [(n.encode(), "OK") for n in seen]
                    self.assert_run(args + excluding, 0, lines(*report), [])
                    self.assertEqual(self.recorded(), recorded)
                    # Taken in again, all is as before.
                    self.assert_run(["-r"], 0, lines(*[(n.encode(), "OK") for n in files]), [])

    def test_pruning_beside_a_folder_left_out_keeps_the_record(self):
        # Its checksums held only by a folder left out, which is not recorded (as a sweep of
        # that folder alone leaves it), the folder may hold checksums still.
        self.stage({"a/cache/f": b"f", "a/gone": b"g", "top": b"t"})
        self.write("checksums256/a.folder")
        os.remove(self.path("a", "gone"))
        self.assert_run(["-r", "--add", "--prune", "--exclude", "cache/"], 0,
                        lines((b"a/gone", "REMOVED")), [summary(removed=1)])
        self.assertEqual(self.recorded(), ["a"])
        self.assert_run(["-r"], 0, lines((b"a/cache/f", "OK"), (b"top", "OK")), [])


@posix_only
class RecordsBacked(Changes):
    """A folder is recorded only where the run leaves a checksum file in it or below it: where
    every write there failed, the next check would miss it."""

    def read_only_folder(self):
        os.makedirs(self.path("sub"))
        self.write("sub/a", b"a")
        self.write("top", b"t")
        e2e_verify.hand_over_to_nobody(self.dir)
        os.chmod(self.path("sub"), 0o555)
        return "sub/a"

    def deeper_than_the_path_limit(self):
        # Linux takes paths of 4,095 bytes: the deepest folder can be listed, and its record
        # written in its parent's checksums256, but no file can be made in its own.
        names = ["d" * 200] * 20 + ["e" * 50]
        fd = os.open(self.dir, os.O_RDONLY)
        try:
            for n in names:
                os.mkdir(n, dir_fd=fd)
                below = os.open(n, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = below
                f = os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd)
                os.write(f, b"f")
                os.close(f)
        finally:
            os.close(fd)
        return "/".join(names) + "/f"

    def test_no_record_where_no_checksum_file_could_be_written(self):
        cases = [
            # (how the tree is made, returning the file left without a checksum; whether the
            # run needs to be unprivileged, the cause it fails with)
            (self.read_only_folder, True, "Permission denied"),
            (self.deeper_than_the_path_limit, False, "File name too long"),
        ]
        for stage, unprivileged, cause in cases:
            with self.subTest(stage.__name__):
                self.tearDown()
                self.setUp()
                if unprivileged and not e2e_verify.CAN_RUN_UNPRIVILEGED:
                    self.skipTest("cannot run the program without privileges")
                unwritten = stage()
                try:
                    status, _, err = self.run_program("-r", "--add", unprivileged=unprivileged)
                    self.assertEqual(status, 2, err)
                    self.assertIn(cause.encode(), err)
                    status, out, err = self.run_program("-r")
                    self.assertEqual((status, err), (0, b""), out)
                    self.assertEqual([n for n in out.splitlines() if not n.endswith(b": OK")],
                                     [unwritten.encode() + b": NEW"])
                finally:
                    # Removed by handles, name by name: no path reaches its depths.
                    top = self.path(unwritten.split("/")[0])
                    os.chmod(top, 0o755)
                    shutil.rmtree(top)


@posix_only
class Links(Changes):
    def test_links_that_can_never_have_a_checksum_get_no_line(self):
        os.mkdir(self.path("elsewhere"))
        self.write("elsewhere/target", b"target")
        self.write("elsewhere/kept", b"kept")
        os.mkfifo(self.path("elsewhere", "fifo"))
        links = {
            # name: (target, line in a plain check, with --update, with --add)
            "link-dir": (self.path("elsewhere"), None, None, None),
            "link-fifo": (self.path("elsewhere", "fifo"), None, None, None),
            "link-dev": ("/dev/null", None, None, None),
            "dangling": ("/nonexistent", None, None, None),
            "link-file": (self.path("elsewhere", "target"), "NEW", "ADDED", "ADDED"),
            "link-kept": (self.path("elsewhere", "kept"), "OK", "OK", None),
            "link-gone": (self.path("elsewhere", "gone"), UNREAD, UNREAD, UNREAD),
        }
        layouts = [("tree/", ["tree"]), ("tree/sub/", ["-r", "tree"])]
        for (prefix, where), (column, mode) in [
                (layout, m) for layout in layouts
                for m in [(1, []), (2, ["--update"]), (3, ["--add"])]]:
            with self.subTest(prefix=prefix, mode=mode):
                if os.path.exists(self.path("tree")):
                    shutil.rmtree(self.path("tree"))
                os.makedirs(self.path(prefix))
                os.mkdir(self.path("tree", "checksums256"))
                for n, (target, *_) in links.items():
                    os.symlink(target, self.path(prefix + n))
                self.store(prefix + "link-kept", sha(b"kept"))
                self.store(prefix + "link-gone", sha(b"gone"))
                os.mkdir(self.path("tree", "links-only"))  # nothing there can have a checksum
                os.symlink(self.path("elsewhere"), self.path("tree", "links-only", "l"))
                name = prefix[len("tree/"):]
                report = [((name + n).encode(), v[column]) for n, v in links.items()
                          if v[column] is not None]
                err = [(P + name + "link-gone", ENOENT)] + warnings(gone=1)
                if mode:
                    err.append(summary(added=1))
                before = self.snapshot()
                self.assert_run(mode + where, 1, lines(*report), err)
                if not mode:
                    self.assertEqual(self.snapshot(), before)
                    continue
                self.assertEqual(sorted(self.stored("tree")),
                                 [name + n for n in ("link-file", "link-gone", "link-kept")])
                self.assert_written(prefix + "link-file")
                self.assertEqual(self.recorded("tree"), ["sub"] if name else [])
                self.assertFalse(os.path.lexists(self.path("tree", "links-only", "checksums256")))


if __name__ == "__main__":
    e2e_lib.main()
