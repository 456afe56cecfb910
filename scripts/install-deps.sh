#!/usr/bin/env bash
# Installs everything Kirva builds, tests, fuzzes and benchmarks with, from Debian's packages.
# Idempotent: packages already present are left alone, so a second run is quick.
set -euo pipefail

packages=(
  cmake make g++ clang libclang-rt-14-dev pkg-config
  libsndfile1-dev libfftw3-dev libgtk2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xfonts-base sox python3 python3-soundfile python3-numpy python3-scipy
  libcli11-dev nlohmann-json3-dev libcairo2-dev libpng-dev libfreetype-dev fonts-dejavu-core
  python3-dev pybind11-dev python3-pytest python3-matplotlib
  python3-dask python3-distributed python3-psutil
  python3-pandas python3-jinja2 python3-selenium chromium chromium-driver
  clang-format black flake8 mypy
  libasound2-dev alsa-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
