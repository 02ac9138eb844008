#!/usr/bin/env bash
# Benchmark of `corvi api` (not a test): whole processes against a loopback
# server started here.
#   1. `corvi api GET` of a small JSON answer against `curl -s` of the same URL
#      (hyperfine when installed, else a timed loop); prints the median ratio.
#   2. `corvi api --all` over 1,000 pages of 100 items: wall time and peak memory.
# Usage: bench/api.sh [path/to/corvi]   (default: build/corvi)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corvi=${1:-}
if [[ -z $corvi ]]; then
  for candidate in "$root/build/corvi"; do
    [[ -x $candidate ]] && corvi=$candidate && break
  done
fi
[[ -x ${corvi:-} ]] || { echo "corvi binary not found; pass its path" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A keep-alive JSON server on 127.0.0.1 with a free port, written to $work/port.
cat >"$work/server.py" <<'PY'
import http.server, json, sys
from urllib.parse import urlparse, parse_qs

PAGES, PER_PAGE = 1000, 100
small = json.dumps({"meta": {"status": 200}, "data": {"id": "s1", "name": "bench", "ok": True}}).encode()

def page(offset):
    items = [{"id": offset + i, "name": "item-%d" % (offset + i), "price": 1.5} for i in range(PER_PAGE)]
    nxt = offset + PER_PAGE if offset + PER_PAGE < PAGES * PER_PAGE else 0
    return json.dumps({"meta": {"status": 200, "pagination": {"total": PAGES * PER_PAGE, "offset": offset,
                       "nextOffset": nxt}}, "data": items}).encode()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out in two writes
    def do_GET(self):
        url = urlparse(self.path)
        body = small if url.path == "/api/v1/small" else page(int(parse_qs(url.query).get("offset", ["0"])[0]))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
python3 "$work/server.py" "$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
base="http://127.0.0.1:$port"
export CORVI_CONFIG_DIR="$work/cfg" CORVI_DISABLE_SECRET_TOOL=1 HOME="$work/home" NO_PROXY='*'

corvi_cmd="$corvi --host $base api GET /api/v1/small --anonymous"
curl_cmd="curl -s $base/api/v1/small"
$corvi_cmd >/dev/null && $curl_cmd >/dev/null

echo "== small GET: corvi vs curl (whole processes)"
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs 300 --export-json "$work/small.json" "$corvi_cmd" "$curl_cmd" >/dev/null
  python3 - "$work/small.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
c, k = r[0]["median"], r[1]["median"]
print("corvi median %.2f ms, curl median %.2f ms, ratio %.2f" % (c * 1e3, k * 1e3, c / k))
PY
else
  median_ms() {
    local times=()
    for _ in $(seq 200); do
      local t0 t1
      t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N)
      times+=($(( (t1 - t0) / 1000 )))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f\n", a[int((NR+1)/2)]/1000}'
  }
  c=$(median_ms $corvi_cmd); k=$(median_ms $curl_cmd)
  awk -v c="$c" -v k="$k" 'BEGIN {printf "corvi median %.2f ms, curl median %.2f ms, ratio %.2f\n", c, k, c/k}'
fi

echo "== api --all over 1000 pages of 100 items"
all_cmd=("$corvi" --host "$base" api /api/v1/items --all --max-pages 1000 --anonymous)
if [[ -x /usr/bin/time ]]; then
  /usr/bin/time -v "${all_cmd[@]}" >"$work/all.json" 2>"$work/time.txt"
  awk -F': ' '/Elapsed \(wall clock\)/ {print "wall time " $2} /Maximum resident set size/ {printf "peak memory %.1f MiB\n", $2/1024}' "$work/time.txt"
else
  t0=$(date +%s%N); "${all_cmd[@]}" >"$work/all.json"; t1=$(date +%s%N)
  echo "wall time $(( (t1 - t0) / 1000000 )) ms"
fi
python3 -c 'import json,sys; m=json.load(open(sys.argv[1]))["meta"]; print("pages %d, items %d" % (m["pagesFetched"], m["items"]))' "$work/all.json"
