#!/usr/bin/env bash
# Benchmark of `corvi api` (not a test): `corvi api GET` of a small JSON
# answer against `curl -s` of the same URL, whole processes interleaved pair
# by pair (bench/pairs.py), served by nginx from a static file on 127.0.0.1.
# Prints the median ratio and its spread. `api --all` is bench/api-all.sh.
# Usage: bench/api.sh [path/to/corvi] [runs]   (default: build/corvi, 500)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corvi=${1:-$root/build/corvi}
runs=${2:-500}
[[ -x $corvi ]] || { echo "corvi binary not found; pass its path" >&2; exit 2; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "needs nginx (apt-get install nginx-light)" >&2; exit 2; }
command -v curl >/dev/null || { echo "needs curl (apt-get install curl)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3 (apt-get install python3)" >&2; exit 2; }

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
[[ $("$corvi" --host "$base" api GET /api/v1/small --anonymous) == $(curl -s "$base/api/v1/small") ]] ||
  { echo "corvi and curl disagree on the answer" >&2; exit 1; }

echo "== small GET: corvi vs curl (whole processes, nginx on loopback)"
python3 "$root/bench/pairs.py" "$runs" 20 "corvi api GET" "curl -s" -- \
  "$corvi" --host "$base" api GET /api/v1/small --anonymous ::: curl -s "$base/api/v1/small"
