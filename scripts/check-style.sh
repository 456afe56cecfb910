#!/usr/bin/env bash
# The style checks: clang-format over the C and C++ sources, black and flake8 over the Python
# files, mypy over the package and its stubs.  All four run; the status is 1 when any fails.
# Settings: .clang-format, pyproject.toml (black, mypy), .flake8.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
run() {
    local name=$1
    shift
    if "$@"; then
        echo "style: $name: ok"
    else
        echo "style: $name: FAILED" >&2
        status=1
    fi
}

mapfile -t cxx < <(git ls-files '*.c' '*.h' '*.cpp' | grep -v '^fuzz/corpus/')
mapfile -t py < <(git ls-files '*.py' '*.pyi')

run clang-format clang-format --dry-run --Werror "${cxx[@]}"
run black black --check --quiet "${py[@]}"
run flake8 flake8 "${py[@]}"
run mypy mypy
exit $status
