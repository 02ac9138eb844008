#!/usr/bin/env bash
# Writes the common-tool archives of this folder: one small package
# (a manifest, three source folders, a sub-folder, one incompressible file),
# packed by each archiver the way users pack one. Each must validate.
#
#   sitepackage/testdata/tools/make.sh PACKAGE.zip [PAIRS.zip]
#
# PACKAGE.zip is a package built by `corvi sites package build`; it is kept
# as own.zip. A tool missing from this machine is skipped with a note.
#
# last/INNER-PACKER.zip: the package with a zip as its last file
# (templates/inner.zip, which every packer here puts last), packed by ten
# packers: zip -r, -rX, -r -fd, -r -fz and into a pipe, 7-Zip, bsdtar with
# deflate and with store, Python's zipfile stored and deflated. The inner
# zips: empty (22 bytes, as Python writes one), in ZIP64 form (zip -fz), of
# one small file, and a copy of PACKAGE.zip. Each validates exactly where
# libzip reads the package's own directory.
#
# PAIRS.zip, when given, is a package whose pages hold names that unzip
# would write to one path if it mapped them from the OEM code page
# (avó.html and avô.html, ...), and é.html beside Ã©.html, which one would
# meet the other's reading only if readings of different locales were
# compared; it is kept as pairs-own.zip and packed as pairs-*.zip by git
# archive, jar, zip, 7-Zip and in the shape 7-Zip writes on Windows. Only
# the jar archive, which unzip does map, fails to validate.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
src=$(realpath "$1")
pairs=${2:+$(realpath "$2")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
has() { command -v "$1" >/dev/null || { echo "skipped: $1 missing" >&2; return 1; }; }
# Unpacks a package into a fresh folder, every time stamp fixed.
unpack() {
  mkdir "$2"
  (cd "$2" && LC_ALL=C.UTF-8 unzip -q "$1" && find . -exec touch -h -d 2020-01-01T00:00:00Z {} +)
}
git_archive() {
  git init -q . && git add -A &&
    GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
      git -c user.name=t -c user.email=t@example.invalid commit -q -m t &&
    git archive --format=zip -o "$1" HEAD
  rm -rf .git
}

if [ -n "$pairs" ]; then
  [ "$pairs" -ef "$out/pairs-own.zip" ] || cp "$pairs" "$out/pairs-own.zip"
  unpack "$pairs" "$work/pairs"
  (
    cd "$work/pairs"
    if has git; then git_archive "$out/pairs-git-archive.zip"; fi
    # The pairs come after the manifest, the first entry, which carries
    # jar's 0xCAFE field.
    if has jar; then rm -f "$out/pairs-jar.zip" && jar cfM "$out/pairs-jar.zip" site-package.json pages; fi
    if has zip; then rm -f "$out/pairs-zip.zip" && LC_ALL=C.UTF-8 zip -q -r "$out/pairs-zip.zip" .; fi
    if has 7z; then rm -f "$out/pairs-7z.zip" && 7z a -tzip -bd -bso0 "$out/pairs-7z.zip" site-package.json pages; fi
    # 7-Zip on Linux writes a Unix host, so its Windows shape is written
    # here: host MS-DOS, version 6.3, the UTF-8 flag on names outside
    # ASCII, MS-DOS attributes, and its NTFS times (0x000a) in the central
    # header only.
    if has python3; then
      python3 - "$out/pairs-7z-windows.zip" site-package.json pages <<'PY'
import os, struct, sys, zlib
out, members = sys.argv[1], sys.argv[2:]
paths = []
for m in members:
    if os.path.isdir(m):
        for root, dirs, files in os.walk(m):
            dirs.sort()
            paths.append(root + "/")
            paths += [os.path.join(root, f) for f in sorted(files)]
    else:
        paths.append(m)
dos_time, dos_date = 0, (40 << 9) | (1 << 5) | 1  # 2020-01-01
filetime = (1577836800 + 11644473600) * 10_000_000
ntfs = struct.pack("<HHIHH3Q", 0x000a, 32, 0, 1, 24, filetime, filetime, filetime)
local, central = b"", b""
for p in paths:
    name = p.encode()
    flags = 0x800 if any(b >= 0x80 for b in name) else 0
    if p.endswith("/"):
        data, packed, method, attrs = b"", b"", 0, 0x10
    else:
        data = open(p, "rb").read()
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed, method, attrs = c.compress(data) + c.flush(), 8, 0x20
    crc, need = zlib.crc32(data), 20 if method == 8 else 10
    offset = len(local)
    local += struct.pack("<IHHHHHIIIHH", 0x04034b50, need, flags, method, dos_time, dos_date, crc, len(packed),
                         len(data), len(name), 0) + name + packed
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 63, need, flags, method, dos_time, dos_date, crc,
                           len(packed), len(data), len(name), len(ntfs), 0, 0, 0, attrs, offset) + name + ntfs
open(out, "wb").write(local + central + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(paths), len(paths),
                                                     len(central), len(local), 0))
PY
    fi
  )
fi

[ "$src" -ef "$out/own.zip" ] || cp "$src" "$out/own.zip"
tree="$work/tree"
unpack "$src" "$tree"
members=(site-package.json pages public styles)
cd "$tree"

if has zip; then
  zip -q -r "$out/zip-r.zip" .
  zip -q -r -D "$out/zip-D.zip" .
  zip -q -r -X "$out/zip-X.zip" .
  echo "a comment" | zip -q -r -z "$out/zip-z.zip" .
  zip -q -r -fd "$out/zip-fd.zip" .
  zip -q -r -fz "$out/zip-fz.zip" .
  zip -q -r -0 "$out/zip-0.zip" .
  zip -q -r - . | cat >"$out/zip-pipe.zip"
fi
if has bsdtar; then
  bsdtar --format zip -cf "$out/bsdtar.zip" "${members[@]}"
  bsdtar --format zip -cf - "${members[@]}" | cat >"$out/bsdtar-pipe.zip"
  bsdtar --format zip --options zip:compression=store -cf "$out/bsdtar-store.zip" "${members[@]}"
  bsdtar --format zip --options zip:zip64 -cf "$out/bsdtar-zip64.zip" "${members[@]}"
  bsdtar --format zip --options zip:zip64 -cf - "${members[@]}" | cat >"$out/bsdtar-zip64-pipe.zip"
fi
if has 7z; then
  rm -f "$out/7z.zip"
  7z a -tzip -bd -bso0 "$out/7z.zip" "${members[@]}"
fi
if has jar; then
  jar cfM "$out/jar.zip" "${members[@]}"
fi
if has git; then git_archive "$out/git-archive.zip"; fi
if has python3; then
  python3 - "$out" "${members[@]}" <<'PY'
import io, os, sys, zipfile
out, members = sys.argv[1], sys.argv[2:]
paths = []
for m in members:
    if os.path.isdir(m):
        for root, dirs, files in os.walk(m):
            dirs.sort()
            paths.append(root + "/")
            paths += [os.path.join(root, f) for f in sorted(files)]
    else:
        paths.append(m)

def pack(zf, windows=False, zip64=False):
    for p in paths:
        if p.endswith("/"):
            if windows:
                info = zipfile.ZipInfo(p)
                info.create_system, info.external_attr = 0, 0x10
                zf.writestr(info, b"")
            else:
                zf.write(p)
            continue
        data = open(p, "rb").read()
        if windows:
            info = zipfile.ZipInfo(p)
            info.create_system, info.external_attr = 0, 0x20
            info.compress_type = zf.compression
            zf.writestr(info, data)
        elif zip64:
            with zf.open(p, "w", force_zip64=True) as f:
                f.write(data)
        else:
            zf.write(p)

class Pipe(io.RawIOBase):  # no seek, no tell: zipfile writes descriptors
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)

for name, method, kw in [("python-stored", zipfile.ZIP_STORED, {}),
                         ("python-deflated", zipfile.ZIP_DEFLATED, {}),
                         ("python-zip64", zipfile.ZIP_DEFLATED, {"zip64": True}),
                         ("python-windows", zipfile.ZIP_DEFLATED, {"windows": True})]:
    with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", method) as zf:
        pack(zf, **kw)
with open(os.path.join(out, "python-streamed.zip"), "wb") as raw:
    with zipfile.ZipFile(Pipe(raw), "w", zipfile.ZIP_DEFLATED) as zf:
        for p in paths:
            if p.endswith("/"):
                continue
            with zf.open(p, "w") as f:
                f.write(open(p, "rb").read())
PY
fi

# The package with a zip as its last file, by each packer. The manifest
# declares the inner zip beside the package's own files.
if has python3; then
  inner="$work/inner"
  mkdir "$inner"
  python3 - "$inner" <<'PY'
import sys, zipfile
folder = sys.argv[1]
zipfile.ZipFile(folder + "/empty.zip", "w").close()
with zipfile.ZipFile(folder + "/one.zip", "w") as zf:
    zf.writestr(zipfile.ZipInfo("note.txt", (2020, 1, 1, 0, 0, 0)), b"a small file\n")
PY
  if has zip; then
    (cd "$inner" && echo "a small file" >note.txt && touch -d 2020-01-01T00:00:00Z note.txt &&
      zip -q -fz zip64.zip note.txt && rm note.txt)
  fi
  cp "$src" "$inner/package.zip"
  rm -rf "$out/last"
  mkdir "$out/last"
  for kind in empty zip64 one package; do
    [ -f "$inner/$kind.zip" ] || continue
    last="$work/last-$kind"
    cp -a "$tree" "$last"
    mkdir "$last/templates"
    cp "$inner/$kind.zip" "$last/templates/inner.zip"
    python3 - "$last" <<'PY'
import hashlib, json, os, sys
root = sys.argv[1]
with open(os.path.join(root, "site-package.json")) as f:
    manifest = json.load(f)
data = open(os.path.join(root, "templates/inner.zip"), "rb").read()
manifest["files"].append({"path": "templates/inner.zip", "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
manifest["files"].sort(key=lambda f: f["path"])
with open(os.path.join(root, "site-package.json"), "w") as f:
    f.write(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
PY
    find "$last" -exec touch -h -d 2020-01-01T00:00:00Z {} +
    (
      cd "$last"
      all=("${members[@]}" templates)
      to="$out/last/$kind"
      if has zip; then
        zip -q -r "$to-zip-r.zip" "${all[@]}"
        zip -q -r -X "$to-zip-rX.zip" "${all[@]}"
        zip -q -r -fd "$to-zip-fd.zip" "${all[@]}"
        zip -q -r -fz "$to-zip-fz.zip" "${all[@]}"
        zip -q -r - "${all[@]}" | cat >"$to-zip-pipe.zip"
      fi
      # 7-Zip orders the entries by name: templates/ comes last.
      if has 7z; then 7z a -tzip -bd -bso0 "$to-7z.zip" "${all[@]}"; fi
      if has bsdtar; then
        bsdtar --format zip -cf "$to-bsdtar.zip" "${all[@]}"
        bsdtar --format zip --options zip:compression=store -cf "$to-bsdtar-store.zip" "${all[@]}"
      fi
      python3 - "$to" "${all[@]}" <<'PY'
import os, sys, zipfile
to, members = sys.argv[1], sys.argv[2:]
paths = []
for m in members:
    if os.path.isdir(m):
        for root, dirs, files in os.walk(m):
            dirs.sort()
            paths.append(root + "/")
            paths += [os.path.join(root, f) for f in sorted(files)]
    else:
        paths.append(m)
for name, method in [("python-stored", zipfile.ZIP_STORED), ("python-deflated", zipfile.ZIP_DEFLATED)]:
    with zipfile.ZipFile(to + "-" + name + ".zip", "w", method) as zf:
        for p in paths:
            zf.write(p)
PY
    )
  done
fi
