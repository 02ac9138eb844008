#!/usr/bin/env bash
# Benchmark of `corvi mcp serve` (not a test): inside one long-running server
# process over stdio, the round trip of a `tools/list` and of a small local
# tool call (`corvane_skills_list`: no configuration, no network), one
# message at a time as an agent host sends them. Prints the median and the
# quartiles per message in microseconds.
# Usage: bench/mcp.sh [path/to/corvi] [messages]   (default: build/corvi, 5000)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corvi=${1:-$root/build/corvi}
messages=${2:-5000}
[[ -x $corvi ]] || { echo "corvi binary not found; pass its path" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3 (apt-get install python3)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

CORVI_CONFIG_DIR=$work/cfg CORVI_DISABLE_SECRET_TOOL=1 python3 - "$corvi" "$messages" <<'PY'
import json, statistics, subprocess, sys, time

corvi, count = sys.argv[1], int(sys.argv[2])
proc = subprocess.Popen([corvi, "--host", "http://127.0.0.1:9", "mcp", "serve"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
next_id = 0

def roundtrip(method, params=None, notify=False):
    global next_id
    msg = {"jsonrpc": "2.0", "method": method}
    if params is not None:
        msg["params"] = params
    if not notify:
        next_id += 1
        msg["id"] = next_id
    proc.stdin.write((json.dumps(msg) + "\n").encode())
    proc.stdin.flush()
    if notify:
        return None
    line = proc.stdout.readline()
    reply = json.loads(line)
    assert "result" in reply, reply
    return reply

roundtrip("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "bench", "version": "1"}})
roundtrip("notifications/initialized", notify=True)

def measure(name, method, params=None):
    for _ in range(200):  # warm up
        roundtrip(method, params)
    samples = []
    for _ in range(count):
        start = time.perf_counter_ns()
        roundtrip(method, params)
        samples.append((time.perf_counter_ns() - start) / 1000)
    q = statistics.quantiles(samples, n=4)
    print(f"{name}: median {statistics.median(samples):.1f} us per message "
          f"(quartiles {q[0]:.1f}-{q[2]:.1f}), {count} messages")

measure("tools/list", "tools/list")
measure("tools/call corvane_skills_list", "tools/call", {"name": "corvane_skills_list", "arguments": {}})
proc.stdin.close()
proc.wait()
PY
