#!/usr/bin/env bash
# `sites package validate` of an archive against `unzip -tqq` of the same
# file, whole processes, pair by pair (bench/pairs.py), for seven packages:
#   five           five incompressible files of 10 MB (a 50 MB archive)
#   incompressible 1,000 incompressible files of 50 KB (50 MB)
#   mixed          760 incompressible and 1,000 text files of 50 KB (88 MB
#                  in a 47 MB archive)
#   files5000      5,000 text files of 10 KB, as many as a package holds
#   pages5000      5,000 pages of one line each (17 bytes and less): a site of
#                  small pages, fragments and icons
#   dirs150k       one page and 150,000 directory entries, each deflated to
#                  the empty stream (as Java writes them)
#   dirs500k       one page and 500,000 stored directory entries (as
#                  Info-ZIP writes them) in a 50 MB archive
# The first five are built by corvi. Prints the machine's load average
# before each package, the median times and the per-pair ratio
# validate/unzip, and the peak resident memory of both (/usr/bin/time)
# against the goal: what the package keeps (the archive and each declared
# file) plus 32 MiB. With CORVI_BASE naming another build's corvi (the
# build before a change), each package's `validate` is also timed pair by
# pair against that build's, in the same run.
#
#   bench/validate.sh [PAIRS [PACKAGE...]]   (default 11, all seven;
#                                            CORVI_BIN overrides build/corvi,
#                                            CORVI_BASE adds the pairs
#                                            against another build)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bin=$(bench_path "${CORVI_BIN:-$bench_root/build/corvi}")
pairs=${1:-11}
shift || true
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(five incompressible mixed files5000 pages5000 dirs150k dirs500k)
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
base=""
if [ -n "${CORVI_BASE:-}" ]; then
  base=$(bench_path "$CORVI_BASE")
  [ -x "$base" ] || { echo "CORVI_BASE: $CORVI_BASE is not a program" >&2; exit 1; }
fi
for tool in unzip python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_project() {  # name, incompressible files, text files, bytes each
  python3 - "$work/$1" "$2" "$3" "$4" <<'PY'
import os, random, sys
root, binary, text, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(11)
words = ["site", "page", "price", "cart", "<div>", "</div>", "class", "title", "{{", "}}",
         "color:", "margin", "0px;", "product", "shop", "footer", "header", "const", "=", "let"]
for i in range(binary + text):
    folder = os.path.join(root, ["public", "pages", "scripts", "styles"][i % 4], f"group{i % 16}")
    os.makedirs(folder, exist_ok=True)
    if i < binary:
        data = rng.randbytes(size)
    else:
        data = (" ".join(rng.choice(words) for _ in range(size // 4))[:size]).encode()
    with open(os.path.join(folder, f"file{i}"), "wb") as f:
        f.write(data)
PY
  build_project "$1"
}

make_pages() {  # name, count: pages of one line each
  python3 - "$work/$1" "$2" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(root, "pages"))
for i in range(count):
    with open(os.path.join(root, "pages", f"page{i}.html"), "w") as f:
        f.write(f"<p>page {i}</p>\n")
PY
  build_project "$1"
}

build_project() {  # name: the project in $work/name, built into $work/name.zip
  (cd "$work" && "$bin" sites package init "$1" --publisher acme --site bench --license MIT >/dev/null &&
    "$bin" sites package build "$1" --version 1.0.0 --output "$work/$1.zip" >/dev/null)
}

# The entries of a package of one page, then COUNT directory entries, with
# ZIP64 end records for the count.
make_directories() {  # name, count, name format, stored (1) or deflated (0)
  [ -f "$work/small.zip" ] || {
    mkdir -p "$work/small/pages"
    echo "<h1>x</h1>" >"$work/small/pages/index.html"
    (cd "$work" && "$bin" sites package init small --publisher acme --site bench --license MIT >/dev/null &&
      "$bin" sites package build small --version 1.0.0 --output "$work/small.zip" >/dev/null)
  }
  python3 - "$work/small.zip" "$work/$1.zip" "$2" "$3" "$4" <<'PY'
import struct, sys, zipfile, zlib
src, dst, dirs, fmt, stored = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
entries = [(i.filename, zipfile.ZipFile(src).read(i.filename)) for i in zipfile.ZipFile(src).infolist()]
def deflate(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush()
out, central = bytearray(), bytearray()
def add(name, data, attrs, method):
    raw = deflate(data) if method == 8 else data
    crc, n = zlib.crc32(data), name.encode()
    central.extend(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x0314, 20, 0, method, 0, 0, crc, len(raw),
                               len(data), len(n), 0, 0, 0, 0, attrs, len(out)) + n)
    out.extend(struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0, crc, len(raw), len(data), len(n), 0)
               + n + raw)
for name, data in entries:
    add(name, data, 0o100644 << 16, 8)
for i in range(dirs):
    add(fmt % i, b"", 0o40755 << 16, 0 if stored else 8)
count, cd_offset = len(entries) + dirs, len(out)
out.extend(central)
end64 = len(out)
out.extend(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, count, count, len(central), cd_offset))
out.extend(struct.pack("<IIQI", 0x07064b50, 0, end64, 1))
out.extend(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0))
open(dst, "wb").write(out)
PY
}

for package in "${packages[@]}"; do
  case $package in
    five) make_project five 5 0 10000000 ;;
    incompressible) make_project incompressible 1000 0 50000 ;;
    mixed) make_project mixed 760 1000 50000 ;;
    files5000) make_project files5000 0 5000 10000 ;;
    pages5000) make_pages pages5000 5000 ;;
    dirs150k) make_directories dirs150k 150000 'pages/d%d/' 0 ;;
    dirs500k) make_directories dirs500k 500000 'pages/%x/' 1 ;;
    *) echo "unknown package $package" >&2; exit 2 ;;
  esac
  zip="$work/$package.zip"
  "$bin" sites package validate "$zip" >/dev/null
  unzip -tqq "$zip" >/dev/null
  echo "== $package: $(stat -c %s "$zip") bytes, $pairs pairs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 "$bench_root/bench/pairs.py" "$pairs" 1 "corvi sites package validate" "unzip -tqq" -- \
    "$bin" sites package validate "$zip" ::: unzip -tqq "$zip"
  if [ -n "$base" ]; then
    "$base" sites package validate "$zip" >/dev/null
    echo "-- against $base, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 "$bench_root/bench/pairs.py" "$pairs" 1 "validate (this build)" "validate (CORVI_BASE)" -- \
      "$bin" sites package validate "$zip" ::: "$base" sites package validate "$zip"
  fi
  /usr/bin/time -f '%M' -o "$work/peak-corvi" "$bin" sites package validate "$zip" >/dev/null
  /usr/bin/time -f '%M' -o "$work/peak-unzip" unzip -tqq "$zip" >/dev/null
  python3 - "$(cat "$work/peak-corvi")" "$(cat "$work/peak-unzip")" "$zip" <<'PY'
import os, sys, zipfile
corvi, unzip, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
size = os.path.getsize(path)
declared = sum(i.file_size for i in zipfile.ZipFile(path).infolist()
               if not i.is_dir() and i.filename != "site-package.json")
goal = (size + declared) / 2**20 + 32
print(f"peak memory: corvi {corvi / 1024:.1f} MiB, goal {goal:.1f} MiB (archive {size / 2**20:.1f} MiB + "
      f"declared files {declared / 2**20:.1f} MiB + 32 MiB), unzip {unzip / 1024:.1f} MiB")
PY
done
