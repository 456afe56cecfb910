#!/usr/bin/env bash
# libkirva exports exactly the functions that kirva.h declares: nothing internal leaks out and
# nothing public is missing.
set -euo pipefail
lib=$1
header=$2
declared=$(grep -oE '\b(kirva|stft)_[a-z_0-9]+ *\(' "$header" | tr -d ' (' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_' | sort -u)
status=0
for sym in $exported; do
  if ! grep -qx "$sym" <<<"$declared"; then
    echo "exported but not public: $sym"
    status=1
  fi
done
for sym in $declared; do
  if ! grep -qx "$sym" <<<"$exported"; then
    echo "public but not exported: $sym"
    status=1
  fi
done
echo "$(wc -w <<<"$exported") symbols exported"
exit $status
