#!/usr/bin/env bash
# Benchmark of an upload's memory (not a test): peak resident memory of
# `corvi api PUT --input FILE` with a 48 MiB body against a small python3
# server on 127.0.0.1 that reads and discards the body. The body should be
# held once on its way to the transport: the target is 1.5 x the body + 24 MiB.
# Usage: bench/upload.sh [path/to/corvi] [runs]   (default: $CORVI_BIN else build/corvi, 5)
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
root=$bench_root
corvi=$(bench_path "${1:-${CORVI_BIN:-$root/build/corvi}}")
runs=${2:-5}
[[ -x $corvi ]] || { echo "corvi binary not found; pass its path or set CORVI_BIN" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3 (apt-get install python3)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

body_mib=48
# JSON text, so the body passes as `api`'s text input.
python3 - "$work/body.json" "$body_mib" <<'PY'
import sys
size = int(sys.argv[2]) << 20
with open(sys.argv[1], "w") as f:
    f.write('{"blob":"' + "x" * (size - 11) + '"}')
PY

cat >"$work/server.py" <<'PY'
import http.server, socketserver, sys

class Discard(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            got = self.rfile.read(min(left, 1 << 20))
            if not got:
                break
            left -= len(got)
        answer = b'{"meta":{"status":200},"data":{}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass

with socketserver.TCPServer(("127.0.0.1", 0), Discard) as server:
    print(server.server_address[1], flush=True)
    server.serve_forever()
PY
python3 "$work/server.py" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"

export CORVI_CONFIG_DIR="$work/cfg" CORVI_DISABLE_SECRET_TOOL=1 HOME="$work/home" NO_PROXY='*'
"$corvi" --host "$base" api PUT /api/v1/upload --anonymous --input "$work/body.json" >/dev/null

peaks=()
for _ in $(seq "$runs"); do
  /usr/bin/time -f '%M' -o "$work/time" "$corvi" --host "$base" api PUT /api/v1/upload --anonymous \
    --input "$work/body.json" >/dev/null
  peaks+=("$(cat "$work/time")")
done
median=$(printf '%s\n' "${peaks[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
target=$(((body_mib * 3 / 2 + 24) * 1024))
echo "== corvi api PUT --input of a $body_mib MiB body (peak resident memory, median of $runs runs)"
printf '%-10s %8s KiB\n' "peak" "$median" "target" "$target"
if ((median <= target)); then echo "within the target"; else echo "over the target by $((median - target)) KiB"; fi
