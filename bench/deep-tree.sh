#!/usr/bin/env bash
# Peak memory and time of `sites package build` and `validate` for a project
# whose pages/ holds one file at the bottom of a tree DEPTH directories deep:
# the walk keeps one path buffer and its own stack, so memory grows with the
# depth, not its square, and no depth overflows the call stack.
#
#   bench/deep-tree.sh [DEPTH]   (default 10000; CORVI_BIN overrides build/corvi)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bin=$(bench_path "${CORVI_BIN:-$bench_root/build/corvi}")
depth=${1:-10000}
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export CORVI_CONFIG_DIR=$work/config
mkdir -p project/pages
"$bin" sites package init project --publisher acme --site shop --license MIT >/dev/null
echo '<h1>Shop</h1>' >project/pages/index.html
# Built one level at a time from the bottom's parent, so no path passes PATH_MAX.
python3 - "$depth" <<'PY'
import os, sys
os.chdir("project/pages")
for _ in range(int(sys.argv[1])):
    os.mkdir("d")
    os.chdir("d")
open("deep.html", "w").write("<p>deep</p>\n")
PY

measure() {  # label, command...
  local label=$1; shift
  /usr/bin/time -f '%M %e' -o time.txt "$@" >out.txt 2>err.txt || { echo "$label failed:"; cat err.txt; exit 1; }
  read -r kib secs <time.txt
  printf '%-28s peak RSS %6.1f MiB  %5.2f s  %s\n' "$label" "$(echo "$kib/1024" | bc -l)" "$secs" "$(cat out.txt)"
}
echo "== a project $depth directories deep"
measure "sites package build" "$bin" sites package build project --version 1.0.0 --output pkg.zip
measure "sites package validate dir" "$bin" sites package validate project
measure "sites package validate zip" "$bin" sites package validate pkg.zip
