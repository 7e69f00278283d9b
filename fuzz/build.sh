#!/usr/bin/env bash
# Builds the libFuzzer target of the link's record-stream decoder, with
# AddressSanitizer and UndefinedBehaviorSanitizer, and its seed corpus. It is
# not part of the CMake build or CI. Needs clang (apt-get install clang).
#
#   bash fuzz/build.sh
#   build-fuzz/recordstream_fuzz build-fuzz/corpus -max_total_time=300
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${CXX:-clang++}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz/build.sh: $CXX not found; install clang" >&2
  exit 1
fi
out=build-fuzz
mkdir -p "$out/corpus"
sources=(src/common/recordstream.cc src/kit/error.cc src/kit/fmt.cc)
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Isrc)
"$CXX" "${flags[@]}" -fsanitize=fuzzer,address,undefined fuzz/recordstream_fuzz.cc "${sources[@]}" \
  -o "$out/recordstream_fuzz"
"$CXX" "${flags[@]}" fuzz/recordstream_seeds.cc "${sources[@]}" -o "$out/recordstream_seeds"
"$out/recordstream_seeds" "$out/corpus"
echo "built $out/recordstream_fuzz; seeds in $out/corpus"
