#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds and runs a C program against it
# through pkg-config, as a station tool would.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name kirva.pc -printf '%h\n' | head -n 1)
export PKG_CONFIG_PATH="$libdir"
echo "exported by the installed library:"
nm -D --defined-only "$prefix"/lib*/libkirva.so.1 | awk '$2 == "T" {print "  " $3}'
for source in tests/c_api_test.c examples/*.c; do
  [ -f "$source" ] || continue
  exe="$prefix/$(basename "$source" .c)"
  cc -std=c11 -Wall -Wextra -Werror "$source" -o "$exe" $(pkg-config --cflags --libs kirva)
  echo "built $(basename "$source") against the installed library"
done
LD_LIBRARY_PATH="$(dirname "$libdir")" "$prefix/c_api_test"
# The installed toolbox finds the installed library by itself, and every installed program has
# its manual page.
if [ -x "$prefix/bin/kirva" ]; then
  "$prefix/bin/kirva" --version
fi
for program in "$prefix"/bin/*; do
  page="$prefix/share/man/man1/$(basename "$program").1"
  [ -f "$page" ] || { echo "missing manual page: $page" >&2; exit 1; }
  echo "manual page $(basename "$page") installed"
done

# The README's station workflow, from the installed programs alone (PATH at the prefix), in a
# folder outside the source and build trees.
if [ -x "$prefix/bin/kirva" ]; then
  workdir="$prefix/readme-workflow"
  mkdir -p "$workdir"
  awk '/<!-- workflow:/ {on = 1; next} /<!-- end of workflow/ {on = 0}
       on && /^```/ {code = !code; next} on && code' README.md > "$workdir/workflow.sh"
  grep -q 'kirva simulate' "$workdir/workflow.sh"
  (cd "$workdir" && env PATH="$prefix/bin:/usr/bin:/bin" bash -euo pipefail workflow.sh >/dev/null)
  test -s "$workdir/workflow/spectrogram.png"
  echo "the README's workflow ran from the installed prefix"
fi

# The Python package, when the build has it: Debian's interpreter imports it from the prefix,
# outside the source and build trees, and its module loads the prefix's libkirva.so.1.
package=$(find "$prefix" -path '*-packages/kirva/__init__.py' -printf '%h\n' | head -n 1)
if [ -n "$package" ]; then
  site=$(dirname "$package")
  echo "Python package installed in ${site#$prefix/}"
  (cd "$prefix" && env -u PYTHONPATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 - "$prefix" <<'PY'
import sys
import numpy as np
import kirva
prefix = sys.argv[1]
assert kirva.__file__.startswith(prefix), kirva.__file__
with open("/proc/self/maps") as maps:
    libs = {line.split()[-1] for line in maps if "libkirva.so" in line}
assert libs and all(lib.startswith(prefix) for lib in libs), libs
s = kirva.spectrogram(np.ones(64), 8000.0, 16, 8)
assert s.magnitude.shape == (9, 7)
print("imported kirva from the installed prefix:", kirva.__file__)
PY
  )
fi

# kirva-archive from the prefix finds the prefix's package by itself (no PYTHONPATH).
if [ -x "$prefix/bin/kirva-archive" ]; then
  recordings="$prefix/archive-check"
  mkdir -p "$recordings"
  /usr/bin/python3 -c 'import sys, numpy, soundfile; soundfile.write(sys.argv[1], numpy.zeros(800, numpy.int16), 8000, subtype="PCM_16")' \
    "$recordings/RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav"
  (cd / && env -u PYTHONPATH "$prefix/bin/kirva-archive" summary "$recordings" \
    --out "$prefix/archive.csv" --workers 0)
  grep -q "^$recordings/RAD_BEDOUR_20120101_0000_BEABCD_SYS001.wav,.*,wav,8000.0,1,800," \
    "$prefix/archive.csv"
  # The health site needs its installed templates.
  (cd / && env -u PYTHONPATH "$prefix/bin/kirva-archive" report "$prefix/archive.csv" \
    -o "$prefix/health")
  # A tenth of a second without PPS marks: the day is a timing fault, never ok.
  grep -q 'data-station="BEABCD" data-day="2012-01-01" data-state="timing"' "$prefix/health/index.html"
  echo "kirva-archive ran from the installed prefix"
fi
echo "install check passed"
