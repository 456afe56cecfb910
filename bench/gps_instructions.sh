#!/bin/sh
# Instructions per frame of each GPS demodulator on one minute of stereo 48 kHz, GPS channel
# and noise channel, counted by callgrind: a figure that a loaded machine does not disturb.
# Usage: bench/gps_instructions.sh [build dir]   (needs valgrind)
set -eu
build=${1:-build}
program="$build/bench/kirva-gps-decode-once"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
frames=2880000
for demodulator in before reference plain narrow fast; do
    for channel in gps noise; do
        valgrind --tool=callgrind --toggle-collect='decode_gps_block*' \
            --callgrind-out-file="$out/cg" "$program" "$demodulator" "$channel" \
            >/dev/null 2>"$out/log"
        total=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/log")
        awk -v d="$demodulator" -v c="$channel" -v t="$total" -v f="$frames" \
            'BEGIN { printf "%-10s %-6s %12d instructions  %6.2f per frame\n", d, c, t, t / f }'
    done
done
