#!/usr/bin/env python3
"""End-to-end tests of sha256sweep-verify: the built program run over folders staged by hand or
written by the sweep itself.

Usage: e2e_verify.py [--emulator EMULATOR] VERIFY --sweep SWEEP [--sanitized]

Each case checks the exact standard output, standard error and exit status, and that the
folder is left as it was.
"""
import json
import os
import pty
import re
import subprocess
import tempfile
import tty
import unittest

import e2e_lib
from e2e_lib import LIMIT, Folder, sha, sha_of_zeros, windows

# Wine shows a Unix link as what it points at, has no FIFOs, and cannot run as another user:
# these cases are POSIX behaviour.
posix_only = unittest.skipIf(windows(), "POSIX links, special files, permissions and names")
CAN_RUN_UNPRIVILEGED = os.geteuid() != 0 or subprocess.run(
    ["setpriv", f"--reuid={e2e_lib.NOBODY}", "true"], capture_output=True).returncode == 0
needs_unprivileged_runs = unittest.skipUnless(CAN_RUN_UNPRIVILEGED,
                                              "cannot run the program without privileges")

P = "sha256sweep-verify: "
USAGE = ("Usage: sha256sweep-verify [-r | --recursive] [--quiet | --status] "
         "[-u | --update | -a | --add [--prune]] [--exclude PATTERN]... "
         "[--exclude-from FILE]... [--scrub AMOUNT] [--max-size SIZE] [--json] [--metrics FILE] "
         "[--shard K/N] [--files-from FILE [-0]] [--repair-from DIR]... [--repair-missing] "
         "[--search-by-content] [--discard-damaged] [--import MANIFEST]... "
         "[--export FORMAT] [FOLDER]\n")
MODIFIED = "FAILED (modified since its checksum)"
ZERO = b"0" * 64
EACCES, ENOENT, ENOTDIR, EISDIR = 13, 2, 20, 21


def lines(*pairs):
    """Report lines from (name, verdict) pairs, in ascending byte order of the names."""
    return b"".join(n + b": " + v.encode() + b"\n" for n, v in sorted(pairs))


def large_warning(n, of="of 256 MiB or more"):
    """The warning that counts the files without a checksum file left out for their size."""
    return P + f"WARNING: {n} file{'' if n == 1 else 's'} {of} ha{'s' if n == 1 else 've'} " \
               "no checksum"


def warnings(improper=0, unreadable=0, mismatched=0, damaged=(), gone=0, unsettled=0, large=0):
    """The warnings after the lines; `damaged` names the plain FAILED files, in the report's
    order, which follow the warnings (the first 20). `unreadable` counts the files that could
    not be read but are there and did not change while read, which `gone` and `unsettled`
    count."""
    names = list(damaged)
    damaged = len(names)
    out = []
    if improper:
        out.append(P + f"WARNING: {improper} checksum file" +
                   (" is" if improper == 1 else "s are") + " improperly formatted")
    if unreadable:
        out.append(P + f"WARNING: {unreadable} listed file" + ("" if unreadable == 1 else "s") +
                   " could not be read")
    if gone:
        out.append(P + f"WARNING: {gone} listed file" + (" is" if gone == 1 else "s are") +
                   " missing")
    if unsettled:
        out.append(P + f"WARNING: {unsettled} listed file" +
                   (" changed while it was" if unsettled == 1 else "s changed while they were") +
                   " read")
    if mismatched:
        out.append(P + f"WARNING: {mismatched} computed checksum" +
                   ("" if mismatched == 1 else "s") + " did NOT match")
    if damaged:
        out.append(P + f"WARNING: {damaged} file" + (" changed" if damaged == 1 else "s changed") +
                   " without a modification time that shows an edit: possible damage")
    if large:
        out.append(large_warning(large))
    out += [P + "damaged: " + n for n in names[:20]]
    if len(names) > 20:
        out.append(P + f"damaged: ... and {len(names) - 20} more")
    return out


class Verify(Folder):
    def store(self, name, content):
        """Writes checksums256/NAME.checksum; NAME may be bytes, and a path below the folder
        with '/' between folders, whose checksum file goes into its own folder's
        checksums256."""
        folder, _, base = os.fsencode(name).rpartition(b"/")
        out = os.path.join(os.fsencode(self.dir), folder, b"checksums256")
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, base + b".checksum"), "wb") as f:
            f.write(content)

    def sweep(self, cwd=None):
        self.assertEqual(self.run_program(program=e2e_lib.SWEEP, cwd=cwd), (0, b"", b""))

    def set_time(self, name, seconds_after_checksum):
        """Sets the modification time of NAME (a path below the folder, '/' between folders)
        relative to that of its checksum file."""
        folder, _, base = name.rpartition("/")
        checksum = self.path(folder, "checksums256", base + ".checksum")
        t = os.stat(checksum).st_mtime_ns + int(seconds_after_checksum * 1e9)
        os.utime(self.path(name), ns=(t, t))

    def assert_stderr(self, err, expected):
        """Each expected line is a text, or (text, errno) for `text: CAUSE`, where the cause is
        exact on POSIX and any one-line text on Windows."""
        pattern = ""
        for line in expected:
            if isinstance(line, str):
                pattern += re.escape(line)
            elif windows():
                pattern += re.escape(line[0]) + r": [^\n]+"
            else:
                pattern += re.escape(line[0] + ": " + os.strerror(line[1]))
            pattern += "\n"
        self.assertRegex(err.decode(errors="surrogateescape"), r"\A" + pattern + r"\Z")

    def assert_run(self, args, status, out, err, cwd=None):
        got_status, got_out, got_err = self.run_program(*args, cwd=cwd)
        self.assertEqual((got_status, got_out), (status, out), got_err)
        self.assert_stderr(got_err, err)

    def snapshot(self):
        """Every entry under the folder with its kind, size, mode, times and contents."""
        seen = {}
        for root, dirs, files in os.walk(self.dir):
            for n in dirs + files:
                p = os.path.join(root, n)
                st = os.lstat(p)
                data = None
                if os.path.isfile(p) and not os.path.islink(p):
                    with open(p, "rb") as f:
                        data = f.read()
                seen[p] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ctime_ns, data)
        return seen


class Situations(Verify):
    def stage_every_situation(self):
        """One name per situation of the report. Returns its lines, the causes on stderr and
        the summary warnings."""
        self.write("ok", b"ok")
        self.store("ok", sha(b"ok"))
        self.write("changed", b"after")
        self.store("changed", sha(b"before"))
        self.set_time("changed", 0)
        self.write("edited", b"after")
        self.store("edited", sha(b"before"))
        self.set_time("edited", 60)
        self.store("gone", sha(b"gone"))
        os.mkdir(self.path("folder"))
        self.store("folder", ZERO)
        self.store("checksums256", ZERO)  # the checksum folder is a folder like any other
        self.write("upper-crlf", b"u")
        self.store("upper-crlf", sha(b"u").upper() + b"\r\n")
        self.write("lf", b"l")
        self.store("lf", sha(b"l") + b"\n")
        self.write("short", b"s")
        self.store("short", sha(b"s")[:63])
        self.write("lone-cr", b"c")
        self.store("lone-cr", sha(b"c") + b"\r")
        self.write("sum-line", b"x")
        self.store("sum-line", sha(b"x") + b"  sum-line\n")
        self.write("folder-sum", b"f")
        os.mkdir(self.path("checksums256", "folder-sum.checksum"))
        self.write("new", b"new")
        os.mkdir(self.path("plain-folder"))  # not selected, no checksum file: no line
        self.write(os.path.join("checksums256", "notes.txt"), b"not the sweep's")  # ignored
        self.write(os.path.join("checksums256", ".checksum"), ZERO)  # names no file: ignored
        report = [
            (b"ok", "OK"),
            (b"lf", "OK"),
            (b"upper-crlf", "OK"),
            (b"changed", "FAILED"),
            (b"edited", MODIFIED),
            (b"gone", "FAILED open or read"),
            (b"folder", "FAILED open or read"),
            (b"checksums256", "FAILED open or read"),
            (b"short", "FAILED improperly formatted checksum file"),
            (b"lone-cr", "FAILED improperly formatted checksum file"),
            (b"sum-line", "FAILED improperly formatted checksum file"),
            (b"folder-sum", "FAILED improperly formatted checksum file"),
            (b"new", "NEW"),
        ]
        causes = [(P + "checksums256", EISDIR), (P + "folder", EISDIR), (P + "gone", ENOENT)]
        return report, causes, warnings(improper=4, unreadable=2, gone=1, mismatched=2,
                                        damaged=["changed"])

    def test_every_situation_gets_its_line_and_status_1(self):
        report, causes, summary = self.stage_every_situation()
        before = self.snapshot()
        self.assert_run([], 1, lines(*report), causes + summary)
        self.assertEqual(self.snapshot(), before)

    def test_every_situation_among_many_files(self):
        # Enough names that the walk shares its stat calls between threads while it reads the
        # checksum folder.
        report, causes, summary = self.stage_every_situation()
        for i in range(3000):
            name = f"many{i:04}"
            self.write(name, name.encode())
            if i % 3:
                self.store(name, sha(name.encode()))
            report.append((name.encode(), "OK" if i % 3 else "NEW"))
        self.assert_run([], 1, lines(*report), causes + summary)

    def test_quiet_and_status(self):
        report, causes, summary = self.stage_every_situation()
        cases = [
            # (arguments, the verdicts on stdout, whether the summary is written)
            (["--quiet"], lambda v: v != "OK", True),
            (["--status"], lambda v: False, False),  # like sha256sum: causes only
            (["--quiet", "--status"], lambda v: False, False),  # the last one counts
            (["--status", "--quiet"], lambda v: v != "OK", True),
        ]
        for args, shown, summarized in cases:
            with self.subTest(args=args):
                out = lines(*[(n, v) for n, v in report if shown(v)])
                self.assert_run(args, 1, out, causes + (summary if summarized else []))

    def test_checksum_file_gets_its_source_checked_whatever_its_size(self):
        self.sparse("grown", LIMIT + 1)
        self.store("grown", sha_of_zeros(LIMIT + 1))
        self.sparse("large", LIMIT)  # no checksum file and not selected: no line, but a word
        self.write("small", b"small")  # no checksum file: NEW
        self.assert_run([], 0, lines((b"grown", "OK"), (b"small", "NEW")), [large_warning(1)])


class LargeFiles(Verify):
    """Files of 256 MiB or more get no checksum, as the sweep gives them none: a warning counts
    those the run takes (not those excluded, nor other shares' names, nor names a list leaves
    out), --max-size takes them in, and a checksum file that exists is checked whatever the
    size."""

    def setUp(self):
        super().setUp()
        self.write("small", b"small")  # NEW
        self.sparse("at", LIMIT)
        self.sparse("above", LIMIT + 1)
        self.sparse("stored", LIMIT + 1)  # a checksum written by hand: checked, never counted
        self.store("stored", sha_of_zeros(LIMIT + 1))
        for folder in ("sub", "skip"):
            os.mkdir(self.path(folder))
            self.sparse(folder + "/big", LIMIT)
        self.write("list", b"at\nsmall\n")
        self.store("list", sha(b"at\nsmall\n"))

    def test_counted_in_a_warning_and_taken_in_by_max_size(self):
        plain = [(b"list", "OK"), (b"small", "NEW"), (b"stored", "OK")]
        cases = [
            # (arguments, lines, warnings)
            ([], plain, [large_warning(2)]),
            (["-r", "--exclude", "skip/"], plain, [large_warning(3)]),
            (["-r"], plain, [large_warning(4)]),
            (["--files-from", "list"], [(b"small", "NEW")], [large_warning(1)]),
            (["--max-size", "256M"], plain + [(b"at", "NEW")],
             [large_warning(1, "larger than 256 MiB")]),
            (["--max-size", "1G", "-r"],
             plain + [(b"at", "NEW"), (b"above", "NEW"), (b"skip/big", "NEW"), (b"sub/big", "NEW")],
             []),
            (["--max-size", "4K"], plain, [large_warning(2, "larger than 4 KiB")]),
            (["--quiet", "--max-size", "1.5M"], [(b"small", "NEW")],
             [large_warning(2, "larger than 1.5 MiB")]),
            (["--status"], [], []),
        ]
        for args, report, err in cases:
            with self.subTest(args=args):
                before = self.snapshot()
                self.assert_run(args, 0, lines(*report), err)
                self.assertEqual(self.snapshot(), before)

    def test_shares_count_their_own(self):
        found = 0
        for k in (1, 2, 3):
            status, _, err = self.run_program("-r", "--shard", f"{k}/3")
            self.assertEqual(status, 0, err)
            counted = re.findall(rb"WARNING: (\d+) files? of 256 MiB or more ha(?:s|ve) no checksum",
                                 err)
            found += sum(int(n) for n in counted)
        self.assertEqual(found, 4)

    def test_in_the_json_totals_and_the_metrics(self):
        for args, n in [([], 2), (["--max-size", "1G"], 0)]:
            with self.subTest(args=args):
                metrics = self.path("checksums256", "m.prom")
                status, out, err = self.run_program("--json", "--metrics", metrics, *args)
                self.assertEqual(status, 0, err)
                self.assertEqual(json.loads(out.splitlines()[-1])["too_large"], n)
                with open(metrics, "rb") as f:
                    series = re.findall(rb"^sha256sweep_too_large_files\{folder=\"[^\"]*\"\} (\S+)$",
                                        f.read(), re.M)
                self.assertEqual(series, [str(n).encode()])
                os.remove(metrics)


def never_swept(folder):
    """The report of a plain check of FOLDER, named as on the command line, that has no
    checksums256."""
    return P + f"{folder} has no checksums256: begin with sha256sweep-verify --add {folder}"


class Statuses(Verify):
    def test_everything_matched_or_new_is_status_0(self):
        cases = [
            # (files, checksum files, report)
            ({}, {}, b""),
            ({"a": b"a", "b": b"b"}, {"a": sha(b"a")}, lines((b"a", "OK"), (b"b", "NEW"))),
        ]
        for files, stored, out in cases:
            with self.subTest(files=files):
                self.tearDown()
                self.setUp()
                os.mkdir(self.path("checksums256"))
                for n, data in files.items():
                    self.write(n, data)
                for n, digest in stored.items():
                    self.store(n, digest)
                self.assert_run([], 0, out, [])

    def test_folder_or_its_checksums_cannot_be_listed_is_status_2(self):
        def no_checksum_folder():
            pass

        def named_folder_never_swept():
            os.mkdir(self.path("never swept"))
            self.write("never swept/a", b"a")

        def checksum_folder_is_a_file():
            self.write("checksums256", sha(b"a"))

        def folder_is_missing():
            os.mkdir(self.path("checksums256"))

        def folder_is_a_file():
            os.mkdir(self.path("checksums256"))
            self.write("file", b"")

        cases = [
            # (set-up, arguments, the one line on stderr)
            (no_checksum_folder, [], never_swept(".")),
            (named_folder_never_swept, ["never swept"], never_swept("never swept")),
            (checksum_folder_is_a_file, [], (P + "checksums256", ENOTDIR)),
            (folder_is_missing, ["missing"], (P + "missing", ENOENT)),
            (folder_is_a_file, ["file"], (P + "file", ENOTDIR)),
        ]
        for stage, args, err in cases:
            with self.subTest(stage.__name__):
                self.tearDown()
                self.setUp()
                self.write("a", b"a")
                stage()
                self.assert_run(args, 2, b"", [err])

    def test_arguments(self):
        # A mismatch in the folder shows whether it was checked; a good subfolder named like
        # an option shows that "--" ends the options.
        os.mkdir(self.path("checksums256"))
        self.write("a", b"changed")
        self.store("a", sha(b"a"))
        self.set_time("a", 60)
        sub = self.path("--quiet")
        os.makedirs(os.path.join(sub, "checksums256"))
        with open(os.path.join(sub, "b"), "wb") as f:
            f.write(b"b")
        with open(os.path.join(sub, "checksums256", "b.checksum"), "wb") as f:
            f.write(sha(b"b"))
        base = os.path.basename(self.dir)
        parent = os.path.dirname(self.dir)
        cases = [
            # (arguments, status, stdout, stderr, run from the parent folder)
            (["--bogus"], 2, b"", [P + "unknown option '--bogus'", USAGE[:-1]], False),
            (["-q"], 2, b"", [P + "unknown option '-q'", USAGE[:-1]], False),
            (["--status", "x", "y"], 2, b"", [P + "extra operand 'y'", USAGE[:-1]], False),
            (["--", "--quiet"], 0, lines((b"b", "OK")), [], False),
            ([base, "--quiet"], 1, lines((b"a", MODIFIED)), warnings(mismatched=1), True),
            (["--", base], 1, lines((b"a", MODIFIED)), warnings(mismatched=1), True),
        ]
        for args, status, out, err, from_parent in cases:
            with self.subTest(args=args):
                self.assert_run(args, status, out, err, cwd=parent if from_parent else None)

    def test_help_and_version(self):
        status, out, err = self.run_program("--help")
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(USAGE.encode()), out)
        self.assertIn(b"--status", out)
        status, out, err = self.run_program("--version", "--bogus")
        self.assertEqual((status, err), (0, b""))
        self.assertRegex(out.decode(), r"\Asha256sweep-verify \d+\.\d+\.\d+\n\Z")


class OnTheSweepsOutput(Verify):
    def test_sweep_then_verify_is_all_ok_and_changes_show(self):
        # The folder is named on the command line the first time, with characters beyond ASCII
        # and, with its longest file, beyond 260 characters.
        folder = "dossier caf\u00e9 \U0001f600"
        os.mkdir(self.path(folder))
        files = {
            "notes.txt": b"x" * 800,
            "empty": b"",
            ".hidden": b"hidden",
            "B": b"upper case sorts first",
            "a": b"a",
            "caf\u00e9.txt": b"accent",
            "\u65e5\u672c\u8a9e": b"cjk",
            "emoji \U0001f600": b"emoji",
            "L" * 240: b"beyond 260 characters with its folder",
            "large": bytes(range(256)) * 40_000,  # read ahead when a processor is free
        }
        for n, data in files.items():
            self.write(os.path.join(folder, n), data)
        os.mkdir(self.path(folder, "sub"))
        self.assertEqual(self.run_program(program=e2e_lib.SWEEP, cwd=self.path(folder)),
                         (0, b"", b""))
        ok = [(n.encode(), "OK") for n in files]
        self.assert_run([folder], 0, lines(*ok), [])

        self.write(os.path.join(folder, "a"), b"changed")
        self.set_time(folder + "/a", 60)
        os.remove(self.path(folder, "B"))
        self.write(os.path.join(folder, "z-new"), b"new")
        report = [(n, v) for n, v in ok if n not in (b"a", b"B")]
        report += [(b"a", MODIFIED), (b"B", "FAILED open or read"), (b"z-new", "NEW")]
        self.assert_run([], 1, lines(*report),
                        [(P + "B", ENOENT)] + warnings(gone=1, mismatched=1),
                        cwd=self.path(folder))

    def test_read_only_folder_is_left_as_it_was(self):
        self.write("same", b"same")
        self.write("changed", b"before")
        self.sweep()
        self.write("changed", b"after")
        self.set_time("changed", 0)
        self.write("new", b"new")
        hand_over_to_nobody(self.dir)
        for root, dirs, files in os.walk(self.dir):
            for n in files:
                os.chmod(os.path.join(root, n), 0o444)
            for n in dirs:
                os.chmod(os.path.join(root, n), 0o555)
        os.chmod(self.dir, 0o555)
        before = self.snapshot()
        status, out, err = self.run_program(unprivileged=not windows())
        self.assertEqual((status, out), (1, lines((b"changed", "FAILED"), (b"new", "NEW"),
                                                  (b"same", "OK"))), err)
        self.assert_stderr(err, warnings(mismatched=1, damaged=["changed"]))
        self.assertEqual(self.snapshot(), before)


# Times as FAT and some shares keep them, and as ext4, NTFS and most others do.
WHOLE_NS = 1_700_000_000 * 10**9
FRACTION_NS = WHOLE_NS + 250_000_000


class DamageOrEdit(Verify):
    def set_times(self, name, checksum_ns, source_ns):
        folder, _, base = name.rpartition("/")
        os.utime(self.path(folder, "checksums256", base + ".checksum"), ns=(checksum_ns,) * 2)
        os.utime(self.path(name), ns=(source_ns,) * 2)

    def test_a_mismatch_is_an_edit_when_later_by_more_than_2_s_where_a_time_is_whole(self):
        s = 10**9
        cases = [
            # (name, its checksum file's time, its own time, line)
            ("edited", FRACTION_NS, FRACTION_NS + 60 * s, MODIFIED),
            ("edited-1s", FRACTION_NS, FRACTION_NS + s, MODIFIED),  # both keep fractions
            ("edited-1ms", FRACTION_NS, FRACTION_NS + s // 1000, MODIFIED),
            ("same-time", FRACTION_NS, FRACTION_NS, "FAILED"),  # content changed, time did not
            ("older", FRACTION_NS, FRACTION_NS - 3600 * s, "FAILED"),  # an old time brought back
            # Whole seconds may be rounded by up to 2 s (FAT and exFAT without fractions: 2 s,
            # some shares 1 s).
            ("whole-1s", WHOLE_NS, WHOLE_NS + s, "FAILED"),
            ("whole-2s", WHOLE_NS, WHOLE_NS + 2 * s, "FAILED"),
            ("whole-3s", WHOLE_NS, WHOLE_NS + 3 * s, MODIFIED),
            ("whole-same", WHOLE_NS, WHOLE_NS, "FAILED"),
            # One whole beside a fraction: that one passed through a whole-second place.
            ("whole-checksum-1.5s", WHOLE_NS, WHOLE_NS + 3 * s // 2, "FAILED"),
            ("whole-checksum-2.5s", WHOLE_NS, WHOLE_NS + 5 * s // 2, MODIFIED),
            ("whole-file-1.75s", FRACTION_NS, WHOLE_NS + 2 * s, "FAILED"),
            ("whole-file-2.75s", FRACTION_NS, WHOLE_NS + 3 * s, MODIFIED),
        ]
        for name, checksum, source, _ in cases:
            self.write(name, b"now")
            self.store(name, sha(b"then"))
            self.set_times(name, checksum, source)
        self.write("touched", b"same")  # a later time alone is no failure
        self.store("touched", sha(b"same"))
        self.set_time("touched", 3600)
        report = [(n.encode(), line) for n, _, _, line in cases] + [(b"touched", "OK")]
        damaged = sorted(n for n, _, _, line in cases if line == "FAILED")
        summary = warnings(mismatched=len(cases), damaged=damaged)
        for args, shown, summarized in [
            ([], lambda v: True, True),
            (["--quiet"], lambda v: v != "OK", True),
            (["--status"], lambda v: False, False),  # the damage warning too is left out
        ]:
            with self.subTest(args=args):
                out = lines(*[(n, v) for n, v in report if shown(v)])
                self.assert_run(args, 1, out, summary if summarized else [])


class Recursion(Verify):
    def stage_tree(self):
        """A tree with its lines: subfolders whose paths sort between names of their parent,
        a folder that was never swept, a checksums256 with a folder inside, a folder with a
        checksum file of its own, and (POSIX) a link to a folder."""
        for n, data in {"a b": b"new", "a.txt": b"now", "a0": b"a0", "a/x": b"x",
                        "a/deep/y": b"y", "nosums/n": b"n", "checksums256/inner/z": b"z"}.items():
            os.makedirs(os.path.dirname(self.path(n)), exist_ok=True)
            self.write(n, data)
        self.store("a0", sha(b"a0"))
        self.store("a.txt", sha(b"then"))
        self.set_time("a.txt", 0)
        self.store("a", sha(b"a folder has no digest"))
        self.store("a/x", sha(b"x"))
        report = [(b"a", "FAILED open or read"), (b"a b", "NEW"), (b"a.txt", "FAILED"),
                  (b"a/deep/y", "NEW"), (b"a/x", "OK"), (b"a0", "OK"), (b"nosums/n", "NEW")]
        if not windows():
            # Never entered, and never NEW: a link to a folder can never have a checksum.
            os.symlink("a", self.path("link"))
        err = [(P + "a", EISDIR)] + warnings(unreadable=1, mismatched=1, damaged=["a.txt"])
        return report, err

    def test_tree_in_byte_order_of_paths_each_folder_by_its_own_checksums(self):
        report, err = self.stage_tree()
        before = self.snapshot()
        base = os.path.basename(self.dir)
        parent = os.path.dirname(self.dir)
        cases = [
            # (arguments, run from the parent folder, stdout)
            (["-r"], False, lines(*report)),
            (["--recursive", base], True, lines(*report)),
            ([base, "--quiet", "-r"], True, lines(*[(n, v) for n, v in report if v != "OK"])),
        ]
        for args, from_parent, out in cases:
            with self.subTest(args=args):
                self.assert_run(args, 1, out, err, cwd=parent if from_parent else None)
        self.assertEqual(self.snapshot(), before)
        # Without -r, the folder alone.
        self.assert_run([], 1, lines(*[(n, v) for n, v in report if b"/" not in n]),
                        [(P + "a", EISDIR)] + warnings(unreadable=1, mismatched=1, damaged=["a.txt"]))

    def test_swept_tree_is_all_ok(self):
        # The sweep in every folder, then one check of the whole tree.
        names = ["top", "sub/one", "sub/two", "sub/deeper/three", "sub.d/four"]
        for n in names:
            os.makedirs(os.path.dirname(self.path(n)) or self.dir, exist_ok=True)
            self.write(n, n.encode())
        for folder in ["", "sub", "sub/deeper", "sub.d"]:
            self.sweep(cwd=self.path(folder))
        self.assert_run(["-r"], 0, lines(*[(n.encode(), "OK") for n in names]), [])

    def test_folder_never_swept_is_all_new(self):
        os.mkdir(self.path("sub"))
        self.write("top", b"t")
        self.write("sub/f", b"f")
        os.mkdir(self.path("empty"))
        self.assert_run(["-r"], 0, lines((b"sub/f", "NEW"), (b"top", "NEW")), [])
        # Without -r a missing checksums256 is still an error, which says how to begin.
        self.assert_run([], 2, b"", [never_swept(".")])


@posix_only
class PosixRecursion(Verify):
    def test_names_needing_escapes_in_a_sub_path(self):
        folder = "new\nline"
        os.mkdir(self.path(folder))
        self.write(folder + "/back\\slash", b"b")
        self.store(folder + "/back\\slash", sha(b"b"))
        self.store(folder + "/gone", sha(b"gone"))
        self.write(folder + "/refused", b"r")
        os.mkdir(self.path(folder, "checksums256", "refused.checksum"))  # improper
        self.write(folder + "/unread", b"u")
        os.symlink("/nonexistent", self.path(folder, "unread-link"))
        self.store(folder + "/unread-link", sha(b"u"))
        self.assert_run(["-r"], 1, lines(
            (b"\\new\\nline/back\\\\slash", "OK"),
            (b"\\new\\nline/gone", "FAILED open or read"),
            (b"\\new\\nline/refused", "FAILED improperly formatted checksum file"),
            (b"\\new\\nline/unread", "NEW"),
            (b"\\new\\nline/unread-link", "FAILED open or read"),
        ), [(P + "\\new\\nline/gone", ENOENT), (P + "\\new\\nline/unread-link", ENOENT)] +
            warnings(improper=1, gone=2))


@posix_only
@needs_unprivileged_runs
class UnlistableInTheTree(Verify):
    def test_reported_in_place_status_2_and_the_rest_checked(self):
        for n in ("b/hidden", "c/f", "c/d/g", "d", "e/changed"):
            os.makedirs(os.path.dirname(self.path(n)) or self.dir, exist_ok=True)
            self.write(n, n.encode())
        os.mkdir(self.path("checksums256"))
        self.store("d", sha(b"d"))
        self.store("c/f", sha(b"c/f"))
        self.store("e/changed", sha(b"before"))
        self.set_time("e/changed", 0)
        hand_over_to_nobody(self.dir)
        os.chmod(self.path("b"), 0)
        os.chmod(self.path("c", "checksums256"), 0)  # c's own files cannot be judged
        status, out, err = self.run_program("-r", unprivileged=True)
        self.assertEqual((status, out), (2, lines(
            (b"c/d/g", "NEW"), (b"d", "OK"), (b"e/changed", "FAILED"))), err)
        self.assert_stderr(err, [(P + "b", EACCES), (P + "c/checksums256", EACCES)] +
                           warnings(mismatched=1, damaged=["e/changed"]))


# A pseudo-terminal's output, told apart: the progress line drawn, erased, and other text.
DRAW = re.compile(rb"\r(checked \d+ of \d+ files, [^\r\n]*, \d+ failed) *(?=\r|\Z)")
ERASE = re.compile(rb"\r +\r")


def terminal_tokens(data):
    tokens, at = [], 0
    while at < len(data):
        for kind, pattern in (("erase", ERASE), ("draw", DRAW)):
            m = pattern.match(data, at)
            if m:
                tokens.append((kind, m.group(1) if kind == "draw" else b""))
                at = m.end()
                break
        else:
            end = data.find(b"\n", at)
            end = len(data) if end < 0 else end + 1
            tokens.append(("text", data[at:end]))
            at = end
    return tokens


class Progress(Verify):
    """A check that lasts more than a second: a sparse file hashed at one processor's speed.
    Under Wine the terminal is a console that redraws the text with escape sequences of its
    own, so there the line is only looked for."""

    # Under qemu the hashing is a sixteenth as fast: a third of the bytes still takes seconds.
    BIG, BIG_TEXT = ((1 << 30), rb"1\.0 GiB") if e2e_lib.emulated() else ((3 << 30), rb"3\.0 GiB")

    def setUp(self):
        super().setUp()
        self.sparse("big", self.BIG)
        self.store("big", ZERO)  # well formed, never its digest
        self.set_time("big", 0)
        self.write("small", b"s")
        self.store("small", sha(b"s"))

    def run_on_terminal(self, *args, stdout_too=False):
        """Runs the program with standard error (and, when asked, standard output) on a
        pseudo-terminal; returns (status, stdout, what the terminal got)."""
        master, slave = pty.openpty()
        tty.setraw(slave)  # the bytes as written, no line ends turned into CR LF
        cmd = [e2e_lib.PROGRAM, *args]
        if e2e_lib.EMULATOR:
            cmd = [e2e_lib.EMULATOR, *cmd]
        env = dict(os.environ, WINEDEBUG="-all")
        with open(os.devnull, "rb") as null, tempfile.TemporaryFile() as out:
            p = subprocess.Popen(cmd, cwd=self.dir, stdin=null, env=env,
                                 stdout=slave if stdout_too else out, stderr=slave)
            os.close(slave)
            got = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO once the program is gone
                    break
                if not chunk:
                    break
                got += chunk
            os.close(master)
            status = p.wait(timeout=e2e_lib.TIMEOUT)
            out.seek(0)
            return status, out.read(), got

    def test_shown_on_a_terminal_and_erased_before_other_text(self):
        summary = "".join(w + "\n" for w in warnings(mismatched=1, damaged=["big"])).encode()
        report = lines((b"big", "FAILED"), (b"small", "OK"))
        for stdout_too in (False, True):
            with self.subTest(stdout_too=stdout_too):
                status, out, got = self.run_on_terminal(stdout_too=stdout_too)
                self.assertEqual(status, 1)
                if windows():
                    flat = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r|\n", b"", got)
                    self.assertRegex(flat, rb"checked [01] of 2 files, .* of " + self.BIG_TEXT + rb", ")
                    self.assertIn(summary.replace(b"\n", b""), flat)
                    self.assertEqual(out, b"" if stdout_too else report)
                    continue
                tokens = terminal_tokens(got)
                draws = [t for k, t in tokens if k == "draw"]
                self.assertTrue(draws, got)
                self.assertRegex(draws[0],
                                 rb"\Achecked [01] of 2 files, .* of " + self.BIG_TEXT + rb", ")
                text = b"".join(t for k, t in tokens if k == "text")
                self.assertEqual(text, report + summary if stdout_too else summary)
                self.assertEqual(out, b"" if stdout_too else report)
                # Never a line written over the progress line, nor left behind at the end.
                for before, after in zip(tokens, tokens[1:] + [("end", b"")]):
                    if before[0] == "draw":
                        self.assertIn(after[0], ("draw", "erase"), tokens)

    def test_never_with_status_nor_off_a_terminal(self):
        status, out, got = self.run_on_terminal("--status")
        self.assertEqual((status, out), (1, b""))
        self.assertNotIn(b"checked", got)
        self.assert_run([], 1, lines((b"big", "FAILED"), (b"small", "OK")),
                        warnings(mismatched=1, damaged=["big"]))


def hand_over_to_nobody(top):
    if os.geteuid() == 0 and not windows():
        for root, dirs, files in os.walk(top):
            for n in [root] + [os.path.join(root, x) for x in dirs + files]:
                os.chown(n, e2e_lib.NOBODY, e2e_lib.NOBODY, follow_symlinks=False)


class Output(Verify):
    def test_failed_write_to_stdout_is_status_2(self):
        self.write("a", b"a")
        self.store("a", sha(b"a"))
        cases = [
            # (label, how stdout is staged, the system's error)
            ("full disk", self.dev_full, 28),  # ENOSPC
            ("closed pipe", self.closed_pipe, 32),  # EPIPE
        ]
        for label, stdout, errno_ in cases:
            with self.subTest(label):
                cmd = [e2e_lib.PROGRAM]
                if e2e_lib.EMULATOR:
                    cmd = [e2e_lib.EMULATOR, *cmd]
                with stdout() as out:
                    p = subprocess.run(cmd, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.PIPE, timeout=e2e_lib.TIMEOUT)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assert_stderr(p.stderr, [(P + "write error", errno_)])

    @staticmethod
    def dev_full():
        return open("/dev/full", "wb")

    @staticmethod
    def closed_pipe():
        read, write = os.pipe()
        os.close(read)
        return os.fdopen(write, "wb")


@posix_only
class PosixNames(Verify):
    def test_names_with_newlines_and_backslashes_are_escaped(self):
        names = [b"new\nline", b"back\\slash", b"\xff not UTF-8", b"plain"]
        for n in names:
            self.write(os.fsdecode(n), n)
            self.store(n, sha(n))
        self.store(b"gone\n\\", ZERO)
        self.assert_run([], 1, lines(
            (b"\\new\\nline", "OK"),
            (b"\\back\\\\slash", "OK"),
            (b"\xff not UTF-8", "OK"),
            (b"plain", "OK"),
            (b"\\gone\\n\\\\", "FAILED open or read"),
        ), [(P + "\\gone\\n\\\\", ENOENT)] + warnings(gone=1))


@posix_only
class NothingHangs(Verify):
    def test_fifos_devices_and_planted_links(self):
        os.mkdir(self.path("checksums256"))
        os.mkdir(self.path("elsewhere"))
        os.mkfifo(self.path("elsewhere", "fifo"))
        # Sources: a link is followed, as by the sweep; a FIFO or a device is refused unread.
        os.mkfifo(self.path("fifo"))
        self.store("fifo", ZERO)
        os.symlink("/dev/zero", self.path("endless"))
        self.store("endless", ZERO)
        self.write(os.path.join("elsewhere", "target"), b"target")
        os.symlink(os.path.join("elsewhere", "target"), self.path("link"))
        self.store("link", sha(b"target"))
        # Checksum files: never followed, never read unless regular. Each of these would be
        # well formed, or would block, if it were followed or opened blocking.
        for n in ("planted", "to-fifo", "to-zero", "is-fifo"):
            self.write(n, n.encode())
        self.write(os.path.join("elsewhere", "good.checksum"), sha(b"planted"))
        os.symlink(os.path.join("..", "elsewhere", "good.checksum"),
                   self.path("checksums256", "planted.checksum"))
        os.symlink(self.path("elsewhere", "fifo"), self.path("checksums256", "to-fifo.checksum"))
        os.symlink("/dev/zero", self.path("checksums256", "to-zero.checksum"))
        os.mkfifo(self.path("checksums256", "is-fifo.checksum"))
        improper = "FAILED improperly formatted checksum file"
        self.assert_run([], 1, lines(
            (b"endless", "FAILED open or read"),
            (b"fifo", "FAILED open or read"),
            (b"link", "OK"),
            (b"planted", improper),
            (b"to-fifo", improper),
            (b"to-zero", improper),
            (b"is-fifo", improper),
        ), [P + "endless: not a regular file", P + "fifo: not a regular file"] +
            warnings(improper=4, unreadable=2))


@posix_only
@needs_unprivileged_runs
class Permissions(Verify):
    def test_refusals(self):
        cases = [
            # (mode changes, status, stdout, stderr)
            ({"secret": 0}, 1, lines((b"public", "OK"), (b"secret", "FAILED open or read")),
             [(P + "secret", EACCES)] + warnings(unreadable=1)),
            ({"checksums256/secret.checksum": 0}, 1,
             lines((b"public", "OK"), (b"secret", "FAILED open or read")),
             [(P + "./checksums256/secret.checksum", EACCES)] + warnings(unreadable=1)),
            ({"checksums256": 0o311}, 2, b"", [(P + "checksums256", EACCES)]),
            ({".": 0o311}, 2, b"", [(P + ".", EACCES)]),
        ]
        for modes, status, out, err in cases:
            with self.subTest(modes=modes):
                self.tearDown()
                self.setUp()
                for n in ("public", "secret"):
                    self.write(n, n.encode())
                    self.store(n, sha(n.encode()))
                hand_over_to_nobody(self.dir)
                for n, mode in modes.items():
                    os.chmod(self.path(n), mode)
                status_, out_, err_ = self.run_program(unprivileged=True)
                os.chmod(self.dir, 0o755)
                self.assertEqual((status_, out_), (status, out), err_)
                self.assert_stderr(err_, err)


if __name__ == "__main__":
    e2e_lib.main()
