#!/usr/bin/env bash
# `sites package validate` of an archive against `unzip -t` of the same
# file, whole processes, pair by pair (bench/pairs.py): two packages
# built by corvi, one of 1,000 incompressible files (50 MB, its archive as
# large as its files) and one of 760 incompressible and 1,000 text files
# (88 MB in a 47 MB archive), 50 KB each; and one holding 150,000 directory
# entries of empty deflate streams beside its one file. Prints the median times and the per-pair ratio
# validate/unzip, and the peak resident memory of both (/usr/bin/time),
# against the archive's size.
#
#   bench/validate.sh [PAIRS]   (default 11; CORVI_BIN overrides build/corvi)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${CORVI_BIN:-build/corvi}")
pairs=${1:-11}
[ -x "$bin" ] || { echo "build corvi first (scripts/build)" >&2; exit 1; }
for tool in unzip python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_project() {  # dir, incompressible files, text files (50 KB each)
  python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, binary, text = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(11)
words = ["site", "page", "price", "cart", "<div>", "</div>", "class", "title", "{{", "}}",
         "color:", "margin", "0px;", "product", "shop", "footer", "header", "const", "=", "let"]
for i in range(binary + text):
    folder = os.path.join(root, ["public", "pages", "scripts", "styles"][i % 4], f"group{i % 16}")
    os.makedirs(folder, exist_ok=True)
    if i < binary:
        data = rng.randbytes(50000)
    else:
        data = (" ".join(rng.choice(words) for _ in range(10000))[:50000]).encode()
    with open(os.path.join(folder, f"file{i}"), "wb") as f:
        f.write(data)
PY
  (cd "$work" && "$bin" sites package init "$(basename "$1")" --publisher acme --site bench --license MIT >/dev/null &&
    "$bin" sites package build "$(basename "$1")" --version 1.0.0 --output "$1.zip" >/dev/null)
}
make_project "$work/incompressible" 1000 0
make_project "$work/mixed" 760 1000

# One file and its manifest from a package of one page, then 150,000
# directory entries, each deflated to the empty stream (as Java writes
# them), with ZIP64 end records for the count.
mkdir -p "$work/small/pages"
echo "<h1>x</h1>" >"$work/small/pages/index.html"
(cd "$work" && "$bin" sites package init small --publisher acme --site bench --license MIT >/dev/null &&
  "$bin" sites package build small --version 1.0.0 --output "$work/small.zip" >/dev/null)
python3 - "$work/small.zip" "$work/dirs.zip" <<'PY'
import struct, sys, zipfile, zlib
src, dst = sys.argv[1], sys.argv[2]
entries = [(i.filename, zipfile.ZipFile(src).read(i.filename)) for i in zipfile.ZipFile(src).infolist()]
empty = zlib.compressobj(6, zlib.DEFLATED, -15)
empty = empty.compress(b"") + empty.flush()
out, central = bytearray(), bytearray()
def add(name, data, attrs):
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = raw.compress(data) + raw.flush() if data else empty
    crc, n = zlib.crc32(data), name.encode()
    central.extend(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x0314, 20, 0, 8, 0, 0, crc, len(raw), len(data),
                               len(n), 0, 0, 0, 0, attrs, len(out)) + n)
    out.extend(struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0, crc, len(raw), len(data), len(n), 0) + n + raw)
for name, data in entries:
    add(name, data, 0o100644 << 16)
for i in range(150000):
    add(f"pages/d{i}/", b"", 0o40755 << 16)
count, cd_offset = len(entries) + 150000, len(out)
out.extend(central)
end64 = len(out)
out.extend(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, count, count, len(central), cd_offset))
out.extend(struct.pack("<IIQI", 0x07064b50, 0, end64, 1))
out.extend(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0))
open(dst, "wb").write(out)
PY

for archive in incompressible mixed dirs; do
  zip="$work/$archive.zip"
  "$bin" sites package validate "$zip" >/dev/null
  unzip -tqq "$zip" >/dev/null
  echo "== $archive: $(stat -c %s "$zip") bytes, $pairs pairs"
  python3 bench/pairs.py "$pairs" 1 "corvi sites package validate" "unzip -tqq" -- \
    "$bin" sites package validate "$zip" ::: unzip -tqq "$zip"
  /usr/bin/time -f '%M' -o "$work/peak-corvi" "$bin" sites package validate "$zip" >/dev/null
  /usr/bin/time -f '%M' -o "$work/peak-unzip" unzip -tqq "$zip" >/dev/null
  python3 - "$(cat "$work/peak-corvi")" "$(cat "$work/peak-unzip")" "$(stat -c %s "$zip")" <<'PY'
import sys
corvi, unzip, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
print(f"peak memory: corvi {corvi / 1024:.1f} MiB ({corvi * 1024 / size:.2f}x the archive; "
      f"bound 2x + 32 MiB = {(2 * size + 32 * 2**20) / 2**20:.1f} MiB), unzip {unzip / 1024:.1f} MiB")
PY
done
