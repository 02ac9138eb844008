#!/usr/bin/env bash
# Benchmark of `corvi mcp serve` (not a test): inside one long-running server
# process over stdio, the round trip of a `tools/list` and of a small local
# tool call (`corvane_skills_list`: no configuration, no network), one
# message at a time as an agent host sends them, against a peer server
# written with the protocol's official TypeScript SDK (bench/mcp-peer.mjs)
# that lists the same tools and answers the call with corvi's own result.
# One client drives both, message by message, alternating which goes first.
# Prints per message the medians and quartiles in microseconds, the median
# ratio corvi/peer with its quartiles, and corvi's minor page faults per
# message in each tenth of the run (read from /proc/PID/stat).
# Usage: bench/mcp.sh [path/to/corvi] [messages]   (default: $CORVI_BIN else build/corvi, 10000)
# The SDK is installed with `npm ci` from tests/mcp-interop's lock file into
# build/bench-mcp-peer (MCP_PEER_DIR overrides), once per lock file.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
root=$bench_root
corvi=$(bench_path "${1:-${CORVI_BIN:-$root/build/corvi}}")
messages=${2:-10000}
[[ -x $corvi ]] || { echo "corvi binary not found; pass its path or set CORVI_BIN" >&2; exit 2; }
for tool in python3 node npm; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps)" >&2; exit 2; }
done

peer=$(bench_path "${MCP_PEER_DIR:-$root/build/bench-mcp-peer}")
mkdir -p "$peer"
cp "$root/tests/mcp-interop/package.json" "$root/tests/mcp-interop/package-lock.json" "$root/bench/mcp-peer.mjs" "$peer/"
if ! cmp -s "$peer/package-lock.json" "$peer/node_modules/.bench-lock" 2>/dev/null; then
  (cd "$peer" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
  cp "$peer/package-lock.json" "$peer/node_modules/.bench-lock"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

CORVI_CONFIG_DIR=$work/cfg CORVI_DISABLE_SECRET_TOOL=1 python3 - "$corvi" "$messages" "$peer" "$work" <<'PY'
import json, os, statistics, subprocess, sys, time

corvi, count, peer_dir, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
CALL = {"name": "corvane_skills_list", "arguments": {}}


class Server:
    def __init__(self, name, argv):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0
        self.send("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})
        self.send("notifications/initialized", notify=True)

    def send(self, method, params=None, notify=False, parse=True):
        msg = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            msg["params"] = params
        if not notify:
            self.next_id += 1
            msg["id"] = self.next_id
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()
        if notify:
            return None
        line = self.proc.stdout.readline()
        if not parse:  # timed: the client's own decoding stays out of the round trip
            assert b'"result":' in line, (self.name, line[:200])
            return None
        reply = json.loads(line)
        assert "result" in reply, (self.name, reply)
        return reply["result"], len(line)

    def minflt(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[7])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


corvi_server = Server("corvi", [corvi, "--host", "http://127.0.0.1:9", "mcp", "serve"])
tools, tools_bytes = corvi_server.send("tools/list")
call, call_bytes = corvi_server.send("tools/call", CALL)
with open(f"{work}/tools.json", "w") as f:
    json.dump(tools, f)
with open(f"{work}/call.json", "w") as f:
    json.dump(call, f)
peer_server = Server("peer", ["node", f"{peer_dir}/mcp-peer.mjs", f"{work}/tools.json", f"{work}/call.json"])
peer_tools, peer_tools_bytes = peer_server.send("tools/list")
peer_call, _ = peer_server.send("tools/call", CALL)
assert peer_tools == tools and peer_call == call, "the peer answers differently"
print(f"tools/list: {len(tools['tools'])} tools, reply {tools_bytes} bytes (peer {peer_tools_bytes}); "
      f"call reply {call_bytes} bytes; {os.cpu_count()} cores")


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return f"median {statistics.median(values):8.1f} (quartiles {q[0]:.1f}-{q[2]:.1f})"


def measure(label, method, params=None):
    servers = [corvi_server, peer_server]
    for _ in range(200):  # warm up
        for s in servers:
            s.send(method, params, parse=False)
    samples = {s.name: [] for s in servers}
    blocks = 10
    faults = []
    start_faults = corvi_server.minflt()
    for i in range(count):
        for s in (servers if i % 2 == 0 else servers[::-1]):
            t0 = time.perf_counter_ns()
            s.send(method, params, parse=False)
            samples[s.name].append((time.perf_counter_ns() - t0) / 1000)
        if (i + 1) % (count // blocks) == 0:
            now = corvi_server.minflt()
            faults.append((now - start_faults) / (count // blocks))
            start_faults = now
    ratios = [c / p for c, p in zip(samples["corvi"], samples["peer"])]
    q = statistics.quantiles(ratios, n=4)
    print(f"== {label}, {count} messages each")
    print(f"  corvi us/message {quartiles(samples['corvi'])}")
    print(f"  peer  us/message {quartiles(samples['peer'])}")
    print(f"  ratio corvi/peer median {statistics.median(ratios):.3f} (quartiles {q[0]:.3f}-{q[2]:.3f})")
    print("  corvi minor faults per message, by tenth: " + " ".join(f"{f:.2f}" for f in faults))


measure("tools/list", "tools/list")
measure("tools/call corvane_skills_list", "tools/call", CALL)
corvi_server.close()
peer_server.close()
PY
