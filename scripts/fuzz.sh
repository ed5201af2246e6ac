#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer) and runs them.
#   scripts/fuzz.sh [seconds] [target...]  fuzz each target that long (default 600 s; a target NAME is
#                                         tests/fuzz/NAME_fuzz.cpp; default all); new inputs go to build/fuzz/corpus-work
#   scripts/fuzz.sh --corpus-only         run every target over its committed inputs once (CI)
# Exits non-zero when a target crashes. PLAVETH_FUZZ_BUILD overrides the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLAVETH_FUZZ_BUILD:-$root/build/fuzz}
all_targets=()
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  all_targets+=("$name")
done

mode=fuzz
seconds=600
case "${1:-}" in
  --corpus-only) mode=corpus; shift ;;
  "" | *[!0-9]* | 0) ;;
  *) seconds=$1; shift ;;
esac
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DPLAVETH_FUZZ=ON -DPLAVETH_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mkdir -p "$build/artifacts"
common=(-timeout=10 -artifact_prefix="$build/artifacts/")

# Committed seeds of a target; the metainfo target also takes the unit tests' bad-input corpus.
seed_dirs() {
  echo "$root/tests/fuzz/corpus/$1"
  [ "$1" = metainfo ] && [ -d "$root/tests/BASE/corpus/metainfo" ] && echo "$root/tests/BASE/corpus/metainfo"
  return 0
}

for target in "${targets[@]}"; do
  cmake --build "$build" --target "${target}_fuzz"
  bin=$build/bin/${target}_fuzz
  mapfile -t seeds < <(seed_dirs "$target")
  if [ "$mode" = corpus ]; then
    inputs=()
    for dir in "${seeds[@]}"; do inputs+=("$dir"/*); done
    "$bin" "${common[@]}" "${inputs[@]}"
  else
    work=$build/corpus-work/$target
    mkdir -p "$work"
    cp -n "${seeds[0]}"/* "$work"/
    "$bin" "${common[@]}" -max_len=8192 -max_total_time="$seconds" -print_final_stats=1 "$work" "${seeds[@]:1}"
  fi
done
