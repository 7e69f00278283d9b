#!/usr/bin/env bash
# Builds the agent and runs it. Without arguments it shows its version and usage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ $# -eq 0 ]; then
  ./build/src/bm-mongo-metrics/bm-mongo-metrics -version
  exec ./build/src/bm-mongo-metrics/bm-mongo-metrics -help
fi
exec ./build/src/bm-mongo-metrics/bm-mongo-metrics "$@"
