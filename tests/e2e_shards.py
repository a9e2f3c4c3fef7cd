#!/usr/bin/env python3
"""End-to-end tests of a tree's check shared among runs (--shard K/N) and of checks of listed
paths (--files-from): N shares, run one after another or all at once on one tree, give
exactly the lines, causes, counts, worst status and checksum files of one run over the whole
tree; a list takes its paths with the outcome a whole run gives them.

Usage: e2e_shards.py [--emulator EMULATOR] VERIFY --sweep SWEEP [--sanitized]

A run of the whole tree and the shares each work on a tree of their own, built alike (the same
files, the same checksums, the same changes since), so that what they write can be compared.
"""
import collections
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_lib
from e2e_lib import windows

P = b"sha256sweep-verify: "
HERE = os.path.dirname(os.path.abspath(__file__))
posix_only = unittest.skipIf(windows(), "names a Windows file system does not allow")


def share_of(path, n):
    """The share of a path (bytes, as the report shows it before any escape), computed as
    docs/cluster.md tells."""
    return int.from_bytes(hashlib.sha256(path).digest()[:8], "big") % n + 1


def crossing(n, count, start, prefix_from=b"", prefix_to=b""):
    """`count` pairs of names (from, to) whose shares differ among 2, 3 and n."""
    pairs, i = [], start
    while len(pairs) < count:
        a, b = prefix_from + b"mv%d" % i, prefix_to + b"moved%d" % i
        if all(share_of(a, m) != share_of(b, m) for m in {2, 3, n}):
            pairs.append((a, b))
        i += 1
    return pairs


def program(args):
    cmd = [e2e_lib.PROGRAM, *args]
    return [e2e_lib.EMULATOR, *cmd] if e2e_lib.EMULATOR else cmd


def environment():
    env = dict(os.environ)
    if windows():
        env["WINEDEBUG"] = "-all"
    return env


def walk_of(files):
    """How many files keep a share's walk at work as long as FILES do natively: under Wine each
    file costs the program some milliseconds (70 times its native time, seen here), so a tenth
    of them still outlasts the staggers between the shares' starts many times over."""
    return files // 10 if windows() else files


def run(args, cwd, stdin=b""):
    """(status, stdout, stderr) of a run in `cwd`."""
    def once():
        r = subprocess.run(program(args), cwd=cwd, input=stdin, capture_output=True,
                           env=environment(), timeout=e2e_lib.TIMEOUT)
        return r.returncode, r.stdout, r.stderr
    return e2e_lib.run_until_started(once, args)


def started_again(arg_lists, cwd, results):
    """The results, where a run that Wine ended before it ran is run again, alone, once the
    others have ended: a share that never ran is one started after them, an order in which
    the shares must give the same outcome as well."""
    return [run(a, cwd) if e2e_lib.wine_never_ran(*r, a) else r
            for a, r in zip(arg_lists, results)]


def run_together(arg_lists, cwd):
    """The runs started at once, and their (status, stdout, stderr) once all have ended."""
    procs = [subprocess.Popen(program(a), cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment())
             for a in arg_lists]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=e2e_lib.TIMEOUT)
        results.append((p.returncode, out, err))
    return started_again(arg_lists, cwd, results)


def run_staggered(arg_lists, cwd, step):
    """The runs started `step` seconds one after another, and their (status, stdout, stderr)
    once all have ended, in the order of `arg_lists`."""
    procs = []
    for a in arg_lists:
        if procs:
            time.sleep(step)
        procs.append(subprocess.Popen(program(a), cwd=cwd, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=environment()))
    results = []
    for p in procs:
        out, err = p.communicate(timeout=e2e_lib.TIMEOUT)
        results.append((p.returncode, out, err))
    return started_again(arg_lists, cwd, results)


# The report's order, by the two merges that docs/cluster.md gives: its Python script, and its
# shell pipeline for names without newlines or backslashes.
def doc_block(language, marker):
    with open(os.path.join(HERE, "..", "docs", "cluster.md"), encoding="utf-8") as f:
        text = f.read()
    for block in re.findall(r"```" + language + r"\n(.*?)```", text, re.S):
        if marker in block:
            return block
    raise AssertionError(f"docs/cluster.md has no {language} block with {marker!r}")


def merged(reports, how):
    with tempfile.TemporaryDirectory() as d:
        names = []
        for i, report in enumerate(reports):
            names.append(os.path.join(d, f"share-{i}.txt"))
            with open(names[-1], "wb") as f:
                f.write(report)
        if how == "python":
            script = os.path.join(d, "merge-shares.py")
            with open(script, "w", encoding="utf-8") as f:
                f.write(doc_block("python", "merge-shares"))
            cmd = [sys.executable, script, *names]
        else:
            cmd = ["sh", "-c", doc_block("sh", "LC_ALL=C awk"), "merge"]
        r = subprocess.run(cmd, cwd=d, capture_output=True, check=True)
        return r.stdout


PLURALS = [(rb"checksum files are", b"checksum file is"),
           (rb"listed files are missing", b"listed file is missing"),
           (rb"listed files changed while they were", b"listed file changed while it was"),
           (rb"files of 256 MiB or more have", b"file of 256 MiB or more has"),
           (rb"listed files", b"listed file"),
           (rb"checksums did", b"checksum did"), (rb"files changed", b"file changed"),
           (rb"folders are missing or have lost their", b"folder is missing or has lost its")]


def split_stderr(err):
    """The causes on standard error (a set), and the counts of its warnings and summary."""
    causes, counts = set(), collections.Counter()
    for line in err.splitlines():
        warning = re.fullmatch(rb"sha256sweep-verify: WARNING: (\d+) (.*)", line)
        summary = re.fullmatch(rb"sha256sweep-verify: (\d+) checksums? added, (.*)", line)
        if warning:
            text = warning[2]
            for many, one in PLURALS:
                text = text.replace(many, one)
            counts[text] += int(warning[1])
        elif summary:
            counts[b"added"] += int(summary[1])
            for part in summary[2].split(b", "):
                n, what = part.split(b" ", 1)
                counts[what] += int(n)
        else:
            causes.add(line)
    return causes, counts


class Tree:
    """A folder of the test, by bytes paths relative to it."""

    def __init__(self, root):
        self.root = root

    def p(self, name):
        return os.path.join(os.fsencode(self.root), *name.split(b"/"))

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.p(name)), exist_ok=True)
        with open(self.p(name), "wb") as f:
            f.write(data)

    def checksum_file(self, name):
        folder, _, base = name.rpartition(b"/")
        return self.p((folder + b"/" if folder else b"") + b"checksums256/" + base + b".checksum")

    def later(self, name, seconds):
        """Dates the file `seconds` after its checksum file."""
        t = os.stat(self.checksum_file(name)).st_mtime_ns + seconds * 10**9
        os.utime(self.p(name), ns=(t, t))

    def damage(self, name, data):
        """New bytes of the same size, the time as it was: what rot looks like."""
        st = os.stat(self.p(name))
        with open(self.p(name), "r+b") as f:
            f.write(data)
        os.utime(self.p(name), ns=(st.st_atime_ns, st.st_mtime_ns))

    def state(self):
        """Every checksum file's content and every folder record, by the path each stands
        for; and every temporary file, by its folder."""
        checksums, records, temporaries = {}, set(), set()
        for top, dirs, _ in os.walk(os.fsencode(self.root)):
            if b"checksums256" in dirs:
                rel = os.path.relpath(top, os.fsencode(self.root)).replace(os.fsencode(os.sep), b"/")
                prefix = b"" if rel == b"." else rel + b"/"
                sums = os.path.join(top, b"checksums256")
                for n in os.listdir(sums):
                    if n.endswith(b".checksum"):
                        with open(os.path.join(sums, n), "rb") as f:
                            checksums[prefix + n[:-9]] = f.read()
                    elif n.endswith(b".folder"):
                        records.add(prefix + n[:-7])
                    else:
                        temporaries.add(prefix + n)
            dirs[:] = [d for d in dirs if d != b"checksums256"]
        return checksums, records, temporaries

    def files(self):
        """Every file outside checksums256: its digest, as its checksum file holds it."""
        found = {}
        for top, dirs, names in os.walk(os.fsencode(self.root)):
            dirs[:] = [d for d in dirs if d != b"checksums256"]
            rel = os.path.relpath(top, os.fsencode(self.root)).replace(os.fsencode(os.sep), b"/")
            prefix = b"" if rel == b"." else rel + b"/"
            for n in names:
                with open(os.path.join(top, n), "rb") as f:
                    found[prefix + n] = hashlib.sha256(f.read()).hexdigest().encode()
        return found


def assorted(tree, odd_names, stripped=True):
    """A tree with checksums and every kind of change since: files intact, damaged, edited,
    touched, gone (in a folder and with a folder), improperly formatted checksum files, new
    files and folders, renames across shares and across folders, two gone and two new files
    of one digest, a recorded folder gone, one renamed, and files for --exclude; with
    `stripped`, a recorded folder stripped of its checksums256."""
    files = {b"keep%d" % i: b"keep %d" % i for i in range(8)}
    files.update({b"damaged": b"D0", b"edited": b"E0", b"touched": b"T", b"gone1": b"G1",
                  b"gone2": b"G2", b"improper": b"I", b"dup1": b"same", b"dup2": b"same",
                  b"x.skip": b"S", b"sub/deep/x.skip": b"S2"})
    files.update({b"sub/a%d" % i: b"a %d" % i for i in range(6)})
    files.update({b"sub/deep/b%d" % i: b"b %d" % i for i in range(4)})
    files.update({b"sub/gone3": b"G3", b"other/c1": b"C1", b"other/c2": b"C2",
                  b"lost/l1": b"L1", b"lost/l2": b"L2", b"wasdir/w1": b"W1",
                  b"wasdir/w2": b"W2", b"stripped/s1": b"S1", b"emptied/e1": b"E1"})
    moves = crossing(7, 2, 0) + crossing(7, 1, 50, b"sub/", b"other/")
    for i, (a, _) in enumerate(moves):
        files[a] = b"moving %d" % i
    if odd_names:
        files.update({b"nl\nname": b"N", b"back\\slash": b"B", b"\xff\xfe-bytes": b"X",
                      b"sub/nl\nsub": b"NS", b"odd\\dir/f": b"OD"})
    for name, data in files.items():
        tree.write(name, data)
    status, out, err = run(["-r", "--add"], tree.root)
    assert status == 0 and not err.startswith(P + b"WARNING"), (status, err)
    tree.damage(b"damaged", b"D1")
    tree.write(b"edited", b"E1")
    tree.later(b"edited", 10)
    tree.later(b"touched", 10)
    for name in [b"gone1", b"gone2", b"sub/gone3", b"emptied/e1"]:
        os.remove(tree.p(name))
    with open(tree.checksum_file(b"improper"), "wb") as f:
        f.write(b"xyz")
    for a, b in moves:
        os.rename(tree.p(a), tree.p(b))
    os.rename(tree.p(b"dup1"), tree.p(b"dupX"))
    os.rename(tree.p(b"dup2"), tree.p(b"dupY"))
    for name in [b"new1", b"sub/new2", b"fresh/new3", b"fresh/deeper/new4"]:
        tree.write(name, b"new " + name)
    shutil.rmtree(tree.p(b"lost"))
    os.rename(tree.p(b"wasdir"), tree.p(b"nowdir"))
    if stripped:
        shutil.rmtree(tree.p(b"stripped/checksums256"))
    if odd_names:
        tree.write(b"new\nline", b"NL")
        os.remove(tree.p(b"back\\slash"))


class Shards(unittest.TestCase):
    def setUp(self):
        self.dirs = []

    def tearDown(self):
        for d in self.dirs:
            shutil.rmtree(d)

    def tree(self, build=None):
        # In memory where there is room: each tree is swept and its shares write thousands of
        # synced checksum files, which a disk mounted with `discard` frees at its own pace.
        d = tempfile.mkdtemp(prefix="sweep-shards-", dir=e2e_lib.in_memory())
        self.dirs.append(d)
        t = Tree(d)
        if build:
            build(t)
        return t

    def assert_union(self, one, shares, whole=None, parts=None):
        """The shares' reports against the one run's; and where the trees are given, the
        checksum files and records that each left."""
        status, out, err = one
        lines = out.splitlines(keepends=True)
        union = [line for s in shares for line in s[1].splitlines(keepends=True)]
        self.assertCountEqual(union, lines)  # each line in one share only
        for s in shares:
            self.assertEqual(merged([s[1]], "python"), s[1], "a share's lines out of order")
        self.assertEqual(merged([s[1] for s in shares], "python"), out)
        if b"\\" not in out:
            self.assertEqual(merged([s[1] for s in shares], "sh"), out)
        self.assertEqual(max(s[0] for s in shares), status, [s[0] for s in shares])
        causes, counts = split_stderr(err)
        share_causes, share_counts = set(), collections.Counter()
        for s in shares:
            c, n = split_stderr(s[2])
            share_causes |= c
            share_counts += n
        self.assertEqual(share_causes, causes)
        self.assertEqual(share_counts, counts)
        if whole is not None:
            mine, theirs = whole.state(), parts.state()
            self.assertEqual(mine[0], theirs[0], "checksum files")
            self.assertEqual(mine[1], theirs[1], "folder records")
            self.assertEqual((mine[2], theirs[2]), (set(), set()), "temporary files")

    def compare(self, args, n, build):
        """One run and N shares (one after another) on two trees built alike."""
        whole, parts = self.tree(build), self.tree(build)
        one = run(args, whole.root)
        shares = [run([*args, "--shard", f"{k}/{n}"], parts.root) for k in range(1, n + 1)]
        self.assert_union(one, shares, whole, parts)
        return one, shares

    MODES = [[], ["-r"], ["-r", "--quiet"], ["-r", "--update"], ["-r", "--update", "--prune"],
             ["-r", "--add"], ["-r", "--add", "--prune"], ["--add", "--prune"],
             ["-r", "--update", "--exclude", "deep/", "--exclude", "*.skip"]]

    def test_shares_together_are_one_run_in_every_mode(self):
        counts = [3] if windows() else [2, 3, 7]
        for args in self.MODES:
            # A recorded folder stripped of its checksums holds them again once the share of
            # one of its files has written there, and is then no longer told by its own share
            # (docs/cluster.md): only a check, which writes nothing, tells it whatever the order.
            writes = "--add" in args or "--update" in args
            build = lambda t: assorted(t, not windows(), stripped=not writes)
            for n in counts:
                with self.subTest(args=args, n=n):
                    one, _ = self.compare(args, n, build)
                    if args == ["-r"]:  # the tree holds what it should
                        self.assertIn(b"nowdir/: MOVED from wasdir/\n", one[1])
                        self.assertIn(b"lost/: FAILED open or read\n", one[1])
                        self.assertIn(b"dupX: MOVED from dup1\n", one[1])

    def test_plain_check_on_one_tree_and_its_json(self):
        # A check writes nothing: the whole run and the shares read the very same tree.
        t = self.tree(lambda t: assorted(t, not windows()))
        for args in [["-r"], ["-r", "--json"]]:
            one = run(args, t.root)
            shares = [run([*args, "--shard", f"{k}/4"], t.root) for k in range(1, 5)]
            if "--json" not in args:
                self.assert_union(one, shares)
                continue
            # Objects by their path; the last object of each run is its totals.
            objects = lambda out: out.splitlines()[:-1]
            self.assertCountEqual([o for s in shares for o in objects(s[1])], objects(one[1]))
            self.assertEqual(max(s[0] for s in shares), one[0])

    def test_a_move_across_shares_is_the_new_names(self):
        (old, new), = crossing(2, 1, 100)
        t = self.tree()
        t.write(old, b"content")
        t.write(b"other", b"x")
        self.assertEqual(run(["--add"], t.root)[0], 0)
        os.rename(t.p(old), t.p(new))
        k_old, k_new = share_of(old, 2), share_of(new, 2)
        # The old name's share alone: nothing to tell, nothing removed.
        self.assertEqual(run(["--add", "--prune", "--shard", f"{k_old}/2"], t.root), (0, b"", b""))
        self.assertIn(old, t.state()[0])
        status, out, err = run(["--add", "--prune", "--shard", f"{k_new}/2"], t.root)
        self.assertEqual((status, out), (0, new + b": MOVED from " + old + b"\n"))
        self.assertEqual(err, P + b"0 checksums added, 0 updated, 0 removed, 1 moved\n")
        checksums = t.state()[0]
        self.assertNotIn(old, checksums)
        self.assertEqual(checksums[new], hashlib.sha256(b"content").hexdigest().encode())

    def test_gone_checksums_are_pruned_by_their_own_share_only(self):
        t = self.tree()
        names = [b"f%d" % i for i in range(12)]
        for name in names:
            t.write(name, name)
        self.assertEqual(run(["--add"], t.root)[0], 0)
        for name in names:
            os.remove(t.p(name))
        for k in (1, 2, 3):
            status, out, _ = run(["--add", "--prune", "--shard", f"{k}/3"], t.root)
            mine = sorted(name for name in names if share_of(name, 3) == k)
            self.assertEqual((status, out), (0, b"".join(name + b": REMOVED\n" for name in mine)))
            left = set(t.state()[0])
            self.assertFalse(left & set(mine))
            self.assertEqual(left, {name for name in names if share_of(name, 3) > k})

    def test_recorded_folders_are_told_by_their_own_share(self):
        t = self.tree()
        for i in range(12):
            t.write(b"spread/f%d" % i, b"%d" % i)
        t.write(b"top", b"t")
        # Each share records the folder once it wrote there: after the first share of those
        # that own a file in it, it is recorded.
        for k in (1, 2, 3):
            self.assertEqual(run(["-r", "--add", "--shard", f"{k}/3"], t.root)[0], 0)
            self.assertEqual(b"spread" in t.state()[1],
                             any(share_of(b"spread/f%d" % i, 3) <= k for i in range(12)))
        shutil.rmtree(t.p(b"spread"))
        owner = share_of(b"spread/", 3)
        for k in (1, 2, 3):
            status, out, _ = run(["-r", "--quiet", "--shard", f"{k}/3"], t.root)
            self.assertEqual((status, out), (1, b"spread/: FAILED open or read\n") if k == owner
                             else (0, b""))

    def test_a_share_run_again_has_nothing_left_to_do(self):
        t = self.tree(lambda t: assorted(t, False))
        first = run(["-r", "--add", "--prune", "--shard", "2/3"], t.root)
        self.assertNotEqual(first[1], b"")
        self.assertEqual(run(["-r", "--add", "--prune", "--shard", "2/3"], t.root)[:2], (0, b""))

    def test_temporaries_of_other_runs_are_left_until_stale(self):
        t = self.tree()
        t.write(b"a", b"A")
        t.write(b"sub/b", b"B")
        self.assertEqual(run(["-r", "--add"], t.root)[0], 0)
        day_ago = time.time() - 25 * 3600
        planted = {b"": [], b"sub/": []}
        for folder in planted:
            for tag, stale in [(b"2of4", False), (b"2of4", True), (b"3of4", False),
                               (b"3of4", True), (b"", False), (b"", True)]:
                name = b".sha256sweep-%s%016x-1.tmp" % (tag + b"-" if tag else b"",
                                                       len(planted[folder]))
                path = t.p(folder + b"checksums256/" + name)
                with open(path, "wb") as f:
                    f.write(b"x")
                if stale:
                    os.utime(path, (day_ago, day_ago))
                planted[folder].append((name, tag, stale))
        # Share 2/4 removes its own, and those of others only once they are a day old.
        run(["-r", "--add", "--shard", "2/4"], t.root)
        left = t.state()[2]
        for folder, names in planted.items():
            for name, tag, stale in names:
                self.assertEqual(folder + name in left, not stale and tag != b"2of4", name)
        # A run of the whole tree removes those without a share too.
        run(["-r", "--add"], t.root)
        self.assertEqual(t.state()[2], {folder + name for folder, names in planted.items()
                                        for name, tag, stale in names
                                        if tag == b"3of4" and not stale})

    def test_shares_started_together_on_one_tree(self):
        def build(t):
            for d in range(16):
                for f in range(20):
                    t.write(b"d%02d/f%02d" % (d, f), b"%d %d" % (d, f))
            t.write(b"top", b"top")
            assert run(["-r", "--add"], t.root)[0] == 0
            for d in range(16):
                for f in range(20):
                    name = b"d%02d/f%02d" % (d, f)
                    if f % 5 == 0:
                        os.remove(t.p(name))  # pruned
                    elif f % 5 == 1:
                        t.write(name, b"edited %d %d" % (d, f))
                        t.later(name, 10)  # updated
                    elif f % 5 == 2:
                        t.later(name, 10)  # re-dated
                t.write(b"d%02d/new" % d, b"new %d" % d)
            shutil.rmtree(t.p(b"d03"))  # its record goes with --prune
            for f in range(20):  # a folder whose files all go: its record goes too
                if os.path.exists(t.p(b"d04/f%02d" % f)):
                    os.remove(t.p(b"d04/f%02d" % f))
            os.remove(t.p(b"d04/new"))
            for f in range(6):
                t.write(b"brand/new/f%d" % f, b"brand %d" % f)
            # Young temporary files of runs at work elsewhere: never removed.
            for d in (1, 2):
                with open(t.p(b"d%02d/checksums256/.sha256sweep-9of9-%016x-1.tmp" % (d, d)),
                          "wb") as f:
                    f.write(b"x")

        args = ["-r", "--update", "--prune"]
        for _ in range(3):
            whole, parts = self.tree(build), self.tree(build)
            one = run(args, whole.root)
            shares = run_together([[*args, "--shard", f"{k}/4"] for k in range(1, 5)],
                                  parts.root)
            running = {b"d%02d/" % d: b".sha256sweep-9of9-%016x-1.tmp" % d for d in (1, 2)}
            for t in (whole, parts):
                self.assertEqual(t.state()[2], {d + n for d, n in running.items()})
                for d, n in running.items():
                    os.remove(t.p(d + b"checksums256/" + n))
            self.assert_union(one, shares, whole, parts)
            self.assertEqual([s[0] for s in shares], [1, 1, 1, 1] if one[0] == 1 else [0] * 4)
            checksums, records, _ = parts.state()
            self.assertEqual(checksums, parts.files())
            self.assertNotIn(b"d04", records)
            self.assertIn(b"brand", records)
            self.assertIn(b"brand/new", records)

    def test_shares_racing_moves_across_them_are_one_run(self):
        """Shares started a little apart, in either order: a share that lists a gone file's
        checksum file after the new name's share took it away tells nothing of it, and each
        move is told once; equal files pair as in one run, whichever were taken first."""
        rng = random.Random(34)
        pairs = crossing(3, 40, 0) + crossing(3, 40, 500, b"from/", b"to/")
        equal = crossing(3, 12, 900, b"from/", b"to/")
        contents = {a: b"%s %d" % (a, rng.randrange(1 << 30)) for a, _ in pairs}
        contents.update({a: b"equal" for a, _ in equal})
        # One of them gone, and two more new: all gone ones pair, one new one is left over.
        pairs += equal[:-1] + [(equal[-1][0], None), (None, b"to/equal-1"), (None, b"to/~2")]

        def build(t):
            for a, _ in pairs:
                if a is not None:
                    t.write(a, contents[a])
            for i in range(6):
                t.write(b"from/gone%d" % i, b"gone %d" % i)
            t.write(b"keep", b"k")
            assert run(["-r", "--add"], t.root)[0] == 0
            for a, b in pairs:
                if b is None:
                    os.remove(t.p(a))
                elif a is None:
                    t.write(b, b"equal")
                else:
                    os.makedirs(os.path.dirname(t.p(b)) or t.root, exist_ok=True)
                    os.rename(t.p(a), t.p(b))
            for i in range(6):
                os.remove(t.p(b"from/gone%d" % i))
            t.write(b"to/new", b"new")

        args = ["-r", "--add", "--prune"]
        shares = [[*args, "--shard", f"{k}/3"] for k in range(1, 4)]
        for step in (0.005, 0.02):
            for order in (shares, shares[::-1]):
                with self.subTest(step=step, first=order[0][-1]):
                    whole, parts = self.tree(build), self.tree(build)
                    one = run(args, whole.root)
                    self.assertEqual(one[1].count(b": MOVED from "), len(pairs) - 2)
                    self.assert_union(one, run_staggered(order, parts.root, step), whole, parts)
                    self.assertEqual(parts.state()[0], parts.files())

    def test_a_folder_its_files_moved_out_of_is_no_loss_to_any_share(self):
        """Every file of a recorded folder moved to names of other shares: one run tells the
        moves and drops the folder's record without a line, and so do the shares when the
        folder's share comes to it after the others took its checksum files and before they
        settled their records. New files after the moves keep the others at work."""
        n, folder = 3, b"z/"
        owner = share_of(folder, n)
        moves = [(folder + b"f%d" % i, b"a/moved%d" % i) for i in range(40)
                 if share_of(b"a/moved%d" % i, n) != owner][:6]

        def build(t):
            rng = random.Random(4)  # both trees alike
            for a, _ in moves:
                t.write(a, b"%s %d" % (a, rng.randrange(1 << 30)))
            t.write(b"m/keep", b"k")
            assert run(["-r", "--add"], t.root)[0] == 0
            for a, b in moves:
                os.makedirs(os.path.dirname(t.p(b)), exist_ok=True)
                os.rename(t.p(a), t.p(b))
            for i in range(walk_of(6000)):
                t.write(b"m/new%04d" % i, b"%d" % i)

        args = ["-r", "--add", "--prune"]
        last = [[*args, "--shard", f"{k}/{n}"] for k in range(n, 0, -1) if k != owner]
        order = last + [[*args, "--shard", f"{owner}/{n}"]]
        for step in (0.02, 0.04, 0.06):
            with self.subTest(step=step):
                whole, parts = self.tree(build), self.tree(build)
                one = run(args, whole.root)
                self.assertEqual(one[1].count(b": MOVED from "), len(moves))
                self.assertNotIn(folder[:-1], whole.state()[1])
                self.assert_union(one, run_staggered(order, parts.root, step), whole, parts)

    def test_a_folder_moved_whole_is_told_once_whatever_the_shares_timing(self):
        """Recorded folders moved whole, each told by the share of its new path, which records
        it there: the share of the old path, which may list the old record before it goes and
        look at it after, tells nothing of it (no REMOVED, no FAILED), and a file moved out of
        a folder before the folder moved is told from the path it had, whenever its share
        looks. Every order of the shares, at staggered starts; the files after them keep each
        share's walk at work."""
        n = 3
        whole = []
        for i in range(60):
            old, new = b"a/old%d/" % i, b"a/new%d/" % i
            if share_of(old, n) != share_of(new, n) and len(whole) < 6:
                whole.append((old, new))
        # A folder moved whole after one of its files moved to a third share's name.
        split = next((b"b/w%d/" % i, b"b/v%d/" % i, b"c/out%d" % i) for i in range(60)
                     if len({share_of(b"b/w%d/" % i, n), share_of(b"b/v%d/" % i, n),
                             share_of(b"c/out%d" % i, n)}) == 3)
        # A folder moved whole after all its files moved to names of the third share: that
        # share may take every checksum file out of it before the share of its new path looks.
        # Not under Wine, where a folder's identity follows its times, which its files' moves
        # change: there it is a folder gone and another made, for one run and shares alike.
        emptied = next((b"d/x%d/" % i, b"d/y%d/" % i) for i in range(60)
                       if share_of(b"d/x%d/" % i, n) != share_of(b"d/y%d/" % i, n))
        outs = [(emptied[0] + b"f%d" % i, b"c/left%d" % i) for i in range(40)
                if share_of(b"c/left%d" % i, n) not in map(lambda p: share_of(p, n), emptied)][:3]
        emptied_moves = [] if windows() else [emptied]
        if windows():
            outs = []

        def build(t):
            rng = random.Random(34)  # every tree alike
            for old, _ in [*whole, split[:2]]:
                for f in range(3):
                    t.write(old + b"f%d" % f, b"%s %d" % (old, rng.randrange(1 << 30)))
            t.write(split[0] + b"out", b"out %d" % rng.randrange(1 << 30))
            for old, _ in outs:
                t.write(old, b"%s %d" % (old, rng.randrange(1 << 30)))
            t.write(b"c/keep", b"c")
            for i in range(walk_of(1500)):
                t.write(b"m/f%04d" % i, b"%d" % i)
            assert run(["-r", "--add"], t.root)[0] == 0
            os.rename(t.p(split[0] + b"out"), t.p(split[2]))
            for old, new in outs:
                os.rename(t.p(old), t.p(new))
            for old, new in [*whole, split[:2], *emptied_moves]:
                os.rename(t.p(old[:-1]), t.p(new[:-1]))

        # Each share first once, and the order that first showed the race (3, 2, 1); before the
        # mend about a third of such rounds failed, so twelve miss it once in a few hundred.
        orders = [(1, 2, 3), (2, 3, 1), (3, 2, 1)]
        for args in (["-r", "--update", "--prune"], ["-r", "--add", "--prune"]):
            one_tree = self.tree(build)
            one = run(args, one_tree.root)
            self.assertEqual(run(["-r", "--quiet"], one_tree.root)[:2], (0, b""))
            lines = [line for line in one[1].splitlines(keepends=True)
                     if b"MOVED" in line or b"REMOVED" in line]
            self.assertCountEqual([line for line in lines if line.startswith(b"a/")],
                                  [new + b": MOVED from " + old + b"\n" for old, new in whole])
            if not windows():  # under Wine the one run finds the folder that a file left gone
                self.assertCountEqual([line for line in lines if not line.startswith(b"a/")],
                                      [split[1] + b": MOVED from " + split[0] + b"\n",
                                       split[2] + b": MOVED from " + split[0] + b"out\n",
                                       emptied[1] + b": MOVED from " + emptied[0] + b"\n",
                                       *[new + b": MOVED from " + old + b"\n"
                                         for old, new in outs]])
            for step in (0.02, 0.04):
                for order in orders:
                    with self.subTest(args=args, step=step, order=order):
                        parts = self.tree(build)
                        shares = run_staggered([[*args, "--shard", f"{k}/{n}"] for k in order],
                                               parts.root, step)
                        self.assert_union(one, shares, one_tree, parts)
                        self.assertEqual(run(["-r", "--quiet"], parts.root)[:2], (0, b""))

    def test_a_run_without_shard_finishes_a_folder_move_that_shares_left(self):
        """A folder moved whole after a file moved out of it and one within it: the shares of
        the folder's paths tell its move and record it there, and the share of the files' new
        names is killed, or never run, before it takes them. A run without --shard then finds
        both records: the folder is not lost (no FAILED, no REMOVED), its move was told (no
        second MOVED), its files are told as that share would tell them, by their paths before
        the folder moved, and a run that writes finishes the shares' work, so that the next
        check is clean. The files are in a folder below it, so that the folder itself is left
        as it was but for its move (under Wine a folder changed keeps no identity)."""
        n = 3
        old, new, out, within = next(
            (b"b/w%d/" % i, b"b/v%d/" % i, b"c/out%d" % i, b"sub/in%d" % j)
            for i in range(60) for j in range(60)
            if len({share_of(b"b/w%d/" % i, n), share_of(b"b/v%d/" % i, n),
                    share_of(b"c/out%d" % i, n)}) == 3
            and share_of(b"b/v%d/sub/in%d" % (i, j), n) == share_of(b"c/out%d" % i, n))
        left = share_of(out, n)
        early = [["-r", "--add", "--prune", "--shard", f"{k}/{n}"] for k in range(1, n + 1)
                 if k != left]

        def build(t):
            for f in (b"f0", b"f1", b"sub/out", b"sub/in"):
                t.write(old + f, old + f)
            t.write(b"c/keep", b"c")
            assert run(["-r", "--add"], t.root)[0] == 0
            os.rename(t.p(old + b"sub/out"), t.p(out))
            os.rename(t.p(old + b"sub/in"), t.p(old + within))
            os.rename(t.p(old[:-1]), t.p(new[:-1]))
            told = [run(args, t.root) for args in early]
            assert [s[:2] for s in told if s[1]] == [(0, new + b": MOVED from " + old + b"\n")]
            assert {old[:-1], new[:-1]} <= t.state()[1]

        moved = [new + within + b": MOVED from " + old + b"sub/in\n",
                 out + b": MOVED from " + old + b"sub/out\n"]
        # Each mode against what it should leave; two of them against the shares themselves
        # (under Wine each run is slow).
        for args, against_shares in [(["-r"], True), (["-r", "--update"], False),
                                     (["-r", "--update", "--prune"], False),
                                     (["-r", "--add"], False), (["-r", "--add", "--prune"], True)]:
            with self.subTest(args=args):
                late = self.tree(build)
                one = run(args, late.root)
                lines = one[1].splitlines(keepends=True)
                self.assertEqual([line for line in lines if b"MOVED" in line or old in line],
                                 moved, one[1])
                self.assertEqual(one[0], 0, one[2])
                self.assertNotIn(b"WARNING", one[2])
                writes = "--add" in args or "--update" in args
                checksums, records, temporaries = late.state()
                self.assertEqual(old[:-1] in records, not writes)
                if writes:
                    self.assertEqual((checksums, temporaries), (late.files(), set()))
                    self.assertEqual(records, {b"b", new[:-1], new + b"sub", b"c"})
                    self.assertEqual(run(["-r", "--quiet"], late.root)[:2], (0, b""))
                if against_shares:  # as the shares would have it: those that ran tell no more
                    parts = self.tree(build)
                    self.assert_union(one, [run([*args, "--shard", f"{k}/{n}"], parts.root)
                                            for k in range(1, n + 1)], late, parts)

    def test_a_folder_moved_whole_keeps_its_place_without_lines(self):
        # --add gives the moved folder's unchanged files no line, and the folder after it lost
        # its checksums: the move's line still comes first, as a share's would without lines.
        t = self.tree()
        for name in [b"a/f", b"b/g"]:
            t.write(name, name)
        self.assertEqual(run(["-r", "--add"], t.root)[0], 0)
        os.rename(t.p(b"a"), t.p(b"a2"))
        shutil.rmtree(t.p(b"b/checksums256"))
        status, out, _ = run(["-r", "--add"], t.root)
        self.assertEqual((status, out), (1, b"a2/: MOVED from a/\nb/: FAILED open or read\n"
                                            b"b/g: ADDED\n"))

    def test_bad_shares_are_refused(self):
        t = self.tree()
        for share in ["0/4", "5/4", "4", "a/b", "1/0"]:
            status, out, err = run(["--shard", share], t.root)
            self.assertEqual((status, out), (2, b""), share)
            self.assertIn(b"bad share", err)


class FilesFrom(unittest.TestCase):
    def setUp(self):
        self.dirs = []

    def tearDown(self):
        for d in self.dirs:
            shutil.rmtree(d)

    def tree(self, build):
        d = tempfile.mkdtemp(prefix="sweep-list-")
        self.dirs.append(d)
        t = Tree(d)
        build(t)
        return t

    @staticmethod
    def build(t, odd=False):
        """A tree of intact, damaged, edited, gone and new files, without moves (a list's
        moves are among its own files)."""
        names = [b"a", b"b", b"c.txt", b"sub/x", b"sub/y", b"sub/deep/z", b"sub/deep/w",
                 b"other/o", b"gone", b"sub/gone2", b"plain"]
        if odd:
            names += [b"nl\nname", b"sub/\xff\xfe", b"back\\slash"]
        for i, name in enumerate(names):
            t.write(name, b"content %d" % i)
        assert run(["-r", "--add"], t.root)[0] == 0
        t.damage(b"b", b"X")
        t.write(b"sub/y", b"edited")
        t.later(b"sub/y", 10)
        os.remove(t.p(b"gone"))
        os.remove(t.p(b"sub/gone2"))
        t.write(b"new", b"new")
        t.write(b"sub/deep/new", b"new deep")

    def lines_of(self, out, paths):
        """The lines of a whole run's report about these paths, and below these folders."""
        keep = []
        for line in out.splitlines(keepends=True):
            path = line.split(b": ", 1)[0]
            if path.startswith(b"\\"):
                path = path[1:].replace(b"\\n", b"\n").replace(b"\\\\", b"\\")
            if any(path == p or path.startswith(p + b"/") for p in paths):
                keep.append(line)
        return b"".join(keep)

    def test_listed_files_get_their_whole_runs_lines_in_its_order(self):
        for args in [["-r"], ["-r", "--update", "--prune"], ["-r", "--add"]]:
            with self.subTest(args=args):
                whole = self.tree(self.build)
                listed = self.tree(self.build)
                _, out, _ = run(args, whole.root)
                # Out of order, twice, with find's "./", a CRLF, empty lines, a folder.
                text = b"sub/deep\r\n./sub/gone2\nc.txt\n\nb\nnew\nb\n./other//\n"
                status, got, err = run([*args, "--files-from", "-"], listed.root, text)
                want = self.lines_of(out, [b"sub/deep", b"sub/gone2", b"c.txt", b"b", b"new",
                                           b"other"])
                self.assertEqual(got, want)
                self.assertEqual(status, 1 if b"FAILED" in want else 0)
                # Nothing else was written or removed.
                self.assertIn(b"a", listed.state()[0])
                self.assertIn(b"gone", listed.state()[0])

    def test_a_listed_folder_without_r_gives_its_own_files(self):
        t = self.tree(self.build)
        with open(os.path.join(t.root, "..", os.path.basename(t.root) + ".list"), "wb") as f:
            f.write(b"sub\n")
        list_file = os.path.join(t.root, "..", os.path.basename(t.root) + ".list")
        try:
            status, out, _ = run(["--files-from", list_file], t.root)
        finally:
            os.remove(list_file)
        self.assertEqual(out, b"sub/gone2: FAILED open or read\nsub/x: OK\n"
                              b"sub/y: FAILED (modified since its checksum)\n")
        self.assertEqual(status, 1)

    def test_a_listed_files_line_does_not_depend_on_the_top_having_checksums256(self):
        # A top whose files live in subfolders, each swept by the sweep alone: it may hold no
        # checksums256 of its own, and its own files are then new, as -r tells.
        def build(t, top_swept):
            for name in [b"a/x", b"b/y", b"z"]:
                t.write(name, name)
            for folder in ([b""] if top_swept else []) + [b"a", b"b"]:
                sweep = [e2e_lib.SWEEP]
                subprocess.run([e2e_lib.EMULATOR, *sweep] if e2e_lib.EMULATOR else sweep,
                               cwd=t.p(folder) if folder else t.root, check=True,
                               env=environment(), capture_output=True)
        text = b"a/x\nz\nb\n"
        for top_swept in (False, True):
            whole = self.tree(lambda t: build(t, top_swept))
            _, out, _ = run(["-r"], whole.root)
            for args in ([], ["-r"]):
                with self.subTest(top_swept=top_swept, args=args):
                    status, got, err = run([*args, "--files-from", "-"], whole.root, text)
                    self.assertEqual((status, got, err),
                                     (0, self.lines_of(out, [b"a/x", b"z", b"b"]), b""))
                    self.assertIn(b"z: OK\n" if top_swept else b"z: NEW\n", got)

    def test_paths_that_are_not_there(self):
        t = self.tree(self.build)
        text = b"missing\nsub/nothing/here\nplain/inside\ngone\nsub/gone2\n"
        cause = (lambda path, e: re.compile(re.escape(P + path) + rb": [^\n]+\n")) if windows() \
            else (lambda path, e: re.compile(re.escape(P + path + b": " + os.strerror(e).encode())
                                             + b"\n"))
        for args, verdict in [(["-r"], b"FAILED open or read"),
                              (["-r", "--add", "--prune"], b"REMOVED")]:
            with self.subTest(args=args):
                status, out, err = run([*args, "--files-from", "-"], t.root, text)
                self.assertEqual(out, b"gone: " + verdict + b"\n"
                                      b"missing: FAILED open or read\n"
                                      b"plain/inside: FAILED open or read\n"
                                      b"sub/gone2: " + verdict + b"\n"
                                      b"sub/nothing/here: FAILED open or read\n")
                self.assertEqual(status, 1)
                for path, e in [(b"missing", 2), (b"plain/inside", 20),
                                (b"sub/nothing/here", 2)]:
                    self.assertRegex(err, cause(path, e))

    @unittest.skipUnless(windows(), "a backslash separates folders on Windows only")
    def test_windows_lists_separate_folders_with_backslashes(self):
        t = self.tree(self.build)
        status, out, _ = run(["--files-from", "-"], t.root, b"sub\\x\r\n.\\a\r\n")
        self.assertEqual((status, out), (0, b"a: OK\nsub/x: OK\n"))

    def test_excluded_wins_and_checksums256_is_never_listed(self):
        t = self.tree(self.build)
        text = b"a\nc.txt\nsub/x\nchecksums256/a.checksum\nsub/checksums256\n"
        status, out, _ = run(["--exclude", "*.txt", "--exclude", "sub/", "--files-from", "-"],
                             t.root, text)
        self.assertEqual((status, out), (0, b"a: OK\n"))

    def test_paths_out_of_folder_are_refused(self):
        t = self.tree(self.build)
        for text in [b"a\n../x\n", b"/etc/passwd\n", b"sub/../../x\n"]:
            status, out, err = run(["--add", "--files-from", "-"], t.root, text)
            self.assertEqual((status, out), (2, b""), text)
            self.assertRegex(err, rb"\Asha256sweep-verify: '[^\n]*' in the list (may lead out of|"
                                  rb"is not relative to) FOLDER\nUsage: ")
        status, _, err = run(["--files-from", "no such list"], t.root)
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith(P + b"no such list: "), err)

    @posix_only
    def test_nul_ended_lists_take_any_name(self):
        t = self.tree(lambda t: self.build(t, odd=True))
        _, out, _ = run(["-r"], t.root)
        names = [b"nl\nname", b"sub/\xff\xfe", b"back\\slash", b"a"]
        text = b"".join(name + b"\0" for name in reversed(names))
        status, got, _ = run(["-0", "--files-from", "-"], t.root, text)
        self.assertEqual((status, got), (0, self.lines_of(out, names)))
        self.assertIn(b"\\nl\\nname: OK\n", got)
        # The same list as lines reads other names.
        self.assertEqual(run(["--files-from", "-"], t.root, b"a\n")[1], b"a: OK\n")

    def test_a_list_with_shards(self):
        text = b"sub\nb\nnew\ngone\nmissing\n"
        for args in [["-r"], ["-r", "--add", "--prune"]]:
            with self.subTest(args=args):
                whole, parts = self.tree(self.build), self.tree(self.build)
                one = run([*args, "--files-from", "-"], whole.root, text)
                shares = [run([*args, "--files-from", "-", "--shard", f"{k}/3"], parts.root, text)
                          for k in (1, 2, 3)]
                Shards.assert_union(self, one, shares, whole, parts)
                self.assertNotEqual(one[1], b"")


if __name__ == "__main__":
    e2e_lib.main()
