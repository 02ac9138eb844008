#!/usr/bin/env bash
# `sites package build` of a ~100 MB project of 2,000 files against
# `zip -r -X -6` plus `sha256sum` of the same tree, whole processes.
# Prints the median of each and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${CORVI_BIN:-build/corvi}")
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
for tool in hyperfine zip python3; do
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
du -sh project | sed 's/^/project size: /'

out="$work/result.json"
hyperfine -N --warmup 1 --runs 7 --export-json "$out" \
  "$bin sites package build project --version 1.0.0 --output $work/corvi.zip" \
  "bash -c 'cd project && rm -f $work/ref.zip && zip -q -r -X -6 $work/ref.zip . && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null'" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
corvi, ref = r[0]["median"], r[1]["median"]
print(f"corvi sites package build  median {corvi*1000:.0f} ms")
print(f"zip -r -X -6 + sha256sum   median {ref*1000:.0f} ms")
print(f"ratio corvi/reference      {corvi/ref:.2f}")
PY
ls -l "$work/corvi.zip" "$work/ref.zip" | awk '{print $5, $9}'
