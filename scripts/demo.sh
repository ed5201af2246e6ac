#!/usr/bin/env bash
# Builds everything (release programs in build/bin) and runs the main job on a sample torrent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLAVETH_BENCH=ON -DPLAVETH_TESTS=OFF \
  -DPLAVETH_BIN_DIR="$PWD/build/bin" >/dev/null
ninja -C build/release

sample=build/sample
rm -rf "$sample" && mkdir -p "$sample/content/docs"
head -c 3000000 /dev/urandom >"$sample/content/video.bin"
echo "Plaveth sample content" >"$sample/content/docs/readme.txt"
mktorrent -l 18 -a http://127.0.0.1:6969/announce -o "$sample/sample.torrent" "$sample/content" >/dev/null
echo "Sample torrent: $sample/sample.torrent"
build/bin/plaveth-meta "$sample/sample.torrent"
echo "Checking the sample's data in place:"
build/bin/plaveth-meta "$sample/sample.torrent" --check "$sample"
