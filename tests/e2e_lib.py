"""What the end-to-end suites share: a fresh folder per test and the program run inside it.

Arguments of a suite: [--emulator EMULATOR] PROGRAM [--sweep SWEEP] [--sanitized]. The emulator
is Wine for the Windows build (a program ending in .exe): checksum paths use backslashes and
causes are Windows' own texts. For a Linux program of another architecture (arm64 on x86-64)
it is qemu-user, or there is none where binfmt_misc has the kernel start qemu by itself: the
program is then a Linux program like any other, only emulated. `--sweep` names the sweep for
a suite whose program is another one, run on its output. `--sanitized` says that the program
was built with a sanitizer, whose own memory use makes memory figures meaningless.
"""
import hashlib
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = None
SWEEP = None  # the sweep, for suites that test another program on the sweep's output
EMULATOR = None  # Wine for the Windows build; qemu-user for a foreign Linux build without binfmt
SANITIZED = False
KERNEL = None  # with a test build of the program: the hashing kernel it is made to use
LIMIT = 268_435_456
TIMEOUT = 300
NOBODY = 65534


def sha(data):
    return hashlib.sha256(data).hexdigest().encode()


def sha_of_zeros(size):
    h = hashlib.sha256()
    block = bytes(1 << 20)
    while size:
        n = min(size, len(block))
        h.update(block[:n])
        size -= n
    return h.hexdigest().encode()


def in_memory():
    """A tmpfs with room to spare, or None: for cases that replace thousands of synced files,
    each of which a disk mounted with `discard` frees at its own pace (33 ms a rename seen
    here), which tests nothing of ours."""
    try:
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize >= 512 << 20 and os.access("/dev/shm", os.W_OK):
            return "/dev/shm"
    except OSError:
        pass
    return None


class Folder(unittest.TestCase):
    """A fresh folder per test, with helpers to fill it and run the program in it."""

    IN_MEMORY = False  # the folder on a tmpfs where there is one (see in_memory)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sweep-e2e-",
                                    dir=in_memory() if self.IN_MEMORY else None)

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                p = os.path.join(root, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data=b""):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def sparse(self, name, size):
        with open(self.path(name), "wb") as f:
            f.truncate(size)

    def run_program(self, *args, cwd=None, unprivileged=False, nofile=None, nproc=None,
                    program=None):
        """Runs the program; returns (status, stdout, stderr). Its peak memory lands in
        self.max_rss_kib. A negative status is a signal."""
        cmd = [program or PROGRAM, *args]
        if EMULATOR:
            cmd = [EMULATOR, *cmd]
        if unprivileged and os.geteuid() == 0:
            cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd]

        def limits():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if nproc is not None:
                resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))

        return started_runs(cmd, args, lambda extra: self._run_once(cmd, cwd, limits, extra))

    def _run_once(self, cmd, cwd, limits, extra):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            env = dict(os.environ, **extra)
            if windows():
                env["WINEDEBUG"] = "-all"
            if KERNEL:
                env["SWEEP_TEST_KERNEL"] = KERNEL
            p = subprocess.Popen(cmd, cwd=cwd or self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, preexec_fn=limits, env=env)
            timer = threading.Timer(TIMEOUT, p.kill)  # a hang is a failure, not a stuck CI run
            timer.start()
            try:
                _, wstatus, usage = os.wait4(p.pid, 0)
            finally:
                timer.cancel()
            p.returncode = os.waitstatus_to_exitcode(wstatus)
            self.max_rss_kib = usage.ru_maxrss
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read(), err.read()

    def checksums(self):
        out = self.path("checksums256")
        result = {}
        for n in os.listdir(out):
            with open(os.path.join(out, n), "rb") as f:
                result[n] = f.read()
        return result

    def start_program(self, *args, cwd=None):
        """Starts the program without waiting for it; returns the subprocess.Popen."""
        cmd = [PROGRAM, *args]
        if EMULATOR:
            cmd = [EMULATOR, *cmd]
        env = dict(os.environ)
        if windows():
            env["WINEDEBUG"] = "-all"
        if KERNEL:
            env["SWEEP_TEST_KERNEL"] = KERNEL
        return subprocess.Popen(cmd, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

    def assert_success(self, *args):
        status, out, err = self.run_program(*args)
        self.assertEqual((status, out, err), (0, b"", b""))

    def assert_report(self, report):
        """Status 2 and exactly one report line. `report` is the text itself, or a compiled
        pattern where the cause is the system's own text."""
        status, out, err = self.run_program()
        self.assertEqual((status, out), (2, b""), err)
        if isinstance(report, re.Pattern):
            self.assertRegex(err.decode(errors="replace"), report)
        else:
            self.assertEqual(err.decode(errors="replace"), report + "\n")


class SmallTmpfs:
    """A small tmpfs mounted over a folder for one case (root only), to be used up before a
    run: `with SmallTmpfs(test, where, "size=512k"):`."""

    def __init__(self, test, where, options):
        self.test, self.where, self.options = test, where, options

    def __enter__(self):
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", self.options, "tmpfs", self.where],
                           capture_output=True)
        if r.returncode != 0:
            self.test.skipTest(f"cannot mount a tmpfs: {r.stderr.decode().strip()}")
        return self

    def __exit__(self, *_):
        # A run that ends on a report exits with reads still queued in io_uring; the kernel
        # cancels them and lets go of their files a moment after the process is gone, and
        # until then the mount is busy.
        for _ in range(100):
            r = subprocess.run(["umount", self.where], capture_output=True)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        self.test.fail(f"the tmpfs stayed busy: {r.stderr.decode().strip()}")

    @staticmethod
    def fill(folder, what):
        """Uses up the blocks (a file can still be made, not written) or the inodes."""
        i = 0
        try:
            if what == "blocks":
                with open(os.path.join(folder, "big"), "wb", buffering=0) as f:
                    while True:
                        f.write(b"\0" * 4096)
            while True:
                open(os.path.join(folder, f"i{i}"), "wb").close()
                i += 1
        except OSError as e:
            if e.errno != 28:  # ENOSPC
                raise


def windows():
    """Whether the program is the Windows build, run under Wine."""
    return PROGRAM is not None and PROGRAM.lower().endswith(".exe")


def wine_never_ran(status, out, err, args, started=None):
    """Whether a run under Wine ended in Wine's own start-up, before the program ran a line: on
    a loaded machine, once in a few thousand starts, the wine64 process ends with status 1 right
    after it is executed, having printed nothing and written nothing. The test build says
    whether it started (STARTED(), from its SWEEP_TEST_STARTED file). Without that, neither
    program ends so by itself: the sweep never ends with status 1, and the checker's status 1
    always comes with the lines of its failures, except with --status, which prints nothing and
    so is never taken for it."""
    if not windows() or status != 1 or out or err:
        return False
    if started is not None:
        return not started()
    return "--status" not in args


def started_marker(cmd):
    """Under Wine, a new empty file that the test build named in CMD writes to as it starts
    (the caller removes it); None where the program is not a test build or not run by Wine."""
    exe = next((c for c in cmd if c.lower().endswith(".exe")), "")
    if not windows() or not os.path.basename(exe).lower().endswith("_test.exe"):
        return None
    fd, path = tempfile.mkstemp(prefix="sweep-started-")
    os.close(fd)
    return os.path.abspath(path)


def started_runs(cmd, args, run):
    """(status, stdout, stderr) of RUN(extra_env), the command CMD with the arguments ARGS run
    again while Wine ends it before the program ran (run_until_started); EXTRA_ENV names the
    file that a test build writes to as it starts, where Wine runs one."""
    marker = started_marker(cmd)

    def once():
        if not marker:
            return run({})
        open(marker, "wb").close()
        return run({"SWEEP_TEST_STARTED": "Z:" + marker.replace("/", "\\")})

    try:
        return run_until_started(
            once, args, started=(lambda: os.path.getsize(marker) > 0) if marker else None)
    finally:
        if marker:
            os.remove(marker)


def run_until_started(start, args, started=None):
    """(status, stdout, stderr) of START(), run again (twice more at most) while Wine ends it
    before the program ran; each such start is told on standard error."""
    for _ in range(3):
        status, out, err = start()
        if not wine_never_ran(status, out, err, args, started):
            break
        print(f"note: Wine ended the run {list(args)!r} before the program ran (status 1, "
              "nothing printed): started again", file=sys.stderr)
    return status, out, err


# ELF e_machine of the architectures the program is built for, by the host's uname.
_ELF_MACHINES = {"x86_64": 0x3E, "aarch64": 0xB7}


def emulated():
    """Whether the program is a Linux program of another architecture than this machine's,
    run by qemu-user (named as the emulator, or started by the kernel through binfmt_misc)."""
    if PROGRAM is None or windows():
        return False
    if EMULATOR:
        return True
    with open(PROGRAM, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        return False
    machine = int.from_bytes(header[18:20], "little")
    return machine != _ELF_MACHINES.get(os.uname().machine, machine)


def out_path(name):
    """A checksum file's path as reports show it."""
    sep = "\\" if windows() else "/"
    return f".{sep}checksums256{sep}{name}.checksum"


def split_temporaries(entries):
    """The checksum files among the entries of a checksums256 and the names of the temporary
    files there (a run killed, or ended by a report, may leave some); any other name fails."""
    kept = {n: v for n, v in entries.items() if n.endswith(".checksum")}
    others = set(entries) - set(kept)
    for n in others:
        assert re.fullmatch(r"\.sha256sweep-[0-9a-f]{16}-\d+\.tmp", n), n
    return kept, others


def report(prefix, errno_):
    """The report `prefix: CAUSE`: exact on POSIX; on Windows any one-line system text."""
    if windows():
        return re.compile("^" + re.escape(prefix) + r": [^\n]+\n$")
    return prefix + ": " + os.strerror(errno_)



def _take_arguments():
    """Takes the suite's own arguments off the command line, leaving unittest's, at import
    time so that skip decorators can see them."""
    global PROGRAM, SWEEP, EMULATOR, SANITIZED, KERNEL
    if __name__ == "__main__" or len(sys.argv) < 2:
        return
    if sys.argv[1] == "--emulator":
        EMULATOR = sys.argv.pop(2)
        sys.argv.pop(1)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 2 and sys.argv[1] == "--sweep":
        SWEEP = os.path.abspath(sys.argv.pop(2))
        sys.argv.pop(1)
    if len(sys.argv) > 1 and sys.argv[1] == "--sanitized":
        SANITIZED = True
        sys.argv.pop(1)
    if len(sys.argv) > 2 and sys.argv[1] == "--kernel":
        KERNEL = sys.argv.pop(2)
        sys.argv.pop(1)


def kernel_missing():
    """Why the suite cannot run with the kernel asked for (this CPU lacks it), or None."""
    if not KERNEL:
        return None
    with tempfile.TemporaryDirectory() as d:
        open(os.path.join(d, "probe"), "wb").close()
        cmd = [EMULATOR, PROGRAM] if EMULATOR else [PROGRAM]
        env = dict(os.environ, SWEEP_TEST_KERNEL=KERNEL)
        if windows():
            env["WINEDEBUG"] = "-all"
        r = subprocess.run(cmd, cwd=d, capture_output=True, env=env, timeout=TIMEOUT)
        if b"no kernel" in r.stderr:
            return f"this CPU has no {KERNEL} kernel"
    return None


_take_arguments()


def main():
    why = kernel_missing()
    if why:
        print(f"skipped: {why}")
        sys.exit(77)  # CTest's SKIP_RETURN_CODE for these suites
    unittest.main(module="__main__", verbosity=2)
