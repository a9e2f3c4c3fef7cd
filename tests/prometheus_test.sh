#!/usr/bin/env bash
# The Prometheus alerting rules that the packages ship: promtool (Debian's prometheus) checks
# them and runs their unit tests (tests/prometheus/*.test.yml), which feed series shaped as the
# metrics file of nightly runs. Without promtool the test says so and ends with status 77.
#   prometheus_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool not installed (Debian's prometheus package): the alerting rules are not checked"
  exit 77
fi
promtool check rules "$source_dir/packaging/prometheus/sha256sweep.rules.yml"
# promtool reads each test's rule_files relative to the test file.
for t in "$source_dir"/tests/prometheus/*.test.yml; do
  (cd "${t%/*}" && promtool test rules "${t##*/}")
done
