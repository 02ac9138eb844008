#!/usr/bin/env bash
# Benchmark of `corvi api` (not a test): `corvi api GET` of a small JSON
# answer and of a 10 MB and a 50 MB one against `curl -s` of the same URL,
# whole processes interleaved pair by pair (bench/pairs.py), served by nginx
# from static files on 127.0.0.1. Prints the median ratio and its spread, and
# corvi's peak memory for the large answers against a small request's.
# `api --all` is bench/api-all.sh.
# Usage: bench/api.sh [path/to/corvi] [runs]   (default: $CORVI_BIN else build/corvi, 500;
# the large answers get a fifth and a twentieth of the runs, at least 20)
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
root=$bench_root
corvi=$(bench_path "${1:-${CORVI_BIN:-$root/build/corvi}}")
runs=${2:-500}
[[ -x $corvi ]] || { echo "corvi binary not found; pass its path or set CORVI_BIN" >&2; exit 2; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "needs nginx (apt-get install nginx-light)" >&2; exit 2; }
command -v curl >/dev/null || { echo "needs curl (apt-get install curl)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3 (apt-get install python3)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d)
cleanup() {
  [[ -s $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# nginx workers may run as another user: the files must be readable by all.
chmod 755 "$work"
mkdir -p "$work/www/api/v1" "$work/tmp"
printf '%s' '{"meta":{"status":200},"data":{"id":"s1","name":"bench","ok":true}}' >"$work/www/api/v1/small"
# Large answers: one JSON document of rows, as a list endpoint gives them.
python3 - "$work/www/api/v1" <<'PY'
import json, sys
for name, size in (("big10", 10_000_000), ("big50", 50_000_000)):
    rows, length, i = [], 0, 0
    while length < size:
        row = json.dumps({"id": i, "sku": "SKU-%06d" % i, "name": "Item %d, size \"M\"" % i,
                          "price": "%d.50" % (i % 100), "tags": ["a", "b"], "active": i % 3 == 0})
        rows.append(row)
        length += len(row) + 1
        i += 1
    with open(f"{sys.argv[1]}/{name}", "w") as f:
        f.write('{"meta":{"status":200},"data":[' + ",".join(rows) + "]}")
PY
chmod -R a+rX "$work/www"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    default_type application/json;
  }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf"
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -sf "$base/api/v1/small" >/dev/null && break; sleep 0.1; done

export CORVI_CONFIG_DIR="$work/cfg" CORVI_DISABLE_SECRET_TOOL=1 HOME="$work/home" NO_PROXY='*'
# Both must print the same answer before they are timed.
for name in small big10 big50; do
  "$corvi" --host "$base" api GET "/api/v1/$name" --anonymous >"$work/corvi.out"
  curl -s "$base/api/v1/$name" >"$work/curl.out"
  cmp -s "$work/corvi.out" "$work/curl.out" || { echo "corvi and curl disagree on $name" >&2; exit 1; }
done
rm -f "$work/corvi.out" "$work/curl.out"

pairs() {  # name runs
  python3 "$root/bench/pairs.py" "$2" $(($2 / 25 + 2)) "corvi api GET $1" "curl -s $1" -- \
    "$corvi" --host "$base" api GET "/api/v1/$1" --anonymous ::: curl -s "$base/api/v1/$1"
}
echo "== corvi vs curl (whole processes, nginx on loopback, output to /dev/null, $(nproc) cores)"
pairs small "$runs"
pairs big10 "$((runs / 5 > 20 ? runs / 5 : 20))"
pairs big50 "$((runs / 20 > 20 ? runs / 20 : 20))"

# Peak resident memory (median of 5), KiB; the large answers against the small one.
peak() {
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null
    cat "$work/time"
  done | sort -n | sed -n 3p
}
echo "== peak memory (median of 5 runs)"
small_kib=$(peak "$corvi" --host "$base" api GET /api/v1/small --anonymous)
printf '%-22s %8s KiB\n' "corvi small" "$small_kib"
for name in big10 big50; do
  kib=$(peak "$corvi" --host "$base" api GET "/api/v1/$name" --anonymous)
  curl_kib=$(peak curl -s "$base/api/v1/$name")
  printf '%-22s %8s KiB  (%+d KiB over small; curl %s KiB)\n' "corvi $name" "$kib" "$((kib - small_kib))" "$curl_kib"
done
