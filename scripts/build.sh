#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything in build/,
# or only the targets named as arguments, with BM_BUILD_JOBS jobs (default:
# one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build build -j"${BM_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
