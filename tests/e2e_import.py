#!/usr/bin/env python3
"""End-to-end tests of other tools' manifests: --import of sha256sum's, BSD's, a BagIt bag's
and hashdeep's, --export for sha256sum -c and shasum -c, and the round trips between them.

Usage: e2e_import.py [--emulator EMULATOR] VERIFY --sweep SWEEP [--sanitized]
"""
import hashlib
import json
import os
import shutil
import subprocess
import unittest

import e2e_lib
from e2e_lib import sha, windows
import e2e_verify
from e2e_verify import EACCES, ENOENT, P, USAGE, Verify, hand_over_to_nobody

# Names of every shape a manifest must carry; those that Windows cannot hold (a line end, a
# backslash, bytes that are not UTF-8) only where the system has them.
NAMES = {b"plain": b"p", b"with space": b"w s", b"per%cent": b"%", b"sub/deep": b"d",
         b"sub/x y/z": b"z"}
if not windows():
    NAMES.update({b"new\nline": b"n", b"back\\slash": b"b", b"caf\xe9": b"u",
                  b"sub/%0A": b"0"})
IMPORTED = "IMPORTED"
DIFFERS = "FAILED (differs from the manifest)"
DISAGREES = "FAILED (the manifest and its checksum file disagree)"


def escaped(name):
    """GNU's escapes of a name, and whether it needs them."""
    out = name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r")
    return out, out != name


def gnu(files, marker=b" "):
    out = b""
    for name, data in files.items():
        e, mark = escaped(name)
        out += (b"\\" if mark else b"") + sha(data) + b" " + marker + e + b"\n"
    return out


def tagged(files):
    out = b""
    for name, data in files.items():
        e, mark = escaped(name)
        out += (b"\\" if mark else b"") + b"SHA256 (" + e + b") = " + sha(data) + b"\n"
    return out


def bagit(files):
    out = b""
    for name, data in files.items():
        path = name.replace(b"%", b"%25").replace(b"\n", b"%0A").replace(b"\r", b"%0D")
        out += sha(data) + b"  data/" + path + b"\n"
    return out


def hashdeep(files):
    """hashdeep -l -r's listing; it writes names as they are, so one with a line end cannot
    be in it."""
    out = (b"%%%% HASHDEEP-1.0\n%%%% size,md5,sha256,filename\n"
           b"## Invoked from: /somewhere\n## $ hashdeep -l -r .\n##\n")
    for name, data in files.items():
        if b"\n" not in name:
            out += b"%d,%s,%s,%s\n" % (len(data), hashlib.md5(data).hexdigest().encode(),
                                       sha(data), name)
    return out


def report_line(name, verdict):
    e, mark = (name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n"),
               b"\\" in name or b"\n" in name)
    return (b"\\" if mark else b"") + e + b": " + verdict.encode() + b"\n"


def report(pairs):
    return b"".join(report_line(n, v) for n, v in sorted(pairs))


class Manifests(Verify):
    def fill(self, root, files):
        for name, data in files.items():
            path = os.path.join(os.fsencode(root), name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def put(self, path, data):
        os.makedirs(os.path.dirname(self.path(path)), exist_ok=True)
        with open(self.path(path), "wb") as f:
            f.write(data)

    def stored(self, root):
        """Every checksum file below ROOT: {path relative to ROOT: bytes}. The folders' records
        are left out: they hold the identity of the folder on its disk."""
        seen = {}
        base = os.fsencode(self.path(root))
        for folder, _, names in os.walk(base):
            if os.path.basename(folder) != b"checksums256":
                continue
            for n in names:
                if not n.endswith(b".checksum"):
                    continue  # a folder's record names the folder's identity
                with open(os.path.join(folder, n), "rb") as f:
                    seen[os.path.relpath(os.path.join(folder, n), base)] = f.read()
        return seen


class Import(Manifests):
    # (case, where the manifest lies, the folder checked, its text, the names listed in it
    # as the report shows them relative to that folder, the names of the bag's own files)
    def forms(self):
        bag_names = {b"data/" + n: d for n, d in NAMES.items()}
        no_newlines = {n: d for n, d in NAMES.items() if b"\n" not in n}
        return [
            ("sha256sum", "SHA256SUMS", ".", gnu(NAMES), NAMES, [b"SHA256SUMS"]),
            ("sha256sum -b", "SHA256SUMS", ".", gnu(NAMES, b"*"), NAMES, [b"SHA256SUMS"]),
            ("--tag", "SHA256SUMS", ".", tagged(NAMES), NAMES, [b"SHA256SUMS"]),
            ("bag's top", "manifest-sha256.txt", ".", bagit(NAMES), bag_names,
             [b"manifest-sha256.txt", b"bagit.txt"]),
            ("bag's data", "manifest-sha256.txt", "data", bagit(NAMES), NAMES, []),
            ("hashdeep", "listing.hashdeep", ".", hashdeep(NAMES), no_newlines,
             [b"listing.hashdeep"] + [n for n in NAMES if b"\n" in n]),
        ]

    def stage(self, i, where, folder, text, extra):
        root = f"t{i}"
        payload = os.path.join(root, "data") if where == "manifest-sha256.txt" else root
        self.fill(self.path(payload), NAMES)
        self.put(os.path.join(root, where), text)
        if extra and b"bagit.txt" in extra:
            self.put(os.path.join(root, "bagit.txt"),
                     b"BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n")
        return root, os.path.join(root, folder)

    def test_each_form_is_imported_as_an_add_would_write_it(self):
        for i, (case, where, folder, text, listed, extra) in enumerate(self.forms()):
            with self.subTest(case):
                root, checked = self.stage(i, where, folder, text, extra)
                twin = root + "-twin"
                shutil.copytree(self.path(root), self.path(twin))
                status, out, err = self.run_program("--import", os.path.join(root, where),
                                                    "--add", checked)
                self.assertEqual(status, 0, err)
                expected = [(n, IMPORTED) for n in listed] + [(n, "ADDED") for n in extra]
                self.assertEqual(out, report(expected))
                self.assertEqual(err.decode(), P + f"{len(extra)} checksum"
                                 f"{'' if len(extra) == 1 else 's'} added, 0 updated, 0 removed, "
                                 f"{len(listed)} imported\n")
                self.assertEqual(self.run_program("-r", "--add", twin)[0], 0)
                self.assertEqual(self.stored(checked),
                                 self.stored(os.path.join(twin, folder)))

    def test_alone_each_form_checks_and_writes_nothing(self):
        for i, (case, where, folder, text, listed, extra) in enumerate(self.forms()):
            with self.subTest(case):
                root, checked = self.stage(i, where, folder, text, extra)
                before = self.snapshot()
                status, out, err = self.run_program("--import", os.path.join(root, where),
                                                    checked)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(out, report([(n, "OK") for n in listed] +
                                             [(n, "NEW") for n in extra]))
                self.assertEqual(self.snapshot(), before)

    def test_line_ends_and_byte_order_marks_are_taken(self):
        files = {b"a": b"alpha", b"sub/b": b"bravo"}
        self.fill(self.dir, files)
        plain = gnu(files)
        for case, text in [("CRLF", plain.replace(b"\n", b"\r\n")),
                           ("BOM", b"\xef\xbb\xbf" + plain),
                           ("BOM and CRLF", b"\xef\xbb\xbf" + plain.replace(b"\n", b"\r\n")),
                           ("no last line end", plain[:-1]),
                           ("blank lines", b"\n" + plain + b"\r\n\n")]:
            with self.subTest(case):
                self.put("M", text)
                self.assertEqual(self.run_program("--import", "M", "--quiet"),
                                 (0, b"M: NEW\n", b""))

    def test_manifest_refused_whole_with_its_line_number(self):
        good = sha(b"alpha") + b"  a\n"
        md5 = hashlib.md5(b"alpha").hexdigest().encode()
        cases = [
            ("../x", "M", good + sha(b"x") + b"  ../x\n", 2, "'../x' may lead out of FOLDER"),
            ("a/../../x", "M", sha(b"x") + b"  a/../../x\n", 1,
             "'a/../../x' may lead out of FOLDER"),
            ("absolute", "M", sha(b"x") + b"  /etc/passwd\n", 1,
             "'/etc/passwd' is not relative to the manifest's folder"),
            ("a drive", "M", sha(b"x") + b"  C:/x\n", 1,
             "'C:/x' is not relative to the manifest's folder"),
            ("a tagged absolute", "M", b"SHA256 (/x) = " + sha(b"x") + b"\n", 1,
             "'/x' is not relative to the manifest's folder"),
            ("63 digits", "M", good + sha(b"x")[:63] + b"  b\n", 2,
             "a digest of 63 digits, not SHA-256's 64"),
            ("garbage", "M", good + good + b"hello world\n", 3,
             "cannot be read as a manifest's line"),
            ("one space", "M", sha(b"x") + b" a\n", 1, "cannot be read as a manifest's line"),
            ("an unknown escape", "M", b"\\" + sha(b"x") + b"  a\\tb\n", 1,
             "cannot be read as a manifest's line"),
            ("MD5 lines", "M", md5 + b"  a\n", 1, "a digest of MD5, not SHA-256"),
            ("SHA-1 lines", "M", hashlib.sha1(b"a").hexdigest().encode() + b"  a\n", 1,
             "a digest of SHA-1, not SHA-256"),
            ("tagged MD5", "M", b"MD5 (a) = " + md5 + b"\n", 1, "a digest of MD5, not SHA-256"),
            ("a bag's MD5 manifest", "manifest-md5.txt", md5 + b"  data/a\n", 1,
             "a BagIt manifest of md5, not SHA-256"),
            ("hashdeep without sha256", "M",
             b"%%%% HASHDEEP-1.0\n%%%% size,md5,filename\n5," + md5 + b",a\n", 2,
             "hashdeep's columns hold no sha256"),
            ("a bag's path outside data/", "manifest-sha256.txt", sha(b"x") + b"  tagfile\n", 1,
             "'tagfile' leads out of FOLDER"),
            ("listed twice", "M", good + sha(b"other") + b"  ./a\n", 2,
             "'./a' is listed before with another digest"),
        ]
        for case, name, text, line, why in cases:
            with self.subTest(case):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                self.fill(self.dir, {b"a": b"alpha", b"data/a": b"alpha"})
                self.put(name, text)
                folder = "data" if name.startswith("manifest-") else "."
                before = self.snapshot()
                for mode in ([], ["--add"]):
                    status, out, err = self.run_program("--import", name, *mode, folder)
                    self.assertEqual((status, out), (2, b""))
                    self.assertEqual(err.decode(), P + f"{name}:{line}: {why}\n")
                    self.assertEqual(self.snapshot(), before)

    def stage_outcomes(self):
        """One file for each thing an import can find, and the manifest naming them."""
        self.fill(self.dir, {b"same": b"same", b"differs": b"now", b"agrees": b"agrees",
                             b"disagrees": b"disagrees", b"both": b"damaged",
                             b"unlisted": b"unlisted"})
        self.store("agrees", sha(b"agrees"))
        self.store("disagrees", sha(b"disagrees"))
        self.store("both", sha(b"before"))
        for name in ("agrees", "disagrees", "both"):
            self.set_time(name, -60)
        self.put("M", gnu({b"same": b"same", b"differs": b"then", b"gone": b"gone",
                           b"agrees": b"agrees", b"disagrees": b"other", b"both": b"third"}))

    def test_each_outcome_alone_and_with_add(self):
        self.stage_outcomes()
        kept = self.stored(".")
        warnings = [(P + "gone", ENOENT),
                    P + "WARNING: 1 listed file is missing",
                    P + "WARNING: 2 computed checksums did NOT match",
                    P + "WARNING: 1 file changed without a modification time that shows an "
                        "edit: possible damage",
                    P + "WARNING: 1 file differs from the manifest",
                    P + "WARNING: 1 checksum file disagrees with the manifest",
                    P + "damaged: both"]
        failed = [(b"differs", DIFFERS), (b"gone", "FAILED open or read"), (b"both", "FAILED"),
                  (b"disagrees", DISAGREES)]
        for mode, more, summary in [
                ([], [(b"same", "OK"), (b"agrees", "OK"), (b"unlisted", "NEW"), (b"M", "NEW")],
                 []),
                (["--add"], [(b"same", IMPORTED), (b"unlisted", "ADDED"), (b"M", "ADDED")],
                 [P + "2 checksums added, 0 updated, 0 removed, 1 imported"])]:
            with self.subTest(mode=mode):
                status, out, err = self.run_program("--import", "M", *mode)
                self.assertEqual((status, out), (1, report(failed + more)))
                self.assert_stderr(err, warnings + summary)
                # A checksum file is never written over by an import, nor one made for a file
                # that differs from the manifest.
                now = self.stored(".")
                for name, data in kept.items():
                    self.assertEqual(now[name], data)
                self.assertNotIn(os.path.join(b"checksums256", b"differs.checksum"), now)
        self.assertEqual(self.stored(".")[os.path.join(b"checksums256", b"same.checksum")],
                         sha(b"same"))

    def test_json_outcomes_reasons_and_metrics(self):
        self.stage_outcomes()
        status, out, _ = self.run_program("--import", "M", "--add", "--json", "--metrics",
                                          "m.prom")
        self.assertEqual(status, 1)
        objs = [json.loads(line) for line in out.splitlines()]
        said = {o["path"]: (o["outcome"], o.get("reason")) for o in objs if "path" in o}
        self.assertEqual(said["same"], ("IMPORTED", None))
        self.assertEqual(said["differs"], ("FAILED", "differs from the manifest"))
        self.assertEqual(said["disagrees"], ("FAILED", "manifest disagrees"))
        self.assertEqual(said["gone"], ("FAILED", "missing"))
        self.assertEqual(said["both"], ("FAILED", "damage"))
        same = next(o for o in objs if o.get("path") == "same")
        self.assertEqual(same["expected"], sha(b"same").decode())
        totals = objs[-1]
        self.assertEqual(totals["outcomes"]["IMPORTED"], 1)
        self.assertEqual(totals["reasons"]["differs from the manifest"], 1)
        self.assertEqual(totals["reasons"]["manifest disagrees"], 1)
        with open(self.path("m.prom")) as f:
            metrics = f.read()
        self.assertIn('outcome="imported"', metrics.lower())
        self.assertIn('reason="differs_from_the_manifest"', metrics)
        self.assertIn('reason="manifest_disagrees"', metrics)

    def test_shares_and_exclusions_take_their_own_paths(self):
        self.stage_outcomes()
        whole = self.run_program("--import", "M")[1].splitlines()
        shares = [self.run_program("--import", "M", "--shard", f"{k}/3")[1].splitlines()
                  for k in (1, 2, 3)]
        self.assertEqual(sorted(sum(shares, [])), sorted(whole))
        for left_out in ("gone", "same"):
            with self.subTest(left_out):
                status, out, _ = self.run_program("--import", "M", "--exclude", left_out)
                self.assertEqual(out.splitlines(),
                                 [line for line in whole if not line.startswith(left_out.encode())])

    def test_manifest_in_a_folder_names_paths_below_it(self):
        self.fill(self.dir, {b"sub/a": b"alpha"})
        self.put("sub/M", gnu({b"a": b"alpha"}))
        self.assert_run(["--import", "sub/M", "--quiet"], 0, b"sub/M: NEW\n", [])
        self.put("elsewhere/M", gnu({b"a": b"alpha"}))
        self.assert_run(["--import", "elsewhere/M", "sub"], 2, b"",
                        [P + "elsewhere/M:1: 'a' leads out of FOLDER"])

    def test_arguments(self):
        self.put("M", b"")
        for args, complaint in [
                (["--import", "M", "--update"], "--import and --update cannot be combined"),
                (["--import", "M", "--scrub", "10%"], "--import and --scrub cannot be combined"),
                (["--import", "M", "--files-from", "M"],
                 "--import and --files-from cannot be combined"),
                (["--import", ""], "--import needs a file name")]:
            with self.subTest(args=args):
                self.assert_run(args, 2, b"", [P + complaint, USAGE[:-1]])
        status, out, err = self.run_program("--import", "nothing-there")
        self.assertEqual((status, out), (2, b""))
        self.assertTrue(err.startswith(P.encode() + b"nothing-there: "), err)


class Export(Manifests):
    def setUp(self):
        super().setUp()
        self.fill(self.path("tree"), NAMES)
        self.assertEqual(self.run_program("-r", "--add", "tree")[0], 0)

    def export(self, form, *more):
        status, out, err = self.run_program("-r", "--export", form, *more, "tree")
        self.assertEqual((status, err), (0, b""))
        return out

    def check_with(self, tool, manifest):
        self.put("manifest", manifest)
        return subprocess.run(tool + ["-c", self.path("manifest")], cwd=self.path("tree"),
                              capture_output=True)

    def tools(self):
        found = [t for t in (["sha256sum"], ["shasum", "-a", "256"]) if shutil.which(t[0])]
        if not found:
            self.skipTest("neither sha256sum nor shasum is installed")
        return found

    def test_the_tools_check_the_tree_from_its_export(self):
        for form in ("sha256sum", "bsd"):
            manifest = self.export(form)
            self.assertEqual(len(manifest.splitlines()), len(NAMES))
            for tool in self.tools():
                with self.subTest(form=form, tool=tool[0]):
                    done = self.check_with(tool, manifest)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_one_damaged_file_fails_on_exactly_its_name(self):
        manifest = self.export("sha256sum")
        self.put(os.path.join("tree", "with space"), b"damaged")
        for tool in self.tools():
            with self.subTest(tool=tool[0]):
                done = self.check_with(tool, manifest)
                self.assertEqual(done.returncode, 1)
                failed = [line for line in done.stdout.splitlines() if b"FAILED" in line]
                self.assertEqual(failed, [b"with space: FAILED"])

    def test_export_then_import_into_a_fresh_copy_gives_the_same_checksum_files(self):
        for form, where, folder in [("sha256sum", "SHA256SUMS", ""), ("bsd", "SHA256SUMS", ""),
                                    ("bagit", "manifest-sha256.txt", "data")]:
            with self.subTest(form):
                copy = "copy-" + form
                self.fill(self.path(copy, folder), NAMES)
                self.put(os.path.join(copy, where), self.export(form))
                status, _, err = self.run_program("--import", os.path.join(copy, where), "--add",
                                                  os.path.join(copy, folder))
                self.assertEqual(status, 0, err)
                got = self.stored(os.path.join(copy, folder))
                if not folder:
                    del got[os.path.join(b"checksums256", where.encode() + b".checksum")]
                self.assertEqual(got, self.stored("tree"))

    def test_bagit_paths_and_their_encoding(self):
        manifest = self.export("bagit")
        self.assertIn(sha(b"%") + b"  data/per%25cent\n", manifest)
        self.assertIn(sha(b"d") + b"  data/sub/deep\n", manifest)
        if not windows():
            self.assertIn(sha(b"n") + b"  data/new%0Aline\n", manifest)
            self.assertIn(sha(b"0") + b"  data/sub/%250A\n", manifest)

    def test_in_the_reports_order_with_what_selects(self):
        whole = self.export("sha256sum")
        names = [line.split(b"  ", 1)[1] for line in whole.splitlines() if b"  " in line]
        self.assertEqual(names, sorted(names))
        self.assertEqual(self.export("sha256sum", "--exclude", "sub"),
                         b"".join(line + b"\n" for line in whole.splitlines()
                                  if b"  sub/" not in line))
        shares = [self.export("sha256sum", "--shard", f"{k}/3") for k in (1, 2, 3)]
        self.assertEqual(sorted(b"".join(shares).splitlines()), sorted(whole.splitlines()))
        self.put("list", b"sub/deep\n")
        self.assertEqual(self.export("sha256sum", "--files-from", "list"),
                         sha(b"d") + b"  sub/deep\n")

    def test_unusable_checksum_files_are_left_out_and_nothing_is_written(self):
        with open(self.path("tree", "checksums256", "plain.checksum"), "wb") as f:
            f.write(b"not a checksum")
        os.remove(self.path("tree", "with space"))
        self.put(os.path.join("tree", "new"), b"new")
        before = self.snapshot()
        status, out, err = self.run_program("-r", "--export", "sha256sum", "tree")
        self.assertEqual(status, 1)
        self.assertNotIn(b"  plain\n", out)
        self.assertNotIn(b"  with space\n", out)
        self.assertIn(sha(b"%") + b"  per%cent\n", out)
        self.assert_stderr(err, [P + "plain: improperly formatted checksum file, left out",
                                 (P + "with space", ENOENT),
                                 P + "WARNING: 1 file has no checksum and is left out"])
        self.assertEqual(self.snapshot(), before)

    def streamed(self, denied):
        """A tree whose reports fall between its folders and among a folder's files: a folder
        sorted between two files, an improper checksum file, a recorded folder that has lost
        its checksums, a gone file; where DENIED, folders that cannot be listed too, one in the
        folder that lost its checksums and one recorded. Returns the files' contents."""
        files = {b"a": b"a", b"b.x": b"bx", b"b/f": b"f", b"b/ok": b"o", b"b0": b"b0",
                 b"c/g": b"g", b"d/m": b"m", b"e/gone": b"x", b"e/k": b"k"}
        self.fill(self.path("streamed"), files)
        self.assertEqual(self.run_program("-r", "--add", "streamed")[0], 0)
        self.put(os.path.join("streamed", "b", "checksums256", "f.checksum"), b"not a checksum")
        shutil.rmtree(self.path("streamed", "c", "checksums256"))
        os.remove(self.path("streamed", "e", "gone"))
        self.put("list", b"b0\nc/g\nnot here\ne/k\n")
        if denied:
            os.mkdir(self.path("streamed", "c", "locked"))
            hand_over_to_nobody(self.dir)
            for folder in (("c", "locked"), ("d",)):
                os.chmod(self.path("streamed", *folder), 0)
        return files

    def test_reports_keep_their_places_between_folders_and_among_files(self):
        denied = not windows() and e2e_verify.CAN_RUN_UNPRIVILEGED
        files = self.streamed(denied)
        improper = P + "b/f: improperly formatted checksum file, left out"
        lost = P + "c/: recorded folder is missing or has lost its checksums, left out"
        locked = [(P + "c/locked", EACCES)] if denied else []
        d = [P + "d/: recorded folder is missing or has lost its checksums, left out",
             (P + "d", EACCES)] if denied else []
        gone = (P + "e/gone", ENOENT)
        whole = [b"a", b"b.x", b"b/ok", b"b0", *([] if denied else [b"d/m"]), b"e/k"]
        unsummed = P + "WARNING: 1 file has no checksum and is left out"
        for args, names, err in [
                # (what selects, the files exported, standard error)
                ([], whole, [improper, lost, *locked, *d, gone, unsummed]),
                (["--exclude", "c"], whole, [improper, *d, gone]),
                (["--files-from", "list"], [b"b0", b"e/k"],
                 [(P + "not here", ENOENT), unsummed])]:
            with self.subTest(args=args):
                status, out, got = self.run_program("-r", "--export", "sha256sum", *args,
                                                    "streamed", unprivileged=denied)
                cannot_list = any(isinstance(e, tuple) and e[1] == EACCES for e in err)
                self.assertEqual((status, out), (2 if cannot_list else 1, b"".join(
                    sha(files[n]) + b"  " + n + b"\n" for n in names)), got)
                self.assert_stderr(got, err)

    def test_arguments(self):
        for args, complaint in [
                (["--export", "md5"], "bad format 'md5' for --export: sha256sum, bsd or bagit"),
                (["--export", "bsd", "--update"], "--export and --update cannot be combined"),
                (["--export", "bsd", "--add"], "--export and --add cannot be combined"),
                (["--export", "bsd", "--scrub", "5%"], "--export and --scrub cannot be combined"),
                (["--export", "bsd", "--repair-from", "x"],
                 "--export and --repair-from cannot be combined"),
                (["--export", "bsd", "--import", "x"], "--export and --import cannot be combined"),
                (["--export", "bsd", "--json"], "--export and --json cannot be combined")]:
            with self.subTest(args=args):
                self.assert_run(args + ["tree"], 2, b"", [P + complaint, USAGE[:-1]])


if __name__ == "__main__":
    e2e_lib.main()
