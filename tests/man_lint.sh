#!/usr/bin/env bash
# The manual page renders without a single warning under groff and mandoc.
set -euo pipefail
page=$1
out=$(groff -ww -man -z "$page" 2>&1)
[[ -z $out ]] || { echo "groff: $out"; exit 1; }
mandoc -T lint -W style "$page"
echo "manual page clean: $page"
