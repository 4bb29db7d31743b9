#!/usr/bin/env bash
# Runs every benchmark program in a folder; figures go to bench/RESULTS.md by hand.
set -euo pipefail
dir=${1:?bench build folder}
shopt -s nullglob
for b in "$dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
