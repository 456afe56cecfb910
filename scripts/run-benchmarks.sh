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
# The Python package against python-soundfile, scipy and a C++ loop over the library.
if [ -f "$build/python/kirva/__init__.py" ]; then
  echo "== bench_python.py"
  PYTHONPATH="$build/python" /usr/bin/python3 bench/bench_python.py \
    --decode-loop "$build/bench/kirva-decode-loop"
fi
# kirva.Archive: a window across three recordings against the same frames from one.
if [ -f "$build/python/kirva/_archive_window.py" ]; then
  echo "== bench_archive_window.py"
  PYTHONPATH="$build/python" /usr/bin/python3 bench/bench_archive_window.py
fi
# kirva-archive on a LocalCluster: two workers against one, worker memory against recordings.
if [ -f "$build/python/kirva/archive.py" ] && [ -x "$build/src/kirva" ]; then
  echo "== bench_archive.py"
  /usr/bin/python3 bench/bench_archive.py --build "$build"
fi
# kirva-archive report on a network's year: time and peak memory against pandas reading the table.
if [ -f "$build/python/kirva/_report.py" ]; then
  echo "== bench_report_site.py"
  /usr/bin/python3 bench/bench_report_site.py --build "$build"
fi
