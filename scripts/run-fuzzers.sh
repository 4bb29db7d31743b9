#!/usr/bin/env bash
# Runs every libFuzzer target in a folder for a bounded time each, starting from its seed corpus.
set -uo pipefail
dir=${1:?fuzz build folder}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
found=0
for target in "$dir"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/${name#fuzz_}" ] && seeds=("$root/fuzz/corpus/${name#fuzz_}")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" "${seeds[@]}" >"$work.log" 2>&1
  status=$?
  if [ "$status" -eq 0 ]; then tail -n 5 "$work.log"; else tail -n 80 "$work.log"; fi
  rm -rf "$work" "$work.log"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name failed with status $status"
    exit "$status"
  fi
done
[ "$found" -eq 1 ] || echo "fuzz: no targets in $dir"
exit 0
