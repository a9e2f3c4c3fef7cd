#!/usr/bin/env python3
"""A tree shared out over a job array of a real scheduler: a one-node Slurm cluster of this
machine (started by start.sh, stopped by stop.sh), whose tasks each run sha256sweep-verify on
one share of the tree (--shard K/4), at the same time or one after the other as the node's CPUs
allow. Together the shares must do exactly what one run does on a copy of the tree:

- `-r --add`: the same report, every name in one task's report only, the same counts; every
  checksum file written, right (by hashlib), and the checksums256 folders as one run leaves them;
- `-r` on a tree with files damaged (changed, their times set back): the same report, the same
  warnings, and the worst status of a task that of the one run.

Usage: slurm_test.py STATE VERIFY. STATE is what start.sh left: the cluster's folder, or why it
was not started (the test is then skipped, exit 77).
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
import unittest

STATE = VERIFY = CLUSTER = None
TASKS = 4
FOLDERS = 60
FILES = 3000
WAIT = 240  # for a job of the array, all tasks included; a hang fails the test
PREFIX = "sha256sweep-verify: "

# Each task runs one share and keeps its status, to be compared with the one run's.
JOB = """#!/bin/sh
"$SWEEP_VERIFY" "$@" --shard "$((SLURM_ARRAY_TASK_ID + 1))/$SLURM_ARRAY_TASK_COUNT" "$SWEEP_TREE"
status=$?
echo "$status" >"status-$SLURM_ARRAY_TASK_ID"
exit "$status"
"""


def make_tree(root):
    """FILES files over FOLDERS folders two levels deep, and some at the top: empty ones, many
    small ones, and a few of up to 1 MiB. The same tree every time."""
    rng = random.Random(20240601)
    folders = [""] + [f"d{i // 6:02}/s{i % 6}" if i % 6 else f"d{i // 6:02}"
                      for i in range(FOLDERS - 1)]
    for i in range(FILES):
        folder = folders[i % len(folders)]
        roll = rng.random()
        if i % 500 == 7:
            size = 0
        elif roll < 0.9:
            size = rng.randrange(1, 8192)
        elif roll < 0.995:
            size = rng.randrange(8192, 65536)
        else:
            size = rng.randrange(1 << 18, 1 << 20)
        name = os.path.join(root, folder, f"f{i:04}{'.dat' if i % 3 else ' x.txt'}")
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(rng.randbytes(size))


def scratch():
    """Where the trees go: a tmpfs where one has room, as removing thousands of files that were
    synced to a disk mounted with `discard` takes the disk's time for each."""
    try:
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize >= 512 << 20 and os.access("/dev/shm", os.W_OK):
            return "/dev/shm"
    except OSError:
        pass
    return None


def listing(items, most=10):
    items = list(items)
    return f"{len(items)}: " + ", ".join(map(repr, items[:most])) + (
        ", ..." if len(items) > most else "")


def digests(root):
    """{path relative to root: SHA-256 hex} of every file outside the checksums256 folders."""
    found = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != "checksums256"]
        for n in files:
            p = os.path.join(folder, n)
            with open(p, "rb") as f:
                found[os.path.relpath(p, root)] = hashlib.sha256(f.read()).hexdigest()
    return found


def checksum_folders(root):
    """{folder relative to root: {entry of its checksums256: content, or None for a folder
    record, whose content is the folder's identity and differs between copies}}."""
    found = {}
    for folder, dirs, _ in os.walk(root):
        if "checksums256" in dirs:
            sums = os.path.join(folder, "checksums256")
            entries = {}
            for n in os.listdir(sums):
                if n.endswith(".folder"):
                    entries[n] = None
                else:
                    with open(os.path.join(sums, n), "rb") as f:
                        entries[n] = f.read()
            found[os.path.relpath(folder, root)] = entries
        dirs[:] = [d for d in dirs if d != "checksums256"]
    return found


def damage(root, paths):
    """Changes each file's bytes and sets its times back: what rot looks like to a check."""
    for rel in paths:
        p = os.path.join(root, rel)
        st = os.stat(p)
        with open(p, "rb") as f:
            data = bytearray(f.read())
        if data:
            data[len(data) // 2] ^= 0x40
        else:
            data = bytearray(b"not empty any more")
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))


def split_stderr(text):
    """A run's standard error as its counts, summed by what they count ('checksum added',
    'computed checksum did NOT match', ...), and its other lines."""
    counts = collections.Counter()
    others = []
    for line in text.splitlines():
        m = re.match(re.escape(PREFIX) + r"(WARNING: )?(\d+ .*)", line)
        if not m:
            others.append(line)
            continue
        for number, what in re.findall(r"(\d+) ([^,]+)", m.group(2)):
            counts[re.sub(r"\b(checksum|file|folder)s\b", r"\1", what)] += int(number)
    return counts, others


def cluster_logs():
    text = ""
    for log in ("slurmctld.log", "slurmd.log"):
        try:
            with open(os.path.join(CLUSTER, log), errors="replace") as f:
                text += f"\n---- {log}\n" + "".join(f.readlines()[-30:])
        except OSError as e:
            text += f"\n---- {log}: {e}"
    return text


class Shards(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sweep-slurm-test-", dir=scratch())
        # Named to stop.sh, which removes it when this test is killed before its tearDown.
        with open(os.path.join(CLUSTER, "scratch"), "a") as f:
            f.write(self.dir + "\n")
        self.tree = os.path.join(self.dir, "tree")  # shared out over the array
        self.copy = os.path.join(self.dir, "copy")  # the same, for one run
        make_tree(self.tree)
        shutil.copytree(self.tree, self.copy, symlinks=True)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def one_run(self, *args):
        """(status, stdout lines, stderr) of one run over the copy."""
        r = subprocess.run([VERIFY, *args, self.copy], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=WAIT)
        return r.returncode, r.stdout.decode().splitlines(), r.stderr.decode()

    def array(self, *args):
        """Runs the options over the tree as a job array, one share a task, and waits for every
        task. Returns [(status, stdout lines, stderr)] by task."""
        out = tempfile.mkdtemp(prefix="job-", dir=self.dir)
        script = os.path.join(out, "share.sh")
        with open(script, "w") as f:
            f.write(JOB)
        # SWEEP_SLURM_DIR marks the tasks as this cluster's, for stop.sh to end any left over.
        env = dict(os.environ, SLURM_CONF=os.path.join(CLUSTER, "slurm.conf"),
                   SWEEP_SLURM_DIR=CLUSTER, SWEEP_VERIFY=VERIFY, SWEEP_TREE=self.tree)
        cmd = ["sbatch", "--wait", f"--array=0-{TASKS - 1}", "--job-name=sweep-shards",
               f"--chdir={out}", f"--output={out}/report-%a.out", f"--error={out}/report-%a.err",
               script, *args]
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                               timeout=WAIT)
        except subprocess.TimeoutExpired as e:
            job = re.search(rb"Submitted batch job (\d+)", e.stdout or b"")
            queue = subprocess.run(["squeue", "--all"], capture_output=True, env=env, text=True)
            if job:
                subprocess.run(["scancel", job.group(1).decode()], env=env)
            self.fail(f"the job array did not end in {WAIT} s:\n{queue.stdout}{queue.stderr}"
                      + cluster_logs())
        self.assertRegex(r.stdout, rb"^Submitted batch job \d+\n$", r.stderr.decode()
                         + cluster_logs())
        tasks = []
        for k in range(TASKS):
            try:
                with open(os.path.join(out, f"status-{k}")) as f:
                    status = int(f.read())
                with open(os.path.join(out, f"report-{k}.out"), "rb") as f:
                    stdout = f.read().decode().splitlines()
                with open(os.path.join(out, f"report-{k}.err"), "rb") as f:
                    stderr = f.read().decode()
            except OSError as e:
                self.fail(f"task {k} left no report: {e}\nsbatch: {r.stderr.decode()}"
                          + cluster_logs())
            tasks.append((status, stdout, stderr))
        # sbatch --wait exits with the worst status of the array's tasks.
        self.assertEqual(r.returncode, max(t[0] for t in tasks), r.stderr.decode())
        return tasks

    def assert_same_as_one_run(self, tasks, one):
        """The tasks' reports together are the one run's: no line missing, none twice, no name
        in two tasks' reports, the same counts and other lines on stderr, and the worst status
        the one run's."""
        status, stdout, stderr = one
        union = collections.Counter(line for t in tasks for line in t[1])
        expected = collections.Counter(stdout)
        twice = sorted(line for line, n in union.items() if n > 1)
        if twice:
            self.fail(f"lines in more than one task's report: {listing(twice)}")
        extra, missing = sorted(union - expected), sorted(expected - union)
        if missing:
            self.fail(f"lines of no task: {listing(missing)}")
        if extra:
            self.fail(f"lines that one run does not write: {listing(extra)}")
        owners = collections.defaultdict(set)
        for k, t in enumerate(tasks):
            for line in t[1]:
                owners[line.rsplit(": ", 1)[0]].add(k + 1)
        shared = sorted(f"{name} (shares {sorted(ks)})" for name, ks in owners.items()
                        if len(ks) > 1)
        if shared:
            self.fail(f"names in the reports of several tasks: {listing(shared)}")

        counts, others = split_stderr(stderr)
        task_counts = collections.Counter()
        task_others = []
        for t in tasks:
            c, o = split_stderr(t[2])
            task_counts.update(c)
            task_others += o
        self.assertEqual(sorted(task_others), sorted(others))
        self.assertEqual(+task_counts, +counts)
        self.assertEqual(max(t[0] for t in tasks), status)

    def test_add(self):
        """-r --add: one checksum file per file, each written by one task."""
        one = self.one_run("-r", "--add")
        self.assertEqual(one[0], 0, one[2])
        self.assertEqual(len(one[1]), FILES)
        tasks = self.array("-r", "--add")
        self.assert_same_as_one_run(tasks, one)

        files = digests(self.tree)
        self.assertEqual(len(files), FILES)
        folders = checksum_folders(self.tree)
        wrong = [rel for rel, digest in files.items()
                 if folders.get(os.path.dirname(rel) or ".", {}).get(
                     os.path.basename(rel) + ".checksum") != digest.encode()]
        if wrong:
            self.fail(f"checksum files missing or wrong: {listing(sorted(wrong))}")
        one_folders = checksum_folders(self.copy)
        differ = []
        for folder in sorted(folders.keys() | one_folders.keys()):
            mine, one = folders.get(folder, {}), one_folders.get(folder, {})
            differ += [f"{folder}/checksums256/{n}" for n in sorted(mine.keys() | one.keys())
                       if mine.get(n, b"") != one.get(n, b"")]
        if differ:
            self.fail(f"checksums256 entries not as one run leaves them: {listing(differ)}")

    def test_check(self):
        """A plain -r check with damaged files: the same FAILED lines and warnings as one run,
        and its status."""
        for root in (self.tree, self.copy):
            r = subprocess.run([VERIFY, "-r", "--add", "--status", root], capture_output=True,
                               timeout=WAIT)
            self.assertEqual(r.returncode, 0, r.stderr)
        names = sorted(digests(self.tree))
        empty = next(n for n in names if os.path.getsize(os.path.join(self.tree, n)) == 0)
        damaged = sorted({empty, *(names[i] for i in (3, 700, 701, 1500, 2222, len(names) - 1))})
        for root in (self.tree, self.copy):
            damage(root, damaged)
            with open(os.path.join(root, "d03", "s2", "new file"), "wb") as f:
                f.write(b"no checksum yet")

        one = self.one_run("-r")
        self.assertEqual(one[0], 1, one[2])
        failed = sorted(line.rsplit(": ", 1)[0] for line in one[1] if line.endswith(": FAILED"))
        self.assertEqual(failed, damaged)
        tasks = self.array("-r")
        self.assert_same_as_one_run(tasks, one)


def main():
    global STATE, VERIFY, CLUSTER
    if len(sys.argv) != 3:
        sys.exit("usage: slurm_test.py STATE VERIFY")
    STATE, VERIFY = sys.argv[1], os.path.abspath(sys.argv[2])
    try:
        with open(STATE) as f:
            CLUSTER = f.read().strip()
    except OSError as e:
        sys.exit(f"no cluster ({e}): start.sh runs before this test (ctest -R slurm)")
    if CLUSTER.startswith("skip: "):
        print(f"skipped: no Slurm cluster here: {CLUSTER[len('skip: '):]}")
        sys.exit(77)  # CTest's SKIP_RETURN_CODE for this test
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
