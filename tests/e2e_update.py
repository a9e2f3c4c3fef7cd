#!/usr/bin/env python3
"""End-to-end tests of sha256sweep-verify's update modes: --update and --add write checksum
files where plain checking only reports, and --prune removes those whose file is gone.

Usage: e2e_update.py [--emulator EMULATOR] VERIFY --sweep SWEEP [--sanitized]

Each case checks the exact standard output, standard error and exit status, and what became of
every checksum file: written with its file's digest and dated no earlier than its file, left
byte for byte and time as it was, or removed.
"""
import fnmatch
import itertools
import os
import signal
import stat
import subprocess
import time
import unittest

import e2e_lib
from e2e_lib import LIMIT, SmallTmpfs, sha, windows
from e2e_verify import (EACCES, EISDIR, ENOENT, MODIFIED, P, ZERO, Verify, hand_over_to_nobody,
                        large_warning, lines, needs_unprivileged_runs, posix_only, warnings)

USAGE = ("Usage: sha256sweep-verify [-r | --recursive] [--quiet | --status] "
         "[-u | --update | -a | --add [--prune]] [--exclude PATTERN]... "
         "[--exclude-from FILE]... [--scrub AMOUNT] [--max-size SIZE] [--json] [--metrics FILE] "
         "[--shard K/N] [--files-from FILE [-0]] [--repair-from DIR]... [--repair-missing] "
         "[--search-by-content] [--discard-damaged] [--import MANIFEST]... "
         "[--export FORMAT] [FOLDER]")
UNREAD = "FAILED open or read"
IMPROPER = "FAILED improperly formatted checksum file"
REPLACED = "REPLACED improperly formatted checksum file"
ENOSPC, ENAMETOOLONG = 28, 36
DAY_NS = 86_400 * 10**9

# What becomes of a checksum file: left byte for byte and time as it was; written with its
# file's digest; removed; never there.
KEPT, WRITTEN, REMOVED, NONE = "kept", "written", "removed", "none"
FOLDER, LARGE = object(), object()  # stand for a file's content: a folder, a sparse 256 MiB


def well_formed_but_not_ours(data):
    """A valid checksum file that the program never writes itself (upper case, CRLF): when it
    comes out as 64 lower-case digits, it was rewritten."""
    return sha(data).upper() + b"\r\n"


def summary(added=0, updated=0, removed=0, replaced=0, redated=0, large=0):
    text = P + f"{added} checksum{'' if added == 1 else 's'} added, {updated} updated, " \
               f"{removed} removed"
    if replaced:
        text += f", {replaced} replaced"
    if redated:
        text += f", {redated} re-dated"
    if large:
        text += f", {large} file{'' if large == 1 else 's'} too large"
    return text


def shown_checksum(name):
    """The checksum file of NAME (a path with '/') as reports show it."""
    folder, _, base = name.rpartition("/")
    parts = ["."] + (folder.split("/") if folder else []) + ["checksums256", base + ".checksum"]
    return ("\\" if windows() else "/").join(parts)


class Updating(Verify):
    def checksum_path(self, name):
        folder, _, base = name.rpartition("/")
        return self.path(folder, "checksums256", base + ".checksum")

    def set_time(self, name, seconds_after_checksum):
        super().set_time(name, seconds_after_checksum)
        if windows():  # Windows keeps times to 100 ns, the checksum file's too
            t = os.stat(self.path(name)).st_mtime_ns // 100 * 100
            os.utime(self.path(name), ns=(t, t))

    def set_whole_times(self, name, seconds_after_checksum):
        """Dates NAME's checksum file to a whole second, and NAME that many seconds later."""
        t = 1_700_000_000 * 10**9
        os.utime(self.checksum_path(name), ns=(t, t))
        t += seconds_after_checksum * 10**9
        os.utime(self.path(name), ns=(t, t))

    def state(self, name):
        """The checksum file of NAME as it stands: kind, mode, time and content; None when
        there is none."""
        p = self.checksum_path(name)
        try:
            st = os.lstat(p)
        except FileNotFoundError:
            return None
        data = None
        if stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                data = f.read()
        return st.st_mode, st.st_mtime_ns, st.st_ctime_ns, data

    def assert_written(self, name):
        """NAME's checksum file is a regular file of exactly the digest of NAME (of its target
        for a link), dated no earlier than NAME."""
        p = self.checksum_path(name)
        self.assertTrue(stat.S_ISREG(os.lstat(p).st_mode), name)
        with open(self.path(name), "rb") as f:
            digest = sha(f.read())
        with open(p, "rb") as f:
            self.assertEqual(f.read(), digest, name)
        self.assertGreaterEqual(os.stat(p).st_mtime_ns, os.stat(self.path(name)).st_mtime_ns, name)

    def assert_outcome(self, name, outcome, before):
        if outcome == KEPT:
            self.assertEqual(self.state(name), before, name)
        elif outcome == WRITTEN:
            self.assert_written(name)
        else:
            self.assertFalse(os.path.lexists(self.checksum_path(name)), name)

    def temporaries(self, folder=""):
        return fnmatch.filter(os.listdir(self.path(folder, "checksums256")), ".sha256sweep-*.tmp")

    def sums_folders(self):
        """The folders that hold a checksums256: paths below the folder with '/', "" for the
        folder itself."""
        found = []
        for root, dirs, _ in os.walk(self.dir):
            if "checksums256" in dirs:
                rel = os.path.relpath(root, self.dir)
                found.append("" if rel == "." else rel.replace(os.sep, "/"))
            dirs[:] = [d for d in dirs if d != "checksums256"]
        return sorted(found)

    def below(self, snapshot, *folders):
        """What a snapshot holds below the folders named."""
        return {p: v for p, v in snapshot.items()
                if any(p.startswith(self.path(f) + os.sep) for f in folders)}


class Whole:
    """Both times in whole seconds, as FAT and some shares keep them: the file's this many
    seconds after its checksum file's."""

    def __init__(self, seconds):
        self.seconds = seconds


# One name per situation, then its line and what becomes of its checksum file under --update
# and under --add. --add opens only files without a checksum file, with a checksum file that is
# not a regular file of 64 to 66 bytes, or later than theirs (by more than 2 s where either
# time is a whole second); --update checks every file. A file gone is pruned where --prune is
# given (see `expected`).
SITUATIONS = [
    # (name, content, its checksum file, seconds from the checksum file's time to the file's,
    #  under --update, under --add)
    ("same", b"same", well_formed_but_not_ours(b"same"), 0, ("OK", KEPT), (None, KEPT)),
    ("touched", b"touched", well_formed_but_not_ours(b"touched"), 60,
     ("OK", WRITTEN), (None, WRITTEN)),  # re-dated: a later file is never taken for edited
    ("touched-1s", b"t1", well_formed_but_not_ours(b"t1"), 1, ("OK", WRITTEN), (None, WRITTEN)),
    ("touched-whole-1s", b"tw", well_formed_but_not_ours(b"tw"), Whole(1),
     ("OK", WRITTEN), (None, KEPT)),
    ("new", b"new", None, None, ("ADDED", WRITTEN), ("ADDED", WRITTEN)),
    ("edited", b"now", sha(b"then"), 60, ("UPDATED", WRITTEN), ("UPDATED", WRITTEN)),
    ("edited-2.5s", b"now", sha(b"then"), 2.5, ("UPDATED", WRITTEN), ("UPDATED", WRITTEN)),
    ("edited-1s", b"now", sha(b"then"), 1, ("UPDATED", WRITTEN), ("UPDATED", WRITTEN)),
    ("edited-whole-3s", b"now", sha(b"then"), Whole(3), ("UPDATED", WRITTEN),
     ("UPDATED", WRITTEN)),
    ("damaged", b"now", sha(b"then"), 0, ("FAILED", KEPT), (None, KEPT)),
    ("damaged-whole-2s", b"now", sha(b"then"), Whole(2), ("FAILED", KEPT), (None, KEPT)),  # FAT
    ("damaged-whole-1s", b"now", sha(b"then"), Whole(1), ("FAILED", KEPT), (None, KEPT)),
    ("empty", b"e", b"", 0, (REPLACED, WRITTEN), (REPLACED, WRITTEN)),
    ("short", b"s", sha(b"s")[:63], 0, (REPLACED, WRITTEN), (REPLACED, WRITTEN)),
    ("long", b"l", sha(b"l") + b"\r\n\n", 0, (REPLACED, WRITTEN), (REPLACED, WRITTEN)),  # 67 bytes
    ("garbage", b"g", b"z" * 64, 0, (REPLACED, WRITTEN), (None, KEPT)),  # the size of a good one
    ("gone", None, sha(b"gone"), None, (UNREAD, KEPT), (UNREAD, KEPT)),
    ("folder", FOLDER, ZERO, None, (UNREAD, KEPT), (UNREAD, KEPT)),  # a file become a folder
    ("large", LARGE, None, None, (None, NONE), (None, NONE)),  # not selected: a warning
]
CAUSES = {"gone": ENOENT, "folder": EISDIR}


def expected(situation, mode, prune):
    name, *_, update, add = situation
    if name == "gone" and prune:
        return "REMOVED", REMOVED
    return update if mode == "--update" else add


def counts(outcomes, names=None):
    """The summary's counts and the warnings' of (line, outcome) pairs, of the files `names`
    in the report's order."""
    outcomes = list(outcomes)
    verdicts = [line for line, _ in outcomes]
    done = dict(added=verdicts.count("ADDED"), updated=verdicts.count("UPDATED"),
                removed=verdicts.count("REMOVED"), replaced=verdicts.count(REPLACED),
                redated=sum(1 for line, o in outcomes if line in ("OK", None) and o == WRITTEN))
    gone = sum(1 for n, line in zip(names or [], verdicts)
               if line == UNREAD and CAUSES.get(n.rpartition("/")[2]) == ENOENT)
    failed = dict(unreadable=verdicts.count(UNREAD) - gone, gone=gone,
                  mismatched=verdicts.count("FAILED"),
                  damaged=sorted(n for n, line in zip(names or [], verdicts) if line == "FAILED"),
                  large=sum(1 for n in names or [] if n.rpartition("/")[2] == "large"))
    done["large"] = failed["large"]
    return done, failed


class Situations(Updating):
    def stage(self, prefix, situations):
        """Stages the situations below `prefix` ("" or "sub/"); returns the checksum files as
        they stand."""
        if prefix:
            os.mkdir(self.path(prefix))
        for name, content, stored, after, *_ in situations:
            n = prefix + name
            if content is FOLDER:
                os.mkdir(self.path(n))
            elif content is LARGE:
                self.sparse(n, LIMIT)
            elif content is not None:
                self.write(n, content)
            if stored is not None:
                self.store(n, stored)
                if isinstance(after, Whole):
                    self.set_whole_times(n, after.seconds)
                elif after is not None:
                    self.set_time(n, after)
        return {s[0]: self.state(prefix + s[0]) for s in situations}

    def test_every_situation_in_each_mode(self):
        modes = [("--update", False), ("--update", True), ("--add", False), ("--add", True)]
        layouts = [("", []), ("sub/", ["-r"])]  # in the folder, and in a subfolder of a tree
        shows = [([], lambda line: True, True),
                 (["--quiet"], lambda line: line != "OK", True),
                 (["--status"], lambda line: False, False)]  # causes only, as plain
        for (mode, prune), (prefix, recursive), (show, shown, summarized) in itertools.product(
                modes, layouts, shows):
            args = [mode] + (["--prune"] if prune else []) + recursive + show
            with self.subTest(args=args):
                self.tearDown()
                self.setUp()
                before = self.stage(prefix, SITUATIONS)
                outcomes = {s[0]: expected(s, mode, prune) for s in SITUATIONS}
                done, failed = counts(outcomes.values(), [prefix + n for n in outcomes])
                out = lines(*[((prefix + n).encode(), line) for n, (line, _) in outcomes.items()
                              if line is not None and shown(line)])
                err = [(P + prefix + n, CAUSES[n]) for n in sorted(CAUSES)
                       if outcomes[n][0] == UNREAD]
                if summarized:
                    err += warnings(**failed) + [summary(**done)]
                self.assert_run(args, 1 if failed["unreadable"] + failed["mismatched"] else 0,
                                out, err)
                for n, (_, outcome) in outcomes.items():
                    self.assert_outcome(prefix + n, outcome, before[n])
                # A checksums256 only where a checksum file is, and with -r in the parent of
                # such a folder, where it is recorded.
                self.assertEqual(self.sums_folders(), ([""] if recursive else []) + [prefix[:-1]])
                if recursive:
                    self.assertEqual(os.listdir(self.path("checksums256")),
                                     [prefix[:-1] + ".folder"])

    def test_an_edit_a_second_after_its_checksum_is_told_and_taken_in(self):
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                self.write("log", b"v1\n")
                self.assert_run(["--add"], 0, lines((b"log", "ADDED")), [summary(added=1)])
                with open(self.path("log"), "ab") as f:
                    f.write(b"v2\n")
                # A second after its checksum file, both times with a fraction as the system
                # keeps them.
                t = os.stat(self.checksum_path("log")).st_mtime_ns // 10**9 * 10**9 + 5 * 10**8
                os.utime(self.checksum_path("log"), ns=(t, t))
                os.utime(self.path("log"), ns=(t + 10**9, t + 10**9))
                self.assert_run([], 1, lines((b"log", MODIFIED)), warnings(mismatched=1))
                self.assert_run([mode], 0, lines((b"log", "UPDATED")), [summary(updated=1)])
                self.assert_written("log")
                self.assert_run([], 0, lines((b"log", "OK")), [])

    def test_pruning_alone_is_status_0(self):
        for mode, report in [("--add", []), ("--update", [(b"same", "OK")])]:
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                self.write("same", b"same")
                self.store("same", sha(b"same"))
                self.store("gone", sha(b"gone"))
                self.assert_run([mode, "--prune"], 0, lines((b"gone", "REMOVED"), *report),
                                [summary(removed=1)])
                self.assertEqual(os.listdir(self.path("checksums256")), ["same.checksum"])


class Selection(Updating):
    def test_folder_never_swept_gets_its_checksums_even_without_r(self):
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                names = ["a", "b b", "c.txt"]
                for n in names:
                    self.write(n, n.encode())
                self.sparse("large", LIMIT)
                self.assert_run([mode], 0, lines(*[(n.encode(), "ADDED") for n in names]),
                                [large_warning(1), summary(added=3, large=1)])
                for n in names:
                    self.assert_written(n)
                self.assertFalse(os.path.lexists(self.checksum_path("large")))
                # An empty folder gets no checksums256.
                os.mkdir(self.path("empty"))
                self.assert_run([mode, "empty"], 0, b"", [])
                self.assertEqual(os.listdir(self.path("empty")), [])

    def test_tree_gets_checksums256_only_where_a_checksum_is_written(self):
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                # Paths in byte order, a folder's where its name and a '/' fall.
                names = ["top", "a b", "a/x", "a0", "only-sub/deeper/y"]
                for n in names:
                    os.makedirs(os.path.dirname(self.path(n)), exist_ok=True)
                    self.write(n, n.encode())
                os.mkdir(self.path("empty"))
                os.mkdir(self.path("large-only"))
                self.sparse("large-only/big", LIMIT)
                self.assert_run([mode, "-r"], 0, lines(*[(n.encode(), "ADDED") for n in names]),
                                [large_warning(1), summary(added=len(names), large=1)])
                for n in names:
                    self.assert_written(n)
                # And where a folder below holds checksums, to record it.
                self.assertEqual(self.sums_folders(), ["", "a", "only-sub", "only-sub/deeper"])
                self.assertEqual(os.listdir(self.path("only-sub", "checksums256")),
                                 ["deeper.folder"])

    def test_a_file_dated_in_the_future_dates_its_checksum_file_and_a_second_run_writes_nothing(
            self):
        for first in ("--add", "--update"):
            with self.subTest(first=first):
                self.tearDown()
                self.setUp()
                # A time to 100 ns, as Windows keeps them, and finer than whole seconds.
                future = (time.time_ns() // 10**9 * 10**9) + DAY_NS + 523_456_700
                self.write("future-new", b"new")
                self.write("future-edited", b"now")
                self.store("future-edited", sha(b"then"))
                self.write("future-touched", b"touched")
                self.store("future-touched", well_formed_but_not_ours(b"touched"))
                for n in ("future-new", "future-edited", "future-touched"):
                    os.utime(self.path(n), ns=(future, future))
                self.write("past", b"past")
                report = [(b"future-new", "ADDED"), (b"future-edited", "UPDATED"),
                          (b"past", "ADDED")]
                if first == "--update":
                    report.append((b"future-touched", "OK"))
                self.assert_run([first], 0, lines(*report),
                                [summary(added=2, updated=1, redated=1)])
                for n in ("future-new", "future-edited", "future-touched", "past"):
                    self.assert_written(n)
                for n in ("future-new", "future-edited", "future-touched"):
                    self.assertEqual(os.stat(self.checksum_path(n)).st_mtime_ns, future, n)
                before = self.snapshot()
                self.assert_run(["--add"], 0, b"", [])
                self.assert_run(["--update"], 0, lines(
                    *[(n, "OK") for n in (b"future-new", b"future-edited", b"future-touched",
                                          b"past")]), [])
                self.assertEqual(self.snapshot(), before)

    def test_leftover_temporary_files_go_with_the_next_update_or_add(self):
        for mode, report in [("--add", b""), ("--update", lines((b"a", "OK"), (b"sub/b", "OK")))]:
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                os.mkdir(self.path("sub"))
                for n in ("a", "sub/b"):
                    self.write(n, n.encode())
                    self.store(n, sha(n.encode()))
                    self.set_time(n, 0)
                self.write("checksums256/.sha256sweep-1.tmp", sha(b"a")[:20])
                self.write("sub/checksums256/.sha256sweep-killed.tmp", b"")
                # Plain checking neither reports nor removes them.
                self.assert_run(["-r"], 0, lines((b"a", "OK"), (b"sub/b", "OK")), [])
                self.assertEqual(len(self.temporaries() + self.temporaries("sub")), 2)
                self.assert_run([mode, "-r"], 0, report, [])
                self.assertEqual(self.temporaries() + self.temporaries("sub"), [])
                self.assertEqual(sorted(os.listdir(self.path("checksums256"))),
                                 ["a.checksum", "sub.folder"])


class LargeFiles(Updating):
    def test_max_size_takes_them_in_and_later_checks_need_no_option(self):
        for mode in ("--add", "--update"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                self.sparse("at", LIMIT)
                self.sparse("above", LIMIT + 1)
                self.sparse("huge", 3 << 28)  # 768 MiB: past the size asked for
                self.write("small", b"small")
                checked = [(b"small", "OK")] if mode == "--update" else []  # --add reads it not
                self.assert_run([mode], 0, lines((b"small", "ADDED")),
                                [large_warning(3), summary(added=1, large=3)])
                self.assert_run([mode, "--max-size", "512M"], 0,
                                lines((b"above", "ADDED"), (b"at", "ADDED"), *checked),
                                [large_warning(1, "larger than 512 MiB"),
                                 summary(added=2, large=1)])
                for n in ("at", "above"):
                    self.assert_written(n)
                self.assertFalse(os.path.lexists(self.checksum_path("huge")))
                # Checked whatever their size, without the option; the sweep passes their
                # checksum files over, neither rewriting nor removing them.
                self.assert_run([], 0, lines((b"above", "OK"), (b"at", "OK"), (b"small", "OK")),
                                [large_warning(1)])
                sums = {n: self.state(n) for n in ("at", "above")}
                self.sweep()
                self.assertEqual({n: self.state(n) for n in ("at", "above")}, sums)
                # An edit is taken in as any other's, and a gone file's checksum file pruned.
                with open(self.path("at"), "r+b") as f:
                    f.write(b"edited")
                self.set_time("at", 60)
                os.remove(self.path("above"))
                self.assert_run([mode, "--prune"], 0,
                                lines((b"above", "REMOVED"), (b"at", "UPDATED"), *checked),
                                [large_warning(1), summary(updated=1, removed=1, large=1)])
                self.assert_written("at")


@posix_only
class Links(Updating):
    def test_links_to_no_regular_file_are_passed_over_and_linked_checksum_files_replaced(self):
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                os.mkdir(self.path("elsewhere"))
                self.write("elsewhere/target", b"target")
                os.mkfifo(self.path("elsewhere", "fifo"))
                os.symlink("elsewhere/target", self.path("link-file"))
                os.symlink("elsewhere", self.path("link-dir"))
                os.symlink("/nonexistent", self.path("dangling"))
                os.symlink("elsewhere/fifo", self.path("link-fifo"))
                # Checksum files that are no regular files: replaced, never written through nor
                # opened blocking.
                for n in ("planted", "is-fifo"):
                    self.write(n, n.encode())
                    self.store(n, ZERO)
                self.write("elsewhere/planted.checksum", well_formed_but_not_ours(b"planted"))
                os.remove(self.checksum_path("planted"))
                os.symlink("../elsewhere/planted.checksum", self.checksum_path("planted"))
                os.remove(self.checksum_path("is-fifo"))
                os.mkfifo(self.checksum_path("is-fifo"))
                for n in ("planted", "is-fifo"):
                    self.set_time(n, 0)
                # Plain checking names only the link that could get a checksum as new.
                before = self.snapshot()
                self.assert_run([], 1, lines(
                    (b"is-fifo", IMPROPER), (b"link-file", "NEW"), (b"planted", IMPROPER)),
                    warnings(improper=2))
                self.assertEqual(self.snapshot(), before)
                self.assert_run([mode], 0, lines((b"link-file", "ADDED"), (b"is-fifo", REPLACED),
                                                 (b"planted", REPLACED)),
                                [summary(added=1, replaced=2)])
                for n in ("link-file", "planted", "is-fifo"):
                    self.assert_written(n)
                for n in ("link-dir", "dangling", "link-fifo"):
                    self.assertFalse(os.path.lexists(self.checksum_path(n)), n)
                self.assertEqual(self.below(self.snapshot(), "elsewhere"),
                                 self.below(before, "elsewhere"))


    def test_a_links_own_time_counts_as_its_files(self):
        # (name, what becomes of it after its checksum, the line of a plain check, of --update,
        #  of --add)
        cases = [
            ("repointed", "repoint", MODIFIED, ("UPDATED", WRITTEN), ("UPDATED", WRITTEN)),
            ("touched", "damage+touch", MODIFIED, ("UPDATED", WRITTEN), ("UPDATED", WRITTEN)),
            ("touched-alone", "touch", "OK", ("OK", WRITTEN), (None, WRITTEN)),  # re-dated
            ("damaged", "damage", "FAILED", ("FAILED", KEPT), (None, KEPT)),
            ("repointed-old", "repoint+old", "FAILED", ("FAILED", KEPT), (None, KEPT)),
        ]
        s = 10**9
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                os.mkdir(self.path("elsewhere"))
                for name, change, *_ in cases:
                    for end in ("a", "b"):
                        self.write(f"elsewhere/{name}-{end}", end.encode())
                    os.symlink(f"elsewhere/{name}-a", self.path(name))
                    self.store(name, sha(b"a"))
                    # The checksum file's time with a fraction, as the system keeps it; the
                    # targets and the link a minute older.
                    t = os.stat(self.checksum_path(name)).st_mtime_ns // s * s + s // 2
                    os.utime(self.checksum_path(name), ns=(t, t))
                    if "damage" in change:
                        self.write(f"elsewhere/{name}-a", b"c")
                    if "repoint" in change:  # ln -sfn
                        os.remove(self.path(name))
                        os.symlink(f"elsewhere/{name}-b", self.path(name))
                    for end in ("a", "b"):
                        os.utime(self.path(f"elsewhere/{name}-{end}"), ns=(t - 60 * s,) * 2)
                    # touch -h, or a link made a second after its checksum file
                    later = "touch" in change or change == "repoint"
                    own = t + s if later else t - 60 * s
                    os.utime(self.path(name), ns=(own, own), follow_symlinks=False)
                before = {name: self.state(name) for name, *_ in cases}
                plain = [(n.encode(), line) for n, _, line, *_ in cases]
                damaged = sorted(n for n, _, line, *_ in cases if line == "FAILED")
                self.assert_run([], 1, lines(*plain),
                                warnings(mismatched=4, damaged=damaged))
                outcomes = {n: (update if mode == "--update" else add)
                            for n, _, _, update, add in cases}
                done, failed = counts(outcomes.values(), list(outcomes))
                shown = [(n.encode(), line) for n, (line, _) in outcomes.items() if line]
                self.assert_run([mode], 1 if failed["mismatched"] else 0, lines(*shown),
                                warnings(**failed) + [summary(**done)])
                for n, (_, outcome) in outcomes.items():
                    self.assert_outcome(n, outcome, before[n])
                self.assert_run([], 1, lines(*[(n.encode(), "FAILED" if n in damaged else "OK")
                                               for n, *_ in cases]),
                                warnings(mismatched=2, damaged=damaged))


    def test_a_new_link_dated_ahead_lends_its_own_time_to_its_checksum_file(self):
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                self.write("target", b"a")
                os.symlink("target", self.path("link"))
                ahead = time.time_ns() + 3600 * 10**9
                os.utime(self.path("link"), ns=(ahead, ahead), follow_symlinks=False)
                self.assert_run([mode], 0, lines((b"link", "ADDED"), (b"target", "ADDED")),
                                [summary(added=2)])
                self.assertGreaterEqual(os.stat(self.checksum_path("link")).st_mtime_ns, ahead)
                # Damage behind the link, the target's time as it was: never taken for an edit.
                st = os.stat(self.path("target"))
                self.write("target", b"b")
                os.utime(self.path("target"), ns=(st.st_atime_ns, st.st_mtime_ns))
                self.assert_run([], 1, lines((b"link", "FAILED"), (b"target", "FAILED")),
                                warnings(mismatched=2, damaged=["link", "target"]))


@posix_only
class Modes(Updating):
    def test_checksum_files_get_0666_less_the_umask(self):
        for umask in (0o022, 0o077, 0):
            with self.subTest(umask=oct(umask)):
                self.tearDown()
                self.setUp()
                self.write("new", b"new")
                self.write("edited", b"now")
                self.store("edited", sha(b"then"))
                os.chmod(self.checksum_path("edited"), 0o600)
                self.set_time("edited", 60)
                old = os.umask(umask)
                try:
                    status, _, err = self.run_program("--update")
                finally:
                    os.umask(old)
                self.assertEqual(status, 0, err)
                for n in ("new", "edited"):
                    self.assertEqual(stat.S_IMODE(os.stat(self.checksum_path(n)).st_mode),
                                     0o666 & ~umask, n)


# Killing Wine leaves the Windows program's own process to the wineserver.
@unittest.skipIf(windows(), "SIGKILL of a POSIX process")
class Interrupted(Updating):
    """--update killed at many moments while it rewrites thousands of checksum files."""
    FILES = 3000
    ROUNDS = 20
    # A rename is as atomic on a tmpfs as on a disk; there, the 22 runs take seconds, not the
    # minutes of a disk that discards every replaced file's blocks.
    IN_MEMORY = True

    def stage_old_digests(self):
        """Every checksum file holds another digest, and every file is later: --update rewrites
        them all."""
        now = time.time_ns()
        for n in self.names:
            p = self.checksum_path(n)
            # Written over in place: a truncated file costs a flush on ext4's close.
            with open(p, "r+b" if os.path.exists(p) else "wb") as f:
                f.write(sha(b"old " + n.encode()))
            os.utime(p, ns=(now - 3600 * 10**9,) * 2)
            os.utime(self.path(n), ns=(now - 60 * 10**9,) * 2)

    def assert_old_or_new(self):
        sums = self.path("checksums256")
        entries = set(os.listdir(sums))
        for n in self.names:
            self.assertTrue(n + ".checksum" in entries, n)  # never gone, not even for a moment
            with open(os.path.join(sums, n + ".checksum"), "rb") as f:
                self.assertIn(f.read(), (sha(b"old " + n.encode()), sha(n.encode())), n)
            entries.remove(n + ".checksum")
        self.assertEqual(entries, set(fnmatch.filter(entries, ".sha256sweep-*.tmp")))

    def test_every_checksum_file_is_old_or_new_whenever_the_run_is_killed(self):
        self.names = [f"f{i:04}" for i in range(self.FILES)]
        os.mkdir(self.path("checksums256"))
        for n in self.names:
            self.write(n, n.encode())
        cmd = [e2e_lib.PROGRAM, "--update"]
        if e2e_lib.EMULATOR:
            cmd = [e2e_lib.EMULATOR, *cmd]
        # How long a whole run takes, only to spread the kills over one: the shorter of two,
        # as other work on the machine slows some down.
        durations = []
        for _ in range(2):
            self.stage_old_digests()
            started = time.monotonic()
            self.assertEqual(self.run_program("--update")[0], 0)
            durations.append(time.monotonic() - started)
        duration = min(durations)
        for i in range(self.ROUNDS):
            self.stage_old_digests()
            p = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(duration * i / self.ROUNDS)
            p.send_signal(signal.SIGKILL)
            p.wait()
            self.assert_old_or_new()
        status, out, err = self.run_program("--update")
        verdicts = out.decode().splitlines()
        self.assertEqual([v.split(": ")[0] for v in verdicts], self.names)
        self.assertEqual(set(v.split(": ")[1] for v in verdicts) - {"OK", "UPDATED"}, set())
        updated = sum(v.endswith(": UPDATED") for v in verdicts)
        self.assertEqual((status, err.decode()),
                         (0, summary(updated=updated) + "\n" if updated else ""))
        for n in self.names:
            self.assert_written(n)
        self.assertEqual(self.temporaries(), [])
        before = self.snapshot()
        self.assert_run(["--add"], 0, b"", [])
        self.assertEqual(self.snapshot(), before)


class WriteFailures(Updating):
    def test_checksum_files_that_cannot_be_written_keep_their_plain_lines(self):
        long = "y" * 250  # with ".checksum", past the 255 characters of a name
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                os.mkdir(self.path("sub"))
                for folder in ("", "sub/"):
                    self.write(folder + long, b"y")
                    self.write(folder + "other", b"other")
                    # A folder with a file of its own where the checksum file goes: never
                    # replaced.
                    self.write(folder + "taken", b"taken")
                    os.makedirs(self.path(folder + "checksums256", "taken.checksum"))
                    self.write(folder + "checksums256/taken.checksum/keep", b"keep")
                    self.set_time(folder + "taken", 0)
                self.assert_run([mode, "-r"], 2, lines(
                    (long.encode(), "NEW"), (b"other", "ADDED"), (b"taken", IMPROPER),
                    (b"sub/" + long.encode(), "NEW"), (b"sub/other", "ADDED"),
                    (b"sub/taken", IMPROPER)),
                    [(P + shown_checksum(n), cause) for n, cause in sorted(
                        [(long, ENAMETOOLONG), ("taken", EISDIR), ("sub/" + long, ENAMETOOLONG),
                         ("sub/taken", EISDIR)])] + warnings(improper=2) + [summary(added=2)])
                for folder in ("", "sub"):
                    self.assert_written(folder + "/other" if folder else "other")
                    self.assertEqual(self.temporaries(folder), [])
                    with open(self.path(folder, "checksums256", "taken.checksum", "keep"),
                              "rb") as f:
                        self.assertEqual(f.read(), b"keep")


class Syncs(Updating):
    """The checksum files written go in place a batch at a time, their bytes synced before the
    renames and the folders after: few syncs; one that fails is told and nothing is lost."""

    def setUp(self):
        super().setUp()
        if not e2e_lib.PROGRAM.endswith(("_test", "_test.exe")):
            self.skipTest("the seams that count and fail syncs are in the test build only")

    def env(self, **values):
        for k, v in values.items():
            os.environ[k] = v
            self.addCleanup(os.environ.pop, k, None)

    def stage_edits(self, n):
        names = [f"{d}/f{i:03}" for d in ("a", "b", "c") for i in range(n)]
        for d in ("a", "b", "c"):
            os.mkdir(self.path(d))
        for name in names:
            self.write(name, b"now " + name.encode())
            self.store(name, sha(b"then " + name.encode()))
            self.set_time(name, 60)
        return names

    def test_a_run_over_many_edits_makes_few_syncs(self):
        names = self.stage_edits(100)
        self.env(SWEEP_TEST_SYNCS="1")
        start = time.monotonic()
        status, out, err = self.run_program("-r", "--update")
        took = time.monotonic() - start
        self.assertEqual(status, 0, err)
        syncs = int(err.decode().rpartition("syncs: ")[2])
        if windows():
            # Each file flushed as it is written, and the new records of a, b and c.
            self.assertEqual(syncs, len(names) + 3)
        else:
            # One a batch, of its bytes, which covers the folders of the batch before (the first
            # batches close after 16, 32, ... 512 ms, the later ones a second apart, the end
            # closes the last and syncs its folders), the new records' and the end's.
            self.assertLessEqual(syncs, 7 + int(took) + 3)
        for name in names:
            self.assert_written(name)

    def test_a_failed_sync_is_told_and_loses_nothing(self):
        # The third sync of a run over 100 files is that of a later batch's bytes or of the new
        # folder records'.
        for files, failing in ((1, "1"), (100, "1"), (100, "2"), (100, "3")):
            with self.subTest(files=files, sync=failing):
                self.tearDown()
                self.setUp()
                names = self.stage_edits(files)
                before = {n: self.state(n) for n in names}
                self.env(SWEEP_TEST_FAIL_SYNC=failing)
                status, out, err = self.run_program("-r", "--update")
                os.environ.pop("SWEEP_TEST_FAIL_SYNC")
                self.assertEqual(status, 2, err)
                told = [line for line in err.decode().splitlines() if line.startswith(P + "sync")]
                self.assertEqual(len(told), 1, err)
                # A batch committed before the failure has its files in place; on Windows each
                # sync is a file's flush, so a later one fails with earlier batches committed.
                for n in names:
                    if failing == "1":
                        self.assert_outcome(n, KEPT, before[n])
                    elif self.state(n) != before[n]:
                        self.assert_written(n)
                for d in ("a", "b", "c"):
                    self.assertEqual(self.temporaries(d), [])
                # The next run finishes the job.
                status, out, err = self.run_program("-r", "--update")
                self.assertEqual(status, 0, err)
                for n in names:
                    self.assert_written(n)


def stage_fixable(test, prefix=""):
    """Files whose checksum files --update writes, and one it leaves as it is. Returns the
    lines that plain checking gives them, which are theirs when no checksum file can be
    written, and the names whose checksum files are to be written."""
    test.write(prefix + "edited", b"now")
    test.store(prefix + "edited", sha(b"then"))
    test.set_time(prefix + "edited", 60)
    test.write(prefix + "new", b"new")
    test.write(prefix + "short", b"s")
    test.store(prefix + "short", sha(b"s")[:63])
    test.write(prefix + "same", b"same")
    test.store(prefix + "same", sha(b"same"))
    report = [(prefix + "edited", MODIFIED), (prefix + "new", "NEW"),
              (prefix + "same", "OK"), (prefix + "short", IMPROPER)]
    return [(n.encode(), v) for n, v in report], [prefix + n for n in ("edited", "new", "short")]


@posix_only
@needs_unprivileged_runs
class ReadOnly(Updating):
    """Run as an unprivileged user, where the permission bits really hold."""

    def test_tree_with_read_only_checksums_and_folder(self):
        self.write("top-new", b"top")
        os.mkdir(self.path("sub"))
        report, failing = stage_fixable(self, "sub/")
        self.store("sub/gone", sha(b"gone"))
        report.append((b"sub/gone", UNREAD))
        failing.append("sub/gone")
        os.mkdir(self.path("ro"))
        self.write("ro/a", b"a")
        self.write("ro/b", b"b")
        report += [(b"ro/a", "NEW"), (b"ro/b", "NEW"), (b"top-new", "ADDED")]
        hand_over_to_nobody(self.dir)
        os.chmod(self.path("sub", "checksums256"), 0o555)
        os.chmod(self.path("ro"), 0o555)
        before = self.snapshot()
        status, out, err = self.run_program("--update", "--prune", "-r", unprivileged=True)
        self.assertEqual((status, out), (2, lines(*report)), err)
        self.assert_stderr(err, [(P + "ro/checksums256", EACCES)] +
                           [(P + shown_checksum(n), EACCES) for n in sorted(failing)] +
                           warnings(improper=1, unreadable=1, mismatched=1) + [summary(added=1)])
        self.assert_written("top-new")
        self.assertEqual(self.below(self.snapshot(), "sub", "ro"), self.below(before, "sub", "ro"))

    def test_folder_itself_read_only(self):
        cases = [
            # (what is read-only, the causes on stderr)
            ("checksums256", None),
            (".", [(P + "checksums256", EACCES)]),  # once for the folder
        ]
        for mode, (read_only, causes) in itertools.product(("--update", "--add"), cases):
            with self.subTest(mode=mode, read_only=read_only):
                self.tearDown()
                self.setUp()
                if read_only == "checksums256":
                    report, failing = stage_fixable(self)
                    if mode == "--add":
                        report = [(n, v) for n, v in report if v != "OK"]
                    causes = [(P + shown_checksum(n), EACCES) for n in failing]
                    summarized = warnings(improper=1, mismatched=1)
                else:
                    self.write("a", b"a")
                    self.write("b", b"b")
                    report = [(b"a", "NEW"), (b"b", "NEW")]
                    summarized = []
                hand_over_to_nobody(self.dir)
                os.chmod(self.path(read_only), 0o555)
                before = self.snapshot()
                status, out, err = self.run_program(mode, unprivileged=True)
                os.chmod(self.dir, 0o755)
                self.assertEqual((status, out), (2, lines(*report)), err)
                self.assert_stderr(err, causes + summarized)
                self.assertEqual(self.snapshot(), before)

    def test_unreadable_file_keeps_its_checksum_file_under_prune(self):
        for mode in ("--update", "--add"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                for n, after in (("secret", 60), ("secret-unchanged", 0)):
                    self.write(n, n.encode())
                    self.store(n, sha(n.encode()))
                    self.set_time(n, after)
                hand_over_to_nobody(self.dir)
                names = ("secret", "secret-unchanged")
                for n in names:
                    os.chmod(self.path(n), 0)
                unread = list(names) if mode == "--update" else ["secret"]
                before = {n: self.state(n) for n in names}
                status, out, err = self.run_program(mode, "--prune", unprivileged=True)
                self.assertEqual((status, out), (1, lines(*[(n.encode(), UNREAD)
                                                            for n in unread])), err)
                self.assert_stderr(err, [(P + n, EACCES) for n in unread] +
                                   warnings(unreadable=len(unread)))
                self.assertEqual({n: self.state(n) for n in names}, before)


class FullDisk(Updating):
    """The folder on a small tmpfs, filled up before the run: no checksum file can be written."""

    def setUp(self):
        # Before the folder is made: a test skipped in setUp gets no tearDown.
        if windows() or os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root, and a POSIX program to fill it")
        super().setUp()

    def test_old_checksum_files_stay_and_the_rest_goes_on(self):
        cases = [
            # (mount options, what is used up: the temporary file cannot be written, or made)
            ("size=512k", "blocks"),
            ("size=4m,nr_inodes=64", "inodes"),
        ]
        for options, used_up in cases:
            with self.subTest(used_up=used_up), SmallTmpfs(self, self.dir, options):
                report, failing = stage_fixable(self)
                os.mkdir(self.path("filler"))  # a folder: not checked without -r
                SmallTmpfs.fill(self.path("filler"), used_up)
                before = {n: self.state(n) for n in ("edited", "short", "same")}
                status, out, err = self.run_program("--update")
                self.assertEqual((status, out), (2, lines(*report)), err)
                self.assert_stderr(err, [(P + shown_checksum(n), ENOSPC) for n in failing] +
                                   warnings(improper=1, mismatched=1))
                self.assertEqual({n: self.state(n) for n in before}, before)
                self.assertFalse(os.path.lexists(self.checksum_path("new")))
                self.assertEqual(self.temporaries(), [])


class Options(Updating):
    def test_refused_combinations_do_nothing(self):
        combine = P + "--update and --add cannot be combined"
        prune = P + "--prune needs --update or --add"
        cases = [
            (["--update", "--add"], combine),
            (["-a", "-u"], combine),
            (["-u", "-r", "--status", "-a", "--prune"], combine),
            (["--prune"], prune),
            (["-r", "--prune", "--quiet"], prune),
        ]
        self.write("a", b"a")
        for args, complaint in cases:
            with self.subTest(args=args):
                self.assert_run(args, 2, b"", [complaint, USAGE])
                self.assertEqual(os.listdir(self.dir), ["a"])

    def test_short_options_and_usage(self):
        for args in (["-u"], ["-a"], [".", "-a", "--prune"]):
            with self.subTest(args=args):
                self.tearDown()
                self.setUp()
                self.write("a", b"a")
                self.assert_run(args, 0, lines((b"a", "ADDED")), [summary(added=1)])
                self.assert_written("a")
        self.assert_run(["--bogus"], 2, b"", [P + "unknown option '--bogus'", USAGE])
        status, out, err = self.run_program("--help")
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(USAGE.encode() + b"\n"), out)
        for option in (b"--update", b"--add", b"--prune"):
            self.assertIn(option, out)


if __name__ == "__main__":
    e2e_lib.main()
