#!/usr/bin/env python3
"""Converts recorded MongoDB replies into canonical extended JSON for the stand-in.

The recordings come in three JSON dialects that lose BSON types in different
ways (see ORIGIN.md). This script reads each one, restores the types it can
(from the dialect's own markers, from type hints by path, and from the one
canonical capture), and writes one canonical extended JSON document per reply.

It ran once; the output is committed under replies/. Run it again only to
re-create that output, from this folder, with the recordings' folder that
lies beside the repository (../shared/fixtures/mongo-replies from its root):

    python3 convert_replies.py ../../../../shared/fixtures/mongo-replies replies

Numbers that carry no type of their own become int32 when they fit and int64
otherwise (the server's own rule for most counters), doubles when written with
a fraction or an exponent, unless a hint for their path says otherwise.
"""

import base64
import datetime
import fnmatch
import json
import os
import re
import sys

INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1

# ---- hints ------------------------------------------------------------------
# (path pattern, type). A path is the dotted chain of keys, array elements
# counting as "*"-matchable segments; "**" matches any number of segments.
COMMON_HINTS = [
    ("ok", "double"),
    ("$clusterTime.signature.keyId", "int64"),
    ("$gleStats.lastOpTime", "timestamp"),
]

SERVER_STATUS_HINTS = [
    ("uptime", "double"),
    ("uptimeMillis", "int64"),
    ("uptimeEstimate", "int64"),
    ("pid", "int64"),
    ("globalLock.totalTime", "int64"),
    ("globalLock.lockTime", "int64"),
    ("locks.**", "int64"),
    ("network.**", "int64"),
    ("opLatencies.**", "int64"),
    ("metrics.**", "int64"),
    ("transactions.**", "int64"),
    ("electionMetrics.averageCatchUpOps", "double"),
    ("electionMetrics.**", "int64"),
    ("tcmalloc.tcmalloc.release_rate", "double"),
    ("tcmalloc.**", "int64"),
    ("repl.electionId", "oid"),
    ("shardingStatistics.**", "int64"),
    ("oplogTruncation.**", "int64"),
    ("opReadConcernCounters.**", "int64"),
    ("twoPhaseCommitCoordinator.**", "int64"),
    ("flowControl.locksPerOp", "double"),
    ("flowControl.isLaggedTimeMicros", "int64"),
    ("flowControl.timeAcquiringMicros", "int64"),
    ("extra_info.*_us", "int64"),
    ("backgroundFlushing.average_ms", "double"),
    ("dur.journaledMB", "double"),
    ("dur.writeToDataFilesMB", "double"),
    ("dur.compression", "double"),
    ("indexCounters.missRatio", "double"),
]

REPL_STATUS_HINTS = [
    ("term", "int64"),
    ("heartbeatIntervalMillis", "int64"),
    ("members.*.health", "double"),
    ("members.*.pingMs", "int64"),
    ("members.*.configTerm", "int64"),
    ("electionCandidateMetrics.electionTerm", "int64"),
    ("electionCandidateMetrics.electionTimeoutMillis", "int64"),
    ("electionCandidateMetrics.numCatchUpOps", "int64"),
    ("electionCandidateMetrics.priorityAtElection", "double"),
]

CURRENT_OP_HINTS = [
    ("**.secs_running", "int64"),
    ("**.microsecs_running", "int64"),
    ("**.lockStats.**", "int64"),
    ("**.waitingForLatch.timestamp", "date"),
]


def seed_hints_from_canonical(doc, prefix=""):
    """Types of every number in a canonical capture, as exact-path hints."""
    hints = []
    for key, value in doc.items():
        path = prefix + key
        if isinstance(value, dict):
            if len(value) == 1:
                marker = next(iter(value))
                kind = {"$numberInt": "int32", "$numberLong": "int64",
                        "$numberDouble": "double"}.get(marker)
                if kind:
                    hints.append((path, kind))
                    continue
            if not any(k.startswith("$") for k in value):
                hints.extend(seed_hints_from_canonical(value, path + "."))
    return hints


def pattern_matches(pattern, segments):
    parts = pattern.split(".")

    def match(pi, si):
        if pi == len(parts):
            return si == len(segments)
        if parts[pi] == "**":
            return any(match(pi + 1, k) for k in range(si, len(segments) + 1))
        if si == len(segments):
            return False
        return fnmatch.fnmatchcase(segments[si], parts[pi]) and match(pi + 1, si + 1)

    return match(0, 0)


def hint_for(hints, segments):
    # Exact paths win over patterns; earlier patterns win over later ones.
    joined = ".".join(segments)
    for pattern, kind in hints:
        if "*" not in pattern and pattern == joined:
            return kind
    for pattern, kind in hints:
        if "*" in pattern and pattern_matches(pattern, segments):
            return kind
    return None


# ---- dialects ---------------------------------------------------------------
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")


def date_ms(text):
    when = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return int(round(when.timestamp() * 1000))


def canonical_double(value):
    if value != value:
        return "NaN"
    if value in (float("inf"), float("-inf")):
        return "Infinity" if value > 0 else "-Infinity"
    return repr(float(value))


def typed_number(value, kind):
    if isinstance(value, bool):
        return value
    if kind == "double":
        return {"$numberDouble": canonical_double(float(value))}
    if isinstance(value, float) and kind not in ("int32", "int64"):
        return {"$numberDouble": canonical_double(value)}
    if isinstance(value, float) and value != int(value):
        raise ValueError("fractional value %r hinted as %s" % (value, kind))
    value = int(value)
    if kind == "int64" or not (INT32_MIN <= value <= INT32_MAX):
        return {"$numberLong": str(value)}
    return {"$numberInt": str(value)}


class Converter:
    def __init__(self, dialect, hints):
        self.dialect = dialect
        self.hints = COMMON_HINTS + hints

    def convert(self, value, segments):
        kind = hint_for(self.hints, segments)
        if isinstance(value, bool) or value is None:
            return value
        if isinstance(value, (int, float)):
            if kind == "timestamp":
                return {"$timestamp": {"t": int(value), "i": 0}}
            return typed_number(value, kind)
        if isinstance(value, str):
            if kind in ("int64", "int32", "double") and re.fullmatch(r"-?\d+", value):
                return typed_number(int(value), kind)
            if kind == "oid":
                return {"$oid": value}
            if kind == "date" or (self.dialect == "gojson" and RFC3339.match(value)):
                return {"$date": {"$numberLong": str(date_ms(value))}}
            return value
        if isinstance(value, list):
            return [self.convert(v, segments + [str(i)]) for i, v in enumerate(value)]
        if isinstance(value, dict):
            special = self.special(value, segments)
            if special is not None:
                return special
            return self.document(value, segments)
        raise ValueError("unexpected JSON value %r" % (value,))

    def document(self, value, segments):
        out = {}
        # An optime {ts, t} carries the election term as a 64-bit integer.
        optime = set(value) == {"ts", "t"}
        for key, item in value.items():
            if optime and key == "t" and isinstance(item, int):
                out[key] = {"$numberLong": str(item)}
            else:
                out[key] = self.convert(item, segments + [key])
        return out

    def special(self, value, segments):
        keys = set(value)
        if self.dialect == "gojson":
            if keys == {"T", "I"}:
                return {"$timestamp": {"t": value["T"], "i": value["I"]}}
            if keys == {"Subtype", "Data"}:
                return {"$binary": {"base64": value["Data"], "subType": "%02x" % value["Subtype"]}}
            return None
        # Legacy and canonical extended JSON markers.
        if keys == {"$date"}:
            d = value["$date"]
            if isinstance(d, dict):
                return value
            if isinstance(d, str):
                return {"$date": {"$numberLong": str(date_ms(d))}}
            return {"$date": {"$numberLong": str(int(d))}}
        if keys == {"$timestamp"} or keys == {"$oid"}:
            return value
        if keys == {"$binary", "$type"}:
            return {"$binary": {"base64": value["$binary"], "subType": value["$type"]}}
        if keys == {"$binary"} and isinstance(value["$binary"], dict):
            return value
        if len(keys) == 1 and next(iter(keys)) in ("$numberInt", "$numberLong", "$numberDouble",
                                                   "$numberDecimal"):
            return value
        return None


# ---- jobs -------------------------------------------------------------------
def drop(*keys):
    def edit(doc):
        for key in keys:
            doc.pop(key, None)
        return doc
    return edit


def inprog_reply(docs):
    return {"inprog": docs, "ok": 1.0}


def part(key, *dropped):
    def edit(doc):
        return drop(*dropped)(doc[key])
    return edit


DD = "datadog-integrations-core/"
PC = "percona-mongodb_exporter/"
OT = "otel-collector-contrib/"

# (source, dialect, output, edit, hints)
JOBS = [
    (DD + "isMaster-mongos.json", "legacy", "isMaster-mongos.json", None, []),
    (DD + "isMaster-replica-primary.json", "legacy", "isMaster-replica-primary.json", None, []),
    # The fixture's author flattened $clusterTime and operationTime to plain
    # numbers; they are not part of the build information, so they are dropped.
    (DD + "buildInfo-4.1.13.json", "legacy", "buildInfo-4.1.13.json",
     drop("operationTime", "$clusterTime"), []),
    (DD + "getCmdLineOpts-mongos.json", "legacy", "getCmdLineOpts-mongos.json", None, []),
    (DD + "replSetGetStatus-replica-primary.json", "legacy",
     "replSetGetStatus-replica-primary.json", None, REPL_STATUS_HINTS),
    (DD + "replSetGetStatus-configsvr-primary.json", "legacy",
     "replSetGetStatus-configsvr-primary.json", None, REPL_STATUS_HINTS),
    (DD + "connPoolStats-mongos.json", "legacy", "connPoolStats-mongos.json", None, []),
    (DD + "dbStats-mongos-test.json", "legacy", "dbStats-mongos.json", None, []),
    (DD + "currentOp-inprog-5.0.json", "legacy", "currentOp-inprog-5.0.json", None,
     CURRENT_OP_HINTS),
    # A list of operations as the $currentOp aggregation stage returned them;
    # the currentOp command of a mongos answers the same documents as "inprog".
    (DD + "currentOp-aggregate-mongos.json", "legacy", "currentOp-mongos-6.0.15.json",
     inprog_reply, CURRENT_OP_HINTS),
    (PC + "serverStatus-2.6.7-mmapv1.json", "gojson", "serverStatus-2.6.7-mmapv1.json", None,
     SERVER_STATUS_HINTS),
    # The diagnostic documents hold whole command replies plus the "start" and
    # "end" times of the sample, which are not part of the replies.
    (PC + "getDiagnosticData-3.6.20-rs-primary.json", "gojson",
     "serverStatus-3.6.20-rs-primary.json", part("serverStatus", "start", "end"),
     SERVER_STATUS_HINTS),
    (PC + "getDiagnosticData-3.6.20-rs-primary.json", "gojson",
     "replSetGetStatus-3.6.20-rs-primary.json", part("replSetGetStatus", "start", "end"),
     REPL_STATUS_HINTS),
    (PC + "getDiagnosticData-3.6.20-rs-primary.json", "gojson",
     "collStats-oplog-3.6.20.json", part("local.oplog.rs.stats", "start", "end"), []),
    (PC + "getDiagnosticData-4.2.8-rs-primary.json", "gojson",
     "serverStatus-4.2.8-rs-primary.json", part("serverStatus", "start", "end"),
     SERVER_STATUS_HINTS),
    (PC + "getDiagnosticData-4.2.8-rs-primary.json", "gojson",
     "replSetGetStatus-4.2.8-rs-primary.json", part("replSetGetStatus", "start", "end"),
     REPL_STATUS_HINTS),
    (PC + "getDiagnosticData-4.2.8-rs-primary.json", "gojson",
     "collStats-oplog-4.2.8.json", part("local.oplog.rs.stats", "start", "end"), []),
    (OT + "serverStatus-4.0.25-trimmed-canonical-ejson.json", "canonical",
     "serverStatus-4.0.25-trimmed.json", None, SERVER_STATUS_HINTS),
    (OT + "connPoolStats-mongod-7.x-gojson.json", "gojson", "connPoolStats-mongod-7.x.json",
     None, []),
]

CANONICAL_SEED = OT + "serverStatus-4.0.25-trimmed-canonical-ejson.json"


def render(value, indent=""):
    """Indented JSON with each extended-JSON value ({"$...": ...}) on one line."""
    inner = indent + "  "
    if isinstance(value, dict):
        if not value:
            return "{}"
        if any(k.startswith("$") for k in value) and all(k.startswith("$") for k in value):
            return json.dumps(value, ensure_ascii=False)
        items = ["%s%s: %s" % (inner, json.dumps(k, ensure_ascii=False), render(v, inner))
                 for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + indent + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        items = [inner + render(v, inner) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + indent + "]"
    return json.dumps(value, ensure_ascii=False)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: convert_replies.py SOURCE_DIR OUTPUT_DIR\n")
        return 2
    src, out = argv[1], argv[2]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(src, CANONICAL_SEED)) as f:
        seed = seed_hints_from_canonical(json.load(f))
    for source, dialect, output, edit, hints in JOBS:
        with open(os.path.join(src, source)) as f:
            doc = json.load(f)
        if edit:
            doc = edit(doc)
        if hints is SERVER_STATUS_HINTS:
            hints = seed + hints
        converted = Converter(dialect, hints).convert(doc, [])
        with open(os.path.join(out, output), "w") as f:
            f.write(render(converted) + "\n")
        print("%-58s -> %s" % (source, output))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
