#!/usr/bin/env bash
# Soaks the optimised agent with every poller on and measures its memory.
#
# Builds the agent and the stand-ins in build/ through scripts/build.sh (with
# BM_BUILD_JOBS jobs, default 3), starts the stand-ins and the agent as
# run.sh does (scripts/lib/standins.sh; the scenario BM_RUN_SCENARIO names,
# default query-samples.json), runs the agent for BM_SOAK_MINUTES (default 40),
# samples Rss and Private_Dirty of /proc/<pid>/smaps_rollup every
# BM_SOAK_SAMPLE_SECONDS (default 30) into a CSV (BM_SOAK_CSV, default
# build/soak-<time>.csv; the agent's log goes beside it), stops the agent with
# SIGINT and prints the least-squares slope of each in MB per hour over the
# samples after the first BM_SOAK_WARMUP_MINUTES (default 5), and over the
# second half of them (at least six samples after the warm-up; a shorter soak
# is refused at once). Every server listens on a free loopback port, so soaks
# can run beside tests and other soaks.
#
# BM_SOAK_AGENT_ENV adds variables to the agent's clean environment, extra
# arguments go to the agent. For example, a heap profile every minute (the
# in-use figure of the dumps should stay flat):
#   BM_SOAK_AGENT_ENV="LD_PRELOAD=libtcmalloc.so.4 HEAPPROFILE=/tmp/agent HEAP_PROFILE_TIME_INTERVAL=60" \
#     bash scripts/soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${BM_SOAK_MINUTES:-40}
warmup_minutes=${BM_SOAK_WARMUP_MINUTES:-5}
every=${BM_SOAK_SAMPLE_SECONDS:-30}
scenario=${BM_RUN_SCENARIO:-query-samples.json}
csv=${BM_SOAK_CSV:-build/soak-$(date +%Y%m%d-%H%M%S).csv}
for setting in "BM_SOAK_MINUTES=$minutes" "BM_SOAK_WARMUP_MINUTES=$warmup_minutes"; do
  case ${setting#*=} in
    '' | *[!0-9]*) echo "soak.sh: ${setting%%=*} must be a whole number, not '${setting#*=}'" >&2; exit 1 ;;
  esac
done
case $every in
  '' | *[!0-9]* | 0) echo "soak.sh: BM_SOAK_SAMPLE_SECONDS must be a whole number of seconds above 0, not '$every'" >&2; exit 1 ;;
esac
# The fit needs six samples after the warm-up: a soak too short for that is
# refused before it starts rather than after.
if [ $(((minutes - warmup_minutes) * 60 / every + 1)) -lt 6 ]; then
  echo "soak.sh: $minutes min sampled every $every s leave fewer than 6 samples after the $warmup_minutes min" \
    "warm-up; for a short soak set BM_SOAK_WARMUP_MINUTES=0 and BM_SOAK_SAMPLE_SECONDS=5" >&2
  exit 1
fi

source scripts/lib/standins.sh
BM_BUILD_JOBS=${BM_BUILD_JOBS:-3} bash scripts/build.sh "${standin_targets[@]}"
mkdir -p "$(dirname "$csv")"

start_standins "$scenario" /dev/null
agent_files
# shellcheck disable=SC2086  # BM_SOAK_AGENT_ENV is a list of NAME=VALUE words
start_agent ${BM_SOAK_AGENT_ENV:-} -- "$@"
start_query_agent /dev/null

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
