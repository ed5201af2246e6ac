#!/usr/bin/env bash
# Builds the metainfo fuzz target with clang and runs it.
#   scripts/fuzz.sh [seconds]      fuzz for that long (default 600); new inputs go to build/fuzz/corpus-work
#   scripts/fuzz.sh --corpus-only  run the committed inputs once each (CI)
# Exits non-zero when the target crashes. PLAVETH_FUZZ_BUILD overrides the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLAVETH_FUZZ_BUILD:-$root/build/fuzz}
corpus=$root/tests/fuzz/corpus/metainfo
# Bad-input metainfo of the unit tests: extra seeds, never written to.
extra=$root/tests/BASE/corpus/metainfo
extras=()
[ -d "$extra" ] && extras=("$extra")

mode=fuzz
seconds=600
case "${1:-}" in
  "") ;;
  --corpus-only) mode=corpus ;;
  *[!0-9]* | 0) echo "usage: $0 [seconds | --corpus-only]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DPLAVETH_FUZZ=ON -DPLAVETH_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target metainfo_fuzz
bin=$build/bin/metainfo_fuzz
[ -x "$bin" ] || bin=$(find "$build" -type f -name metainfo_fuzz -perm -u+x | head -n 1)

mkdir -p "$build/artifacts"
common=(-timeout=10 -artifact_prefix="$build/artifacts/")

if [ "$mode" = corpus ]; then
  inputs=("$corpus"/*)
  [ ${#extras[@]} -eq 0 ] || inputs+=("$extra"/*)
  exec "$bin" "${common[@]}" "${inputs[@]}"
fi

work=$build/corpus-work
mkdir -p "$work"
cp -n "$corpus"/* "$work"/
exec "$bin" "${common[@]}" -max_len=8192 -max_total_time="$seconds" -print_final_stats=1 "$work" ${extras[@]+"${extras[@]}"}
