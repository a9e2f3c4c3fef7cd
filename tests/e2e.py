#!/usr/bin/env python3
"""End-to-end tests of the program's behaviour: the built program run in temporary folders.

Usage: e2e.py PROGRAM [--sanitized]

Each case builds a small folder, runs the program there and checks its exact standard output,
standard error, exit status and the checksum files it leaves.
"""
import itertools
import os
import shutil
import stat
import subprocess
import time

import e2e_lib
import unittest

from e2e_lib import LIMIT, Folder, out_path, report, sha, sha_of_zeros, windows

# Wine shows a Unix link as what it points at and has no FIFOs or sockets of its own: these
# cases are POSIX behaviour.
posix_only = unittest.skipIf(windows(), "POSIX links and special files")

class Sweep(Folder):
    def test_main_path_exact_contents(self):
        files = {
            "notes.txt": b"x" * 800,
            "empty": b"",
            ".hidden": b"hidden files count too",
            "archive.tar.gz": bytes(range(256)) * 40,
            "no_dot": b"abc",
        }
        for n, data in files.items():
            self.write(n, data)
        self.assert_success()
        want = {n + ".checksum": sha(d) for n, d in files.items()}
        self.assertEqual(self.checksums(), want)
        self.assertEqual(want["empty.checksum"],
                         b"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
        for content in want.values():
            self.assertEqual(len(content), 64)

    def test_empty_folder(self):
        self.assert_success()
        self.assertEqual(os.listdir(self.dir), ["checksums256"])
        self.assertEqual(os.listdir(self.path("checksums256")), [])
        if windows():
            return  # no permission bits there
        mode = stat.S_IMODE(os.stat(self.path("checksums256")).st_mode)
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(mode, 0o755 & ~umask)

    def test_program_hashes_itself_when_in_the_folder(self):
        name = os.path.basename(e2e_lib.PROGRAM)
        shutil.copy(e2e_lib.PROGRAM, self.path(name))
        self.write(".hidden", b"h")
        status, out, err = self.run_program(program=self.path(name))
        self.assertEqual((status, out, err), (0, b"", b""))
        with open(self.path(name), "rb") as f:
            own = f.read()
        self.assertEqual(self.checksums(), {name + ".checksum": sha(own), ".hidden.checksum": sha(b"h")})

    def test_arguments_are_ignored(self):
        self.write("a", b"a")
        self.assert_success("--help", "-x", "nonexistent")
        self.assertEqual(self.checksums(), {"a.checksum": sha(b"a")})

    def test_size_limit(self):
        self.sparse("below", LIMIT - 1)
        self.sparse("at", LIMIT)
        self.assert_success()
        self.assertEqual(self.checksums(), {"below.checksum": sha_of_zeros(LIMIT - 1)})

    def test_subfolders_and_output_are_not_hashed(self):
        os.makedirs(self.path("sub", "deeper"))
        self.write(os.path.join("sub", "inner"), b"inside")
        self.write("top", b"top")
        self.assert_success()
        self.assert_success()  # the checksum files of the first run are not hashed either
        self.assertEqual(self.checksums(), {"top.checksum": sha(b"top")})

    def test_file_named_like_the_output(self):
        self.write("checksums256", b"in the way")
        self.write("a", b"a")
        self.assert_report(report("panic: mkdir checksums256", 20))  # ENOTDIR
        self.assertEqual(sorted(os.listdir(self.dir)), ["a", "checksums256"])

    def test_second_run(self):
        self.write("kept", b"same")
        self.write("changed", b"before")
        self.write("gone", b"soon removed")
        self.assert_success()
        first = self.checksums()
        self.write("changed", b"after")
        os.remove(self.path("gone"))
        # A checksum file that holds the right digits already is dated anew all the same, as
        # if written: the checker tells an edit from damage by that time.
        os.utime(self.path("checksums256", "kept.checksum"), (946684800, 946684800))
        before = time.time() - 2  # file system clocks may lag a little
        self.assert_success()
        second = self.checksums()
        self.assertEqual(second, {"kept.checksum": first["kept.checksum"],
                                  "changed.checksum": sha(b"after"),
                                  "gone.checksum": sha(b"soon removed")})  # left as it was
        for n in ("kept", "changed"):
            self.assertGreater(os.stat(self.path("checksums256", n + ".checksum")).st_mtime,
                               before, n)


    def test_names_beyond_ascii_and_beyond_260_characters(self):
        names = ["caf\u00e9.txt", "\u65e5\u672c\u8a9e", "emoji \U0001f600", "L" * 240]
        self.assertGreater(len(out_path(names[-1])), 260)
        for n in names:
            self.write(n, n.encode())
        self.assert_success()
        self.assertEqual(self.checksums(), {n + ".checksum": sha(n.encode()) for n in names})

    @unittest.skipUnless(windows() and os.environ.get("SWEEP_HOLD_FILE"), "Windows file locks")
    def test_file_locked_by_another_program(self):
        self.write("a", b"a")
        self.write("locked", b"locked")
        self.write("z", b"z")
        holder = subprocess.Popen([e2e_lib.EMULATOR, os.environ["SWEEP_HOLD_FILE"], "locked"],
                                  cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            self.assert_report(report("panic: open locked", 0))
        finally:
            holder.communicate(timeout=60)


def test_build_only(test):
    if not e2e_lib.PROGRAM.endswith(("_test", "_test.exe")):
        test.skipTest("the seams that count and fail syncs are in the test build only")


# The Windows flushes, one a file, are counted by e2e_update.py's Syncs under Wine.
@posix_only
class Syncs(Folder):
    """Rewritten checksum files go in place a batch at a time, their bytes synced before the
    renames and the folder after: few syncs, and none in a first run, which replaces nothing."""

    def setUp(self):
        super().setUp()
        test_build_only(self)

    def env(self, **values):
        for k, v in values.items():
            os.environ[k] = v
            self.addCleanup(os.environ.pop, k, None)

    def stage(self, n, data):
        for i in range(n):
            self.write(f"f{i:03}", data + str(i).encode())

    def test_a_batch_is_one_sync_and_a_first_run_none(self):
        self.env(SWEEP_TEST_SYNCS="1")
        self.stage(300, b"before")
        self.assertEqual(self.run_program(), (0, b"", b"syncs: 0\n"))
        self.stage(300, b"after")
        start = time.monotonic()
        status, out, err = self.run_program()
        took = time.monotonic() - start
        self.assertEqual((status, out), (0, b""))
        syncs = int(err.decode().removeprefix("syncs: "))
        if windows():
            self.assertEqual(syncs, 300)  # each file flushed as it is written, nothing more
        else:
            # A sync a batch, of its bytes, which covers the folder of the batch before. The
            # first batches close after 16, 32, ... 512 ms, the later ones a second apart, and
            # the end closes the last and syncs its folder.
            self.assertGreaterEqual(syncs, 2)
            self.assertLessEqual(syncs, 7 + int(took) + 2)
        self.assertEqual(self.checksums(),
                         {f"f{i:03}.checksum": sha(b"after" + str(i).encode()) for i in range(300)})

    def test_a_failed_sync_ends_the_run_and_loses_nothing(self):
        # The first sync is of the new bytes (one file alone, or many): none is renamed. The
        # second is of the folder, after the renames: each holds its old digits or its new.
        for n, failing in ((1, "1"), (300, "1"), (300, "2")):
            with self.subTest(files=n, sync=failing):
                self.tearDown()
                self.setUp()
                self.stage(n, b"before")
                self.assert_success()
                self.stage(n, b"after")
                self.env(SWEEP_TEST_FAIL_SYNC=failing)
                status, out, err = self.run_program()
                os.environ.pop("SWEEP_TEST_FAIL_SYNC")
                sep = "\\" if windows() else "/"
                want = report(f"panic: sync .{sep}checksums256", 5)  # EIO
                self.assertEqual((status, out), (2, b""))
                if isinstance(want, str):
                    self.assertEqual(err.decode(), want + "\n")
                else:
                    self.assertRegex(err.decode(), want)
                old = {f"f{i:03}.checksum": sha(b"before" + str(i).encode()) for i in range(n)}
                new = {f"f{i:03}.checksum": sha(b"after" + str(i).encode()) for i in range(n)}
                got, _ = e2e_lib.split_temporaries(self.checksums())
                self.assertEqual(sorted(got), sorted(old))
                for name, digits in got.items():
                    self.assertIn(digits, (old[name], new[name]), name)
                if failing == "1":
                    self.assertEqual(got, old)
                # The next run finishes the job. The run ended by the report may have left the
                # temporaries of files written meanwhile, as the manual says.
                self.assert_success()
                self.assertEqual(e2e_lib.split_temporaries(self.checksums())[0], new)


@posix_only
class Links(Folder):
    def test_link_to_file_hashes_the_target_whatever_its_size(self):
        os.mkdir(self.path("elsewhere"))
        self.write(os.path.join("elsewhere", "small"), b"target")
        self.sparse(os.path.join("elsewhere", "large"), LIMIT + 4096)
        os.symlink(os.path.join("elsewhere", "small"), self.path("small-link"))
        os.symlink(os.path.join("elsewhere", "large"), self.path("large-link"))
        self.assert_success()
        self.assertEqual(self.checksums(), {
            "small-link.checksum": sha(b"target"),
            "large-link.checksum": sha_of_zeros(LIMIT + 4096),
        })

    def test_links_that_fail(self):
        cases = [
            # (what the link points at, the report)
            ("dir", "panic: read link: " + os.strerror(21)),  # EISDIR
            ("missing", "panic: open link: " + os.strerror(2)),  # ENOENT
            ("fifo", "panic: read link: not a regular file"),
            ("/dev/zero", "panic: read link: not a regular file"),  # would never end
        ]
        for target, report in cases:
            with self.subTest(target=target):
                self.tearDown()
                self.setUp()
                os.mkdir(self.path("dir"))
                os.mkfifo(self.path("fifo"))
                os.symlink(target, self.path("link"))
                self.assert_report(report)

    def test_output_folder_as_link_to_a_folder(self):
        os.mkdir(self.path("real-out"))
        os.symlink("real-out", self.path("checksums256"))
        self.assert_report("panic: read checksums256: " + os.strerror(21))

    def test_what_is_planted_at_a_checksum_file_is_refused_and_kept(self):
        cases = [
            # (what a.checksum is, the cause)
            ("link", os.strerror(40)),  # ELOOP: never followed
            ("dangling link", os.strerror(40)),
            ("folder", os.strerror(21)),  # EISDIR
        ]
        # Alone, or among files whose checksum files are there already, which the program
        # finds by other steps.
        for (planted, cause), others in itertools.product(cases, (0, 50)):
            with self.subTest(planted=planted, others=others):
                self.tearDown()
                self.setUp()
                self.write("victim", b"must stay")
                self.write("a", b"a")
                os.mkdir(self.path("checksums256"))
                for i in range(others):
                    self.write(f"o{i:02}", b"o")
                    self.write(os.path.join("checksums256", f"o{i:02}.checksum"), b"0" * 64)
                at = self.path("checksums256", "a.checksum")
                if planted == "folder":
                    os.mkdir(at)
                else:
                    os.symlink(os.path.join("..", "victim" if planted == "link" else "nowhere"),
                               at)
                self.assert_report("panic: open ./checksums256/a.checksum: " + cause)
                with open(self.path("victim"), "rb") as f:
                    self.assertEqual(f.read(), b"must stay")
                self.assertEqual(os.path.isdir(at), planted == "folder")
                self.assertEqual(os.path.islink(at), planted != "folder")


@posix_only
class SpecialFiles(Folder):
    def test_fifo_and_socket_are_passed_over(self):
        import socket
        os.mkfifo(self.path("fifo"))
        s = socket.socket(socket.AF_UNIX)
        try:
            s.bind(self.path("sock"))
            self.write("a", b"a")
            self.assert_success()
        finally:
            s.close()
        self.assertEqual(self.checksums(), {"a.checksum": sha(b"a")})


if __name__ == "__main__":
    e2e_lib.main()
