#!/usr/bin/env bash
# Builds the agent and runs it.
#
# With arguments, they go to the agent as they are:
#   bash scripts/run.sh -host-id 42 -api-uri https://... -credentials-file ...
#
# Without arguments it shows the agent's main job on this machine, with no
# MongoDB server installed: it starts the project's MongoDB wire-protocol
# stand-in (a recorded replica-set primary that also answers explains, or the
# scenario BM_RUN_SCENARIO names), a stand-in of the monitoring service, an
# aggregator listener and a stand-in of the query agent on the local link, all
# on loopback ports, runs the agent against them for about 18 seconds (the
# first feature states go out after 15), stops it with SIGINT and shows what
# reached the service (the server's variables, query digests, explained query
# samples and events among it), the aggregator and the query agent. The
# stand-ins and the agent's settings are in scripts/lib/standins.sh, which
# soak.sh shares: the database and collection lists are read every 2 s
# instead of 5 s, so that size metrics show within the run, and an operation
# running over 2 s raises a "Long Running Query" event.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

if [ $# -gt 0 ]; then
  exec ./build/src/bm-mongo-metrics/bm-mongo-metrics "$@"
fi

run_seconds=${BM_RUN_SECONDS:-18}
# Another server of tests/support/mongo_server/scenarios, e.g.
# configsvr-balancing.json (balancer rounds) or mongos.json (a router's pools).
scenario=${BM_RUN_SCENARIO:-query-samples.json}
source scripts/lib/standins.sh

start_standins "$scenario" "$work/mongo-commands.jsonl"
agent_files
# A fault file as a sibling agent on this host leaves it: the agent passes the
# event on to its fault watch ("acknowledged fault" in its log) and removes
# the file about 6 s later.
sibling_fault="$work/log/bm-sibling-agent-0123456789abcdef0123456789abcdef.fault"
printf '{"start":%d,"uuid":"0123456789abcdef0123456789abcdef","host":42,"type":"MongoDB Server Stall","category":"stall","group":"","metric":"mongo.status.opcounters.total","duration":3,"level":"warn","score":7.25,"digest":"0","message":"MongoDB Server Stall - Duration 3.00s, Severity 7.25","meta":""}\n' \
  "$(date +%s)" >"$sibling_fault"

echo "== MongoDB stand-in on 127.0.0.1:$mongo_port, service stand-in on 127.0.0.1:$service_port," \
  "aggregator listener on 127.0.0.1:$aggregator_port"
echo "== running bm-mongo-metrics for ${run_seconds} s, then SIGINT"
start_agent --
# The query agent dials the agent's local link and sends three query samples.
start_query_agent "$work/query-agent.out"
sleep "$run_seconds"
kill -INT "$agent_pid"
status=0
wait "$agent_pid" || status=$?
sleep 0.3  # the stand-ins print what arrived within 0.2 s

# Long lines (the option report) are cut for the screen.
cut_lines() { cut -c 1-220; }
echo
echo "== the agent's log"
cut_lines <"$work/agent.log"
echo
echo "== what reached the service (method, path, body)"
tail -n +2 "$work/service.out" | cut_lines
echo
echo "== what reached the aggregator (time stamp, host, type, metric, value)"
points=$(tail -n +2 "$work/aggregator.out" | grep -c ' host=' || true)
status_names=$(tail -n +2 "$work/aggregator.out" | awk '/ host=/ && $4 ~ /^mongo\.status\./ {print $4}' | sort -u | wc -l)
echo "   $points points in all; the server's status once a second under $status_names distinct mongo.status. names,"
echo "   for example (the last value of each):"
for name in uptime connections.current connections.available opcounters.total opcounters.query \
  inflight_ops.total network.bytes_in wired_tiger.cache.bytes_in_cache locks.global.acquire_count.intent_shared; do
  grep " mongo\.status\.$name " "$work/aggregator.out" | tail -n 1 | cut_lines
done
echo "   and the other metrics (current operations, sizes, the agent's own):"
tail -n +2 "$work/aggregator.out" | awk '/ host=/ && $4 !~ /^mongo\.status\./ {print "     " $4}' | sort -u
echo
echo "== what the query agent sent over the local link and got back"
cat "$work/query-agent.out"
echo
echo "== the commands the MongoDB stand-in received (count, name)"
sed -E 's/.*"command":"([^"]*)".*/\1/' "$work/mongo-commands.jsonl" | sort | uniq -c
echo "== the sibling's fault file: $([ -e "$sibling_fault" ] && echo "still there" || echo "removed by the agent")"
echo "== the agent exited with status $status"
