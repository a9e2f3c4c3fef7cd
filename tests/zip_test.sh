#!/usr/bin/env bash
# The Windows download: one .zip holding both programs, the README, the license and the
# alerting rules for the metrics. With an emulator (Wine), the unpacked programs run: the
# sweep, then the verify over its output.
#   zip_test.sh BUILD_DIR CPACK [EMULATOR]
set -euo pipefail
build=$1 cpack=$2 emulator=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && "$cpack" -G ZIP -B "$scratch" >/dev/null)
zip=$(ls "$scratch"/sha256sweep-*.zip)
listing=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
want="LICENSE README.md prometheus/ prometheus/sha256sweep.rules.yml sha256sweep-verify.exe sha256sweep.exe "
[[ $listing == "$want" ]] || { echo "zip holds: $listing"; exit 1; }

if [[ -n $emulator ]]; then
  unzip -q "$zip" -d "$scratch/unpacked"
  mkdir "$scratch/folder"
  printf 'hello\n' >"$scratch/folder/hello.txt"
  (cd "$scratch/folder" && "$emulator" "$scratch/unpacked/sha256sweep.exe")
  report=$(cd "$scratch/folder" && "$emulator" "$scratch/unpacked/sha256sweep-verify.exe")
  [[ $report == "hello.txt: OK" ]] || { echo "verify printed: $report"; exit 1; }
fi
echo "zip ok: $(basename "$zip")"
