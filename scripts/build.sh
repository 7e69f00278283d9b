#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything in build/.
# BM_BUILD_JOBS sets the number of parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${BM_BUILD_JOBS:-$(nproc)}"
