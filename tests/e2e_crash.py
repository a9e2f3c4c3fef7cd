#!/usr/bin/env python3
"""Every crash state of a run: each command that writes is recorded on a small tree
(crash_trace.py), the states that a power cut may leave are built from the record
(crash_model.py), and in each of them nothing that held a checksum or a user's bytes may be
lost. Then, in a sample of them made real on disk, the same command run again finishes the job
and a plain check finds no failure.

Usage: e2e_crash.py VERIFY --sweep SWEEP [--sanitized] [CLASS...]
       SWEEP_CRASH_BUILD=BUILD_FOLDER e2e_crash.py [CLASS...]   (the programs of that build)
SWEEP_CRASH_SEED sets the seed of the random states (a failure prints it), SWEEP_CRASH_RANDOM
their number, SWEEP_CRASH_RERUNS the number of states made real and run again.

Linux only: strace records the calls. A Windows build under Wine, or one emulated by qemu, has
other calls than the ones it makes; sanitized builds are skipped for their time (the model's
states are the same).
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

if len(sys.argv) < 2 or sys.argv[1].startswith("-") or not os.path.exists(sys.argv[1]):
    build = os.environ.get("SWEEP_CRASH_BUILD")
    if build:
        sys.argv[1:1] = [os.path.join(build, "sha256sweep-verify"), "--sweep",
                         os.path.join(build, "sha256sweep")]

import e2e_lib  # noqa: E402
from crash_model import KEEP, Crashes, Namespace, State, materialize  # noqa: E402
from crash_trace import read_trace, record  # noqa: E402

SEED = int(os.environ.get("SWEEP_CRASH_SEED", "3535"))
RANDOM_STATES = int(os.environ.get("SWEEP_CRASH_RANDOM", "3000"))
RERUNS = int(os.environ.get("SWEEP_CRASH_RERUNS", "12"))
OLD, EDITED, DATED = 10**18, 12 * 10**17, 11 * 10**17  # 2001, 2008, 2004: no clock involved
WELL_FORMED = re.compile(rb"[0-9a-fA-F]{64}(\r?\n)?")
TEMPORARY = re.compile(r"\.sha256sweep-[0-9a-zA-Z-]+\.tmp")


def why_skipped():
    if e2e_lib.windows():
        return "the Windows build makes its calls through Wine, which strace does not show as its"
    if e2e_lib.emulated():
        return "an emulated build's calls are qemu's, not its own"
    if e2e_lib.SANITIZED:
        return "too slow under a sanitizer, and the states do not depend on it"
    if shutil.which("strace") is None:
        return "strace is not installed"
    return None


class Recorded(e2e_lib.Folder):
    """A command recorded on a tree, and every crash state checked. A case fills `prepare` and
    names `command`, the program (`sweep` or `verify`) and the folder it runs in."""

    IN_MEMORY = True  # the tree is rewritten for every state run again
    program = "verify"
    where = "."
    command = ()

    def setUp(self):
        why = why_skipped()
        if why:
            self.skipTest(why)
        super().setUp()
        self.root = os.path.realpath(self.path("t"))
        os.makedirs(self.root)

    def prepare(self):
        raise NotImplementedError

    # Helpers for the trees.
    def put(self, rel, data, mtime=OLD):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, ns=(mtime, mtime))

    def files(self, prefix, count, salt=b""):
        for i in range(count):
            self.put(f"{prefix}f{i:03}", salt + b"x" * (i * 37 % 1500) + str(i).encode())

    def run_in(self, program, args, where=None):
        exe = e2e_lib.SWEEP if program == "sweep" else e2e_lib.PROGRAM
        return self.run_program(*args, cwd=os.path.join(self.root, where or self.where),
                                program=exe)

    def date_checksums(self):
        """Every checksum file dated after its file and before any edit."""
        for where, _, names in os.walk(self.root):
            for n in names:
                if n.endswith(".checksum"):
                    os.utime(os.path.join(where, n), ns=(DATED, DATED))

    def plain_check(self):
        return self.run_in("verify", ["-r"])

    def check_every_crash_state(self):
        self.prepare()
        os.sync()
        initial = Namespace.scan(self.root)
        pre = {p: initial.inodes[i].base for p, i in initial.files.items()}
        log = self.path("trace")
        cwd = os.path.join(self.root, self.where)
        exe = e2e_lib.SWEEP if self.program == "sweep" else e2e_lib.PROGRAM
        with open(self.path("out"), "wb") as out, open(self.path("err"), "wb") as err:
            status = record([exe, *self.command], cwd, log, stdout=out, stderr=err)
        with open(self.path("err"), "rb") as err:
            self.assertIn(status, (0, 1), err.read())
        ops = read_trace(log, self.root, initial.copy(), [cwd])
        post = self.real_tree()
        crashes = Crashes(initial, ops, SEED, RANDOM_STATES)
        self.assertEqual(self.model_end(crashes), post,
                         "the model of the run does not end where the run did")
        st, _, err = self.plain_check()
        self.assertEqual(st, 0, b"the run itself left failures: " + err)
        touched = self.touched(ops, pre, post, crashes)
        rng = random.Random(SEED)
        rerun = set(rng.sample(range(len(crashes.states)), min(RERUNS, len(crashes.states))))
        violations, failures = {}, []
        for state in crashes.walk():
            for kind, path in self.violations(state, pre, post, touched):
                found = violations.setdefault(kind, {})
                if len(found) < 3 and path not in found:
                    found[path] = self.explain(state, path)
                violations.setdefault(kind + " (states)", set()).add(state.number)
            if state.number in rerun:
                failures += [f"{state.describe()}: {f}" for f in self.run_again(state)]
        self.report(crashes, ops, violations, failures)

    def real_tree(self):
        tree = {}
        for where, dirs, names in os.walk(self.root):
            for n in names:
                with open(os.path.join(where, n), "rb") as f:
                    tree[os.path.join(where, n)] = f.read()
        return tree

    def model_end(self, crashes):
        end = State(crashes, -1, len(crashes.ops), len(crashes.meta), KEEP)
        state = next(crashes.walk([end]))
        return {p: state.read(p) for p in state.ns.files}

    @staticmethod
    def touched(ops, pre, post, crashes):
        """The paths that some state may show otherwise than the run found them."""
        paths = set()
        for op in ops:
            paths.update(p for p in (getattr(op, a, None) for a in ("path", "src", "dst")) if p)
        written = {op.inode for op in ops if op.kind in ("write", "trunc", "mtime")}
        ns = crashes.initial
        paths.update(p for p, i in ns.files.items() if i in written)
        return sorted(paths | {p for p in post if p not in pre or post[p] != pre[p]})

    def violations(self, state, pre, post, touched):
        """(what, path) for each promise that this state breaks."""
        for path in touched:
            name, folder = os.path.basename(path), os.path.dirname(path)
            now, old, new = state.read(path), pre.get(path), post.get(path)
            if os.path.basename(folder) != "checksums256":
                if old is not None and now is None:
                    yield "a file of the user's gone", path
                elif old != new and now not in (old, new):
                    yield "a repaired file holds neither its damaged nor its good bytes", path
                elif old != new and now == new and old is not None and \
                        not self.kept(state, path, old):
                    yield "the good bytes stand but no NAME.damaged holds the damaged ones", path
            elif name.endswith(".checksum"):
                if now is None:
                    if old is not None and new is not None:
                        yield "a checksum file gone", path
                elif now not in (old, new):
                    nothing_lost = old is None and not WELL_FORMED.fullmatch(now)
                    if not nothing_lost:
                        yield "a checksum file holds neither its old digits nor its new", path
            elif name.endswith(".folder"):
                record_of = os.path.join(os.path.dirname(folder), name[: -len(".folder")])
                if record_of in state.ns.dirs:
                    if now is None and old is not None and new is not None:
                        yield "a folder record gone while its folder is there", path
                    elif now is not None and now not in (old, new):
                        yield "a folder record cut short: its folder would read as gone", path
            elif name.endswith(".damaged"):
                if now is not None and now not in (old, new):
                    yield "a damaged version cut short", path
            elif now is not None and old is None and new is None and \
                    not TEMPORARY.fullmatch(name):
                yield "an entry left that is neither a checksum nor a temporary", path

    @staticmethod
    def kept(state, path, damaged):
        sums = os.path.join(os.path.dirname(path), "checksums256")
        pattern = re.compile(re.escape(os.path.basename(path)) + r"(\.\d+)?\.damaged")
        return any(os.path.dirname(p) == sums and pattern.fullmatch(os.path.basename(p)) and
                   state.read(p) == damaged for p in state.ns.files)

    def run_again(self, state):
        """The state made real: a plain check tells a checksum file cut short as improperly
        formatted, never as damaged data; the command run again, then a plain check finds
        nothing wrong."""
        materialize(state, self.root)
        out = []
        _, lines, _ = self.plain_check()
        cwd = os.path.join(self.root, self.where)
        for path, inode in state.ns.files.items():
            folder = os.path.dirname(path)
            if not path.endswith(".checksum") or os.path.basename(folder) != "checksums256":
                continue
            data = state.content(inode)[0]
            source = os.path.join(os.path.dirname(folder), os.path.basename(path)[:-9])
            if WELL_FORMED.fullmatch(data) or source not in state.ns.files:
                continue
            line = os.path.relpath(source, cwd).encode() + \
                b": FAILED improperly formatted checksum file\n"
            if line not in lines:
                out.append(f"a checksum file of {len(data)} bytes not told improperly formatted "
                           f"({os.path.relpath(source, cwd)}): {lines.decode(errors='replace')}")
        status, _, err = self.run_in(self.program, list(self.command))
        if status not in (0, 1):
            out.append(f"the command run again ended with {status}: {err.decode()}")
        status, lines, err = self.plain_check()
        if status != 0:
            bad = [ln for ln in lines.decode(errors="replace").splitlines()
                   if not ln.endswith(": OK")]
            out.append(f"after the command ran again a check found: {bad[:5]} {err.decode()}")
        return out

    def report(self, crashes, ops, violations, failures):
        if not violations and not failures:
            return
        text = [f"{type(self).__name__}: {len(crashes.states)} crash states from {len(ops)} "
                f"operations (seed {SEED}; rerun with SWEEP_CRASH_SEED={SEED}); trace kept in "
                f"{self.keep_trace()}"]
        for kind, found in sorted(violations.items()):
            if kind.endswith(" (states)"):
                continue
            text.append(f"{len(violations[kind + ' (states)'])} states: {kind}; for instance:")
            text += [f"  {os.path.relpath(path, self.root)} {how}" for path, how in found.items()]
        text += [f"run again: {f}" for f in failures[:10]]
        self.fail("\n".join(text))

    @staticmethod
    def explain(state, path):
        now = state.read(path)
        held = "is not there" if now is None else f"holds {len(now)} bytes {now[:16]!r}"
        inode = state.ns.files.get(path)
        writes = []
        if inode is not None:
            for op in state.crashes.inodes[inode].ops:
                if op.index < state.k:
                    fate, cut = state.fate(op)
                    writes.append(f"{op.kind} at trace line {op.line} {fate}" +
                                  (f" to {cut} bytes" if cut else ""))
        return f"{held} ({'; '.join(writes) or 'nothing written'}) in {state.describe()}"

    def keep_trace(self):
        kept = tempfile.mkdtemp(prefix=f"sweep-crash-{type(self).__name__}-")
        shutil.copy(self.path("trace"), kept)
        return os.path.join(kept, "trace")


class SweepFirstRun(Recorded):
    """A first run creates each checksum file directly: nothing is lost if a crash leaves one
    short, and the check tells it improperly formatted."""

    program = "sweep"

    def test_every_crash_state(self):
        self.check_every_crash_state()

    def prepare(self):
        self.files("", 150)


class SweepRewrite(Recorded):
    program = "sweep"

    def test_every_crash_state(self):
        self.check_every_crash_state()

    def prepare(self):
        self.files("", 150)
        self.assertEqual(self.run_in("sweep", [])[0], 0)
        self.files("", 60, salt=b"edited ")
        for i in range(20):
            self.put(f"new{i}", b"new" * i)


class Trees(Recorded):
    """A tree of four folders with its checksums and folder records written by -r --update."""

    def tree(self):
        for d in ("", "a/", "b/", "a/c/"):
            self.files(d, 30)
        self.assertEqual(self.run_in("verify", ["-r", "--update"])[0], 0)
        self.date_checksums()


class Update(Trees):
    """Edited, new and moved files, and a new folder that gets its record."""

    command = ("-r", "--update")

    def test_every_crash_state(self):
        self.check_every_crash_state()

    def prepare(self):
        self.tree()
        for d in ("", "a/"):
            for i in range(0, 30, 3):
                self.put(f"{d}f{i:03}", b"edited " + str(i).encode(), EDITED)
        for i in range(1, 30, 5):
            os.rename(os.path.join(self.root, f"b/f{i:03}"), os.path.join(self.root, f"b/m{i}"))
        os.rename(os.path.join(self.root, "a/c/f004"), os.path.join(self.root, "b/moved"))
        for i in range(6):
            self.put(f"d/n{i}", b"new " * i, EDITED)
            self.put(f"new{i}", b"fresh " * i, EDITED)


class Add(Trees):
    command = ("-r", "--add")

    def test_every_crash_state(self):
        self.check_every_crash_state()

    def prepare(self):
        self.tree()
        for i in range(12):
            self.put(f"a/new{i}", b"added " * i, EDITED)
            self.put(f"e/new{i}", b"in a new folder " * i, EDITED)


class Prune(Trees):
    """Gone files and a gone folder: their checksum files and its record removed."""

    command = ("-r", "--update", "--prune")

    def test_every_crash_state(self):
        self.check_every_crash_state()

    def prepare(self):
        self.tree()
        for i in range(0, 30, 4):
            os.unlink(os.path.join(self.root, f"a/f{i:03}"))
        shutil.rmtree(os.path.join(self.root, "a/c"))


class Repair(Recorded):
    """Damaged files mended from a good second copy, each damaged version kept."""

    where = "live"
    command = ("-r", "--repair-from", "../copy", ".")

    def test_every_crash_state(self):
        self.check_every_crash_state()

    def prepare(self):
        for d in ("live/", "live/s/"):
            self.files(d, 25)
        self.assertEqual(self.run_in("verify", ["-r", "--update"])[0], 0)
        self.date_checksums()
        shutil.copytree(os.path.join(self.root, "live"), os.path.join(self.root, "copy"))
        for d in ("", "s/"):
            for i in range(2, 25, 6):
                self.put(f"live/{d}f{i:03}", b"rotten " + str(i).encode().ljust(40, b"?"), OLD)


if __name__ == "__main__":
    e2e_lib.main()
