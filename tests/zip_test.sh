#!/usr/bin/env bash
# The Windows download: one .zip holding the program, the README and the license.
#   zip_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && "$cpack" -G ZIP -B "$scratch" >/dev/null)
zip=$(ls "$scratch"/sha256sweep-*.zip)
listing=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[[ $listing == "LICENSE README.md sha256sweep.exe " ]] || { echo "zip holds: $listing"; exit 1; }
echo "zip ok: $(basename "$zip")"
