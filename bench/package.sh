#!/usr/bin/env bash
# `sites package build` against `zip -r -X -6` plus `sha256sum` of the same
# tree, whole processes, for two projects of 2,000 files (~47 KiB each): a
# text project, and a mixed one of 1,500 text and 500 incompressible files;
# each on all the CPUs the script may use and on two (`taskset -c 0,1`).
# The two commands run pair by pair (the first of each pair alternating),
# so a load that comes and goes on a shared machine falls on both alike.
# Prints the median speed-up (reference time / corvi time) with the
# quartiles and range of the per-pair speed-ups, and corvi's peak memory
# against the project size.
#
#   bench/package.sh [PAIRS]   (default 11; CORVI_BIN overrides build/corvi)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bin=$(bench_path "${CORVI_BIN:-$bench_root/build/corvi}")
pairs=${1:-11}
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
for tool in zip sha256sum python3 taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Compressible, text-like files under the source folders, ~47 KiB each, so
# the tree stays under the package's unpacked limit; in the mixed project
# every fourth file is random bytes instead.
make_project() {  # dir, incompressible-every (0: none)
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, every = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ["site", "page", "price", "cart", "<div>", "</div>", "class", "title", "{{", "}}",
         "color:", "margin", "0px;", "product", "shop", "footer", "header", "const", "=", "let"]
folders = ["pages", "templates", "scripts", "styles", "snippets", "i18n", "config", "public"]
for i in range(2000):
    folder = os.path.join(root, folders[i % len(folders)], f"group{i % 20}")
    os.makedirs(folder, exist_ok=True)
    if every and i % every == every - 1:
        with open(os.path.join(folder, f"file{i}.bin"), "wb") as f:
            f.write(rng.randbytes(48000))
        continue
    text = " ".join(rng.choice(words) for _ in range(9000))[:48000] + "\n"
    with open(os.path.join(folder, f"file{i}.txt"), "w") as f:
        f.write(text)
with open(os.path.join(root, "package.json"), "w") as f:
    f.write('{"name": "bench"}\n')
PY
  (cd "$(dirname "$1")" && "$bin" sites package init "$(basename "$1")" --publisher acme --site bench \
    --license MIT >/dev/null)
}

# Milliseconds of wall time of one command.
timed() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# One project on one CPU set ("" for all): PAIRS interleaved pairs, then a summary line block.
run_case() {
  local project=$1 cpus=$2 label=$3
  local pin=()
  [[ -n $cpus ]] && pin=(taskset -c "$cpus")
  corvi() { "${pin[@]}" "$bin" sites package build "$project" --version 1.0.0 --output "$work/corvi.zip" >/dev/null; }
  reference() {
    (cd "$project" && rm -f "$work/ref.zip" && "${pin[@]}" zip -q -r -X -6 "$work/ref.zip" . &&
      find . -type f -print0 | sort -z | "${pin[@]}" xargs -0 sha256sum >/dev/null)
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
  /usr/bin/time -f '%M' -o "$work/peak" "${pin[@]}" "$bin" sites package build "$project" --version 1.0.0 \
    --output "$work/corvi.zip" >/dev/null
  local project_bytes cpu_count
  project_bytes=$(find "$project" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  cpu_count=$("${pin[@]}" nproc)
  python3 - "$work/times" "$(cat "$work/peak")" "$project_bytes" "$cpu_count" "$label" \
    "$(stat -c %s "$work/corvi.zip")" "$(stat -c %s "$work/ref.zip")" <<'PY'
import statistics, sys
pairs = [tuple(map(int, line.split())) for line in open(sys.argv[1])]
peak_kib, project_bytes, cpus, label = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
ratios = sorted(r / c for c, r in pairs)
q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
print(f"== {label}, {cpus} CPUs, {len(pairs)} pairs, project {project_bytes / 1e6:.1f} MB")
print(f"  corvi sites package build   median {statistics.median(c for c, _ in pairs)} ms "
      f"(archive {int(sys.argv[6]) / 1e6:.1f} MB)")
print(f"  zip -r -X -6 + sha256sum    median {statistics.median(r for _, r in pairs)} ms "
      f"(archive {int(sys.argv[7]) / 1e6:.1f} MB)")
print(f"  speed-up reference/corvi    median {statistics.median(ratios):.2f}x, "
      f"quartiles {q[0]:.2f}x-{q[2]:.2f}x, range {ratios[0]:.2f}x-{ratios[-1]:.2f}x")
print(f"  corvi peak memory           {peak_kib / 1024:.1f} MiB, {peak_kib * 1024 / project_bytes:.2f}x the project")
PY
}

make_project "$work/text" 0
make_project "$work/mixed" 4
for project in text mixed; do
  name="$project project"
  [[ $project == mixed ]] && name="mixed project (1,500 text, 500 incompressible files)"
  run_case "$work/$project" "" "$name"
  run_case "$work/$project" 0,1 "$name"
done
