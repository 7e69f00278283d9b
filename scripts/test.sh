#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# tree of its own (build-asan/) and runs every test there. Extra arguments go
# to ctest (e.g. -L log).
#
#   BM_SANITIZE= bash scripts/test.sh   runs the suite in the plain optimised
#                                       build/ instead (faster; also runs the
#                                       tcmalloc heap-profile test)
#   CI=true bash scripts/test.sh        then smoke-runs every fuzz target
#                                       (BM_FUZZ_SECONDS each, 30 by default)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${BM_SANITIZE-address,undefined}
if [ -n "$sanitize" ]; then
  dir=build-asan
  bash scripts/install-deps.sh
  # -O1 keeps the sanitized build and its stack traces quick; the benchmarks
  # are only compiled here, so that a change that breaks one shows.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DBM_SANITIZE="$sanitize" >/dev/null
  # A leak or an error of undefined behaviour fails the test that meets it.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  cmake --build "$dir" -j"$(nproc)"
else
  dir=build
  bash scripts/build.sh
fi
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" "$@")

if [ "${CI:-}" = "true" ] && [ $# -eq 0 ]; then
  bash scripts/fuzz.sh "${BM_FUZZ_SECONDS:-30}"
fi
