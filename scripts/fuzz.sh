#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer) and runs them.
#   scripts/fuzz.sh [seconds] [target...]  fuzz each target that long (default 600 s; a target NAME is
#                                         tests/fuzz/NAME_fuzz.cpp; default all); new inputs go to build/fuzz/corpus-work
#   scripts/fuzz.sh --corpus-only         run every target over its committed inputs once (CI)
#   scripts/fuzz.sh --coverage [target...]
#                                         run each target over its committed inputs once and list the
#                                         functions they reach: "hits edges-reached/edges name", by name
# Inputs may grow to the 8 KiB cap (64 KiB for the codec, whose streams must be long to rebuild its
# tree) from the first run (-len_control=0). Every sanitizer report stops the run (the build does
# not recover from one) and leaves its input in build/fuzz/artifacts.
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
  --coverage) mode=coverage; shift ;;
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

# The input-size cap of a target.
max_len() {
  case "$1" in
    lzhuf) echo 65536 ;;
    *) echo 8192 ;;
  esac
}

for target in "${targets[@]}"; do
  cmake --build "$build" --target "${target}_fuzz"
  bin=$build/bin/${target}_fuzz
  mapfile -t seeds < <(seed_dirs "$target")
  inputs=()
  for dir in "${seeds[@]}"; do inputs+=("$dir"/*); done
  if [ "$mode" = corpus ]; then
    "$bin" "${common[@]}" "${inputs[@]}"
  elif [ "$mode" = coverage ]; then
    echo "== $target: functions reached by the committed inputs"
    "$bin" "${common[@]}" -runs=0 -print_coverage=1 "${seeds[@]}" 2>&1 |
      sed -n 's/^COVERED_FUNC: hits: \([0-9]*\) edges: \([0-9/]*\) \(.*\) [^ ]*$/\1 \2 \3/p' | sort -k3
  else
    work=$build/corpus-work/$target
    mkdir -p "$work"
    cp -n "${seeds[0]}"/* "$work"/
    "$bin" "${common[@]}" -max_len="$(max_len "$target")" -len_control=0 -max_total_time="$seconds" -print_final_stats=1 "$work" "${seeds[@]:1}"
  fi
done
