#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, then runs each for a while.
#
#   bash scripts/fuzz.sh [seconds-per-target] [name...]
#
# 30 seconds each and every target by default; names pick targets (recordstream
# runs fuzz/recordstream_fuzz.cc). Each target starts from its seeds
# (fuzz/corpus/<name>/ and what its seed generator writes) and keeps what it
# finds in build-fuzz/corpus/<name>/, so a later run goes on from there. An
# input that crashes is saved as build-fuzz/artifacts/<name>-crash-<hash>;
# rerun it with `build-fuzz/fuzz/<name>_fuzz <file>`. Exits 1 when any target
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

seconds=${1:-30}
[ $# -gt 0 ] && shift
if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for f in fuzz/*.cmake; do names+=("$(basename "$f" .cmake)"); done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi

out=build-fuzz
cmake -S . -B "$out" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DBM_SANITIZE=address,undefined -DBM_FUZZ=ON -DBM_BUILD_TESTS=OFF -DBM_BUILD_BENCH=OFF >/dev/null
targets=()
for name in "${names[@]}"; do
  [ -f "fuzz/$name.cmake" ] || { echo "fuzz.sh: no fuzz/$name.cmake" >&2; exit 2; }
  targets+=("${name}_fuzz")
  [ -f "fuzz/${name}_seeds.cc" ] && targets+=("${name}_seeds")
done
cmake --build "$out" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p "$out/artifacts"
failed=()
for name in "${names[@]}"; do
  corpus=$out/corpus/$name
  seeds=$out/seeds/$name
  mkdir -p "$corpus" "$seeds"
  dirs=("$corpus")
  [ -d "fuzz/corpus/$name" ] && dirs+=("fuzz/corpus/$name")
  if [ -x "$out/fuzz/${name}_seeds" ]; then
    "$out/fuzz/${name}_seeds" "$seeds"
    dirs+=("$seeds")
  fi
  echo "== fuzzing $name for ${seconds} s"
  # New inputs go to the first directory; the others are only read. Without
  # -fork the first crash ends the run.
  if "$out/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name-" "${dirs[@]}" >"$out/$name.log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^Done ' "$out/$name.log" || true
  else
    failed+=("$name")
    tail -n 60 "$out/$name.log"
    echo "== $name FAILED (whole log: $out/$name.log)"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: ${#names[@]} targets clean"
