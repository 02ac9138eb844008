#!/usr/bin/env bash
# Start-up cost: `corvi version` as a whole process beside /bin/true.
# Prints the median wall time of each and corvi's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${CORVI_BIN:-build/corvi}
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 50 --runs 1000 --export-json "$out" "$bin version" "/bin/true" >/dev/null
python3 - "$out" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']:<24} median {r['median']*1000:.2f} ms")
PY
peak=$(/usr/bin/time -f '%M' "$bin" version 2>&1 >/dev/null | tail -n 1)
echo "corvi version peak RSS ${peak} KiB"
