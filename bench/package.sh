#!/usr/bin/env bash
# `sites package build` of a ~94 MB project of 2,000 files against
# `zip -r -X -6` plus `sha256sum` of the same tree, whole processes.
# The two commands run pair by pair (the first of each pair alternating),
# so a load that comes and goes on a shared machine falls on both alike.
# Prints the median speed-up (reference time / corvi time) and the spread of
# the per-pair speed-ups, and corvi's peak memory against the project size.
#
#   bench/package.sh [PAIRS]                  all cores
#   taskset -c 0,1 bench/package.sh [PAIRS]   two cores
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${CORVI_BIN:-build/corvi}")
pairs=${1:-11}
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
for tool in zip sha256sum python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
project="$work/project"

# Compressible, text-like files under the source folders, ~47 KiB each, so
# the tree stays under the package's unpacked limit.
python3 - "$project" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = ["site", "page", "price", "cart", "<div>", "</div>", "class", "title", "{{", "}}",
         "color:", "margin", "0px;", "product", "shop", "footer", "header", "const", "=", "let"]
folders = ["pages", "templates", "scripts", "styles", "snippets", "i18n", "config", "public"]
for i in range(2000):
    folder = os.path.join(root, folders[i % len(folders)], f"group{i % 20}")
    os.makedirs(folder, exist_ok=True)
    text = " ".join(rng.choice(words) for _ in range(9000))[:48000] + "\n"
    with open(os.path.join(folder, f"file{i}.txt"), "w") as f:
        f.write(text)
with open(os.path.join(root, "package.json"), "w") as f:
    f.write('{"name": "bench"}\n')
PY
cd "$work"
"$bin" sites package init project --publisher acme --site bench --license MIT >/dev/null
project_bytes=$(find project -type f -printf '%s\n' | awk '{s += $1} END {print s}')

corvi() { "$bin" sites package build project --version 1.0.0 --output "$work/corvi.zip" >/dev/null; }
reference() {
  (cd project && rm -f "$work/ref.zip" && zip -q -r -X -6 "$work/ref.zip" . &&
    find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null)
}
# Milliseconds of wall time of one run of the named function.
timed() {
  local start end
  start=$(date +%s%N)
  "$1"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

corvi && reference  # warm-up: page cache, loader
: >"$work/times"
for ((i = 0; i < pairs; i++)); do
  if ((i % 2 == 0)); then
    c=$(timed corvi)
    r=$(timed reference)
  else
    r=$(timed reference)
    c=$(timed corvi)
  fi
  echo "$c $r" >>"$work/times"
done

/usr/bin/time -f '%M' -o "$work/peak" "$bin" sites package build project --version 1.0.0 \
  --output "$work/corvi.zip" >/dev/null

python3 - "$work/times" "$(cat "$work/peak")" "$project_bytes" "$(nproc)" "$pairs" <<'PY'
import statistics, sys
pairs = [tuple(map(int, line.split())) for line in open(sys.argv[1])]
peak_kib, project_bytes, cpus, n = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
ratios = sorted(r / c for c, r in pairs)
print(f"cpus {cpus}, {n} pairs, project {project_bytes / 1e6:.1f} MB")
print(f"corvi sites package build   median {statistics.median(c for c, _ in pairs)} ms")
print(f"zip -r -X -6 + sha256sum    median {statistics.median(r for _, r in pairs)} ms")
print(f"speed-up reference/corvi    median {statistics.median(ratios):.2f}x, "
      f"spread {ratios[0]:.2f}x-{ratios[-1]:.2f}x")
print(f"corvi peak memory           {peak_kib / 1024:.1f} MiB, "
      f"{peak_kib * 1024 / project_bytes:.2f}x the project")
PY
ls -l "$work/corvi.zip" "$work/ref.zip" | awk '{print $5, $9}' | sed "s|$work/||"
