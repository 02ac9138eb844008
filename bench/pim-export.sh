#!/usr/bin/env bash
# Benchmark of the CSV variant export (not a test): 100,000 variants in 10
# pages of 10,000 from a loopback server started here, exported with
# `corvi pim variants export --format csv`, against `curl` of the same pages
# piped to `jq -r ... | @csv`. Prints the median time ratio (bench/pairs.py)
# and the peak memory of one page and of all 100,000 variants in one answer.
# Usage: bench/pim-export.sh [path/to/corvi] [runs] (default: $CORVI_BIN else build/corvi, 5)
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
root=$bench_root
corvi=$(bench_path "${1:-${CORVI_BIN:-$root/build/corvi}}")
runs=${2:-5}
[[ -x $corvi ]] || { echo "corvi binary not found; pass its path or set CORVI_BIN" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 2; }
for tool in python3 curl jq; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Pages are built once and kept, so the server's own speed matters less.
cat >"$work/server.py" <<'PY'
import http.server, json, sys
from urllib.parse import urlparse, parse_qs

cache = {}

def item(n):
    return {"variant": {"id": "00000000-0000-4000-8000-%012d" % n, "sku": "SKU-%d" % n,
                        "name": "Shirt %d, size \"M\"" % n, "businessType": "goods"},
            "contents": [{"id": "c-%d-%s" % (n, p), "purposeKey": p, "localeCode": "de-DE", "status": "released",
                          "data": {"title": "Shirt %d" % n}} for p in ("seo", "card")],
            "prices": [{"id": "p-%d" % n, "priceListId": "11111111-0000-4000-8000-000000000001",
                        "amount": "%d.50" % (n % 100), "minQuantity": "1", "unitId": "pc",
                        "priceList": {"id": "11111111-0000-4000-8000-000000000001", "name": "Retail",
                                      "currency": "EUR"},
                        "validFrom": "2026-01-01T00:00:00+01:00", "validUntil": None, "priceBaseQuantity": "1"}]}

def page(count, offset):
    key = (count, offset)
    if key not in cache:
        cache[key] = json.dumps({"meta": {"status": 200},
                                 "data": {"items": [item(offset + i) for i in range(count)]}}).encode()
    return cache[key]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        q = parse_qs(urlparse(self.path).query)
        body = page(int(q.get("count", ["50"])[0]), int(q.get("offset", ["0"])[0]))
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
export CORVI_CONFIG_DIR="$work/cfg" CORVI_DISABLE_SECRET_TOOL=1 CORVI_TOKEN=bench HOME="$work/home" NO_PROXY='*'

per_page=10000
pages=10
jq_csv='.data.items[] | . as $i | ($i.contents // [] | if length == 0 then [{}] else . end)[] as $c
  | ($i.prices // [] | if length == 0 then [{}] else . end)[] as $p
  | [$i.variant.id, $i.variant.sku, $i.variant.name, $c.purposeKey, $c.localeCode, $c.status, $p.priceListId,
     $p.priceList.name, $p.priceList.currency, $p.amount, $p.minQuantity, $p.unitId] | @csv'
cat >"$work/corvi.sh" <<SH
#!/usr/bin/env bash
set -e
for ((o = 0; o < $pages * $per_page; o += $per_page)); do
  "$corvi" --host "$base" pim variants export --format csv --count $per_page --offset \$o
done
SH
cat >"$work/curl.sh" <<SH
#!/usr/bin/env bash
set -eo pipefail
for ((o = 0; o < $pages * $per_page; o += $per_page)); do
  curl -sf -H 'Accept: application/json' -b corvane-token=bench "$base/api/v1/pim/product-variants/export?count=$per_page&offset=\$o" |
    jq -r '$jq_csv'
done
SH
chmod +x "$work/corvi.sh" "$work/curl.sh"

# Both give the same rows (jq writes no header and quotes every text).
"$work/corvi.sh" >"$work/corvi.csv"
"$work/curl.sh" >"$work/curl.csv"
rows=$(grep -vc '^variantId,' "$work/corvi.csv")
[[ $rows == $(wc -l <"$work/curl.csv") ]] || { echo "row counts differ" >&2; exit 1; }
echo "== $rows CSV rows of $((pages * per_page)) variants in $pages pages ($(nproc) cores)"

python3 "$root/bench/pairs.py" "$runs" 1 corvi curl+jq -- "$work/corvi.sh" ::: "$work/curl.sh"

peak() { /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null; cat "$work/time"; }
echo "peak KiB, one page of $per_page: corvi $(peak "$corvi" --host "$base" pim variants export --format csv \
  --count $per_page)"
all=$((pages * per_page))
curl -sf -o /dev/null "$base/api/v1/pim/product-variants/export?count=$all"  # fills the server's cache
echo "peak KiB, all $all in one answer: corvi $(peak "$corvi" --host "$base" pim variants export --format csv \
  --count $all), jq $(curl -sf "$base/api/v1/pim/product-variants/export?count=$all" >"$work/all.json";
  peak jq -r "$jq_csv" "$work/all.json"), answer $(( $(stat -c %s "$work/all.json") / 1024 )) KiB"
