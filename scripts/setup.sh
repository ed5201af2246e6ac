#!/usr/bin/env bash
# Installs from Debian's packages what the build, the tests and the benchmarks need.
# Idempotent: quiet and quick when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev
  libturbojpeg0-dev libfreetype-dev libpng-dev fonts-liberation2 imagemagick
  libx11-dev libxext-dev xvfb xauth openbox xdotool x11-utils python3-xlib
  clang libclang-rt-14-dev
  mktorrent transmission-cli python3-libtorrent aria2 opentracker nginx-light
  miniupnpd-nftables miniupnpc natpmpc iproute2 nftables libudt-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
