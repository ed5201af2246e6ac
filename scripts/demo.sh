#!/usr/bin/env bash
# Builds everything (release programs in build/bin) and runs the main job: plaveth downloads a
# sample torrent from a swarm on this machine's loopback (opentracker and a libtorrent seed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLAVETH_BENCH=ON -DPLAVETH_TESTS=OFF \
  -DPLAVETH_BIN_DIR="$PWD/build/bin" >/dev/null
ninja -C build/release

python=/usr/bin/python3
sample=build/sample
rm -rf "$sample" && mkdir -p "$sample/content/docs"
head -c 32000000 /dev/urandom >"$sample/content/video.bin"
echo "Plaveth sample content" >"$sample/content/docs/readme.txt"
: >"$sample/content/docs/empty.txt"
tracker_port=$($python -c 'import sys; sys.path.insert(0, "tests/interop"); import interop_util; print(interop_util.free_port())')
mktorrent -l 18 -a "http://127.0.0.1:$tracker_port/announce" -o "$sample/sample.torrent" "$sample/content" >/dev/null
echo "Sample torrent: $sample/sample.torrent"
build/bin/plaveth-meta "$sample/sample.torrent"

# The swarm: opentracker on the torrent's tracker port and a seed limited to 8 MB/s, so that the
# progress shows for a few seconds.
$python scripts/local_swarm.py "$sample/sample.torrent" "$sample" 8000000 >"$sample/swarm.log" 2>&1 &
swarm=$!
stop_swarm() {
  kill "$swarm" 2>/dev/null || true
  wait "$swarm" 2>/dev/null || true
  echo "Local swarm stopped."
}
trap stop_swarm EXIT
for _ in $(seq 600); do
  grep -q "^metainfo " "$sample/swarm.log" && break
  kill -0 "$swarm" 2>/dev/null || { cat "$sample/swarm.log"; exit 1; }
  sleep 0.1
done
cat "$sample/swarm.log"

same_as_sample() {
  (cd "$sample/content" && find . -type f) | while read -r file; do
    cmp "$sample/content/$file" "$1/content/$file"
  done
  echo "Every file of the download matches the sample byte for byte: $1/content"
}

echo "Downloading with plaveth (peers found through the tracker):"
build/bin/plaveth "$sample/sample.torrent" --save "$sample/download" --no-port-mapping
same_as_sample "$sample/download"

# A publisher's executable: the sample settings, naming the metainfo's URL, and its skin packed into
# plaveth.
metainfo_url=$(sed -n 's/^metainfo //p' "$sample/swarm.log")
sed -e "s|http://127.0.0.1:8080/sample.torrent|$metainfo_url|" -e "s|<AllowLocalIP>FALSE|<AllowLocalIP>TRUE|" \
  samples/settings.xml >"$sample/settings.xml"
skin=()
for picture in samples/*.bmp samples/*.jpg samples/*.ico; do skin+=(--add "$picture"); done
build/bin/plaveth-pack --settings "$sample/settings.xml" "${skin[@]}" -o "$sample/plaveth-sample"
echo "Packed executable: $sample/plaveth-sample (settings.xml and the sample skin inside); running it in the terminal:"
"$sample/plaveth-sample" --save "$sample/packed-download" --headless --no-port-mapping
same_as_sample "$sample/packed-download"

# The same executable with its window, the download limited to 2 MB/s so that the progress shows. On
# a desktop the window opens; without a display it runs under a private Xvfb and is photographed.
echo "The packed executable with its window, downloading into $sample/window-download at 2 MB/s:"
window=(--save "$sample/window-download" --down-throttle 2000 --no-port-mapping)
if [ -n "${DISPLAY:-}" ]; then
  echo "Close the window (OK, Cancel or its close box) once the download is complete."
  if "$sample/plaveth-sample" "${window[@]}"; then
    same_as_sample "$sample/window-download"
  else
    echo "The window was closed before the download was complete."
  fi
else
  echo "No display: running it under Xvfb and taking screenshots of the window."
  $python scripts/demo_window.py "$sample/plaveth-sample" build/bin/plaveth-preview "$sample/screenshots" "${window[@]}"
  same_as_sample "$sample/window-download"
fi
