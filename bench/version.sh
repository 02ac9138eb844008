#!/usr/bin/env bash
# Start-up cost: `corvi version` and `corvi --help` as whole processes beside
# /bin/true, interleaved pair by pair (bench/pairs.py). Prints the median
# ratio with its spread, and corvi's peak memory.
# Usage: bench/version.sh [runs]   (CORVI_BIN overrides build/corvi)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${CORVI_BIN:-build/corvi}
runs=${1:-1000}
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3 (apt-get install python3)" >&2; exit 1; }

python3 bench/pairs.py "$runs" 50 "corvi version" "/bin/true" -- "$bin" version ::: /bin/true
python3 bench/pairs.py "$runs" 50 "corvi --help" "/bin/true" -- "$bin" --help ::: /bin/true
if [ -x /usr/bin/time ]; then
  peak=$(/usr/bin/time -f '%M' "$bin" version 2>&1 >/dev/null | tail -n 1)
  echo "corvi version peak RSS ${peak} KiB"
fi
