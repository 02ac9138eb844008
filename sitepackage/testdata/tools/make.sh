#!/usr/bin/env bash
# Writes the common-tool archives of this folder: one small package
# (a manifest, three source folders, a sub-folder, one incompressible file),
# packed by each archiver the way users pack one. Each must validate.
#
#   sitepackage/testdata/tools/make.sh PACKAGE.zip
#
# PACKAGE.zip is a package built by `corvi sites package build`; it is kept
# as own.zip. A tool missing from this machine is skipped with a note.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src" "$out/own.zip"
tree="$work/tree"
mkdir "$tree"
(cd "$tree" && unzip -q "$src" && find . -exec touch -h -d 2020-01-01T00:00:00Z {} +)
members=(site-package.json pages public styles)
has() { command -v "$1" >/dev/null || { echo "skipped: $1 missing" >&2; return 1; }; }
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
if has git; then
  git init -q . && git add -A &&
    GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
      git -c user.name=t -c user.email=t@example.invalid commit -q -m t &&
    git archive --format=zip -o "$out/git-archive.zip" HEAD
  rm -rf .git
fi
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
