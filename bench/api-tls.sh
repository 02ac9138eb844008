#!/usr/bin/env bash
# Benchmark of `corvi api --all` over TLS (not a test): 200 pages from a
# loopback HTTPS server that closes every connection after its answer, so
# each page costs a handshake, against `curl -s` fetching the same URLs in
# one process. Both resume the first TLS session on every later
# connection; the server counts full and resumed handshakes of one run of
# each. Runs interleaved pair by pair (bench/pairs.py); with a second corvi
# binary (an older build), that one is timed against the first as well.
# Usage: bench/api-tls.sh [path/to/corvi] [path/to/other-corvi] [runs]   (default: $CORVI_BIN else build/corvi, none, 20)
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
root=$bench_root
corvi=$(bench_path "${1:-${CORVI_BIN:-$root/build/corvi}}")
other=$(bench_path "${2:-}")
runs=${3:-20}
pages=200
[[ -x $corvi ]] || { echo "corvi binary not found; pass its path or set CORVI_BIN" >&2; exit 2; }
[[ -z $other || -x $other ]] || { echo "$other is not executable" >&2; exit 2; }
command -v curl >/dev/null || { echo "needs curl (apt-get install curl)" >&2; exit 2; }
command -v openssl >/dev/null || { echo "needs openssl (apt-get install openssl)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3 (apt-get install python3)" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# The pages of bench/api-all.sh, over TLS, each connection closed after its
# answer. Every path asked for is logged, and every handshake counted.
cat >"$work/server.py" <<'PY'
import http.server, json, ssl, sys, threading
from urllib.parse import urlparse, parse_qs

PER_PAGE = 100
cache = {}
counts = {"full": 0, "resumed": 0}
lock = threading.Lock()

def page(pages, offset):
    key = (pages, offset)
    if key not in cache:
        items = [{"id": offset + i, "name": "item-%d" % (offset + i), "price": 1.5, "tags": ["a", "b"]}
                 for i in range(PER_PAGE)]
        nxt = offset + PER_PAGE if offset + PER_PAGE < pages * PER_PAGE else 0
        cache[key] = json.dumps({"meta": {"status": 200, "pagination": {"total": pages * PER_PAGE, "offset": offset,
                                 "nextOffset": nxt}}, "data": items}).encode()
    return cache[key]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path == "/counts":
            with lock:
                body = json.dumps(counts).encode()
                counts.update(full=0, resumed=0)
        else:
            with lock:
                counts["resumed" if self.request.session_reused else "full"] += 1
            url = urlparse(self.path)
            body = page(int(url.path.rsplit("/", 1)[-1]), int(parse_qs(url.query).get("offset", ["0"])[0]))
            with open(sys.argv[2], "a") as log:
                log.write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
python3 "$work/server.py" "$work/port" "$work/paths" "$work/cert.pem" "$work/key.pem" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
base="https://127.0.0.1:$(cat "$work/port")"
export CORVI_CONFIG_DIR="$work/cfg" CORVI_DISABLE_SECRET_TOOL=1 HOME="$work/home" NO_PROXY='*'
export SSL_CERT_FILE="$work/cert.pem"
counts() { curl -s --cacert "$work/cert.pem" "$base/counts"; }

# One run of corvi gives the URLs curl is to fetch: the same, in the same order.
"$corvi" --host "$base" api "/api/v1/items/$pages" --all --max-pages "$pages" --anonymous >"$work/corvi.out"
mapfile -t urls < <(sed "s|^|$base|" "$work/paths")
[[ ${#urls[@]} == "$pages" ]] || { echo "corvi asked for ${#urls[@]} pages, not $pages" >&2; exit 1; }
echo "== handshakes of one run (full/resumed), $pages pages, every connection closed by the server"
counts >/dev/null
"$corvi" --host "$base" api "/api/v1/items/$pages" --all --max-pages "$pages" --anonymous >/dev/null
echo "corvi: $(counts)"
curl -s --cacert "$work/cert.pem" "${urls[@]}" >/dev/null
echo "curl:  $(counts)"
if [[ -n $other ]]; then
  "$other" --host "$base" api "/api/v1/items/$pages" --all --max-pages "$pages" --anonymous >/dev/null
  echo "other: $(counts)"
fi

echo "== corvi api --all vs curl, same URLs (whole processes, $(nproc) cores)"
python3 "$root/bench/pairs.py" "$runs" 2 "corvi api --all" "curl -s (${#urls[@]} URLs)" -- \
  "$corvi" --host "$base" api "/api/v1/items/$pages" --all --max-pages "$pages" --anonymous ::: \
  curl -s --cacert "$work/cert.pem" "${urls[@]}"
if [[ -n $other ]]; then
  echo "== this corvi vs the other"
  python3 "$root/bench/pairs.py" "$runs" 2 "corvi" "other" -- \
    "$corvi" --host "$base" api "/api/v1/items/$pages" --all --max-pages "$pages" --anonymous ::: \
    "$other" --host "$base" api "/api/v1/items/$pages" --all --max-pages "$pages" --anonymous
fi
