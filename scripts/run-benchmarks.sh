#!/usr/bin/env bash
# Runs every benchmark program of a build; each reports its figures against a baseline
# measured in the same run.
set -euo pipefail
build=$1
shopt -s nullglob
for bench in "$build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true
done
