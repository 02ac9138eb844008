#!/usr/bin/env bash
# Benchmark of `corvi api --all` (not a test): peak memory against the size
# of the merged output, at 100, 1,000 and 5,000 pages of 100 items, served by
# a loopback server started here. The baseline is a one-page run: what the
# process holds whatever the answer. With a second binary (an older build),
# both run interleaved, and their wall times and peaks are printed side by side.
# Usage: bench/api-all.sh [path/to/corvi] [path/to/other-corvi] [runs]
#   (default: $CORVI_BIN else build/corvi, none, 5)
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
root=$bench_root
corvi=$(bench_path "${1:-${CORVI_BIN:-$root/build/corvi}}")
other=$(bench_path "${2:-}")
runs=${3:-5}
[[ -x $corvi ]] || { echo "corvi binary not found; pass its path or set CORVI_BIN" >&2; exit 2; }
[[ -z $other || -x $other ]] || { echo "$other is not executable" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3 (apt-get install python3)" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A keep-alive JSON server on 127.0.0.1 with a free port, written to $work/port.
# Pages are built once and kept, so the server's own speed matters less.
cat >"$work/server.py" <<'PY'
import http.server, json, sys
from urllib.parse import urlparse, parse_qs

PER_PAGE = 100
cache = {}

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
    disable_nagle_algorithm = True  # headers and body go out in two writes
    def do_GET(self):
        url = urlparse(self.path)
        pages = int(url.path.rsplit("/", 1)[-1])
        body = page(pages, int(parse_qs(url.query).get("offset", ["0"])[0]))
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
base="http://127.0.0.1:$(cat "$work/port")"
export CORVI_CONFIG_DIR="$work/cfg" CORVI_DISABLE_SECRET_TOOL=1 HOME="$work/home" NO_PROXY='*'

# One run: "wall-seconds peak-KiB output-bytes"; the output goes to $work/out.<tag>.
measure() {
  local bin=$1 pages=$2 tag=$3
  /usr/bin/time -f '%e %M' -o "$work/time" "$bin" --host "$base" api "/api/v1/items/$pages" --all \
    --max-pages "$pages" --anonymous >"$work/out.$tag"
  echo "$(cat "$work/time") $(stat -c %s "$work/out.$tag")"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

binaries=("$corvi")
[[ -n $other ]] && binaries+=("$other")
for bin in "${binaries[@]}"; do measure "$bin" 1 warm >/dev/null; done
declare -A baseline
for i in "${!binaries[@]}"; do
  baseline[$i]=$(for _ in $(seq 3); do measure "${binaries[$i]}" 1 base | awk '{print $2}'; done | median)
done

echo "== api --all, 100 items a page ($runs runs each, interleaved; medians; $(nproc) cores)"
printf '%-8s %-6s %12s %10s %10s %14s %9s\n' pages bin "output B" "peak KiB" "base KiB" "(peak-base)/out" "wall s"
for pages in 100 1000 5000; do
  for i in "${!binaries[@]}"; do measure "${binaries[$i]}" "$pages" warm >/dev/null; done  # fills the server's cache
  declare -A walls=() peaks=()
  for _ in $(seq "$runs"); do
    for i in "${!binaries[@]}"; do
      read -r wall peak bytes < <(measure "${binaries[$i]}" "$pages" "$i")
      walls[$i]+="$wall "; peaks[$i]+="$peak "
      out_bytes=$bytes
    done
  done
  if [[ -n $other ]] && ! cmp -s "$work/out.0" "$work/out.1"; then
    echo "outputs differ at $pages pages" >&2
    exit 1
  fi
  for i in "${!binaries[@]}"; do
    wall=$(tr ' ' '\n' <<<"${walls[$i]}" | grep . | median)
    wall_range=$(tr ' ' '\n' <<<"${walls[$i]}" | grep . | sort -n | sed -n '1p;$p' | paste -sd-)
    peak=$(tr ' ' '\n' <<<"${peaks[$i]}" | grep . | median)
    ratio=$(awk -v p="$peak" -v b="${baseline[$i]}" -v o="$out_bytes" 'BEGIN {printf "%.2f", (p - b) * 1024 / o}')
    printf '%-8s %-6s %12s %10s %10s %14s %9s\n' "$pages" "$([[ $i == 0 ]] && echo new || echo other)" \
      "$out_bytes" "$peak" "${baseline[$i]}" "$ratio" "$wall ($wall_range)"
  done
done
