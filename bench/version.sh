#!/usr/bin/env bash
# Start-up cost: `corvi version` and `corvi sites build --help` as whole
# processes beside a C++ hello-world that this script builds with corvi's
# compiler, optimisation and link flags (position independent, static C++
# runtime): the floor any program of this kind pays. Interleaved pair by
# pair (bench/pairs.py); prints the median ratio with its spread, then the
# minor page faults and peak memory of each.
# Usage: bench/version.sh [runs]
#   CORVI_BUILD_DIR overrides build/, CORVI_BIN the corvi executable in it.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
build=$(bench_path "${CORVI_BUILD_DIR:-$bench_root/build}")
bin=$(bench_path "${CORVI_BIN:-$build/corvi}")
runs=${1:-1000}
[ -x "$bin" ] && [ -f "$build/build.ninja" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3 (apt-get install python3)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export CORVI_CONFIG_DIR="$tmp/config"

# corvi's own link step, read from the build: its compiler, compile flags and
# link flags. The archives it links whole are corvi's code, not the floor's.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$build/CMakeCache.txt")
ruleVar() { awk -v key="  $1 = " '/^build corvi: /{f=1; next} f && /^build /{exit}
  f && index($0, key) == 1 {print substr($0, length(key) + 1); exit}' "$build/build.ninja"; }
flags=$(ruleVar FLAGS)
linkFlags=$(ruleVar LINK_FLAGS | sed -E 's/-Wl,--whole-archive.*-Wl,--no-whole-archive//')
pie=
if readelf -h "$bin" | grep -q 'Type:.*DYN'; then pie="-fPIE -pie"; fi
cat >"$tmp/hello.cpp" <<'EOF'
#include <iostream>
int main() { std::cout << "hello, world\n"; }
EOF
# shellcheck disable=SC2086 # the flag lists are meant to split
"$cxx" -std=c++20 $flags $pie -o "$tmp/hello" "$tmp/hello.cpp" $linkFlags
echo "floor: $cxx -std=c++20 $flags $pie hello.cpp $linkFlags"

python3 "$bench_root/bench/pairs.py" "$runs" 50 "corvi version" "hello-world" -- "$bin" version ::: "$tmp/hello"
python3 "$bench_root/bench/pairs.py" "$runs" 50 "corvi sites build --help" "hello-world" -- \
  "$bin" sites build --help ::: "$tmp/hello"

# Minor page faults and peak resident memory: the median of 21 runs each.
measure() {
  local format=$1; shift
  for _ in $(seq 21); do
    /usr/bin/time -f "$format" -o "$tmp/time" "$@" >/dev/null 2>&1
    tail -n 1 "$tmp/time"
  done | sort -n | sed -n 11p
}
printf '%-28s %12s %14s\n' "" "page faults" "peak RSS KiB"
for name in "corvi version" "corvi sites build --help" "hello-world"; do
  case $name in
    "corvi version") cmd=("$bin" version) ;;
    "corvi sites build --help") cmd=("$bin" sites build --help) ;;
    *) cmd=("$tmp/hello") ;;
  esac
  printf '%-28s %12s %14s\n' "$name" "$(measure %R "${cmd[@]}")" "$(measure %M "${cmd[@]}")"
done
