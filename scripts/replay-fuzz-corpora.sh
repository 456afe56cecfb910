#!/usr/bin/env bash
# Runs every libFuzzer program in $1 once over each file of its corpus folder in $2.
set -euo pipefail
bin_dir=$1
corpus_dir=$2
shopt -s nullglob
count=0
for fuzzer in "$bin_dir"/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="$corpus_dir/${name#fuzz_}"
  echo "== $name over $corpus"
  "$fuzzer" -runs=0 "$corpus"
  count=$((count + 1))
done
echo "$count fuzz targets replayed"
