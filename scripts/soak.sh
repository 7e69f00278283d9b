#!/usr/bin/env bash
# Soaks the optimised agent with every poller on and measures its memory.
#
# Builds the agent and the stand-ins in build/ (as scripts/build.sh does, with
# BM_BUILD_JOBS jobs, default 3), starts the stand-ins and the agent with
# run.sh's settings (the scenario BM_RUN_SCENARIO names, default
# query-samples.json), runs the agent for BM_SOAK_MINUTES (default 40),
# samples Rss and Private_Dirty of /proc/<pid>/smaps_rollup every
# BM_SOAK_SAMPLE_SECONDS (default 30) into a CSV (BM_SOAK_CSV, default
# build/soak-<time>.csv; the agent's log goes beside it), stops the agent with
# SIGINT and prints the least-squares slope of each in MB per hour over the
# samples after the first BM_SOAK_WARMUP_MINUTES (default 5), and over the
# second half of them. Every server listens on a free loopback port, so soaks
# can run beside tests and other soaks.
#
# BM_SOAK_AGENT_ENV adds variables to the agent's clean environment, extra
# arguments go to the agent. For example, a heap profile every minute (the
# in-use figure of the dumps should stay flat):
#   BM_SOAK_AGENT_ENV="LD_PRELOAD=libtcmalloc.so.4 HEAPPROFILE=/tmp/agent HEAP_PROFILE_TIME_INTERVAL=60" \
#     bash scripts/soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${BM_BUILD_JOBS:-3}" --target bm-mongo-metrics mongo-stand-in service-stand-in \
  aggregator-listener query-agent-stand-in

minutes=${BM_SOAK_MINUTES:-40}
warmup_minutes=${BM_SOAK_WARMUP_MINUTES:-5}
every=${BM_SOAK_SAMPLE_SECONDS:-30}
scenario=${BM_RUN_SCENARIO:-query-samples.json}
csv=${BM_SOAK_CSV:-build/soak-$(date +%Y%m%d-%H%M%S).csv}
mkdir -p "$(dirname "$csv")"
agent=./build/src/bm-mongo-metrics/bm-mongo-metrics
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME COMMAND...: as in run.sh, runs the command in the background and
# waits for its first line, which names its address.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.out" ] && return 0
    sleep 0.1
  done
  echo "soak.sh: $name did not start:" >&2
  cat "$work/$name.out" >&2
  exit 1
}
port_of() { head -n 1 "$work/$1.out" | sed -E 's/.*:([0-9]+)$/\1/'; }

# What the stand-ins print goes on growing for the whole soak: only the
# first line (the address) is kept.
start mongo ./build/tests/support/mongo_server/mongo-stand-in \
  --scenario "tests/support/mongo_server/scenarios/$scenario" --journal /dev/null
start service ./build/tests/support/service_stub/service-stand-in --host-id 42
start aggregator ./build/tests/support/aggregator/aggregator-listener
mongo_port=$(port_of mongo)
service_port=$(port_of service)
aggregator_port=$(port_of aggregator)

mkdir -p "$work/log" "$work/lock" "$work/run"
echo '{}' >"$work/agent.conf"
printf '{"host": "127.0.0.1", "port": "%s", "user": "admin", "pass": "stand-in-admin", "db": "admin"}\n' \
  "$mongo_port" >"$work/credentials.json"
chmod 600 "$work/credentials.json"

# shellcheck disable=SC2086  # BM_SOAK_AGENT_ENV is a list of NAME=VALUE words
env -i PATH="$PATH" HOME="$work" BM_API_TOKEN=demo-token ${BM_SOAK_AGENT_ENV:-} "$agent" \
  -config-file="$work/agent.conf" \
  -host-id 42 \
  -api-uri "http://127.0.0.1:$service_port/api" \
  -credentials-file "$work/credentials.json" \
  -aggr-uri "127.0.0.1:$aggregator_port" \
  -binding "127.0.0.1:$mongo_port" \
  -log-type stderr -log-dir "$work/log" -lock-dir "$work/lock" -run-dir "$work/run" \
  -get-databases-int 2s -get-tables-int 2s -long-running-event-threshold 2s \
  "$@" 2>"$work/agent.log" &
agent_pid=$!
pids+=("$agent_pid")
./build/tests/support/query_agent/query-agent-stand-in "$work/run/bm-mongo-metrics_42/ipc" >/dev/null 2>&1 &
pids+=($!)

echo "== soaking the agent (pid $agent_pid) for $minutes min against $scenario; samples every ${every} s in $csv"
echo "seconds,rss_kb,private_dirty_kb" >"$csv"
begin=$(date +%s)
end=$((begin + minutes * 60))
while :; do
  now=$(date +%s)
  kill -0 "$agent_pid" 2>/dev/null || { echo "soak.sh: the agent ended early; its log:" >&2; tail -n 20 "$work/agent.log" >&2; exit 1; }
  awk -v t=$((now - begin)) '/^Rss:/ {r = $2} /^Private_Dirty:/ {d = $2} END {print t "," r "," d}' \
    "/proc/$agent_pid/smaps_rollup" >>"$csv"
  [ "$now" -ge "$end" ] && break
  sleep "$every"
done
kill -INT "$agent_pid"
status=0
timeout 30 tail --pid="$agent_pid" -f /dev/null || status=$?
cp "$work/agent.log" "${csv%.csv}.agent.log"
echo "== the agent stopped (SIGINT); errors and warnings in its log (${csv%.csv}.agent.log):" \
  "$(grep -c -E '\[(ERROR|WARN|FATAL)' "$work/agent.log" || true)"

# Least-squares slope in MB per hour of each column after the warm-up, and
# over the second half of those samples alone: growth that levels off (an
# allocator's caches filling up) shows as a second-half slope near zero.
awk -F, -v skip=$((warmup_minutes * 60)) '
  function slope(from, to, c,   i, k, x, y, sx, sy, sxx, sxy) {
    for (i = from; i <= to; i++) {
      k++; x = t[i] / 3600; y = v[c, i] / 1024
      sx += x; sy += y; sxx += x * x; sxy += x * y
    }
    return (k * sxy - sx * sy) / (k * sxx - sx * sx)
  }
  NR > 1 && $1 >= skip { n++; t[n] = $1; v[2, n] = $2; v[3, n] = $3 }
  END {
    if (n < 6) { print "soak.sh: too few samples after the warm-up"; exit 1 }
    h = int(n / 2) + 1
    printf "== %d samples over %.1f min after %d s of warm-up; slopes over all of them (second half)\n",
      n, (t[n] - t[1]) / 60, skip
    printf "   Rss:           %d -> %d kB, slope %+.3f (%+.3f) MB/hour\n", v[2, 1], v[2, n], slope(1, n, 2), slope(h, n, 2)
    printf "   Private_Dirty: %d -> %d kB, slope %+.3f (%+.3f) MB/hour\n", v[3, 1], v[3, n], slope(1, n, 3), slope(h, n, 3)
  }' "$csv"
exit "$status"
