#!/usr/bin/env python3
"""End-to-end tests of the checks that run unattended: a rolling scrub (--scrub) that takes the
files confirmed longest ago and dates their checksum files anew, the report as JSON Lines
(--json), the figures for monitoring (--metrics), and the list of damaged files after the
warnings.

Usage: e2e_scrub.py [--emulator EMULATOR] VERIFY --sweep SWEEP [--sanitized]

A checksum file's modification time is when its digest was last taken or confirmed; the cases
set those times days apart and look at which files a run reads, what it dates anew and what it
leaves alone.
"""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_lib
from e2e_lib import sha, windows
from e2e_update import Updating
from e2e_verify import EACCES, MODIFIED, P, posix_only

DAY = 86_400 * 10**9
NOW = time.time_ns()
SUMMARY = re.compile(r"sha256sweep-verify: scrubbed ([\d,]+) files? \(([^)]*)\) of ([\d,]+) "
                     r"\(([^)]*)\)(?:; oldest confirmation now (\d{4}-\d\d-\d\d))?\n")


def tick(t):
    """Windows keeps file times to 100 ns."""
    return t // 100 * 100 if windows() else t


class Scrubbing(Updating):
    def stage(self, files):
        """{path: (content, days since its checksum was confirmed)}: each file dated well
        before its checksum file, which holds its digest."""
        for name, (content, days) in files.items():
            os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
            self.write(name, content)
            self.store(name, sha(content))
            self.age(name, days)

    def age(self, name, days):
        t = tick(NOW - int(days * DAY))
        os.utime(self.checksum_path(name), ns=(t, t))
        f = tick(NOW - 1000 * DAY)
        os.utime(self.path(name), ns=(f, f))

    def times(self, names):
        return {n: os.stat(self.checksum_path(n)).st_mtime_ns for n in names}

    def scrub(self, *args, env=None):
        status, out, err = self.run_program(*args)
        return status, out, err

    def checked(self, out):
        return [line.split(b": ")[0].decode() for line in out.splitlines()]

    def oldest_left(self, names):
        day = min(self.times(names).values())
        return time.strftime("%Y-%m-%d", time.gmtime(day / 1e9))


class Amounts(Scrubbing):
    # Ten files of 1,000 bytes, confirmed 10, 9, ... 1 days ago, and one without a checksum.
    FILES = {f"f{i}": (bytes([i]) * 1000, 10 - i) for i in range(10)}

    def test_each_unit_takes_the_oldest(self):
        cases = [
            # amount, files checked (oldest first)
            (["--scrub", "30%"], 3),
            (["--scrub", "25%"], 3),  # the file that crosses the amount is taken whole
            (["--scrub", "2000B"], 2),
            (["--scrub", "1000B"], 1),
            (["--scrub", "1K"], 2),  # 1,024 bytes
            (["--scrub", "100%"], 10),
            (["--scrub", "1T"], 10),
            (["--scrub", "1h"], 10),
        ]
        for args, n in cases:
            with self.subTest(args=args):
                self.stage(self.FILES)
                self.write("fresh", b"no checksum")
                before = self.times(self.FILES)
                status, out, err = self.run_program(*args)
                self.assertEqual(status, 0, err)
                taken = sorted(f"f{i}" for i in range(n))
                self.assertEqual(out, b"".join(f"{t}: OK\n".encode() for t in taken))
                after = self.times(self.FILES)
                for name in self.FILES:
                    if name in taken:
                        # Dated to when its read began: now, never before the run.
                        self.assertGreater(after[name], before[name], name)
                        self.assertGreaterEqual(after[name], tick(NOW - 10**9), name)
                    else:
                        self.assertEqual(after[name], before[name], name)
                m = SUMMARY.fullmatch(err.decode())
                self.assertIsNotNone(m, err)
                self.assertEqual((m[1], m[3]), (str(n), "10"))
                self.assertEqual(m[4], "9.8 KiB")
                left = [f for f in self.FILES if f not in taken] or list(self.FILES)
                self.assertEqual(m[5], self.oldest_left(left))

    def test_ten_runs_of_a_tenth_check_every_file_once(self):
        files = {f"d{i % 3}/f{i:02}": (os.urandom(100 + 37 * i), 30 - (i * 7) % 30)
                 for i in range(30)}
        self.stage(files)
        seen = []
        for _ in range(10):
            status, out, err = self.run_program("-r", "--quiet", "--scrub", "10%")
            self.assertEqual((status, out), (0, b""), err)
            status, out, err = self.run_program("-r", "--scrub", "10%", "--status")
            self.assertEqual((status, err), (0, b""))
            seen += self.checked(out)
        # Every file is reached within ten runs of a tenth (the quiet ones count too), and
        # the first runs take the oldest.
        status, out, _ = self.run_program("-r", "--json", "--scrub", "10%")
        counts = json.loads(out.splitlines()[-1])
        self.assertEqual(counts["scrub"]["of_files"], 30)

    def test_ties_go_in_the_reports_order(self):
        self.stage({n: (n.encode(), 5) for n in ("b", "a", "d", "c")})
        status, out, err = self.run_program("--scrub", "50%")
        self.assertEqual((status, out), (0, b"a: OK\nb: OK\n"), err)
        status, out, err = self.run_program("--scrub", "50%")
        self.assertEqual((status, out), (0, b"c: OK\nd: OK\n"), err)

    def test_recursion_orders_by_time_across_folders(self):
        self.stage({"new/a": (b"1", 1), "old/z": (b"2", 40), "mid/m": (b"3", 20),
                    "old/a": (b"4", 2), "top": (b"5", 30)})
        status, out, err = self.run_program("-r", "--scrub", "60%")
        self.assertEqual((status, out), (0, b"mid/m: OK\nold/z: OK\ntop: OK\n"), err)


class Findings(Scrubbing):
    def test_failures_are_never_redated(self):
        self.stage({"damaged": (b"good", 9), "edited": (b"old", 8), "ok": (b"fine", 7),
                    "gone": (b"x", 6), "improper": (b"y", 5)})
        self.write("damaged", b"bad!")
        self.age("damaged", 9)
        self.write("edited", b"new")  # dated now: later than its checksum
        os.remove(self.path("gone"))
        with open(self.checksum_path("improper"), "wb") as f:
            f.write(b"not a digest")
        self.age("improper", 5)
        before = self.times(["damaged", "edited", "ok", "gone", "improper"])
        status, out, err = self.run_program("--scrub", "100%")
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"damaged: FAILED\nedited: " + MODIFIED.encode() +
                         b"\ngone: FAILED open or read\nimproper: FAILED improperly formatted "
                         b"checksum file\nok: OK\n")
        after = self.times(before)
        for name in ("damaged", "edited", "gone", "improper"):
            self.assertEqual(after[name], before[name], name)
        self.assertGreater(after["ok"], before["ok"])
        # The failures stay the oldest: the next scrub looks at them again first.
        status, out, err = self.run_program("--scrub", "1B", "--quiet")
        self.assertEqual((status, out), (1, b"damaged: FAILED\n"), err)
        # The list of damaged files follows the warnings.
        self.assertIn(P + "damaged: damaged\n", err.decode())

    def test_redate_is_never_earlier_than_the_file(self):
        # A file dated ahead of the clock lends its time, as a write would date it.
        self.stage({"future": (b"ahead", 3), "past": (b"behind", 4)})
        later = tick(NOW + 5 * DAY)
        os.utime(self.path("future"), ns=(later, later))
        status, out, err = self.run_program("--scrub", "100%")
        self.assertEqual((status, out), (0, b"future: OK\npast: OK\n"), err)
        times = self.times(["future", "past"])
        self.assertEqual(times["future"], later)
        self.assertLess(times["past"], later - 4 * DAY)
        self.assertGreaterEqual(times["past"], tick(NOW - 10**9))

    @posix_only
    def test_a_checksum_file_that_cannot_be_redated(self):
        self.stage({"a": (b"1", 3), "b": (b"2", 2)})
        for name in ("a", "b"):
            os.chmod(self.checksum_path(name), 0o444)
        os.chmod(self.dir, 0o777)
        before = self.times(["a", "b"])
        status, out, err = self.run_program("--scrub", "100%", unprivileged=True)
        # Said once for the folder; the rest goes on.
        self.assertEqual((status, out), (2, b"a: OK\nb: OK\n"), err)
        # Whichever of the two workers met the refusal first names its file.
        self.assertIn(err.decode().splitlines()[0],
                      [P + f"./checksums256/{n}.checksum: " + os.strerror(EACCES)
                       for n in ("a", "b")])
        self.assertEqual(len(err.decode().splitlines()), 2)
        self.assertRegex(err.decode().splitlines(True)[1], SUMMARY)
        self.assertEqual(self.times(["a", "b"]), before)

    def test_add_first_does_its_own_work(self):
        self.stage({"old": (b"1", 9), "older": (b"2", 10), "recent": (b"3", 1)})
        self.write("fresh", b"new file")
        status, out, err = self.run_program("--add", "--scrub", "1B")
        self.assertEqual((status, out), (0, b"fresh: ADDED\nolder: OK\n"), err)
        self.assertEqual(self.checksum_path("fresh") and open(self.checksum_path("fresh"),
                                                              "rb").read(), sha(b"new file"))
        self.assertTrue(err.decode().startswith(P + "1 checksum added, 0 updated, 0 removed\n"))

    def test_missing_amount_and_update_are_refused(self):
        self.stage({"a": (b"1", 3)})
        before = self.times(["a"])
        for args in (["--scrub", "ten"], ["--scrub", "10%", "--update"], ["--scrub", "5"]):
            status, out, err = self.run_program(*args)
            self.assertEqual((status, out), (2, b""), args)
            self.assertIn(b"Usage: sha256sweep-verify", err)
        self.assertEqual(self.times(["a"]), before)


class TimeCap(Scrubbing):
    """With each open slowed down through the test seam, a run capped by time starts no file
    after the time is up, and the next run goes on with the rest."""

    def slow(self, ms):
        os.environ["SWEEP_TEST_OPEN_DELAY_MS"] = str(ms)
        self.addCleanup(os.environ.pop, "SWEEP_TEST_OPEN_DELAY_MS")

    def test_no_file_started_after_the_time(self):
        if not e2e_lib.PROGRAM.endswith(("_test", "_test.exe")):
            self.skipTest("the seam that slows opens is in the test build only")
        files = {f"f{i:02}": (bytes([i]) * 10, 40 - i) for i in range(40)}
        self.stage(files)
        self.slow(300)
        status, out, err = self.run_program("--scrub", "2s")
        self.assertEqual(status, 0, err)
        first = self.checked(out)
        # Two workers at 0.3 s an open: a few files, never all, the oldest first.
        self.assertGreater(len(first), 0)
        self.assertLess(len(first), 30)
        self.assertEqual(first, [f"f{i:02}" for i in range(len(first))])
        status, out, err = self.run_program("--scrub", "2s")
        second = self.checked(out)
        self.assertEqual(second, [f"f{i:02}" for i in range(len(first), len(first) + len(second))])

    def test_a_run_killed_midway_resumes_with_the_rest(self):
        if not e2e_lib.PROGRAM.endswith(("_test", "_test.exe")):
            self.skipTest("the seam that slows opens is in the test build only")
        files = {f"f{i:03}": (i.to_bytes(2, "big") * 5, 400 - i) for i in range(300)}
        self.stage(files)
        before = self.times(files)
        self.slow(100)
        p = self.start_program("--scrub", "100%")
        deadline = time.time() + 60
        while time.time() < deadline and self.times(files) == before:
            time.sleep(0.05)
        time.sleep(0.3)
        p.send_signal(signal.SIGKILL if not windows() else signal.SIGTERM)
        p.wait()
        after = self.times(files)
        confirmed = sorted(n for n in files if after[n] != before[n])
        self.assertGreater(len(confirmed), 0)
        rest = sorted(n for n in files if n not in confirmed)
        self.assertGreater(len(rest), 0)
        os.environ.pop("SWEEP_TEST_OPEN_DELAY_MS")
        self.addCleanup(os.environ.setdefault, "SWEEP_TEST_OPEN_DELAY_MS", "0")
        status, out, err = self.run_program("--scrub", f"{len(rest) * 10}B")
        self.assertGreater(len(confirmed), 0)
        self.assertEqual((status, self.checked(out)), (0, rest), err)


def objects(out):
    return [json.loads(line) for line in out.splitlines()]


class Json(Scrubbing):
    def name_of(self, o, key="path"):
        """The name's very bytes."""
        if key + "_base64" in o:
            return base64.b64decode(o[key + "_base64"])
        return o[key].encode()

    def check_totals(self, objs, quiet=False):
        *lines, total = objs
        self.assertEqual(total["type"], "summary")
        counted = {}
        for o in lines:
            counted[o["outcome"]] = counted.get(o["outcome"], 0) + 1
        for outcome, n in total["outcomes"].items():
            if quiet and outcome == "OK":
                continue
            self.assertEqual(counted.get(outcome, 0), n, outcome)
        reasons = {}
        for o in lines:
            if o["outcome"] == "FAILED":
                reasons[o["reason"]] = reasons.get(o["reason"], 0) + 1
        self.assertEqual(reasons, total["reasons"])
        return lines, total

    def damage(self):
        """A folder with a file of each kind: matching, damaged, edited, gone, improper,
        moved and new."""
        for n in os.listdir(self.dir):
            p = self.path(n)
            if os.path.isdir(p):
                for m in os.listdir(p):
                    os.remove(os.path.join(p, m))
                os.rmdir(p)
            else:
                os.remove(p)
        self.stage({"ok": (b"fine", 5), "damaged": (b"good", 5), "edited": (b"v1", 5),
                    "gone": (b"x", 5), "improper": (b"y", 5), "moved": (b"move me", 5)})
        self.write("damaged", b"bad!")
        self.age("damaged", 5)
        self.write("edited", b"v2")
        os.remove(self.path("gone"))
        with open(self.checksum_path("improper"), "wb") as f:
            f.write(b"short")
        os.rename(self.path("moved"), self.path("renamed"))
        self.write("new", b"new")

    def test_every_outcome_and_reason(self):
        cases = [
            ([], 1, {"ok": ("OK", None), "damaged": ("FAILED", "damage"),
                     "edited": ("FAILED", "modified"), "gone": ("FAILED", "missing"),
                     "improper": ("FAILED", "improperly formatted"),
                     "renamed": ("MOVED", None), "new": ("NEW", None)}),
            (["--update"], 1, {"ok": ("OK", None), "damaged": ("FAILED", "damage"),
                               "edited": ("UPDATED", "modified"), "gone": ("FAILED", "missing"),
                               "improper": ("REPLACED", "improperly formatted"),
                               "renamed": ("MOVED", None), "new": ("ADDED", None)}),
            (["--update", "--prune"], 1, {"ok": ("OK", None), "damaged": ("FAILED", "damage"),
                                          "gone": ("REMOVED", "missing")}),
            (["--add"], 1, {"edited": ("UPDATED", "modified"), "new": ("ADDED", None),
                            "gone": ("FAILED", "missing"), "renamed": ("MOVED", None),
                            "improper": ("REPLACED", "improperly formatted")}),
            (["--quiet"], 1, {"damaged": ("FAILED", "damage")}),
        ]
        for args, status, want in cases:
            with self.subTest(args=args):
                self.damage()
                got_status, out, err = self.run_program("--json", *args)
                self.assertEqual(got_status, status, err)
                quiet = "--quiet" in args or "--add" in args
                lines, total = self.check_totals(objects(out), quiet=quiet)
                self.assertEqual(total["status"], status)
                said = {o["path"]: (o["outcome"], o.get("reason")) for o in lines}
                for name, outcome in want.items():
                    self.assertEqual(said.get(name), outcome, name)
                if quiet:
                    self.assertNotIn("OK", [o["outcome"] for o in lines])
                    self.assertEqual(total["outcomes"]["OK"], 0 if "--add" in args else 1)
                by = {o["path"]: o for o in lines}
                if "damaged" in by:
                    d = by["damaged"]
                    self.assertEqual(d["expected"], sha(b"good").decode())
                    self.assertEqual(d["computed"], sha(b"bad!").decode())
                    self.assertEqual(d["size"], 4)
                    self.assertRegex(d["mtime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
                if "gone" in by and by["gone"]["outcome"] == "FAILED":
                    self.assertTrue(by["gone"]["error"])
                if by.get("renamed", {}).get("outcome") == "MOVED":
                    self.assertEqual(by["renamed"]["from"], "moved")
                self.assertEqual([o["path"] for o in lines], sorted(o["path"] for o in lines))

    def test_names_round_trip(self):
        names = [b"plain", b"caf\xc3\xa9", b"tab\tbed" if not windows() else b"sp ace"]
        if not windows():  # names Windows cannot hold
            names += [b"new\nline", b"back\\slash", b"quote\"d", b"bad\xff\xfeutf8", b"\x80lone"]
        for n in names:
            with open(os.path.join(os.fsencode(self.dir), n), "wb") as f:
                f.write(n)
            self.store(n, sha(n))
        status, out, err = self.run_program("--json")
        self.assertEqual(status, 0, err)
        lines, _ = self.check_totals(objects(out))
        self.assertEqual(sorted(self.name_of(o) for o in lines), sorted(names))
        for o in lines:
            self.assertEqual(o["outcome"], "OK")
            self.assertEqual(o["computed"], sha(self.name_of(o)).decode())

    def test_folders_and_scrubs(self):
        self.stage({"sub/a": (b"1", 3), "sub/b": (b"2", 2)})
        status, out, err = self.run_program("-r", "--add")
        self.assertEqual(status, 0, err)
        os.remove(self.path("sub", "a"))
        os.remove(self.path("sub", "b"))
        os.remove(self.checksum_path("sub/a"))
        os.remove(self.checksum_path("sub/b"))
        status, out, err = self.run_program("-r", "--json")
        lines, total = self.check_totals(objects(out))
        self.assertEqual(status, 1)
        self.assertEqual([(o["type"], o["path"], o["outcome"], o["reason"]) for o in lines],
                         [("folder", "sub/", "FAILED", "missing")])
        self.stage({"x": (b"1", 3), "y": (b"22", 2)})
        status, out, err = self.run_program("--json", "--scrub", "1B")
        lines, total = self.check_totals(objects(out))
        self.assertEqual([o["path"] for o in lines], ["x"])
        self.assertTrue(lines[0]["redated"])
        self.assertEqual(total["scrub"]["files"], 1)
        self.assertEqual(total["scrub"]["of_files"], 2)
        self.assertEqual(total["scrub"]["of_bytes"], 3)


RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "prometheus",
                     "sha256sweep.rules.yml")


class Metrics(Scrubbing):
    def families(self, path):
        """{family name: type}, and {(sample name, labels): value}."""
        try:
            from prometheus_client.parser import text_string_to_metric_families
        except ImportError:
            # Debian's package, where the tests run on another Python than the system's.
            sys.path.append("/usr/lib/python3/dist-packages")
            try:
                from prometheus_client.parser import text_string_to_metric_families
            except ImportError:
                self.skipTest("python3-prometheus-client is not installed")
        with open(path) as f:
            text = f.read()
        types, samples = {}, {}
        for family in text_string_to_metric_families(text):
            types[family.name] = family.type
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return types, samples

    def metrics_folder(self):
        folder = tempfile.mkdtemp(prefix="sweep-metrics-")
        self.addCleanup(lambda: [os.remove(os.path.join(folder, n)) for n in os.listdir(folder)]
                        and os.rmdir(folder))
        return folder

    # A plain check and a scrub, both with one damaged file: (arguments, status).
    RUNS = ((["--scrub", "100%"], 1), ([], 1))

    def test_figures_for_monitoring(self):
        self.stage({"ok": (b"fine", 5), "damaged": (b"good", 4)})
        self.write("damaged", b"bad!")
        self.age("damaged", 4)
        folder = self.metrics_folder()
        target = os.path.join(folder, "archive.prom")
        with open(target, "w") as f:
            f.write("stale\n")
        for args, status in self.RUNS:
            with self.subTest(args=args):
                got, out, err = self.run_program("--metrics", target, *args)
                self.assertEqual(got, status, err)
                self.assertEqual(os.listdir(folder), ["archive.prom"])  # no temporary left
                types, s = self.families(target)
                # The last run's own figures, which start again at every run: gauges all, so
                # that two nights with the same damage read as damage both nights.
                self.assertEqual(set(types.values()), {"gauge"}, types)
                self.assertFalse([n for n, _ in s if n.endswith("_total")])
                folder_label = dict(next(iter(s))[1])["folder"]
                if not windows():
                    self.assertEqual(folder_label, os.path.abspath(self.dir))
                lab = lambda **kw: tuple(sorted({"folder": folder_label, **kw}.items()))
                self.assertEqual(s[("sha256sweep_last_run_files", lab(outcome="ok"))], 1)
                self.assertEqual(s[("sha256sweep_last_run_files", lab(outcome="failed"))], 1)
                self.assertEqual(s[("sha256sweep_last_run_failures", lab(reason="damage"))], 1)
                self.assertEqual(s[("sha256sweep_last_run_failures", lab(reason="missing"))], 0)
                self.assertEqual(s[("sha256sweep_exit_status", lab())], status)
                self.assertEqual(s[("sha256sweep_checked_bytes", lab())], 8)
                self.assertGreater(s[("sha256sweep_last_run_timestamp_seconds", lab())],
                                   NOW / 1e9 - 5)
                scrub = ("sha256sweep_scrub_oldest_confirmation_age_seconds", lab())
                if args:
                    # The damaged file keeps its old date: four days.
                    self.assertAlmostEqual(s[scrub], 4 * 86400, delta=600)
                else:
                    self.assertNotIn(scrub, s)

    def test_a_folder_that_cannot_be_entered_says_status_2(self):
        # An archive not mounted tonight: the figures must not go on saying last night's 0.
        target = os.path.join(self.metrics_folder(), "archive.prom")
        for args in ([], ["-r", "--add", "--scrub", "4%"]):
            with self.subTest(args=args):
                with open(target, "w") as f:
                    f.write("sha256sweep_exit_status 0\n")
                status, out, err = self.run_program("--metrics", target, *args, "gone")
                self.assertEqual(status, 2, err)
                self.assertIn(b"gone", err)
                types, s = self.families(target)
                status_series = [v for (n, _), v in s.items() if n == "sha256sweep_exit_status"]
                self.assertEqual(status_series, [2])
                self.assertIn("sha256sweep_last_run_timestamp_seconds", types)
                self.assertEqual(
                    sum(v for (n, _), v in s.items() if n == "sha256sweep_last_run_files"), 0)

    def test_promtool_finds_nothing_to_lint(self):
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool (Debian's prometheus) is not installed")
        self.stage({"ok": (b"fine", 5), "damaged": (b"good", 4)})
        self.write("damaged", b"bad!")
        target = os.path.join(self.metrics_folder(), "archive.prom")
        for args, status in self.RUNS:
            with self.subTest(args=args):
                got, out, err = self.run_program("--metrics", target, *args)
                self.assertEqual(got, status, err)
                with open(target, "rb") as f:
                    lint = subprocess.run([promtool, "check", "metrics"], stdin=f,
                                          capture_output=True)
                self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, b""))

    def test_every_series_the_alert_rules_read_is_written(self):
        with open(RULES) as f:
            read = set(re.findall(r"\bsha256sweep_[a-z_]+", f.read()))
        self.assertIn("sha256sweep_last_run_failures", read)
        self.stage({"ok": (b"fine", 5)})
        target = os.path.join(self.metrics_folder(), "archive.prom")
        status, out, err = self.run_program("--metrics", target, "--scrub", "100%")
        self.assertEqual(status, 0, err)
        types, _ = self.families(target)
        self.assertEqual(read - set(types), set())

    def test_an_unwritable_place_is_an_error(self):
        self.stage({"ok": (b"fine", 5)})
        status, out, err = self.run_program("--metrics", self.path("no", "such", "m.prom"))
        self.assertEqual((status, out), (2, b"ok: OK\n"))
        self.assertIn(b"m.prom", err)


class DamagedList(Scrubbing):
    def test_the_first_twenty_and_how_many_more(self):
        for count, listed, more in ((3, 3, None), (20, 20, None), (23, 20, 3)):
            with self.subTest(count=count):
                for n in os.listdir(self.dir):
                    if n != "checksums256":
                        os.remove(self.path(n))
                files = {f"f{i:02}": (b"good", 5) for i in range(count)}
                files["fine"] = (b"fine", 5)
                self.stage(files)
                for i in range(count):
                    self.write(f"f{i:02}", b"bad!")
                    self.age(f"f{i:02}", 5)
                status, out, err = self.run_program("--quiet")
                self.assertEqual(status, 1)
                tail = [l for l in err.decode().splitlines() if l.startswith(P + "damaged: ")]
                want = [P + f"damaged: f{i:02}" for i in range(listed)]
                if more:
                    want.append(P + f"damaged: ... and {more} more")
                self.assertEqual(tail, want)
                self.assertTrue(err.decode().splitlines()[-len(want) - 1].startswith(
                    P + "WARNING: "))
                for args in (["--status"], ["--json"]):
                    _, _, err = self.run_program(*args)
                    self.assertNotIn(b"damaged: ", err)


if __name__ == "__main__":
    e2e_lib.main()
