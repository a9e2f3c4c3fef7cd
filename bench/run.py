#!/usr/bin/env python3
"""Benchmark of the whole program against the limits of this machine, measured side by side.

Usage: run.py BUILD_DIR [--runs N] [--corpora DIR] [--only NAME ...]

BUILD_DIR holds sha256sweep and bench/fsfloor (the `bench` preset builds both). Corpora are made
once under DIR (default: $TMPDIR/sha256sweep-bench) and kept for later runs. Every figure is the
median of the runs, with a warm page cache:

  medium  256 files of 4 MiB       limit: processors x one core's SHA-256 speed (openssl speed),
                                   and processors x the widest kernel's own speed; ceiling:
                                   the files copied out of the page cache in 64 KiB pieces
                                   by a reader per processor (bench/parread), plus all bytes
                                   hashed by the widest kernel on every processor (<= 1.10 x
                                   its time where it is below 1.4 x the limit)
  large   6 files of 200 MiB       limit: processors x one core's SHA-256 speed
  cold    medium, page cache dropped before each run (needs root)
                                   floor: the same files read by 64 threads, nothing hashed
  small   20,000 files of 1 KiB    floor: fsfloor, the same program with hashing taken out
  huge    one 2 GiB file via link  limit: one core's SHA-256 speed
  empty   an empty folder          floor: mkdir -p checksums256
  verify  sha256sweep-verify over medium's checksum files, beside the sweep itself

and folders of mixed sizes, each against bound = max(total / (processors x one core's speed),
largest file / one core's speed), the time of a scheduler that keeps one stream per processor
busy from start to end (bound / time above 1 means the multi-stream kernels beat that):

  photos       240 files of 1.5-9 MiB, 4 of 120-250 MiB, 120 of 2-300 KiB, 12 empty
  three        3 files of 200 MiB
  one-big      one 250 MiB file and 160 files of 4 MiB
  empty-first, empty-between, empty-last
               large's 6 files with one empty file that the folder lists first, between them
               or last (names are tried until one lands there): each within 3% of large alone,
               the two run in turn

The mixed folders run a second time with the program held to one processor (taskset -c 0),
so that what is lost to scheduling shows apart from what is lost to hashing.

Where openssl is not on PATH (often on Windows), one core's speed is that of the fastest kernel
on one stream, from bench/kernel_bench; the header says which.

Trees and many files, for sha256sweep-verify (floor: bench/openfloor, which lists the same
files and opens and reads them, and their checksum files, on one thread per processor):

  tree     1,000 folders of 50 files of 1-40 KiB, each folder swept: verify -r against the
           same files in one folder (<= 1.1 x) and against the verify run in each folder
  keep     sha256sweep-verify keeping checksums current: -r --add over the tree never swept
           (its files, hard-linked, without checksums256) and over the photos folder spread
           over 20 folders, each against sha256sweep over the same files in one folder
           followed by sync (<= 1.2 x); --update over medium with nothing to write against
           the plain check (<= 1.1 x)
  scrub    -r --scrub 10% over the tree against the full -r check (<= 0.12 x), and ten runs
           of --scrub 10% (each file read once)
  report   --json and --metrics over medium and small, each beside the plain check (<= 1.05 x)
  import   --import --add of a 100,000-line SHA256SUMS over 1,000 folders of 100 files of 1-4
           KiB never swept, in turn with -r --add of the same files (<= 1.05 x)
  export   only when named in --only: -r --export sha256sum of 1,000 folders of 1,000 swept
           empty files against find naming the checksum files and cat reading them with one
           xargs per processor (<= 1.1 x, peak < 64 MiB); built for the row, removed after it
  million  only when named in --only: 1,000,000 empty files with 36-byte names, in one folder
           and in 1,000 folders of 1,000; peak memory, bytes per file and time against the
           floor, for the sweep and the verify (-r for the tree); -r --add on the unchanged
           tree against find -printf '%T@' (<= 1.0 x); peak memory of -r --update (<= 128 MiB)
           and -r --add (<= 64 MiB) on the tree. About 4 million inodes under
           DIR, built for the rows and removed after them.

How the program scales (only when named in --only; needs taskset): the CPU's model and its
SHA-NI and AVX-512 flags first, then the program held to 1, 2, 4, 8, ... and all processors
(taskset -c 0-N), each figure beside its own limit measured at that count:

  scaling  medium against that count's ceiling (the files copied out of the page cache by a
           reader per processor, plus all bytes hashed by the widest kernel on each, its speed
           that of kernel_bench --widest run on all those processors at once: <= 1.10 x
           its time at 2 processors, <= 1.25 x from 15; beside it, the ceiling with each
           kernel's speed alone); large, photos and three against the
           one-stream-per-processor bound at that count (>= 0.95 x); one 250 MiB file against
           `openssl dgst -sha256` on it, run in turn (<= 1.05 x); the user time of large
           against that of `openssl dgst -sha256` hashing its six files at once (<= 1.10 x)

A network share, where every file-system operation waits a round trip (only when named in
--only, needs root, /dev/fuse and bench/slowfs; skipped with a message otherwise): bench/slowfs
mounts DIR/slow-src, which holds hard links to small, medium and photos and a tree of 200
folders of 100 files of 1 KiB, with 1 ms before every request it answers and 64 threads to
answer them. Each program runs beside its floor, bench/openfloor with 64 threads (listing,
opening and reading every file, and creating and writing a 64-byte checksum file for each or
reading each one's), and each run starts after the kernel's cached names have expired:

  slow     sha256sweep (checksums256 removed before each run), sha256sweep-verify --status
           over small, medium and photos, and -r --status over the tree: time / floor, the
           requests of a run and how many waited at once (on average: requests x 1 ms /
           time; at most: slowfs --stats), and for large files the time against
           (program's + mount's processor time) / processors x 1.15, the mount's from
           /proc/PID/stat; then all again with io_uring refused (kernel.io_uring_disabled = 2
           during the program's runs, restored after), where the kernel has that switch. A
           row runs again only while it has taken under a minute, as a run of 20,000 files
           can take one and a half.

On Windows (for a share mounted there, say) the same rows run with bench/measure.exe, less
those that need what Windows lacks: cold (no dropping the file cache), slow (no FUSE), million
(no bench/openfloor) and the pinned runs (no taskset); keep's never-swept rows run against the
sweep alone, as there is no sync, and tree's folder-by-folder figure adds up separate runs.
"""
import argparse
import collections
import contextlib
import hashlib
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20

WINDOWS = os.name == "nt"
EXE = ".exe" if WINDOWS else ""


MEASURE = None  # bench/measure: times the command from a small parent, see measure.cpp


def measured(cmd, cwd):
    """Wall, user and system seconds and peak KiB of one run; fails loudly on a non-zero
    status."""
    r = subprocess.run([MEASURE, "-C", cwd, *cmd], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{cmd[0]} failed in {cwd}: {r.stderr}")
    wall, user, system, peak_kib = r.stdout.split()
    return float(wall), float(user), float(system), int(peak_kib)


def run(cmd, cwd):
    """Wall seconds and peak memory (MiB) of one run."""
    wall, _, _, peak_kib = measured(cmd, cwd)
    return wall, peak_kib / 1024


def fresh(cwd):
    shutil.rmtree(os.path.join(cwd, "checksums256"), ignore_errors=True)


def measure(cmd, cwd, runs):
    """The median and the worst of the runs' wall times, and their peak memory: users see the
    worst run, not the median."""
    walls, peaks = [], []
    for _ in range(runs):
        fresh(cwd)
        wall, peak = run(cmd, cwd)
        walls.append(wall)
        peaks.append(peak)
    return statistics.median(walls), max(peaks), max(walls)


def in_turn(first, second, runs):
    """Runs alternate between two (command, folder) pairs, so that both see the same state of
    the machine. Returns the wall times of each and the first's peak memory."""
    walls, ref_walls, peaks = [], [], []
    for _ in range(runs):
        for (cmd, cwd), into in ((first, walls), (second, ref_walls)):
            fresh(cwd)
            wall, peak = run(cmd, cwd)
            into.append(wall)
            if into is walls:
                peaks.append(peak)
    return walls, ref_walls, max(peaks)


def beside(cmd, reference, cwd, runs):
    """The command and its reference in turn in one folder: both medians and the command's
    peak memory."""
    walls, ref_walls, peak = in_turn((cmd, cwd), (reference, cwd), runs)
    return statistics.median(walls), statistics.median(ref_walls), peak


def one_core_sha256(build):
    """Bytes per second of one core and where the figure comes from: OpenSSL's own benchmark at
    1 MiB blocks, or without openssl the fastest kernel on one stream (bench/kernel_bench)."""
    if shutil.which("openssl"):
        out = subprocess.run(["openssl", "speed", "-evp", "sha256", "-bytes", "1048576",
                              "-seconds", "3"], capture_output=True, text=True, check=True).stdout
        m = re.search(r"^sha256\s+([\d.]+)k", out, re.M)
        return float(m.group(1)) * 1000, "openssl speed, 1 MiB blocks"
    tool = os.path.join(build, "bench", "kernel_bench" + EXE)
    out = ""
    if os.path.exists(tool):
        out = subprocess.run([tool], capture_output=True, text=True).stdout
    # The table of streams: its row for one stream names the fastest kernel and its GB/s.
    m = re.search(r"^ +1 +(\S+) +([\d.]+) ", out, re.M)
    if not m:
        sys.exit(f"no reference for one core's SHA-256 speed: no openssl on PATH, and no figure "
                 f"from {tool}")
    return float(m.group(2)) * 1e9, f"no openssl: bench/kernel_bench, {m.group(1)} on one stream"


def write_random(path, size):
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(block)


def make_corpora(root):
    stamp = os.path.join(root, "ready-2")  # medium corpus added
    if os.path.exists(stamp):
        return
    print(f"building corpora under {root} ...", flush=True)
    shutil.rmtree(root, ignore_errors=True)
    for name in ("medium", "large", "small", "huge", "empty", "data"):
        os.makedirs(os.path.join(root, name))
    for i in range(256):
        write_random(os.path.join(root, "medium", f"medium{i:03}.bin"), 4 * MiB)
    for i in range(6):
        write_random(os.path.join(root, "large", f"large{i}.bin"), 200 * MiB)
    for i in range(20_000):
        with open(os.path.join(root, "small", f"small{i:05}.txt"), "wb") as f:
            f.write(os.urandom(1024))
    write_random(os.path.join(root, "data", "huge.bin"), 2048 * MiB)
    try:
        os.symlink(os.path.join("..", "data", "huge.bin"),
                   os.path.join(root, "huge", "huge.link"))
    except OSError:
        if not WINDOWS:
            raise
        # Symbolic links take a privilege (or developer mode) on Windows; a hard link gives the
        # row the same 2 GiB.
        os.link(os.path.join(root, "data", "huge.bin"), os.path.join(root, "huge", "huge.link"))
    open(stamp, "w").close()


def link_all(sources, folder):
    """Hard links, so that folders share their files' bytes (and page cache) with others."""
    os.makedirs(folder)
    for src in sources:
        os.link(src, os.path.join(folder, os.path.basename(src)))


def make_mixed(root):
    """The folders of mixed sizes, made once beside the others (hard links where possible)."""
    stamp = os.path.join(root, "ready-mixed-2")
    if os.path.exists(stamp):
        return
    print(f"building mixed corpora under {root} ...", flush=True)
    for name in MIXED:
        shutil.rmtree(os.path.join(root, name), ignore_errors=True)
    large = [os.path.join(root, "large", f"large{i}.bin") for i in range(6)]
    medium = [os.path.join(root, "medium", f"medium{i:03}.bin") for i in range(256)]
    link_all(large[:3], os.path.join(root, "three"))
    link_all(medium[:160], os.path.join(root, "one-big"))
    write_random(os.path.join(root, "one-big", "big.bin"), 250 * MiB)
    for name in ("empty-first", "empty-between", "empty-last"):
        link_all(large, os.path.join(root, name))
        place_empty(os.path.join(root, name), name.split("-")[1])
    photos = os.path.join(root, "photos")
    os.makedirs(photos)
    rng = random.Random(2026)
    block = os.urandom(9 * MiB)
    sizes = [("video", s * MiB) for s in (250, 200, 160, 120)]
    sizes += [("img", rng.randrange(3 * MiB // 2, 9 * MiB)) for _ in range(240)]
    sizes += [("doc", rng.randrange(2 << 10, 300 << 10)) for _ in range(120)]
    sizes += [("empty", 0) for _ in range(12)]
    rng.shuffle(sizes)
    for i, (kind, size) in enumerate(sizes):
        path = os.path.join(photos, f"{kind}{i:04}.dat")
        if size >= 100 * MiB:
            write_random(path, size)
        else:
            with open(path, "wb") as f:
                f.write(block[:size])
    open(stamp, "w").close()


def place_empty(folder, where):
    """An empty file that the folder lists first, between its other files or last. A listing
    comes in the file system's order (on ext4 a hash of the name), so names are tried until
    one lands there; where none does, the last one tried stays, and a line says so."""
    for i in range(2000):
        name = f"empty{i}"
        open(os.path.join(folder, name), "wb").close()
        files = [n for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n))]
        want = {"first": 0, "between": len(files) // 2, "last": len(files) - 1}[where]
        if files.index(name) == want:
            return
        if i < 1999:
            os.remove(os.path.join(folder, name))
    print(f"{folder}: no name lists the empty file {where}; listed as {name}", flush=True)


MIXED = ("photos", "three", "one-big", "empty-first", "empty-between", "empty-last")


def folder_sizes(folder):
    sizes = [os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)
             if os.path.isfile(os.path.join(folder, n))]
    return sum(sizes), max(sizes)


def mixed_rows(program, root, names, runs, core_speed, processors, beside_large=False,
               pin=None):
    """One row per mixed folder: time, GB/s and bound / time (see the module's text). With
    beside_large, the folders with an empty file run in turn with large alone, so that both
    see the same state of the machine."""
    rows = []
    cmd = ([*pin, program] if pin else [program])
    for name in names:
        folder = os.path.join(root, name)
        warm(folder)
        total, largest = folder_sizes(folder)
        bound = max(total / (processors * core_speed), largest / core_speed)
        goal = {"photos": ">= 1.3 x", "three": ">= 0.95 x", "one-big": ">= 1.2 x"}.get(name, "")
        if name.startswith("empty-") and beside_large:
            walls, large_walls, peak = in_turn((cmd, folder),
                                               (cmd, os.path.join(root, "large")), runs)
            wall, worst = statistics.median(walls), max(walls)
            large_wall = statistics.median(large_walls)
            result = (f"{bound / wall:.2f} x bound (worst run {bound / worst:.2f}); "
                      f"{wall / large_wall:.3f} x large alone, run in turn "
                      f"(worst {worst / large_wall:.3f}; large's own worst "
                      f"{max(large_walls) / large_wall:.3f})")
            goal = "<= 1.03 x large"
        else:
            wall, peak, worst = measure(cmd, folder, runs)
            result = f"{bound / wall:.2f} x bound (worst run {bound / worst:.2f})"
        if pin:
            goal = ""
        rows.append((f"{name} ({total / 1e9:.2f} GB)",
                     f"{wall:.3f} s = {total / wall / 1e9:.2f} GB/s, worst {worst:.3f} s",
                     f"{bound:.3f} s", result, goal, peak))
    return rows


def medium_ceiling(parread, folder, cores, size, kernels, runs):
    """(seconds, how) of the fastest a sweep of the folder could be on these processors: its
    files copied out of the page cache in the sweep's 64 KiB pieces by one reader per
    processor (bench/parread), plus their bytes hashed by the widest kernel on every processor
    at its own speed, its lanes all full. None without bench/parread or bench/kernel_bench."""
    if not kernels or not os.path.exists(parread):
        return None
    copy = statistics.median(run([parread, str(cores), str(64 << 10)], folder)[0]
                             for _ in range(max(3, runs)))
    hashing = size / (cores * kernels[1])
    return copy + hashing, f"copies {copy:.3f} s + {kernels[0]} {hashing:.3f} s"


def kernels_together(build, n):
    """(summed bytes/s, how) of bench/kernel_bench --widest run on processors 0 to n-1 at once,
    one copy on each: what n processors hash when all of them hash, which on a machine whose
    processors share cores or a host is less than n times one alone. None without the tool."""
    tool = os.path.join(build, "bench", "kernel_bench" + EXE)
    if not os.path.exists(tool) or not shutil.which("taskset"):
        return None
    procs = [subprocess.Popen(["taskset", "-c", str(i), tool, "--widest"],
                              stdout=subprocess.PIPE, text=True) for i in range(n)]
    figures = [p.communicate()[0].split() for p in procs]
    figures = [f for f in figures if len(f) == 2]
    if len(figures) != n:
        return None
    total = sum(float(f[1]) for f in figures) * 1e9
    names = sorted({f[0] for f in figures})
    return total, f"{'/'.join(names)} {total / n / 1e9:.2f} GB/s a processor"


def processor_counts(cores):
    counts, n = [], 1
    while n < cores:
        counts.append(n)
        n *= 2
    return counts + [cores]


def cpu_flags():
    """The flags that decide the kernels, as /proc/cpuinfo names them: present or absent."""
    have = set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                have = set(line.split(":", 1)[1].split())
                break
    return " ".join(f"{'+' if flag in have else '-'}{flag}"
                    for flag in ("sha_ni", "avx2", "avx512f", "avx512vl", "avx512bw"))


def scaling_rows(program, build, root, runs, kernels, core_speed, cores):
    """Rows of the program held to ever more processors, each beside its limit at that count
    (see the module's text)."""
    parread = os.path.abspath(os.path.join(build, "bench", "parread" + EXE))
    make_mixed(root)
    lone = os.path.join(root, "lone")
    if not os.path.exists(lone):
        link_all([os.path.join(root, "one-big", "big.bin")], lone)
    rows = []
    for n in processor_counts(cores):
        pin = ["taskset", "-c", f"0-{n - 1}"]
        folder = os.path.join(root, "medium")
        warm(folder)
        wall, peak, worst = measure([*pin, program], folder, runs)
        size = 256 * 4 * MiB
        if kernels and os.path.exists(parread):
            copy = statistics.median(run([*pin, parread, str(n), str(64 << 10)], folder)[0]
                                     for _ in range(max(3, runs)))
            alone = copy + size / (n * kernels[1])
            together = kernels_together(build, n)
            ceiling = copy + size / together[0] if together else alone
            goal = "<= 1.10 x" if n <= 2 else ("<= 1.25 x" if n >= 15 else "")
            how = (f"copies {copy:.3f} + {together[1]} at once" if together
                   else f"copies {copy:.3f} + {kernels[0]}")
            rows.append((f"medium, {n} proc", f"{wall:.3f} s (worst {worst:.3f})",
                         f"{ceiling:.3f} s ({how})",
                         f"{wall / ceiling:.2f} x ceiling ({wall / alone:.2f} x {alone:.3f} s, "
                         f"each kernel's speed alone)", goal, peak))
        for name in ("large", "photos", "three"):
            folder = os.path.join(root, name)
            warm(folder)
            total, largest = folder_sizes(folder)
            bound = max(total / (n * core_speed), largest / core_speed)
            wall, peak, worst = measure([*pin, program], folder, runs)
            rows.append((f"{name}, {n} proc", f"{wall:.3f} s (worst {worst:.3f})",
                         f"{bound:.3f} s (one stream a proc)", f"{bound / wall:.2f} x bound",
                         ">= 0.95 x", peak))
    if shutil.which("openssl"):
        warm(lone)
        walls, refs, peak = in_turn(([program], lone),
                                    (["openssl", "dgst", "-sha256", "-out", os.devnull, "big.bin"], lone), runs)
        wall, ref = statistics.median(walls), statistics.median(refs)
        rows.append(("one 250 MiB file", f"{wall:.3f} s", f"{ref:.3f} s (openssl dgst)",
                     f"{wall / ref:.2f} x openssl", "<= 1.05 x", peak))
        large = os.path.join(root, "large")
        users, ref_users, peaks = [], [], []
        names = sorted(os.listdir(large))
        names = [x for x in names if os.path.isfile(os.path.join(large, x))]
        for _ in range(runs):
            fresh(large)
            _, user, _, peak_kib = measured([program], large)
            users.append(user)
            peaks.append(peak_kib / 1024)
            ref_users.append(measured(["sh", "-c", " & ".join(
                f"openssl dgst -sha256 {x} >/dev/null" for x in names) + "; wait"], large)[1])
        user, ref_user = statistics.median(users), statistics.median(ref_users)
        rows.append(("large, user time", f"{user:.2f} s", f"{ref_user:.2f} s (openssl dgst x6)",
                     f"{user / ref_user:.2f} x", "<= 1.10 x", max(peaks)))
    return rows


def drop_caches():
    """True when the page cache could be dropped (root, and a kernel that lets us)."""
    if WINDOWS:
        return False
    try:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def kernel_figures(build):
    """(widest kernel's name, its summed GB/s on one core) from bench/kernel_bench, or None."""
    tool = os.path.join(build, "bench", "kernel_bench" + EXE)
    if not os.path.exists(tool):
        return None
    out = subprocess.run([tool, "--widest"], capture_output=True, text=True).stdout.split()
    return (out[0], float(out[1]) * 1e9) if len(out) == 2 else None


def warm(folder):
    for root, _, files in os.walk(folder):
        for n in files:
            with open(os.path.join(root, n), "rb") as f:
                while f.read(8 * MiB):
                    pass


def machine():
    if WINDOWS:
        return windows_machine()
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return f"{cpu}, {os.cpu_count()} processors, {mem:.0f} GiB, Linux {platform.release()}"


def windows_machine():
    import ctypes
    import winreg
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                            r"HARDWARE\DESCRIPTION\System\CentralProcessor\0") as key:
            cpu = winreg.QueryValueEx(key, "ProcessorNameString")[0].strip()
    except OSError:
        cpu = platform.processor() or "unknown"
    kib = ctypes.c_ulonglong(0)
    mem = ""
    if ctypes.windll.kernel32.GetPhysicallyInstalledSystemMemory(ctypes.byref(kib)):
        mem = f"{kib.value / (1 << 20):.0f} GiB, "
    return f"{cpu}, {os.cpu_count()} processors, {mem}Windows {platform.release()}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--corpora", default=os.path.join(tempfile.gettempdir(), "sha256sweep-bench"))
    ap.add_argument("--only", nargs="*")
    args = ap.parse_args()

    global MEASURE
    MEASURE = os.path.abspath(os.path.join(args.build, "bench", "measure" + EXE))
    program = os.path.abspath(os.path.join(args.build, "sha256sweep" + EXE))
    floor = os.path.abspath(os.path.join(args.build, "bench", "fsfloor" + EXE))
    parread = os.path.abspath(os.path.join(args.build, "bench", "parread" + EXE))
    verifier = os.path.abspath(os.path.join(args.build, "sha256sweep-verify" + EXE))
    kernels = kernel_figures(args.build)
    make_corpora(args.corpora)
    warm(os.path.join(args.corpora, "large"))
    warm(os.path.join(args.corpora, "small"))
    warm(os.path.join(args.corpora, "data"))
    cores = os.cpu_count()
    core_speed, reference = one_core_sha256(args.build)
    c = lambda name: os.path.join(args.corpora, name)
    wanted = lambda name: not args.only or name in args.only

    print(f"machine: {machine()}")
    print(f"one core's SHA-256 ({reference}): {core_speed / 1e9:.3f} GB/s")
    if kernels:
        print(f"kernel for full lanes: {kernels[0]}, {kernels[1] / 1e9:.2f} GB/s on one core")
    print(f"runs per figure: {args.runs} (median wall time, peak memory of all runs)\n")
    rows = []

    medium_size = 256 * 4 * MiB
    medium_wall = None
    if wanted("medium") or wanted("cold") or wanted("verify"):
        warm(c("medium"))
        medium_wall, peak, worst = measure([program], c("medium"), args.runs)
        limit = cores * core_speed
        extra = ""
        if kernels:
            extra = (f"; {medium_size / medium_wall / (cores * kernels[1]):.0%} of {cores} x "
                     f"{kernels[0]} ({kernels[1] / 1e9:.2f} GB/s a core)")
        ceiling = medium_ceiling(parread, c("medium"), cores, medium_size, kernels, args.runs)
        goal = ">= 1.4 x"
        if ceiling:
            extra += (f"; {medium_wall / ceiling[0]:.2f} x the ceiling's time "
                      f"(worst {worst / ceiling[0]:.2f})")
            if medium_size / ceiling[0] < 1.4 * limit:
                goal = "<= 1.10 x ceiling"
        rows.append(("medium 256 x 4 MiB",
                     f"{medium_wall:.3f} s = {medium_size / medium_wall / 1e9:.2f} GB/s, "
                     f"worst {worst:.3f} s",
                     f"{limit / 1e9:.2f} GB/s ({cores} x core)"
                     + (f"; ceiling {medium_size / ceiling[0] / 1e9:.2f} GB/s ({ceiling[1]})"
                        if ceiling else ""),
                     f"{medium_size / medium_wall / limit:.2f} x limit{extra}", goal, peak))
    if wanted("large") or any(wanted(n) for n in MIXED):
        size = 6 * 200 * MiB
        wall, peak, worst = measure([program], c("large"), args.runs)
        limit = cores * core_speed
        rows.append(("large 6 x 200 MiB",
                     f"{wall:.3f} s = {size / wall / 1e9:.2f} GB/s, worst {worst:.3f} s",
                     f"{limit / 1e9:.2f} GB/s ({cores} x core)", f"{size / wall / limit:.2f} x limit",
                     ">= 1.0 x", peak))
    if wanted("cold"):
        if not drop_caches():
            why = "not on Windows" if WINDOWS else "needs root"
            print(f"cold: skipped, the page cache cannot be dropped here ({why})")
        elif not os.path.exists(parread):
            print(f"cold: skipped, no {parread}")
        else:
            walls, floors, peaks = [], [], []
            for _ in range(max(3, args.runs // 2)):
                fresh(c("medium"))
                drop_caches()
                wall, peak = run([program], c("medium"))
                walls.append(wall)
                peaks.append(peak)
                drop_caches()
                floors.append(run([parread, "64"], c("medium"))[0])
            wall, floor_wall = statistics.median(walls), statistics.median(floors)
            bound = max(floor_wall, medium_wall)
            rows.append(("medium, cache dropped", f"{wall:.3f} s",
                         f"{floor_wall:.3f} s (64 readers), warm {medium_wall:.3f} s",
                         f"{wall / bound:.2f} x the larger", "<= 1.15 x", max(peaks)))
            warm(c("medium"))
    if wanted("small"):
        wall, fwall, peak = beside([program], [floor], c("small"), args.runs)
        rows.append(("small 20,000 x 1 KiB", f"{wall:.3f} s", f"{fwall:.3f} s (fsfloor)",
                     f"{wall / fwall:.2f} x floor", "<= 1.10 x", peak))
    if wanted("huge"):
        size = 2048 * MiB
        wall, peak, _ = measure([program], c("huge"), max(3, args.runs // 2))
        rows.append(("huge 2 GiB via link", f"{wall:.3f} s = {size / wall / 1e9:.2f} GB/s",
                     f"{core_speed / 1e9:.2f} GB/s (1 core)", f"{size / wall / core_speed:.1%} of limit",
                     ">= 90%", peak))
    if wanted("empty"):
        mkdir = ["mkdir", "-p", "checksums256"]
        if WINDOWS:
            # No mkdir program on Windows: cmd's own, given the whole path, as cmd cannot stand
            # in a folder named by a UNC path (it starts in the Windows folder instead).
            mkdir = ["cmd", "/d", "/c", "mkdir",
                     os.path.abspath(os.path.join(c("empty"), "checksums256"))]
        wall, mwall, peak = beside([program], mkdir, c("empty"), max(50, args.runs * 15))
        rows.append(("empty folder", f"{wall * 1e3:.2f} ms",
                     f"{mwall * 1e3:.2f} ms ({'cmd /c mkdir' if WINDOWS else 'mkdir -p'})",
                     f"{wall / mwall:.2f} x floor", "<= 1.3 x", peak))

    if wanted("verify") and os.path.exists(verifier):
        walls, vwalls, peaks = [], [], []
        for _ in range(args.runs):
            fresh(c("medium"))
            walls.append(run([program], c("medium"))[0])
            vwall, peak = run([verifier, "--status"], c("medium"))
            vwalls.append(vwall)
            peaks.append(peak)
        wall, vwall = statistics.median(walls), statistics.median(vwalls)
        rows.append(("verify medium", f"{vwall:.3f} s", f"{wall:.3f} s (the sweep)",
                     f"{vwall / wall:.2f} x the sweep", "<= 1.1 x", max(peaks)))

    if wanted("tree") and os.path.exists(verifier):
        make_tree(args.corpora)
        rows += tree_rows(verifier, args.corpora, args.runs)
    if wanted("keep") and os.path.exists(verifier):
        make_tree(args.corpora)
        make_mixed(args.corpora)
        rows += keep_rows(program, verifier, args.corpora, args.runs)
    if wanted("scrub") and os.path.exists(verifier):
        make_tree(args.corpora)
        rows += scrub_rows(verifier, args.corpora, args.runs)
    if wanted("report") and os.path.exists(verifier):
        make_corpora(args.corpora)
        rows += report_rows(program, verifier, args.corpora, args.runs)
    if wanted("moves") and os.path.exists(verifier):
        rows += moves_rows(verifier, args.corpora, args.runs, kernels)
    if wanted("import") and os.path.exists(verifier):
        rows += import_rows(verifier, args.corpora, args.runs)
    if args.only and "export" in args.only:
        rows += export_rows(verifier, args.corpora, max(3, args.runs // 2))
    if args.only and "scaling" in args.only:
        if shutil.which("taskset"):
            print(f"CPU flags: {cpu_flags()}\n", flush=True)
            rows += scaling_rows(program, args.build, args.corpora, args.runs, kernels,
                                 core_speed, cores)
        else:
            print("scaling: skipped, no taskset here")
    if args.only and "slow" in args.only:
        slow_rows(program, verifier, args.build, args.corpora, args.runs)
    if args.only and "million" in args.only:
        rows += million_rows(program, verifier,
                             os.path.abspath(os.path.join(args.build, "bench", "openfloor" + EXE)),
                             args.corpora)

    names = [n for n in MIXED if wanted(n)]
    if names:
        make_mixed(args.corpora)
        warm(c("large"))
        rows += mixed_rows(program, args.corpora, names, args.runs, core_speed, cores,
                           beside_large=True)
    if rows:
        print_table(rows)
    if names and shutil.which("taskset"):
        print("\nheld to one processor (taskset -c 0); bound with 1 processor:", flush=True)
        print_table(mixed_rows(program, args.corpora, names, args.runs, core_speed, 1,
                               pin=["taskset", "-c", "0"]))
    print("\npeak memory goal: <= 32 MiB on every corpus at 2 processors, <= 64 MiB at any count")


def make_tree(root):
    """1,000 folders of 50 files of 1-40 KiB, each swept, and the same files (hard links) in
    one folder, swept too."""
    stamp = os.path.join(root, "ready-tree-1")
    if os.path.exists(stamp):
        return
    print(f"building the tree corpus under {root} ...", flush=True)
    tree, flat = os.path.join(root, "tree"), os.path.join(root, "tree-flat")
    for d in (tree, flat):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(flat)
    rng = random.Random(14)
    block = os.urandom(40 << 10)
    for d in range(1000):
        folder = os.path.join(tree, f"d{d:03}")
        os.makedirs(folder)
        for f in range(50):
            path = os.path.join(folder, f"f{f:02}.bin")
            with open(path, "wb") as out:
                out.write(block[:rng.randrange(1 << 10, (40 << 10) + 1)])
            os.link(path, os.path.join(flat, f"d{d:03}-f{f:02}.bin"))
    sweep = os.path.join(os.path.dirname(MEASURE), "..", "sha256sweep" + EXE)
    for folder in [os.path.join(tree, f"d{d:03}") for d in range(1000)] + [flat]:
        subprocess.run([sweep], cwd=folder, check=True)
    open(stamp, "w").close()


def tree_rows(verifier, root, runs):
    """verify -r over the tree, beside the flat folder and the verify run folder by folder."""
    tree, flat = os.path.join(root, "tree"), os.path.join(root, "tree-flat")
    # The folders recorded in the tree's own checksums256, as a tree kept by -r --add has them.
    subprocess.run([verifier, "-r", "--add", "--status"], cwd=tree, check=True)
    warm(tree)
    one_by_one = ["sh", "-c", f'for d in d*/; do "{verifier}" --status "$d" || exit 1; done']

    def singly():
        """The verify run folder by folder. On Windows the runs are made from here and their
        times added up: there is no sh, and cmd cannot stand in a folder named by a UNC path."""
        if WINDOWS:
            return sum(run([verifier, "--status", d], tree)[0] for d in sorted(os.listdir(tree))
                       if d.startswith("d") and os.path.isdir(os.path.join(tree, d)))
        return run(one_by_one, tree)[0]

    walls, flats, singles, peaks = [], [], [], []
    for _ in range(runs):
        wall, peak = run([verifier, "-r", "--status"], tree)
        walls.append(wall)
        peaks.append(peak)
        flats.append(run([verifier, "--status"], flat)[0])
        singles.append(singly())
    wall, fwall, swall = (statistics.median(x) for x in (walls, flats, singles))
    return [("verify -r tree 1,000 x 50", f"{wall:.3f} s", f"{fwall:.3f} s (one folder)",
             f"{wall / fwall:.2f} x one folder", "<= 1.1 x", max(peaks)),
            ("  the same, folder by folder", f"{swall:.3f} s", "", f"{swall / wall:.1f} x -r", "",
             0.0)]


def scrub_rows(verifier, root, runs):
    """-r --scrub 10% over the tree against the full -r check, the two in turn; then ten runs
    of a tenth, which must read every file once."""
    tree = os.path.join(root, "tree")
    subprocess.run([verifier, "-r", "--add", "--status"], cwd=tree, check=True)
    warm(tree)
    walls, fulls, peak = in_turn(([verifier, "-r", "--status", "--scrub", "10%"], tree),
                                 ([verifier, "-r", "--status"], tree), runs)
    wall, full = statistics.median(walls), statistics.median(fulls)
    seen = collections.Counter()
    for _ in range(10):
        out = subprocess.run([verifier, "-r", "--json", "--scrub", "10%"], cwd=tree,
                             stdin=subprocess.DEVNULL, capture_output=True).stdout
        for line in out.splitlines():
            o = json.loads(line)
            if o["type"] == "file":
                seen[o["path"]] += 1
    files = sum(1 for d in os.listdir(tree) if d.startswith("d")) * 50
    twice = sum(1 for n in seen.values() if n > 1)
    return [("verify -r --scrub 10% tree 1,000 x 50", f"{wall:.3f} s", f"{full:.3f} s (-r)",
             f"{wall / full:.2f} x -r", "<= 0.12 x", peak),
            ("  ten runs of --scrub 10%", f"{len(seen):,} of {files:,} read",
             f"{twice} read twice", "", "every file once", 0.0)]


def report_rows(program, verifier, root, runs):
    """--json and --metrics beside the plain check, in turn, over medium and small."""
    rows = []
    metrics = os.path.join(tempfile.gettempdir(), "sha256sweep-bench.prom")
    for name, label in (("medium", "medium 256 x 4 MiB"), ("small", "small 20,000 x 1 KiB")):
        folder = os.path.join(root, name)
        fresh(folder)
        subprocess.run([program], cwd=folder, check=True)
        warm(folder)
        for extra, what in ((["--json"], "--json"), (["--metrics", metrics], "--metrics")):
            walls, plain, peak = [], [], 0.0
            for _ in range(runs):
                # The report goes to /dev/null, as a script's pipe would read it, not into
                # measure's own output.
                quiet = lambda args: ["sh", "-c", " ".join(f"'{a}'" for a in args) + " >/dev/null"]
                for cmd, into in ((quiet([verifier, *extra]), walls), (quiet([verifier]), plain)):
                    wall, p = run(cmd, folder)
                    into.append(wall)
                    if into is walls:
                        peak = max(peak, p)
            wall, base = statistics.median(walls), statistics.median(plain)
            rows.append((f"verify {what} {label}", f"{wall:.3f} s", f"{base:.3f} s (plain)",
                         f"{wall / base:.2f} x plain", "<= 1.05 x", peak))
    return rows


def make_renamed(root):
    """100 folders of 1,000 files of 1-8 KiB (100,000 in all), with their checksums (-r --add,
    so that every folder is recorded too)."""
    stamp = os.path.join(root, "ready-renamed-1")
    tree = os.path.join(root, "renamed")
    if os.path.exists(stamp):
        return tree
    print(f"building the renamed-tree corpus under {root} ...", flush=True)
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(25)
    block = os.urandom(8 << 10)
    for d in range(100):
        folder = os.path.join(tree, f"d{d:02}")
        os.makedirs(folder)
        for f in range(1000):
            with open(os.path.join(folder, f"f{f:03}.bin"), "wb") as out:
                # Every file its own content: a move pairs by digest.
                out.write(rng.randbytes(16) + block[:rng.randrange(1 << 10, (8 << 10) + 1)])
    verifier = os.path.join(os.path.dirname(MEASURE), "..", "sha256sweep-verify" + EXE)
    subprocess.run([verifier, "-r", "--add", "--status"], cwd=tree, check=True)
    open(stamp, "w").close()
    return tree


def renames(tree, back=False):
    """1,000 files, ten of each folder, renamed into the next folder (or back again)."""
    moved = 0
    for d in range(100):
        for f in range(10):
            a = os.path.join(tree, f"d{d:02}", f"f{f * 97:03}.bin")
            b = os.path.join(tree, f"d{(d + 1) % 100:02}", f"moved-{d:02}-{f}.bin")
            if back:
                a, b = b, a
            os.rename(a, b)
            moved += os.path.getsize(b)
    return moved


def moves_rows(verifier, root, runs, kernels):
    """-r over 100,000 files with 1,000 renamed across folders, beside the same check with none
    renamed, in turn; the renamed files' bytes at the widest kernel's speed on every processor
    are what the moves may add."""
    tree = make_renamed(root)
    warm(tree)
    plain, moved, peaks = [], [], []
    renamed_bytes = 0
    for _ in range(runs):
        plain.append(run([verifier, "-r", "--status"], tree)[0])
        renamed_bytes = renames(tree)
        wall, peak = run([verifier, "-r", "--status"], tree)
        moved.append(wall)
        peaks.append(peak)
        renames(tree, back=True)
    wall, ref = statistics.median(moved), statistics.median(plain)
    cores = os.cpu_count()
    hashing = renamed_bytes / (cores * kernels[1]) if kernels else 0.0
    rows = [("verify -r 100,000, 1,000 renamed", f"{wall:.3f} s",
             f"{ref:.3f} s (none renamed) + {hashing * 1e3:.1f} ms (their bytes)",
             f"{wall / (ref + hashing):.2f} x", "<= 1.1 x", max(peaks))]
    # --add --prune takes the moves in: checksums under the new names, the old ones removed.
    walls = []
    for _ in range(max(3, runs // 2)):
        renames(tree)
        walls.append(run([verifier, "-r", "--add", "--prune", "--status"], tree)[0])
        renames(tree, back=True)
        subprocess.run([verifier, "-r", "--add", "--prune", "--status"], cwd=tree, check=True)
    rows.append(("verify -r --add --prune, 1,000 renamed", f"{statistics.median(walls):.3f} s",
                 f"{ref:.3f} s (plain check, none renamed)", "", "", 0.0))
    return rows


def make_spread(root):
    """The tree's files without checksum files, and the photos folder spread over 20 folders:
    hard links, made once."""
    stamp = os.path.join(root, "ready-keep-1")
    if os.path.exists(stamp):
        return
    for name in ("tree-bare", "photos-tree"):
        shutil.rmtree(os.path.join(root, name), ignore_errors=True)
    tree = os.path.join(root, "tree")
    for d in sorted(os.listdir(tree)):
        files = [os.path.join(tree, d, n) for n in sorted(os.listdir(os.path.join(tree, d)))
                 if n != "checksums256"]
        link_all(files, os.path.join(root, "tree-bare", d))
    photos = os.path.join(root, "photos")
    names = sorted(n for n in os.listdir(photos) if n != "checksums256")
    for i in range(20):
        link_all([os.path.join(photos, n) for n in names[i::20]],
                 os.path.join(root, "photos-tree", f"{2000 + i}"))
    open(stamp, "w").close()


def unswept(tree):
    for d in os.listdir(tree):
        shutil.rmtree(os.path.join(tree, d, "checksums256"), ignore_errors=True)
    shutil.rmtree(os.path.join(tree, "checksums256"), ignore_errors=True)


def keep_rows(program, verifier, root, runs):
    """-r --add on trees never swept, against the sweep of the same files in one folder and a
    sync; --update with nothing to write against the plain check."""
    make_spread(root)
    rows = []
    # Windows has no sync to run: there the reference is the sweep alone, with no goal.
    reference, ref_label, goal = ["sh", "-c", f'"{program}" && sync'], "sweep + sync", "<= 1.2 x"
    if WINDOWS:
        reference, ref_label, goal = [program], "sweep alone, no sync", ""
    for label, tree, flat in (("tree 1,000 x 50", "tree-bare", "tree-flat"),
                              ("photos in 20 folders", "photos-tree", "photos")):
        tree, flat = os.path.join(root, tree), os.path.join(root, flat)
        warm(tree)
        walls, refs, peaks = [], [], []
        for _ in range(runs):
            unswept(tree)
            if not WINDOWS:
                subprocess.run(["sync"], check=True)
            wall, peak = run([verifier, "-r", "--add", "--status"], tree)
            walls.append(wall)
            peaks.append(peak)
            fresh(flat)
            if not WINDOWS:
                subprocess.run(["sync"], check=True)
            refs.append(run(reference, flat)[0])
        wall, ref = statistics.median(walls), statistics.median(refs)
        rows.append((f"verify -r --add {label}, never swept", f"{wall:.3f} s",
                     f"{ref:.3f} s ({ref_label})", f"{wall / ref:.2f} x", goal, max(peaks)))
    medium = os.path.join(root, "medium")
    warm(medium)
    fresh(medium)
    subprocess.run([program], cwd=medium, check=True)
    walls, refs, peaks = [], [], []
    for _ in range(runs):
        wall, peak = run([verifier, "--update", "--status"], medium)
        walls.append(wall)
        peaks.append(peak)
        refs.append(run([verifier, "--status"], medium)[0])
    wall, ref = statistics.median(walls), statistics.median(refs)
    rows.append(("verify --update medium, nothing to write", f"{wall:.3f} s",
                 f"{ref:.3f} s (plain check)", f"{wall / ref:.2f} x", "<= 1.1 x", max(peaks)))
    return rows


def make_files(folder, count):
    os.makedirs(folder)
    for i in range(count):
        os.close(os.open(os.path.join(folder, f"{i:036}"), os.O_CREAT | os.O_WRONLY, 0o644))


def million_rows(program, verifier, floor, root):
    """One run each: 1,000,000 empty files with 36-byte names, in one folder and in 1,000
    folders of 1,000. The corpus is removed afterwards."""
    if not os.path.exists(floor):
        print(f"million: skipped, no {floor}")
        return []
    n = 1_000_000
    base = os.path.join(root, "million")
    shutil.rmtree(base, ignore_errors=True)
    flat, tree = os.path.join(base, "flat"), os.path.join(base, "tree")
    print(f"building {n:,} files twice under {base} ...", flush=True)
    make_files(flat, n)
    os.makedirs(tree)
    for d in range(1000):
        make_files(os.path.join(tree, f"d{d:03}"), n // 1000)
    rows = []
    try:
        def row(label, cmd, cwd, floor_cmd, limit, goal):
            fresh_floor = floor_cmd[-1] == "--write"
            if fresh_floor:
                fresh(cwd)
            fwall = run(floor_cmd, cwd)[0]
            if fresh_floor:
                fresh(cwd)
            wall, peak = run(cmd, cwd)
            rows.append((label, f"{wall:.2f} s, {peak * MiB / n:.0f} B a file",
                         f"{fwall:.2f} s (openfloor)", f"{wall / fwall:.2f} x floor",
                         f"{goal}; peak <= {limit} MiB", peak))

        row("sweep 1,000,000 empty", [program], flat, [floor, "--write"], 64, "<= 1.2 x")
        for d in range(1000):
            subprocess.run([program], cwd=os.path.join(tree, f"d{d:03}"), check=True)
        row("verify 1,000,000 empty", [verifier, "--status"], flat, [floor, "--read"], 128,
            "<= 1.2 x")
        row("verify -r 1,000 x 1,000", [verifier, "-r", "--status"], tree,
            [floor, "-r", "--read"], 128, "<= 1.2 x")
        # Nothing to write: every file has a checksum file written after it.
        fwall = run(["sh", "-c", f"find '{tree}' -printf '%T@\\n' >/dev/null"], tree)[0]
        wall, peak = run([verifier, "-r", "--add", "--status"], tree)
        rows.append(("verify -r --add 1,000 x 1,000 unchanged", f"{wall:.2f} s",
                     f"{fwall:.2f} s (find -printf %T@)", f"{wall / fwall:.2f} x find",
                     "<= 1.0 x; peak <= 64 MiB", peak))
        # Twenty patterns that leave nothing out, as a user's list of caches and build folders
        # would on an archive: every name is still matched against every pattern.
        patterns = ["*.tmp", "*.bak", "*~", ".git/", ".svn/", "node_modules/", "__pycache__/",
                    "*.pyc", "Thumbs.db", ".DS_Store", "/cache/", "build/**", "*.o", "*.swp",
                    ".Trash-*/", "lost+found/", "*.part", "[Dd]esktop.ini", "tmp*/", "**/logs/*.log"]
        excluding = [a for p in patterns for a in ("--exclude", p)]
        walls = {}
        for label, extra in (("none", []), ("20", excluding), ("none again", [])):
            walls[label], peak = run([verifier, "-r", "--status", *extra], tree)
        base = min(walls["none"], walls["none again"])
        rows.append(("verify -r 1,000 x 1,000, 20 --exclude", f"{walls['20']:.2f} s",
                     f"{base:.2f} s (no pattern)", f"{walls['20'] / base:.2f} x", "<= 1.05 x",
                     peak))
        wall, peak = run([verifier, "-r", "--scrub", "10%", "--status"], tree)
        rows.append(("verify -r --scrub 10% 1,000 x 1,000", f"{wall:.2f} s, "
                     f"{peak * MiB / n:.0f} B a file", "", "", "peak <= 128 MiB", peak))
        wall, peak = run([verifier, "-r", "--update", "--status"], tree)
        rows.append(("verify -r --update 1,000 x 1,000", f"{wall:.2f} s, {peak * MiB / n:.0f} B a file",
                     "", "", "peak <= 128 MiB", peak))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return rows


def make_imports(root):
    """1,000 folders of 100 files of 1-4 KiB, never swept, and a SHA256SUMS at the top that
    lists every one: a collection as it arrives."""
    stamp = os.path.join(root, "ready-imports-1")
    if os.path.exists(stamp):
        return
    print(f"building the import corpus under {root} ...", flush=True)
    tree = os.path.join(root, "imports")
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(36)
    block = os.urandom(4 << 10)
    lines = []
    for d in range(1000):
        folder = os.path.join(tree, f"d{d:03}")
        os.makedirs(folder)
        for f in range(100):
            data = block[: rng.randint(1 << 10, 4 << 10)] + f"{d}/{f}".encode()
            with open(os.path.join(folder, f"f{f:02}.bin"), "wb") as out:
                out.write(data)
            lines.append(f"{hashlib.sha256(data).hexdigest()}  d{d:03}/f{f:02}.bin\n")
    with open(os.path.join(tree, "SHA256SUMS"), "w") as out:
        out.writelines(lines)
    open(stamp, "w").close()


def import_rows(verifier, root, runs):
    """--import --add of a 100,000-line manifest against -r --add of the same files, in turn,
    each on a tree with no checksum."""
    make_imports(root)
    tree = os.path.join(root, "imports")
    warm(tree)
    walls, refs, peaks, ref_peaks = [], [], [], []
    for _ in range(runs):
        for cmd, into, tops in (
                ([verifier, "--import", "SHA256SUMS", "--add", "--status"], walls, peaks),
                ([verifier, "-r", "--add", "--status"], refs, ref_peaks)):
            unswept(tree)
            wall, peak = run(cmd, tree)
            into.append(wall)
            tops.append(peak)
    unswept(tree)
    wall, ref = statistics.median(walls), statistics.median(refs)
    return [("verify --import --add, 100,000 lines", f"{wall:.3f} s",
             f"{ref:.3f} s (-r --add, peak {max(ref_peaks):.1f} MiB)", f"{wall / ref:.2f} x",
             "<= 1.05 x; peak <= 32 MiB over -r --add", max(peaks))]


def export_rows(verifier, root, runs):
    """--export of 1,000 folders of 1,000 swept files against find naming the checksum files
    and cat reading them, on every processor. The corpus is removed afterwards."""
    base = os.path.join(root, "export")
    shutil.rmtree(base, ignore_errors=True)
    n = 1_000_000
    print(f"building {n:,} files under {base} ...", flush=True)
    for d in range(1000):
        make_files(os.path.join(base, f"d{d:03}"), n // 1000)
    try:
        subprocess.run([verifier, "-r", "--add", "--status"], cwd=base, check=True)
        cores = os.cpu_count()
        floor = ["sh", "-c", f"find . -name '*.checksum' -print0 | "
                             f"xargs -0 -P {cores} -n 4096 cat >/dev/null"]
        cmd = ["sh", "-c", f"'{verifier}' -r --export sha256sum . >/dev/null"]
        walls, refs, peaks = [], [], []
        for _ in range(runs):
            wall, peak = run(cmd, base)
            walls.append(wall)
            peaks.append(peak)
            refs.append(run(floor, base)[0])
        wall, ref = statistics.median(walls), statistics.median(refs)
        return [("verify -r --export 1,000 x 1,000", f"{wall:.2f} s",
                 f"{ref:.2f} s (find + cat, {cores} at once)", f"{wall / ref:.2f} x",
                 "<= 1.1 x; peak < 64 MiB", max(peaks))]
    finally:
        shutil.rmtree(base, ignore_errors=True)


SLOW_DELAY_MS = 1
SLOW_THREADS = 64
SLOW_TIMEOUT = 1.0  # seconds the kernel keeps names and attributes (slowfs --timeout)
SLOW_BUDGET = 60  # seconds: a row runs again only while it has taken less
SLOW_TREE = (200, 100)  # folders, files of 1 KiB in each


def make_slow(root):
    """DIR/slow-src: hard links to small, medium and photos, and a tree of 200 folders of 100
    files of 1 KiB, each folder swept (directly, not through the mount)."""
    src = os.path.join(root, "slow-src")
    stamp = os.path.join(root, "ready-slow-1")
    if not os.path.exists(stamp):
        print(f"building the network-share corpus under {src} ...", flush=True)
        shutil.rmtree(src, ignore_errors=True)
        for name in ("small", "medium", "photos"):
            folder = os.path.join(root, name)
            link_all([os.path.join(folder, n) for n in sorted(os.listdir(folder))
                      if os.path.isfile(os.path.join(folder, n))], os.path.join(src, name))
        sweep = os.path.join(os.path.dirname(MEASURE), "..", "sha256sweep" + EXE)
        for d in range(SLOW_TREE[0]):
            folder = os.path.join(src, "tree", f"d{d:03}")
            os.makedirs(folder)
            for f in range(SLOW_TREE[1]):
                with open(os.path.join(folder, f"f{f:03}.bin"), "wb") as out:
                    out.write(os.urandom(1024))
            subprocess.run([sweep], cwd=folder, check=True)
        open(stamp, "w").close()
    # What an interrupted run left behind: checksum folders written through the mount and
    # folders set aside to be removed.
    for name in ("small", "medium", "photos"):
        for n in os.listdir(os.path.join(src, name)):
            if n == "checksums256" or n.startswith(".gone-"):
                shutil.rmtree(os.path.join(src, name, n), ignore_errors=True)
    return src


class SlowMount:
    """bench/slowfs over SOURCE at MOUNTPOINT for the length of a with-block; unmounted on the
    way out, whatever happened inside."""

    def __init__(self, slowfs, source, mountpoint):
        self.source, self.mountpoint = source, mountpoint
        self.stats_file = mountpoint + ".stats"
        self.reports = 0
        self.gone = 0
        os.makedirs(mountpoint, exist_ok=True)
        if os.path.ismount(mountpoint):
            self.unmount()
        self.proc = subprocess.Popen([slowfs, source, mountpoint, "--delay-ms", str(SLOW_DELAY_MS),
                                      "--threads", str(SLOW_THREADS), "--timeout",
                                      str(SLOW_TIMEOUT), "--stats", self.stats_file],
                                     stdin=subprocess.DEVNULL)

    def __enter__(self):
        try:
            for _ in range(200):
                if os.path.ismount(self.mountpoint):
                    return self
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
            raise RuntimeError(f"slowfs did not mount {self.mountpoint}")
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        self.unmount()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.unmount(lazy=True)
        for f in (self.stats_file, self.stats_file + ".part"):
            if os.path.exists(f):
                os.remove(f)
        return False

    def unmount(self, lazy=False):
        for cmd in (["fusermount3", "-u", *(["-z"] if lazy else []), self.mountpoint],
                    ["umount", *(["-l"] if lazy else []), self.mountpoint]):
            if not os.path.ismount(self.mountpoint):
                return
            if shutil.which(cmd[0]):
                subprocess.run(cmd, stderr=subprocess.DEVNULL)

    def cpu(self):
        """Processor seconds the mount has used so far (user + system, every thread)."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stats(self):
        """Requests answered so far (all kinds) and the most that waited at once since the last
        call, from the report slowfs writes on SIGUSR1."""
        self.reports += 1
        os.kill(self.proc.pid, signal.SIGUSR1)
        for _ in range(500):
            try:
                with open(self.stats_file) as f:
                    lines = dict(line.split() for line in f if line.strip())
                if int(lines["report"]) >= self.reports:
                    peak = int(lines.pop("peak"))
                    del lines["report"]
                    return sum(int(v) for v in lines.values()), peak
            except (OSError, KeyError, ValueError):
                pass
            time.sleep(0.01)
        raise RuntimeError("slowfs wrote no statistics")

    def fresh(self, name):
        """No checksums256 in the mounted folder NAME: set aside through the mount (one round
        trip, so that the kernel's view stays true) and removed from the source directly, as
        removing 20,000 files one round trip at a time would take longer than the runs."""
        folder = os.path.join(self.mountpoint, name)
        if not os.path.isdir(os.path.join(folder, "checksums256")):
            return
        self.gone += 1
        aside = f".gone-{os.getpid()}-{self.gone}"
        os.rename(os.path.join(folder, "checksums256"), os.path.join(folder, aside))
        shutil.rmtree(os.path.join(self.source, name, aside))


IO_URING_SWITCH = "/proc/sys/kernel/io_uring_disabled"


@contextlib.contextmanager
def io_uring_refused(refuse):
    """With REFUSE, io_uring_setup fails for every process (2) until the block ends."""
    if not refuse:
        yield
        return
    with open(IO_URING_SWITCH) as f:
        saved = f.read().strip()
    try:
        with open(IO_URING_SWITCH, "w") as f:
            f.write("2\n")
        yield
    finally:
        with open(IO_URING_SWITCH, "w") as f:
            f.write(saved + "\n")


def run_cpu(cmd, cwd):
    """Wall seconds and processor seconds (user + system) of one run."""
    wall, user, system, _ = measured(cmd, cwd)
    return wall, user + system


SLOW_HEAD = ("network share", "program", "floor", "time / floor",
             "requests a run: program, floor (average / most in flight)",
             "(program + mount CPU) / processors x 1.15")


def slow_line(r, widths=(42, 9, 9, 12, 40)):
    return "  ".join(v.ljust(w) for v, w in zip(r, (*widths, 0))).rstrip()


def slow_rows(program, verifier, build, root, runs):
    """The rows over a network share (see the module's text), printed as each is measured."""
    if WINDOWS:
        print("slow: skipped, no FUSE on Windows")
        return
    slowfs = os.path.abspath(os.path.join(build, "bench", "slowfs"))
    floor = os.path.abspath(os.path.join(build, "bench", "openfloor"))
    why = None
    if os.geteuid() != 0:
        why = "needs root"
    elif not os.path.exists("/dev/fuse"):
        why = "no /dev/fuse"
    elif not os.path.exists(slowfs):
        why = f"no {slowfs} (libfuse3-dev missing when the bench was built?)"
    elif not os.path.exists(verifier):
        why = f"no {verifier}"
    elif not (shutil.which("fusermount3") or shutil.which("umount")):
        why = "neither fusermount3 nor umount"
    if why:
        print(f"slow: skipped, {why}")
        return
    src = make_slow(root)
    for name in ("small", "medium", "photos", "tree"):
        warm(os.path.join(src, name))
    cores = os.cpu_count()
    threads = ["--threads", str(SLOW_THREADS)]
    total = folder_sizes(os.path.join(src, "photos"))[0]
    photos = f"photos {len(os.listdir(os.path.join(src, 'photos')))} files, {total / 1e9:.1f} GB"
    with SlowMount(slowfs, src, os.path.join(root, "slow-mnt")) as mnt:
        at = lambda name: os.path.join(mnt.mountpoint, name)

        refuse = [False]  # the pass with io_uring refused

        def timed(cmd, name, fresh, program_run):
            """Wall time, program's + mount's processor time, requests and the most in flight."""
            if fresh:
                mnt.fresh(name)
            # Names and attributes the kernel holds from the run before have expired.
            time.sleep(SLOW_TIMEOUT + 0.1)
            requests = mnt.stats()[0]
            cpu = mnt.cpu()
            # The switch holds for the whole machine, so it is thrown for the program's runs
            # alone (the floors use no io_uring), and thrown back whatever happens.
            with io_uring_refused(refuse[0] and program_run):
                wall, own = run_cpu(cmd, at(name))
            cpu = own + mnt.cpu() - cpu
            after, peak = mnt.stats()
            return wall, cpu, after - requests, peak

        def row(label, cmd, floor_cmd, name, fresh, large):
            """One row: the program's and its floor's runs alternate, so that both see the same
            state of a shared machine; printed as soon as it is measured."""
            got, ref = [], []
            start = time.monotonic()
            for _ in range(runs):
                got.append(timed(cmd, name, fresh, True))
                ref.append(timed(floor_cmd, name, fresh, False))
                if time.monotonic() - start > SLOW_BUDGET:
                    break
            med = lambda runs_, i: statistics.median(r[i] for r in runs_)
            wall, fwall, cpu = med(got, 0), med(ref, 0), med(got, 1)

            def flight(runs_, w):
                """Requests a run, and how many waited at once: on average and at most."""
                n = med(runs_, 2)
                return f"{n:,.0f} ({n * SLOW_DELAY_MS / 1e3 / w:.1f} / {max(r[3] for r in runs_)})"

            limit = ""
            if large:
                bound = cpu / cores * 1.15
                limit = f"{bound:.2f} s: {wall / bound:.2f} x ({cpu:.2f} s CPU)"
            if len(got) < runs:
                label += f" ({len(got)} run{'s' if len(got) > 1 else ''})"
            r = (label, f"{wall:.2f} s", f"{fwall:.2f} s", f"{wall / fwall:.2f} x",
                 f"{flight(got, wall)}, {flight(ref, fwall)}", limit)
            print(slow_line(r), flush=True)

        def all_rows():
            print(slow_line(SLOW_HEAD), flush=True)
            for name, label, large in (("small", "small 20,000 x 1 KiB", False),
                                       ("medium", "medium 256 x 4 MiB", True),
                                       ("photos", photos, True)):
                row(f"sweep {label}", [program], [floor, "--write", *threads], name, True, large)
            for name, label, large in (("small", "small", False), ("medium", "medium", True),
                                       ("photos", "photos", True)):
                # Checksum files that match, for the verify and its floor: written in the
                # source folder directly, as through the mount the small folder's take a
                # minute. Nothing has looked checksums256 up through the mount since it was
                # set aside, so the kernel holds no name for it that could hide the new one.
                mnt.fresh(name)
                subprocess.run([program], cwd=os.path.join(src, name), check=True)
                row(f"verify --status {label}", [verifier, "--status"], [floor, "--read", *threads],
                    name, False, large)
            row(f"verify -r --status tree {SLOW_TREE[0]} x {SLOW_TREE[1]}",
                [verifier, "-r", "--status"],
                [floor, "-r", "--read", *threads], "tree", False, False)

        print(f"\nnetwork share: bench/slowfs, {SLOW_DELAY_MS} ms a request, {SLOW_THREADS} "
              f"threads; floor: bench/openfloor with {SLOW_THREADS} threads; median of {runs} "
              f"runs (fewer where a row passed {SLOW_BUDGET} s)", flush=True)
        all_rows()
        if os.path.exists(IO_URING_SWITCH):
            print("\nwith io_uring refused (kernel.io_uring_disabled = 2 for the program's runs):",
                  flush=True)
            refuse[0] = True
            all_rows()
        else:
            print(f"slow: no {IO_URING_SWITCH}, rows with io_uring refused skipped")


def print_table(rows):
    head = ("corpus", "sha256sweep", "limit / floor", "result", "goal", "peak MiB")
    rows = [r[:5] + (f"{r[5]:.1f}",) for r in rows]
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(6)]
    fmt = lambda r: "  ".join(v.ljust(widths[i]) for i, v in enumerate(r)).rstrip()
    print(fmt(head))
    for r in rows:
        print(fmt(r))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
