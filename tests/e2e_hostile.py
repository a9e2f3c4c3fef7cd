#!/usr/bin/env python3
"""Faults and hostile input, staged for real: a full disk, refused permissions, files that
vanish, shrink or grow while they are hashed, many failures at once, few descriptors, very
many files and awkward names. The rule each case checks: status 0 means every selected file
has its correct checksum file; anything else is status 2 with one whole report line; never a
hang, never a signal.

Usage: e2e_hostile.py PROGRAM [--sanitized]

Cases that the machine cannot stage (no root for a tmpfs, no way to drop privileges) are
skipped with the reason.
"""
import os
import random
import shutil
import subprocess
import threading
import time
import unittest

import e2e_lib
from e2e_lib import NOBODY, Folder, SmallTmpfs, sha, sha_of_zeros, split_temporaries

ENOSPC = os.strerror(28)
EACCES = os.strerror(13)
ENOENT = os.strerror(2)
ENAMETOOLONG = os.strerror(36)


def read_folder(folder):
    """Every entry of a folder, by name, with its content."""
    result = {}
    for n in os.listdir(folder):
        with open(os.path.join(folder, n), "rb") as f:
            result[n] = f.read()
    return result


def can_drop_privileges():
    return os.geteuid() != 0 or subprocess.run(
        ["setpriv", f"--reuid={NOBODY}", "true"], capture_output=True).returncode == 0


class Hostile(Folder):
    def assert_status_tells_truth(self, status, err, report_pattern):
        """0 with a silent stderr, or 2 with exactly one report line of the expected form."""
        self.assertIn(status, (0, 2), f"ended by signal or odd status; stderr: {err!r}")
        if status == 0:
            self.assertEqual(err, b"")
        else:
            self.assertRegex(err.decode(errors="replace"), report_pattern)

    def hand_over_to_nobody(self):
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(self.dir):
                for n in [root] + [os.path.join(root, x) for x in dirs + files]:
                    os.chown(n, NOBODY, NOBODY, follow_symlinks=False)


class DiskFull(Hostile):
    """A small tmpfs filled up before the run: the checksum files cannot all be written."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.mount = self.path("mnt")
        os.mkdir(self.mount)

    def test_full_disk_ends_with_a_report_never_status_0(self):
        cases = [
            # (mount options, what is used up, the failing step)
            ("size=512k", "blocks", "write"),
            ("size=4m,nr_inodes=64", "inodes", "open"),
        ]
        for options, resource_, op in cases:
            with self.subTest(used_up=resource_), SmallTmpfs(self, self.mount, options):
                work = os.path.join(self.mount, "work")
                os.makedirs(os.path.join(work, "checksums256"))
                os.mkdir(os.path.join(work, "filler"))
                for i in range(20):
                    with open(os.path.join(work, f"f{i:02}"), "wb") as f:
                        f.write(b"%d" % i)
                SmallTmpfs.fill(os.path.join(work, "filler"), resource_)
                status, out, err = self.run_program(cwd=work)
                self.assertEqual((status, out), (2, b""))
                self.assertRegex(
                    err.decode(), rf"^panic: {op} \./checksums256/f\d\d\.checksum: {ENOSPC}\n$")


    def test_full_disk_keeps_every_old_checksum_file(self):
        cases = [
            # (mount options, what is used up, the failing step)
            ("size=512k", "blocks", "write"),  # the temporary file's write
            ("size=4m,nr_inodes=64", "inodes", "open"),  # the temporary file's create
        ]
        for options, resource_, op in cases:
            with self.subTest(used_up=resource_), SmallTmpfs(self, self.mount, options):
                work = os.path.join(self.mount, "work")
                os.makedirs(os.path.join(work, "filler"))
                for i in range(20):
                    with open(os.path.join(work, f"f{i:02}"), "wb") as f:
                        f.write(b"%d" % i)
                status, out, err = self.run_program(cwd=work)
                self.assertEqual((status, out, err), (0, b"", b""))
                old = read_folder(os.path.join(work, "checksums256"))
                for i in range(20):
                    with open(os.path.join(work, f"f{i:02}"), "wb") as f:
                        f.write(b"changed %d" % i)
                SmallTmpfs.fill(os.path.join(work, "filler"), resource_)
                status, out, err = self.run_program(cwd=work)
                self.assertEqual((status, out), (2, b""))
                self.assertRegex(
                    err.decode(), rf"^panic: {op} \./checksums256/f\d\d\.checksum: {ENOSPC}\n$")
                kept, _ = split_temporaries(read_folder(os.path.join(work, "checksums256")))
                self.assertEqual(kept, old)


@unittest.skipUnless(can_drop_privileges(), "cannot run the program without privileges")
class PermissionDenied(Hostile):
    """Run as an unprivileged user, where the permission bits really hold."""

    def test_refusals(self):
        cases = [
            # (label, set-up, the report, whether any checksum file may be written)
            ("unreadable source", self.unreadable_source, f"panic: open secret: {EACCES}"),
            ("output not writable", self.output_not_writable,
             f"panic: open ./checksums256/a.checksum: {EACCES}"),
            ("checksum file read-only", self.checksum_file_read_only,
             f"panic: open ./checksums256/a.checksum: {EACCES}"),
            ("folder not listable", self.folder_not_listable, f"panic: open .: {EACCES}"),
        ]
        for label, stage, report in cases:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                self.write("a", b"a")
                check = stage()
                status, out, err = self.run_program(unprivileged=True)
                os.chmod(self.dir, 0o755)
                self.assertEqual((status, out, err.decode()), (2, b"", report + "\n"))
                check()

    def unreadable_source(self):
        self.write("secret", b"secret")
        os.mkdir(self.path("checksums256"))
        self.write("checksums256/secret.checksum", b"earlier")
        self.hand_over_to_nobody()
        os.chmod(self.path("secret"), 0)

        def check():
            with open(self.path("checksums256", "secret.checksum"), "rb") as f:
                self.assertEqual(f.read(), b"earlier")  # untouched by the failed run
        return check

    def output_not_writable(self):
        os.mkdir(self.path("checksums256"))
        self.hand_over_to_nobody()
        os.chmod(self.path("checksums256"), 0o555)
        return lambda: self.assertEqual(os.listdir(self.path("checksums256")), [])

    def checksum_file_read_only(self):
        os.mkdir(self.path("checksums256"))
        self.write("checksums256/a.checksum", b"0" * 64)
        self.hand_over_to_nobody()
        os.chmod(self.path("checksums256", "a.checksum"), 0o444)
        # Refused as when it was opened to be rewritten in place: never replaced by a rename,
        # which the folder would allow.
        return lambda: self.assertEqual(self.checksums(), {"a.checksum": b"0" * 64})

    def folder_not_listable(self):
        self.hand_over_to_nobody()
        os.chmod(self.dir, 0o333)  # may enter and create, may not list

        def check():
            # The output folder was made; no task was started.
            self.assertEqual(os.listdir(self.path("checksums256")), [])
        return check

    def test_read_only_output_folder_with_writable_checksum_files(self):
        # No temporary file can be made there: the checksum files are rewritten in place.
        self.write("stale", b"stale")
        self.write("current", b"current")
        os.mkdir(self.path("checksums256"))
        self.write("checksums256/stale.checksum", b"0" * 64)
        self.write("checksums256/current.checksum", sha(b"current"))
        self.hand_over_to_nobody()
        os.chmod(self.path("checksums256"), 0o555)
        status, out, err = self.run_program(unprivileged=True)
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertEqual(self.checksums(), {"stale.checksum": sha(b"stale"),
                                            "current.checksum": sha(b"current")})

    def test_many_failing_files_give_one_whole_report(self):
        rounds, files, unreadable = 10, 2000, 200
        for i in range(files):
            self.write(f"f{i:04}", b"%d" % i)
        self.hand_over_to_nobody()
        for i in random.Random(7).sample(range(files), unreadable):
            os.chmod(self.path(f"f{i:04}"), 0)
        for _ in range(rounds):
            status, out, err = self.run_program(unprivileged=True)
            self.assertEqual((status, out), (2, b""))
            self.assertRegex(err.decode(), rf"^panic: open f\d{{4}}: {EACCES}\n$")


class Races(Hostile):
    """Other processes change the folder while the program runs."""

    def test_files_removed_while_hashed(self):
        rounds, files = 30, 300
        outcomes = {0: 0, 2: 0}
        zeros = sha_of_zeros(1 << 20)
        for r in range(rounds):
            self.tearDown()
            self.setUp()
            names = [f"f{i:03}" for i in range(files)]
            for n in names:
                self.sparse(n, 1 << 20)  # big enough that removals land during the run
            rng = random.Random(r)
            doomed = rng.sample(names, 2)
            remover = threading.Thread(target=self.remove_some, args=(doomed, rng))
            remover.start()
            status, _, err = self.run_program()
            remover.join()
            self.assert_status_tells_truth(status, err, rf"^panic: open f\d{{3}}: {ENOENT}\n$")
            outcomes[status] += 1
            sums = self.checksums()
            for n, digest in sums.items():
                # A run that ends in a report may cut another task short between creating
                # its checksum file and writing it.
                self.assertIn(digest, (zeros, b"") if status else (zeros,), n)
            if status == 0:  # every file still there has its checksum
                for n in set(names) - set(doomed):
                    self.assertIn(n + ".checksum", sums)
        print(f"\n  removal races: {rounds} rounds of {files} files: "
              f"{outcomes[0]} ended 0, {outcomes[2]} ended 2, none otherwise", end=" ")

    def remove_some(self, names, rng):
        for n in names:
            time.sleep(rng.uniform(0, 0.1))
            os.remove(self.path(n))

    def test_files_truncated_and_grown_while_hashed(self):
        rounds, files, size = 40, 4, 8 << 20
        for i in range(files):
            self.sparse(f"g{i}", size)
        stop = threading.Event()

        def writer():
            rng = random.Random(1)
            while not stop.is_set():
                with open(self.path(f"g{rng.randrange(files)}"), "r+b") as f:
                    f.truncate(rng.choice([0, 1, 4096, size // 2, size, 2 * size]))

        t = threading.Thread(target=writer)
        t.start()
        try:
            for _ in range(rounds):
                status, _, err = self.run_program()
                self.assertEqual((status, err), (0, b""))  # changing sizes are not failures
                for n, digest in self.checksums().items():
                    self.assertRegex(digest, rb"^[0-9a-f]{64}$", n)
        finally:
            stop.set()
            t.join()


class Killed(Hostile):
    """Runs killed at any moment while they rewrite thousands of checksum files."""
    # A rename is as atomic on a tmpfs as on a disk, where each replaced file's blocks are
    # freed at the disk's pace.
    IN_MEMORY = True

    def test_every_checksum_file_keeps_old_or_new_digits(self):
        rounds, files = 40, 3000
        names = [f"f{i:04}" for i in range(files)]

        def fill(generation):
            for n in names:
                # Written over in place, never emptied first: ext4 flushes a file truncated to
                # nothing when it is closed, which made each round's fill take seconds.
                p = self.path(n)
                with open(p, "r+b" if os.path.exists(p) else "wb") as f:
                    f.write(b"%d %s" % (generation, n.encode()))
                    f.truncate()
            return {n + ".checksum": sha(b"%d %s" % (generation, n.encode())) for n in names}

        fill(0)
        self.assert_success()
        fill(1)
        start = time.monotonic()
        self.assert_success()
        span = time.monotonic() - start  # a whole run that rewrites every checksum file
        rng = random.Random(3)
        written = []  # how many checksum files each killed run had rewritten
        for r in range(rounds):
            old, _ = split_temporaries(self.checksums())
            new = fill(r + 2)
            p = self.start_program()
            # Killed at a moment up to three runs' time from its start, or left alone if it
            # ends before: a run slowed by the machine can still be killed late in its work.
            try:
                status = p.wait(timeout=rng.uniform(0, 3 * span))
            except subprocess.TimeoutExpired:
                p.kill()
                status = p.wait()
            self.assertIn(status, (0, -9))
            kept, _ = split_temporaries(self.checksums())
            self.assertEqual(set(kept), set(old))
            for n, digits in kept.items():
                self.assertIn(digits, (old[n], new[n]), n)
            if status == 0:
                self.assertEqual(kept, new)
            else:
                written.append(sum(kept[n] == new[n] for n in kept))
        print(f"\n  {rounds} runs over {files} files, {span * 1000:.0f} ms each: "
              f"{len(written)} killed, after {min(written, default=0)} to "
              f"{max(written, default=0)} files rewritten", end=" ")


class Scale(Hostile):
    def test_low_descriptor_limit(self):
        files = 5000
        for i in range(files):
            self.write(f"f{i:04}", b"%d" % i)
        self.assert_checksums_after_run(files, 4, nofile=64)

    def test_hundred_thousand_small_files(self):
        files = 100_000
        for i in range(files):
            self.write(f"f{i:06}", b"%d" % i)
        self.assert_checksums_after_run(files, 6)
        print(f"\n  {files} files: peak memory {self.max_rss_kib / 1024:.1f} MiB", end=" ")
        if not e2e_lib.SANITIZED:
            self.assertLess(self.max_rss_kib, 64 * 1024)

    def assert_checksums_after_run(self, files, width, **how):
        status, out, err = self.run_program(**how)
        self.assertEqual((status, out, err), (0, b"", b""))
        sums = self.checksums()
        self.assertEqual(len(sums), files)
        for i in range(files):
            n = f"f{i:0{width}}"
            self.assertEqual(sums[n + ".checksum"], sha(b"%d" % i), n)


class ThreadLimit(Hostile):
    """A limit on processes (threads count) leaves fewer workers than processors, or none."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not can_drop_privileges():
            self.skipTest("needs root to run as a user with no other processes")
        if e2e_lib.SANITIZED:
            self.skipTest("sanitizer runtimes start threads of their own")

    def test_runs_with_the_threads_it_gets(self):
        os.chmod(self.dir, 0o777)
        files = {f"f{i}": b"%d" % i for i in range(20)}
        files["large"] = os.urandom(20 << 20)  # large enough to be read ahead
        for n, data in files.items():
            self.write(n, data)
        cases = [
            # (processes allowed, the whole of stderr)
            (1, f"panic: start thread: {os.strerror(11)}\n"),  # EAGAIN: no worker at all
            (2, ""),  # one worker, no read-ahead helper
            (3, ""),
        ]
        # Under qemu-user the emulator starts a thread of its own (its RCU thread) before the
        # program runs, and with a limit of 1 it cannot even start; so the limit gets that one
        # thread more, and each case still leaves the program the threads it says.
        qemu_threads = 1 if e2e_lib.emulated() else 0
        for allowed, report in cases:
            with self.subTest(processes=allowed):
                shutil.rmtree(self.path("checksums256"), ignore_errors=True)
                status, out, err = self.run_program(unprivileged=True,
                                                    nproc=allowed + qemu_threads)
                self.assertEqual((status, out, err.decode()), (2 if report else 0, b"", report))
                if not report:
                    self.assertEqual(self.checksums(),
                                     {n + ".checksum": sha(d) for n, d in files.items()})


class Names(Hostile):
    def test_awkward_names_are_hashed(self):
        names = [b"\xff\xfe not utf-8", b"with\nnewline", b"-leading-dash", b"--help",
                 b"back\\slash", b" spaced ", "caf\u00e9 \u65e5\u672c".encode(), b"x" * 246]
        for n in names:
            with open(os.path.join(os.fsencode(self.dir), n), "wb") as f:
                f.write(n)
        self.assert_success()
        out = os.path.join(os.fsencode(self.dir), b"checksums256")
        got = {}
        for c in os.listdir(out):
            with open(os.path.join(out, c), "rb") as f:
                got[c] = f.read()
        self.assertEqual(got, {n + b".checksum": sha(n) for n in names})

    def test_name_too_long_for_its_checksum_file(self):
        name = "y" * 250  # 250 + ".checksum" passes the 255-byte limit of a name
        self.write(name, b"y")
        self.assert_report(f"panic: open ./checksums256/{name}.checksum: {ENAMETOOLONG}")


if __name__ == "__main__":
    e2e_lib.main()
