#!/usr/bin/env python3
"""Both programs over a mount where every request waits 1 ms (bench/slowfs), as on a network
share: they must notice the waits and keep requests in flight, and still write and check the
same digests, and report a read error the mount serves as they report one from a disk.

    e2e_slowfs.py SLOWFS SWEEP VERIFY

Root and /dev/fuse are needed (exit 77, skipped, without them)."""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SLOWFS = SWEEP = VERIFY = None
FAIL_SIZE = 777  # reads of files of this size fail on the mount
TIMEOUT = 300


def why_not():
    if os.geteuid() != 0:
        return "needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not (shutil.which("fusermount3") or shutil.which("umount")):
        return "neither fusermount3 nor umount"
    # A container may have the device and still refuse mounts.
    with tempfile.TemporaryDirectory() as d:
        src, mnt = os.path.join(d, "src"), os.path.join(d, "mnt")
        os.makedirs(src)
        os.makedirs(mnt)
        probe = subprocess.Popen([SLOWFS, src, mnt], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.ismount(mnt) or probe.poll() is not None:
                break
            time.sleep(0.05)
        mounted = os.path.ismount(mnt)
        unmount(mnt)
        try:
            probe.wait(timeout=20)
        except subprocess.TimeoutExpired:
            probe.kill()
            probe.wait()
        if not mounted:
            return "this system refuses FUSE mounts"
    return None


def unmount(mnt):
    for cmd in (["fusermount3", "-u", mnt], ["umount", mnt], ["umount", "-l", mnt]):
        if os.path.ismount(mnt) and shutil.which(cmd[0]):
            subprocess.run(cmd, stderr=subprocess.DEVNULL)


def content(size, seed):
    block = hashlib.sha256(str(seed).encode()).digest()
    return (block * (size // len(block) + 1))[:size]


class OverASlowMount(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="slowfs-test-")
        self.src = os.path.join(self.tmp, "src")
        self.mnt = os.path.join(self.tmp, "mnt")
        os.makedirs(self.mnt)
        self.files = {}  # path relative to src -> bytes
        sizes = [0, 1, 55, 64, 4095, 4096, 65535, 65536, 65537, 200_000, (1 << 20) + 3,
                 3_000_001]
        for folder in ("", "sub/a", "sub/b"):
            os.makedirs(os.path.join(self.src, folder), exist_ok=True)
            for i, size in enumerate(sizes + [1024] * 150):
                self.write(os.path.join(folder, f"f{i:03}"), content(size, (folder, i)))
        self.stats = os.path.join(self.tmp, "stats")
        self.server = subprocess.Popen(
            [SLOWFS, self.src, self.mnt, "--delay-ms", "1", "--timeout", "0.2", "--stats",
             self.stats, "--fail-reads-of-size", str(FAIL_SIZE)], stdin=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.ismount(self.mnt):
                break
            if self.server.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.ismount(self.mnt):
            self.tearDown()
            self.fail("slowfs did not mount")
        self.reports = 0

    def tearDown(self):
        unmount(self.mnt)
        try:
            self.server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, rel, data):
        with open(os.path.join(self.src, rel), "wb") as f:
            f.write(data)
        self.files[rel] = data

    def run_in(self, program, *args, cwd=""):
        p = subprocess.run([program, *args], cwd=os.path.join(self.mnt, cwd),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        return p.returncode, p.stdout, p.stderr

    def peak(self):
        """The most requests that waited at once since the last call."""
        self.reports += 1
        os.kill(self.server.pid, signal.SIGUSR1)
        for _ in range(500):
            try:
                with open(self.stats) as f:
                    fields = dict(line.split() for line in f if line.strip())
                if int(fields["report"]) >= self.reports:
                    return int(fields["peak"])
            except (OSError, KeyError, ValueError):
                pass
            time.sleep(0.01)
        self.fail("slowfs wrote no statistics")

    def sweep_all(self):
        for folder in ("", "sub/a", "sub/b"):
            self.assertEqual(self.run_in(SWEEP, cwd=folder), (0, b"", b""), folder)

    def test_digests_are_those_of_the_files_with_many_requests_in_flight(self):
        self.peak()
        self.sweep_all()
        # A sweep that waited for each request in turn would keep one or two in flight.
        self.assertGreaterEqual(self.peak(), 8)
        for rel, data in self.files.items():
            folder, name = os.path.split(rel)
            with open(os.path.join(self.src, folder, "checksums256", name + ".checksum")) as f:
                self.assertEqual(f.read(), hashlib.sha256(data).hexdigest(), rel)
        status, out, err = self.run_in(VERIFY, "-r")
        self.assertEqual((status, err), (0, b""))
        expected = sorted(rel.encode() + b": OK" for rel in self.files)
        self.assertEqual(out.splitlines(), expected)
        self.assertGreaterEqual(self.peak(), 8)

    def test_a_read_error_served_by_the_mount_is_reported(self):
        self.sweep_all()
        self.write("sub/a/damaged", content(FAIL_SIZE, "damaged"))
        with open(os.path.join(self.src, "sub/a/checksums256/damaged.checksum"), "w") as f:
            f.write(hashlib.sha256(self.files["sub/a/damaged"]).hexdigest())
        time.sleep(0.5)  # the kernel's names and attributes have expired
        status, out, err = self.run_in(VERIFY, "-r")
        self.assertEqual(status, 1)
        self.assertIn(b"sub/a/damaged: FAILED open or read\n", out)
        self.assertEqual(sum(line.endswith(b": OK") for line in out.splitlines()),
                         len(self.files) - 1)
        self.assertIn(b"sub/a/damaged: Input/output error", err)
        status, out, err = self.run_in(SWEEP, cwd="sub/a")
        self.assertEqual((status, out, err), (2, b"", b"panic: read damaged: Input/output error\n"))


if __name__ == "__main__":
    SLOWFS, SWEEP, VERIFY = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    reason = why_not()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(77)
    unittest.main()
