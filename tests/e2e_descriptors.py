#!/usr/bin/env python3
"""Both programs under limits on open descriptors, with workers and budgets laid out as on
machines of many processors (SWEEP_TEST_PROCESSORS): every run must come out exactly as
without a limit. Far more files than descriptors, so that every open beyond the budget would
show: as a panic of the sweep, or as a checker's FAILED line for a healthy file.

Usage: e2e_descriptors.py [--emulator EMULATOR] VERIFY --sweep SWEEP

Needs the test builds of both programs (SWEEP_TEST_PROCESSORS). POSIX only: Windows has no
limit on a process's handles, so the suite skips itself there.
"""
import argparse
import hashlib
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TIMEOUT = 300

parser = argparse.ArgumentParser()
parser.add_argument("--emulator")
parser.add_argument("verify")
parser.add_argument("--sweep", required=True)
parser.add_argument("--sanitized", action="store_true")
ARGS, REST = parser.parse_known_args()
ARGS.verify, ARGS.sweep = os.path.abspath(ARGS.verify), os.path.abspath(ARGS.sweep)

import e2e_lib  # noqa: E402 (after the arguments, which it reads too)
from e2e_lib import in_memory  # noqa: E402

# What the shared helpers need to know of the program: whether Wine runs it.
e2e_lib.PROGRAM = ARGS.verify


def emulated(program):
    """Whether the program runs under an emulator (given, or qemu through binfmt_misc): the
    emulator's own descriptors then share the limit, and what fits in a handful differs."""
    if ARGS.emulator:
        return True
    with open(program, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        return False
    own = {"x86_64": 0x3E, "aarch64": 0xB7}.get(platform.machine())
    return own is not None and int.from_bytes(head[18:20], "little") != own


EMULATED = emulated(ARGS.sweep)
HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
HIGHER = 65536 if HARD == resource.RLIM_INFINITY else min(HARD, 65536)

# name: (processors, soft limit, hard limit)
LIMITS = {
    "64 processors, soft 1024 of a higher hard": (64, 1024, HIGHER),
    "192 processors, soft 1024 of a higher hard": (192, 1024, HIGHER),
    "192 processors, soft and hard 1024": (192, 1024, 1024),
    "64 processors, soft and hard 24": (64, 24, 24),
    "64 processors, soft 20 of hard 20000": (64, 20, 20000),
}

TOP, BELOW = 700, 600  # files in the folder and in its subfolder: more than 1024 in all


def sha(data):
    return hashlib.sha256(data).hexdigest().encode()


def content(i, edit=0):
    return b"file %d edit %d " % (i, edit) * (1 + i % 7)


class Descriptors(unittest.TestCase):
    def setUp(self):
        if ARGS.verify.endswith(".exe") or os.name == "nt":
            self.skipTest("Windows has no limit on a process's handles")
        # In memory where there is room: every case writes the tree's checksums several times
        # over, whose synced renames a disk mounted with `discard` frees at its own pace.
        self.dir = tempfile.mkdtemp(prefix="sweep-fds-", dir=in_memory())
        self.addCleanup(shutil.rmtree, self.dir)
        self.root = os.path.join(self.dir, "live")
        for folder, count in (("", TOP), ("sub", BELOW)):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
            for i in range(count):
                self.write(os.path.join(folder, f"f{i:04}"), content(i))

    def write(self, name, data, mtime_ns=None):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        if mtime_ns is not None:
            os.utime(path, ns=(mtime_ns, mtime_ns))

    def files(self, root=None):
        """Every file to hash under the tree: {relative path: content}."""
        root = root or self.root
        found = {}
        for folder, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if d != "checksums256"]
            for n in names:
                path = os.path.join(folder, n)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)] = f.read()
        return found

    def assert_checksums_right(self):
        for name, data in self.files().items():
            folder, base = os.path.split(name)
            with open(os.path.join(self.root, folder, "checksums256", base + ".checksum"),
                      "rb") as f:
                self.assertEqual(f.read(), sha(data), name)

    def run_program(self, program, *args, limits, cwd=None):
        processors, soft, hard = limits
        cmd = [program, *args]
        if ARGS.emulator:
            cmd = [ARGS.emulator, *cmd]

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        def once(extra):
            env = dict(os.environ, SWEEP_TEST_PROCESSORS=str(processors), **extra)
            p = subprocess.run(cmd, cwd=cwd or self.root, stdin=subprocess.DEVNULL,
                               capture_output=True, preexec_fn=limit, env=env, timeout=TIMEOUT)
            return p.returncode, p.stdout, p.stderr

        return e2e_lib.started_runs(cmd, args, once)

    def sweep(self, limits):
        for folder in ("", "sub"):
            got = self.run_program(ARGS.sweep, limits=limits,
                                   cwd=os.path.join(self.root, folder))
            self.assertEqual(got, (0, b"", b""), folder)

    def check(self, *args, limits, words=(b"OK",)):
        """A run of the checker that must succeed: status 0, no FAILED, nothing on stderr but
        the summary of what it wrote or mended, and every line one of `words`. Returns the
        lines."""
        status, out, err = self.run_program(ARGS.verify, *args, limits=limits)
        self.assertEqual(status, 0, err)
        self.assertNotIn(b"FAILED", out)
        lines = out.splitlines()
        for line in lines:
            self.assertIn(line.split(b": ", 1)[1].split(b" ")[0], words, line)
        for line in err.splitlines():  # the summaries of what was written or mended only
            self.assertRegex(
                line, rb"^sha256sweep-verify: (\d+ checksums added|\d+ files repaired|scrubbed )")
        return lines

    def test_every_mode_as_without_a_limit(self):
        for case, limits in LIMITS.items():
            with self.subTest(case):
                if limits[2] > HIGHER or limits[1] > limits[2]:
                    self.skipTest(f"the hard limit here is {HARD}")
                self.setUp_case()
                self.each_mode(limits)

    def setUp_case(self):
        for folder in ("", "sub"):
            shutil.rmtree(os.path.join(self.root, folder, "checksums256"), ignore_errors=True)
        for name in list(self.files()):
            os.remove(os.path.join(self.root, name))
        for folder, count in (("", TOP), ("sub", BELOW)):
            for i in range(count):
                self.write(os.path.join(folder, f"f{i:04}"), content(i))
        shutil.rmtree(os.path.join(self.dir, "copy"), ignore_errors=True)

    def each_mode(self, limits):
        total = TOP + BELOW
        self.sweep(limits)
        self.assert_checksums_right()
        self.assertEqual(len(self.check(limits=limits)), TOP)
        self.assertEqual(len(self.check("-r", limits=limits)), total)

        # Edits dated after their checksums, and new files: --update writes them all.
        later = time.time_ns() + 60 * 10**9  # well after any checksum file, however slow
        for i in range(0, TOP, 5):
            self.write(f"f{i:04}", content(i, 1), later)
        for i in range(100):
            self.write(os.path.join("sub", f"n{i:03}"), content(i, 2))
        lines = self.check("-r", "--update", limits=limits, words=(b"OK", b"UPDATED", b"ADDED"))
        self.assertEqual(len(lines), total + 100)
        self.assert_checksums_right()

        # Files renamed since their checksums were written.
        for i in range(0, BELOW, 3):
            os.rename(os.path.join(self.root, "sub", f"f{i:04}"),
                      os.path.join(self.root, "sub", f"m{i:04}"))
        moved = sum(1 for line in self.check("-r", limits=limits, words=(b"OK", b"MOVED"))
                    if b": MOVED from " in line)
        self.assertEqual(moved, len(range(0, BELOW, 3)))
        self.check("-r", "--update", "--prune", limits=limits,
                   words=(b"OK", b"MOVED", b"REMOVED", b"ADDED"))
        self.assert_checksums_right()

        self.assertEqual(len(self.check("-r", "--scrub", "100%", limits=limits)), total + 100)

        # Damage mended from a replica: by path, and by the replica's checksum files where it
        # keeps the file under another name.
        copy = os.path.join(self.dir, "copy")
        shutil.copytree(self.root, copy)
        for i in range(1, TOP, 20):
            name = f"f{i:04}"
            if i % 40 == 1:
                os.rename(os.path.join(copy, name), os.path.join(copy, "r" + name))
                os.rename(os.path.join(copy, "checksums256", name + ".checksum"),
                          os.path.join(copy, "checksums256", "r" + name + ".checksum"))
            path = os.path.join(self.root, name)
            st = os.stat(path)
            self.write(name, b"X" + content(i, 1)[1:], st.st_mtime_ns)
        good = self.files(copy)
        lines = self.check("-r", "--repair-from", copy, limits=limits,
                           words=(b"OK", b"REPAIRED"))
        self.assertEqual(sum(1 for line in lines if b": REPAIRED from " in line),
                         len(range(1, TOP, 20)))
        for i in range(1, TOP, 20):
            name = f"f{i:04}"
            self.assertEqual(self.files()[name], good.get(name, good.get("r" + name)), name)
        self.assert_checksums_right()

    # The sanitizers' runtime opens descriptors of its own when it looks at memory (a pipe to
    # tell whether an address is readable), and at five there are none: it then reports the
    # program's objects as broken.
    @unittest.skipIf(ARGS.sanitized, "the sanitizers need descriptors of their own")
    @unittest.skipIf(EMULATED, "the emulator holds descriptors of its own")
    def test_not_one_file_at_once(self):
        """Where not even a file and its checksum file fit beside the standard streams, the
        sweep reports the open and the checker ends with status 2, neither with a FAILED
        line; one descriptor more and both run through."""
        for program, args in ((ARGS.sweep, ()), (ARGS.verify, ("--update",))):
            with self.subTest(program=os.path.basename(program)):
                status, out, err = self.run_program(program, *args, limits=(4, 5, 5))
                self.assertEqual(status, 2, err)
                self.assertNotIn(b"FAILED", out)
                self.assertIn(os.strerror(24).encode(), err)
                self.assertEqual(len(err.splitlines()), 1, err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
