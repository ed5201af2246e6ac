#!/usr/bin/env bash
# Builds the sanitizer test build and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

bash scripts/fuzz.sh --corpus-only

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLAVETH_SANITIZE=ON -DPLAVETH_WERROR=ON \
  -DPLAVETH_BIN_DIR="$PWD/build/test/bin" >/dev/null
ninja -C build/test

# Optimised code meets warnings that the sanitizer build does not: the release build of the
# programs, tests and benchmarks must compile without any.
cmake -S . -B build/test-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLAVETH_BENCH=ON -DPLAVETH_WERROR=ON \
  -DPLAVETH_BIN_DIR="$PWD/build/test-release/bin" >/dev/null
ninja -C build/test-release

tests=(ctest --test-dir build/test -j2 --output-on-failure --timeout 600)

# The suite runs with its clocks near zero, as on a machine that booted seconds ago: in a time
# namespace whose monotonic and boot clocks are set back by the uptime less a few seconds.
uptime=$(cut -d. -f1 /proc/uptime)
back=$((uptime - 5))
clocks=(unshare -T --monotonic=-"$back" --boottime=-"$back")
if [ "$back" -le 0 ]; then
  echo "test: clocks as they are (booted ${uptime} s ago)"
  "${tests[@]}"
elif [ "$(id -u)" -eq 0 ] && "${clocks[@]}" true 2>/dev/null; then
  echo "test: clocks set back by ${back} s (as if booted 5 s ago)"
  "${clocks[@]}" "${tests[@]}"
else
  echo "test: clocks as they are, ${uptime} s after boot (a time namespace needs root and unshare -T)"
  "${tests[@]}"
fi
