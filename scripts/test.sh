#!/usr/bin/env bash
# Builds the sanitizer test build and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

bash scripts/fuzz.sh --corpus-only

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLAVETH_SANITIZE=ON -DPLAVETH_WERROR=ON \
  -DPLAVETH_BIN_DIR="$PWD/build/test/bin" >/dev/null
ninja -C build/test
ctest --test-dir build/test -j2 --output-on-failure --timeout 600
