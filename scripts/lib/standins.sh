# shellcheck shell=bash
# The agent against the project's stand-ins, on loopback ports: sourced by
# scripts/run.sh and scripts/soak.sh from the repository's top, after the
# build (standin_targets names what they need of it).
#
# Sourcing makes a work folder ($work), removed on exit with every process
# recorded in $pids (each is sent SIGINT and given 10 s to end, then killed).
# Then, in this order:
#   start_standins SCENARIO JOURNAL   the MongoDB stand-in serving SCENARIO (a
#                                     file of tests/support/mongo_server/scenarios)
#                                     with its journal in JOURNAL, the service
#                                     stand-in and the aggregator listener; sets
#                                     mongo_port, service_port, aggregator_port
#   agent_files                       the agent's folders, an empty configuration
#                                     and the stand-in's credentials
#   start_agent [NAME=VALUE...] -- [ARG...]
#                                     the agent in the background with the
#                                     settings below, in a clean environment
#                                     with NAME=VALUE added, ARGs appended and
#                                     its log in $work/agent.log; sets agent_pid
#   start_query_agent OUT             the query-agent stand-in on the agent's
#                                     local link, its output in OUT
# The settings: host id 42, the database and collection lists read every 2 s
# instead of 5 s (so that size metrics show within a short run), and an
# operation running over 2 s raising a "Long Running Query" event.

# shellcheck disable=SC2034  # used by the scripts that source this one
standin_targets=(bm-mongo-metrics mongo-stand-in service-stand-in aggregator-listener query-agent-stand-in)
agent=./build/src/bm-mongo-metrics/bm-mongo-metrics
host_id=42

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME COMMAND...: runs the command in the background with its output in
# $work/NAME.out and waits for its first line, which names its address.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.out" ] && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): $name did not start:" >&2
  cat "$work/$name.out" >&2
  exit 1
}

# The port at the end of a stand-in's first line.
port_of() { head -n 1 "$work/$1.out" | sed -E 's/.*:([0-9]+)$/\1/'; }

start_standins() {
  start mongo ./build/tests/support/mongo_server/mongo-stand-in \
    --scenario "tests/support/mongo_server/scenarios/$1" --journal "$2"
  start service ./build/tests/support/service_stub/service-stand-in --host-id "$host_id"
  start aggregator ./build/tests/support/aggregator/aggregator-listener
  mongo_port=$(port_of mongo)
  service_port=$(port_of service)
  aggregator_port=$(port_of aggregator)
}

agent_files() {
  mkdir -p "$work/log" "$work/lock" "$work/run"
  echo '{}' >"$work/agent.conf"
  printf '{"host": "127.0.0.1", "port": "%s", "user": "admin", "pass": "stand-in-admin", "db": "admin"}\n' \
    "$mongo_port" >"$work/credentials.json"
  chmod 600 "$work/credentials.json"
}

start_agent() {
  local env_words=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    env_words+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  # A clean environment, so that no BM_* variable of the caller changes the run.
  env -i PATH="$PATH" HOME="$work" BM_API_TOKEN=demo-token "${env_words[@]}" "$agent" \
    -config-file="$work/agent.conf" \
    -host-id "$host_id" \
    -api-uri "http://127.0.0.1:$service_port/api" \
    -credentials-file "$work/credentials.json" \
    -aggr-uri "127.0.0.1:$aggregator_port" \
    -binding "127.0.0.1:$mongo_port" \
    -log-type stderr -log-dir "$work/log" -lock-dir "$work/lock" -run-dir "$work/run" \
    -get-databases-int 2s -get-tables-int 2s -long-running-event-threshold 2s \
    "$@" 2>"$work/agent.log" &
  agent_pid=$!
  pids+=("$agent_pid")
}

start_query_agent() {
  ./build/tests/support/query_agent/query-agent-stand-in "$work/run/bm-mongo-metrics_$host_id/ipc" >"$1" 2>&1 &
  pids+=($!)
}
