#!/usr/bin/env bash
# Builds the .deb, unpacks it into a scratch root and runs the installed programs there: the
# sweep, then the verify over its output. The systemd units of the nightly scrubs must be in it
# (units_test.sh checks what they do), and the alerting rules for the metrics
# (prometheus_test.sh checks those). The package must declare libcrypto's package and pass
# lintian without an error. A package for another architecture (arm64) runs through binfmt_misc,
# or through the EMULATOR given (qemu-user).
#   deb_test.sh BUILD_DIR CPACK [EMULATOR]
set -euo pipefail
build=$1 cpack=$2
run=(${3:+"$3"})
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && "$cpack" -G DEB -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch"/out/sha256sweep_*.deb)

depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libssl3' <<<"$depends" || { echo "no libcrypto package in Depends: $depends"; exit 1; }

dpkg -x "$deb" "$scratch/root"
for f in usr/bin/sha256sweep usr/share/man/man1/sha256sweep.1.gz \
         usr/bin/sha256sweep-verify usr/share/man/man1/sha256sweep-verify.1.gz \
         usr/share/doc/sha256sweep/copyright usr/share/doc/sha256sweep/changelog.gz \
         usr/lib/systemd/system/sha256sweep-scrub@.service \
         usr/lib/systemd/system/sha256sweep-scrub@.timer \
         usr/share/sha256sweep/prometheus/sha256sweep.rules.yml; do
  [[ -e $scratch/root/$f ]] || { echo "missing from the package: /$f"; exit 1; }
done
# The service starts the packaged program (its path is written at install time), and systemd
# rereads its units after an install and a removal.
grep -qx 'ExecStart=/usr/bin/sha256sweep-verify .*' \
  "$scratch/root/usr/lib/systemd/system/sha256sweep-scrub@.service" ||
  { echo "the scrub service does not start /usr/bin/sha256sweep-verify"; exit 1; }
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst postrm; do
  grep -q 'daemon-reload' "$scratch/control/$script" || { echo "no daemon-reload in $script"; exit 1; }
done

mkdir "$scratch/folder"
printf 'hello\n' >"$scratch/folder/hello.txt"
: >"$scratch/folder/empty"
(cd "$scratch/folder" && "${run[@]}" "$scratch/root/usr/bin/sha256sweep")
for n in hello.txt empty; do
  want=$(sha256sum <"$scratch/folder/$n" | cut -c1-64)
  got=$(cat "$scratch/folder/checksums256/$n.checksum")
  [[ $got == "$want" ]] || { echo "$n: got '$got', want '$want'"; exit 1; }
done
report=$("${run[@]}" "$scratch/root/usr/bin/sha256sweep-verify" "$scratch/folder")
[[ $report == $'empty: OK\nhello.txt: OK' ]] || { echo "verify printed: $report"; exit 1; }

if command -v lintian >/dev/null; then
  report=$(lintian "$deb" 2>/dev/null || true)
  if grep -q '^E:' <<<"$report"; then echo "$report"; exit 1; fi
  [[ -z $report ]] || echo "$report"
else
  echo "lintian not installed: package checks skipped"
fi
echo "package ok: $(basename "$deb")"
