#!/usr/bin/env python3
"""Writes the seed corpus of corvi_sitepackage_fuzz, corvi_sitepackage_fuzz/.

Small packages whose names are read otherwise than as their bytes: names
past ASCII with the UTF-8 flag and without, from MS-DOS (0), Unix (3),
HPFS (6) and NTFS (11) hosts, with the versions made by, attributes and
extra fields those hosts' writers give them, and pairs of names that meet
under one reading each (Python's CP437, unzip's CP850 to ISO-8859-1, its
escapes under C and its bytes under ISO-8859-1, NFC, case). A name stands
alike in its local and its central record, as a mutation seldom makes it. The archives are written byte by byte, as no archiver writes an
unflagged UTF-8 name or a chosen host; each has a manifest declaring its
files, so a mutation that keeps the names valid reaches the whole parse.
Then what mutation cannot reach: manifests the decoder refuses (inside an
entry whose CRC is theirs), and the rarer shapes of the layout (old Unix
extra fields, repeated blocks, a descriptor's signature in stored data,
deflated directories, one file past the limit, local zip64 blocks, the
version needed from VMS, flagged entry comments, an end-record signature
in the end record's comment, ZIP64 end records on other disks or with
other counts, descriptors unsigned or cut short, local zip64 blocks of the
wrong shape, central ones, Unicode Comment blocks, a directory with a
file's mode, a page holding another archive's bytes, an empty zip or a
ZIP64 one, an end record many times over, an empty zip's end record in
an entry comment, that other package's entry under the UTF-8 flag, with
a Unicode Path block, another local time of the same moment, or WinZip
AES, and another directory whose entry's two times are one time in some
zone, or beside a first entry at an hour a zone lives twice). A few archives of the common tools (../tools, and
../tools/last, whose last file is a zip) join them as they are.

    sitepackage/testdata/fuzz/make.py

The output depends on nothing but this file, ../tools and zlib's deflate.
"""
import hashlib
import json
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corvi_sitepackage_fuzz")
TOOLS = os.path.join(HERE, "..", "tools")

DOS, UNIX, HPFS, NTFS = 0, 3, 6, 11
UTF8 = 0x800
DOS_TIME, DOS_DATE = 0, (2024 - 1980) << 9 | 1 << 5 | 1
UNIX_FILE, UNIX_DIR = 0o100644 << 16, (0o40755 << 16) | 0x10
DOS_ARCHIVE, DOS_DIR = 0x20, 0x10


def block(ident, payload):
    return struct.pack("<HH", ident, len(payload)) + payload


def unicode_path(name):
    """Info-ZIP's Unicode Path block, which must say what the header says."""
    return block(0x7075, b"\x01" + struct.pack("<I", zlib.crc32(name)) + name)


def ext_time(local):
    """Extended timestamp: modification and access time locally, one centrally."""
    t = struct.pack("<I", 1704067200)
    return block(0x5455, b"\x03" + t + t) if local else block(0x5455, b"\x03" + t)


# git archive's: the modification time, in both headers.
GIT_TIME = block(0x5455, b"\x01" + struct.pack("<I", 1704067200))
UNIX_IDS = block(0x7875, b"\x01\x04" + struct.pack("<I", 1000) + b"\x04" + struct.pack("<I", 1000))
NTFS_TIMES = block(0x000A, b"\0" * 4 + struct.pack("<HH", 1, 24) + struct.pack("<QQQ", *[133485408000000000] * 3))


class Entry:
    def __init__(self, name, data=b"", host=UNIX, made=30, attrs=None, flags=0, method=0,
                 local_extra=b"", central_extra=b"", descriptor=False, needed=20, local_sizes=None, comment=b"",
                 raw=None, local_needed=None, local_time=None, central_size=None, descriptor_bytes=None,
                 local_date=None):
        self.name = name.encode() if isinstance(name, str) else name
        self.data = data
        self.host, self.made, self.flags, self.method = host, made, flags, method
        self.directory = self.name.endswith(b"/")
        if attrs is None:
            if host == UNIX:
                attrs = UNIX_DIR if self.directory else UNIX_FILE
            else:
                attrs = DOS_DIR if self.directory else DOS_ARCHIVE
        self.attrs = attrs
        self.local_extra, self.central_extra = local_extra, central_extra
        self.descriptor = descriptor
        # The version needed in both headers; the local header's sizes where
        # not the data's (all ones defer to a zip64 block); the central
        # comment; the bytes as stored where not the data, deflated or not.
        self.needed, self.local_sizes, self.comment, self.raw = needed, local_sizes, comment, raw
        # Where the local header says otherwise than the central record:
        # its version needed, its MS-DOS time and date; the central size field where
        # not the data's (all ones defer to a zip64 block); the descriptor's
        # bytes where not the signed 32-bit one.
        self.local_needed, self.local_time, self.local_date = local_needed, local_time, local_date
        self.central_size, self.descriptor_bytes = central_size, descriptor_bytes


def zip_bytes(entries, base=0, comment=b"", zip64_end=None):
    """The archive of `entries`, to stand `base` bytes into a larger file,
    with an end-record comment; `zip64_end`, a function of the fields of a
    ZIP64 end record (a dict) that may change them, adds one and its
    locator."""
    out, central = bytearray(), bytearray()
    for e in entries:
        crc = zlib.crc32(e.data)
        if e.raw is not None:
            raw = e.raw
        elif e.method == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            raw = c.compress(e.data) + c.flush()
        else:
            raw = e.data
        flags = e.flags | (0x08 if e.descriptor else 0)
        needed = e.needed
        offset = base + len(out)
        sizes = (0, 0, 0) if e.descriptor else (crc, len(raw), len(e.data))
        if e.local_sizes is not None:
            sizes = (sizes[0],) + e.local_sizes
        local_needed = needed if e.local_needed is None else e.local_needed
        local_time = DOS_TIME if e.local_time is None else e.local_time
        local_date = DOS_DATE if e.local_date is None else e.local_date
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, local_needed, flags, e.method, local_time, local_date,
                           *sizes, len(e.name), len(e.local_extra))
        out += e.name + e.local_extra + raw
        if e.descriptor:
            out += (struct.pack("<IIII", 0x08074B50, crc, len(raw), len(e.data)) if e.descriptor_bytes is None
                    else e.descriptor_bytes)
        size = len(e.data) if e.central_size is None else e.central_size
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, e.host << 8 | e.made, needed, flags, e.method,
                               DOS_TIME, DOS_DATE, crc, len(raw), size, len(e.name),
                               len(e.central_extra), len(e.comment), 0, 0, e.attrs, offset)
        central += e.name + e.central_extra + e.comment
    cd_offset = base + len(out)
    out += central
    if zip64_end is not None:
        fields = {"disk": 0, "cd_disk": 0, "on_disk": len(entries), "count": len(entries), "size": len(central),
                  "offset": cd_offset}
        zip64_end(fields)
        record = base + len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, fields["disk"], fields["cd_disk"],
                           fields["on_disk"], fields["count"], fields["size"], fields["offset"])
        out += struct.pack("<IIQI", 0x07064B50, 0, record, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_offset,
                       len(comment))
    return bytes(out) + comment


def manifest(files, schema, change=None):
    m = {
        "schemaVersion": schema,
        "type": "sitePackage",
        "id": "0f8e6a4c-3b2d-4e1f-9a7b-5c6d7e8f9a0b",
        "publisher": "acme",
        "site": "shop",
        "version": "1.0.0",
        "apiMajor": "v1",
        "varuvavavavivContractVersion": 2,
        **({"requiredCapabilities": ["sitepackage.components.v2"]} if schema == "site-package-v2" else {}),
        "license": {"expression": "MIT"},
        "files": [{"path": p.decode(errors="replace"), "size": len(d), "sha256": hashlib.sha256(d).hexdigest()}
                  for p, d in sorted(files)],
    }
    if change:
        return change(m)
    return json.dumps(m, indent=2, ensure_ascii=False).encode() + b"\n"


def package(entries, method=0, schema="site-package-v1", change=None, **layout):
    """The entries after a manifest that declares every file among them,
    each holding its own name unless given data. `change`, given the
    manifest's object, returns the manifest's bytes instead: the entry's
    CRC is then theirs, as no mutation would make it."""
    for e in entries:
        if not e.directory and not e.data:
            e.data = b"<p>" + e.name + b"</p>\n"
    files = [(e.name, e.data) for e in entries if not e.directory]
    first = entries[0] if entries else Entry("x")
    head = Entry("site-package.json", manifest(files, schema, change), host=first.host, made=first.made,
                 method=method)
    return zip_bytes([head] + entries, **layout)


def seeds():
    cafe = "pages/caf\u00e9.html".encode()
    # Names past ASCII from each host, flagged and not, as each kind of
    # writer leaves them.
    yield "unix-flagged", package([Entry("pages/index.html"), Entry(cafe, flags=UTF8)])
    yield "unix-unflagged", package([Entry("pages/index.html"), Entry(cafe)])
    yield "unix-zip-extras", package([
        Entry("pages/", local_extra=ext_time(True) + UNIX_IDS, central_extra=ext_time(False) + UNIX_IDS),
        Entry("pages/\u00e4rger.html", flags=UTF8, method=8,
              local_extra=ext_time(True) + UNIX_IDS, central_extra=ext_time(False) + UNIX_IDS),
        Entry("styles/s\u00fc\u00df.css", method=8, descriptor=True,
              local_extra=ext_time(True) + UNIX_IDS, central_extra=ext_time(False) + UNIX_IDS),
    ], method=8)
    yield "dos-unflagged", package([
        Entry("pages/", host=DOS, made=20),
        Entry(cafe, host=DOS, made=20),
        Entry("public/\u00c5ngstr\u00f6m/", host=DOS, made=20),
        Entry("public/\u00c5ngstr\u00f6m/logo.svg", host=DOS, made=20),
    ])
    yield "dos-flagged", package([Entry(cafe, host=DOS, made=20, flags=UTF8),
                                  Entry("pages/\u00fcber.html", host=DOS, made=63, flags=UTF8, method=8)])
    yield "dos-unix-attributes", package([Entry(cafe, host=DOS, made=20, attrs=UNIX_FILE | DOS_ARCHIVE),
                                          Entry("pages/\u00f1.html", host=DOS, made=20, attrs=0)])
    # PKZIP 2.5, 2.6 and 4.0 wrote ANSI names: unzip leaves them where a Unix
    # mode is in the attributes, and maps them where MS-DOS ones stand alone.
    yield "dos-ansi-versions", package([
        Entry("pages/\u00e9t\u00e9.html", host=DOS, made=25, attrs=UNIX_FILE | DOS_ARCHIVE),
        Entry("pages/\u00fcber.html", host=DOS, made=26, attrs=UNIX_FILE | DOS_ARCHIVE),
        Entry("pages/na\u00efve.html", host=DOS, made=40, attrs=UNIX_FILE | DOS_ARCHIVE),
        Entry("pages/\u00c7a.html", host=DOS, made=25),
    ])
    yield "dos-unicode-path", package([
        Entry(cafe, host=DOS, made=20, local_extra=unicode_path(cafe), central_extra=unicode_path(cafe)),
        Entry("pages/\u03a9.html".encode(), host=DOS, made=20, flags=UTF8,
              local_extra=unicode_path("pages/\u03a9.html".encode()),
              central_extra=unicode_path("pages/\u03a9.html".encode())),
    ])
    # A Unicode Path block on a name that is no UTF-8: unzip extracts
    # nothing outside a UTF-8 locale, and the path rule refuses it.
    latin = b"pages/caf\xe9.html"
    yield "unicode-path-not-utf8", package([Entry(latin, local_extra=unicode_path(latin),
                                                  central_extra=unicode_path(latin))])
    yield "hpfs-unflagged", package([Entry("pages/\u00e9t\u00e9.html", host=HPFS, made=20),
                                     Entry("pages/", host=HPFS, made=20)])
    yield "ntfs-flagged-times", package([
        Entry("pages/\u65e5\u672c.html", host=NTFS, made=63, flags=UTF8, method=8,
              local_extra=NTFS_TIMES, central_extra=NTFS_TIMES),
        Entry("pages/na\u00efve.html", host=NTFS, made=45, local_extra=NTFS_TIMES, central_extra=NTFS_TIMES),
    ])
    yield "ntfs-unflagged", package([Entry("pages/\u00c7a.html", host=NTFS, made=20),
                                     Entry("pages/\u0178.html", host=NTFS, made=20)])
    # Every byte from 0x80 to 0xFF in the names of one MS-DOS archive, as
    # pairs that are UTF-8 (C2..DF, then 80..BF).
    names = []
    for lead in range(0xC2, 0xE0):
        names.append(bytes([lead, 0x80 + (lead - 0xC2) * 2]) + bytes([lead, 0x81 + (lead - 0xC2) * 2]))
    yield "dos-every-byte", package([Entry(b"pages/" + n + b".html", host=DOS, made=20) for n in names])
    # Names that `zip` writes apart and Python reads apart, in case only.
    yield "cp437-case-only", package([Entry("pages/"), Entry("pages/\u00c4.html"), Entry("pages/\u00ce.html")])

    yield "unix-symlink", package([Entry("pages/index.html"),
                                   Entry("pages/l\u00efnk.html", b"index.html", attrs=0o120777 << 16)])
    # A theme's component, its file named on MS-DOS.
    catalog = json.dumps([
        {"key": "invoice", "kind": "document", "label": "Rechnung",
         "document": {"isActive": True, "documentType": "invoice", "locale": "de",
                      "htmlFile": "theme-components/r\u00e9chnung.html"}},
    ], indent=2, ensure_ascii=False).encode()
    yield "dos-theme-component", package([
        Entry("theme-components/components.json", catalog, host=DOS, made=20),
        Entry("theme-components/r\u00e9chnung.html", b"<h1>Rechnung</h1>", host=DOS, made=20),
        Entry("pages/index.html", host=DOS, made=20),
    ], schema="site-package-v2")

    # Pairs that land on one path under one reading each: refused.
    collide = [
        # é (C3 A9) is ├⌐ to Python.
        ("collide-cp437", [Entry("pages/\u00e9.html"), Entry("pages/\u251c\u2310.html", flags=UTF8)]),
        # Ǹ (C7 B8) from an OEM host is é to unzip.
        ("collide-oem-dos", [Entry("pages/\u01f8.html", host=DOS, made=20), Entry("pages/\u00e9.html", flags=UTF8)]),
        ("collide-oem-hpfs", [Entry("pages/\u01f8.html", host=HPFS, made=20), Entry("pages/\u00e9.html", flags=UTF8)]),
        ("collide-oem-ntfs", [Entry("pages/\u01f8.html", host=NTFS, made=50, local_extra=NTFS_TIMES,
                                    central_extra=NTFS_TIMES), Entry("pages/\u00e9.html", flags=UTF8)]),
        ("collide-oem-flagged", [Entry("pages/\u01f8.html", host=DOS, made=20, flags=UTF8),
                                 Entry("pages/\u00e9.html", flags=UTF8)]),
        # Á (C3 81) and Ł (C5 81) are both +ü to unzip.
        ("collide-oem-both", [Entry("pages/\u00c1.html", host=DOS, made=20), Entry("pages/\u0141.html", host=DOS, made=20)]),
        # Ø (C3 98): + and a dropped ÿ.
        ("collide-oem-ascii", [Entry("pages/\u00d8.html", host=DOS, made=20, flags=UTF8), Entry("pages/+.html")]),
        # s and ޜ (DE 9C) are s and a combining dot below: ṣ in NFC.
        ("collide-oem-nfc", [Entry("pages/s\u079c.html", host=DOS, made=20, flags=UTF8),
                             Entry("pages/\u1e63.html", flags=UTF8)]),
        # Under C unzip writes a name it takes as UTF-8 with escapes: #U, and
        # #L past U+FFFF.
        ("collide-escape", [Entry("pages/#U00f3.html"),
                            Entry("pages/\u00f3.html", host=DOS, made=0, flags=UTF8, local_extra=GIT_TIME,
                                  central_extra=GIT_TIME)]),
        ("collide-escape-long", [Entry("pages/#L01f600.html"),
                                 Entry("pages/\U0001f600.html", host=DOS, made=0, flags=UTF8, local_extra=GIT_TIME,
                                       central_extra=GIT_TIME)]),
        # U+FFFD is a character like any other there, no sign of a name that is no UTF-8.
        ("collide-escape-fffd", [Entry("pages/#Ufffd.html"),
                                 Entry("pages/\ufffd.html", host=DOS, made=0, flags=UTF8, local_extra=GIT_TIME,
                                       central_extra=GIT_TIME)]),
        # Under ISO-8859-1 it writes a character up to U+00FF as its byte:
        # git archive's Ã©.html and zip's é.html are both C3 A9 there.
        ("collide-latin1", [Entry("pages/\u00c3\u00a9.html", host=DOS, made=0, flags=UTF8, local_extra=GIT_TIME,
                                  central_extra=GIT_TIME),
                            Entry("pages/\u00e9.html", local_extra=ext_time(True) + UNIX_IDS,
                                  central_extra=ext_time(False) + UNIX_IDS)]),
        # An MS-DOS avó.html is av+ A6 to unzip, a flagged av+¦.html too
        # there; Ø (C3 98) is + and the ÿ it keeps there, as +ÿ.html is.
        ("collide-latin1-oem", [Entry("pages/av\u00f3.html", host=DOS, made=20),
                                Entry("pages/av+\u00a6.html", flags=UTF8, local_extra=GIT_TIME,
                                      central_extra=GIT_TIME)]),
        ("collide-latin1-ff", [Entry("pages/\u00d8.html", host=DOS, made=20),
                               Entry("pages/+\u00ff.html", flags=UTF8, local_extra=GIT_TIME, central_extra=GIT_TIME)]),
        ("collide-nfc-nfd", [Entry("pages/\u00e9.html", flags=UTF8), Entry("pages/e\u0301.html", flags=UTF8)]),
        ("collide-case", [Entry("pages/Index.html"), Entry("pages/index.html")]),
        ("collide-case-nonascii", [Entry("pages/\u00c4.html", flags=UTF8), Entry("pages/\u00e4.html", flags=UTF8)]),
        ("collide-sigma", [Entry("pages/\u03c3.html", flags=UTF8), Entry("pages/\u03c2.html", flags=UTF8)]),
        ("collide-directory-cp437", [Entry("pages/\u00e9/"), Entry("pages/\u251c\u2310", flags=UTF8)]),
        ("collide-directory-oem", [Entry("public/\u01f8/", host=DOS, made=20), Entry("public/\u00e9", flags=UTF8)]),
        # ܘ (DC 98) is "_" and ՘ (D5 98) "i" to unzip: folders a package may not hold.
        ("forbidden-oem-file", [Entry("pages/node\u0718modules/a.html", host=DOS, made=20)]),
        ("forbidden-oem-directory", [Entry("pages/d\u0558st/", host=DOS, made=20, flags=UTF8)]),
    ]
    for name, entries in collide:
        yield name, package(entries)
    # git archive's é.html and Ã©.html, which no extractor writes to one
    # path: taken.
    yield "latin1-apart", package([
        Entry("pages/\u00c3\u00a9.html", host=DOS, made=0, flags=UTF8, local_extra=GIT_TIME, central_extra=GIT_TIME),
        Entry("pages/\u00e9.html", host=DOS, made=0, flags=UTF8, local_extra=GIT_TIME, central_extra=GIT_TIME)])

    # The manifest decoder's refusals, each inside an entry whose CRC is right.
    def dumps(m):
        return json.dumps(m, indent=2).encode() + b"\n"
    index = [Entry("pages/index.html")]
    yield "manifest-unknown-member", package(index, change=lambda m: dumps({**m, "signature": "x"}))
    yield "manifest-unknown-license-member", package(
        index, change=lambda m: dumps({**m, "license": {**m["license"], "url": "x"}}))
    yield "manifest-unknown-file-member", package(
        index, change=lambda m: dumps({**m, "files": [{**m["files"][0], "mode": 420}]}))
    yield "manifest-trailing-data", package(index, change=lambda m: dumps(m) + b"{}\n")
    yield "manifest-trailing-space", package(index, change=lambda m: dumps(m) + b" \t\r\n")
    yield "manifest-wrong-type", package(index, change=lambda m: dumps({**m, "varuvavavavivContractVersion": "2"}))
    yield "manifest-not-json", package(index, change=lambda m: dumps(m)[:-8])
    yield "manifest-array", package(index, change=lambda m: b"[" + dumps(m) + b"]")
    # A member unknown only to a key that a later one replaces: read as a
    # tree, which keeps the last, and then checked for trailing data.
    def replaced(m, tail=b""):
        return b'{"license": {"expression": "MIT", "url": "x"},' + dumps(m)[1:] + tail
    yield "manifest-replaced-key", package(index, change=replaced)
    yield "manifest-replaced-key-trailing", package(index, change=lambda m: replaced(m, b"[]"))

    # Branches of the layout reader that mutation does not reach.
    old_unix = Entry("pages/index.html", local_extra=block(0x5855, b"\0" * 12) + block(0x7855, b"\0" * 4),
                     central_extra=block(0x5855, b"\0" * 8) + block(0x7855, b""))
    yield "unix-old-extras", package([old_unix])
    twice = unicode_path(cafe) + unicode_path(cafe)
    yield "unicode-path-twice", package([Entry(cafe, local_extra=twice, central_extra=twice)])
    yield "unicode-path-twice-local", package([Entry(cafe, local_extra=twice, central_extra=unicode_path(cafe))])
    zip64_twice = block(0x0001, b"") + block(0x0001, b"")
    yield "zip64-twice", package([Entry("pages/index.html", local_extra=zip64_twice, central_extra=zip64_twice)])
    # Stored data holding a descriptor's signature, before its descriptor.
    yield "descriptor-signature-in-data", package([
        Entry("public/x.bin", b"ab" + struct.pack("<I", 0x08074B50) + b"cd", descriptor=True)])
    # Directories deflated to the empty stream: zlib's two bytes, and an
    # empty stored block that only inflate reads.
    yield "directory-deflated", package([
        Entry("pages/", method=8, raw=b"\x03\x00"), Entry("public/", method=8, raw=b"\x01\x00\x00\xff\xff"),
        Entry("pages/index.html")])
    yield "directory-deflated-bytes", package([Entry("pages/", method=8, raw=b"\x4b\x04\x00"),
                                               Entry("pages/index.html")])
    # One file past the limit: the count stops the reading before any
    # local record is read, so every central record names the one there is.
    one = zip_bytes([Entry("a")])
    end = one.rindex(b"PK\x05\x06")
    cd_offset = one.index(b"PK\x01\x02")
    record = one[cd_offset:end]
    yield "too-many-entries", one[:cd_offset] + record * 5002 + struct.pack(
        "<IHHHHIIH", 0x06054B50, 0, 0, 5002, 5002, len(record) * 5002, cd_offset, 0)

    # A local zip64 block holds exactly the sizes its header defers.
    data = b"<p>index</p>\n"
    yield "zip64-local-one-value", package([
        Entry("pages/index.html", data, local_sizes=(0xFFFFFFFF, len(data)),
              local_extra=block(0x0001, struct.pack("<Q", len(data))))])
    yield "zip64-local-both", package([
        Entry("pages/index.html", data, needed=45, local_sizes=(0xFFFFFFFF, 0xFFFFFFFF),
              local_extra=block(0x0001, struct.pack("<QQ", len(data), len(data))))])
    yield "zip64-local-half-read", package([
        Entry("public/x.bin", data, local_sizes=(0xFFFFFFFF, len(data)),
              local_extra=block(0x0001, struct.pack("<QQ", 4, len(data))))])
    yield "zip64-local-extra-value", package([
        Entry("pages/index.html", data, needed=45, local_sizes=(0xFFFFFFFF, 0xFFFFFFFF),
              local_extra=block(0x0001, struct.pack("<QQQ", len(data), len(data), 0)))])
    # Version needed: unzip extracts from VMS (upper byte 2) up to 4.2.
    yield "version-vms", package([Entry("pages/index.html", needed=2 << 8 | 42),
                                  Entry("pages/next.html", needed=2 << 8 | 45)])
    # An entry comment under the UTF-8 flag must be UTF-8 text.
    yield "comment-flagged", package([Entry("pages/index.html", flags=UTF8, comment="note \u00e9\t".encode()),
                                      Entry("pages/next.html", flags=UTF8, comment=b"note\x01"),
                                      Entry("pages/last.html", comment=b"note\xff")])

    # The end records: a signature in the end record's comment; a ZIP64
    # end record as it should be, on another disk, with other counts on
    # this disk than in all.
    index = [Entry("pages/index.html")]
    yield "end-signature-in-comment", package(index, comment=b"note PK\x05\x06 note")
    yield "zip64-end", package(index, zip64_end=lambda f: None)
    yield "zip64-end-disk", package(index, zip64_end=lambda f: f.update(disk=1))
    yield "zip64-end-cd-disk", package(index, zip64_end=lambda f: f.update(cd_disk=1))
    yield "zip64-end-counts", package(index, zip64_end=lambda f: f.update(on_disk=1))
    yield "zip64-end-other-count", package(index, zip64_end=lambda f: f.update(on_disk=3, count=3))
    # Data descriptors: without the signature, and cut short (no size).
    yield "descriptor-unsigned", package([Entry("pages/index.html", data, descriptor=True,
                                                descriptor_bytes=struct.pack("<III", zlib.crc32(data), len(data),
                                                                             len(data)))])
    yield "descriptor-short", package([Entry("pages/index.html", data, descriptor=True,
                                             descriptor_bytes=struct.pack("<III", 0x08074B50, zlib.crc32(data),
                                                                          len(data)))])
    # Local zip64 blocks of the wrong shape: not whole values, and a value
    # no field defers.
    yield "zip64-local-malformed", package([Entry("pages/index.html", data, local_sizes=(0xFFFFFFFF, len(data)),
                                                  local_extra=block(0x0001, b"\0" * 6))])
    yield "zip64-local-undeferred", package([Entry("pages/index.html", data,
                                                   local_extra=block(0x0001, struct.pack("<Q", len(data))))])
    # Central zip64 blocks: the deferred size alone, and two values for it.
    yield "zip64-central-size", package([Entry("pages/index.html", data, central_size=0xFFFFFFFF,
                                               central_extra=block(0x0001, struct.pack("<Q", len(data))))])
    yield "zip64-central-two-values", package([
        Entry("pages/index.html", data, central_size=0xFFFFFFFF,
              central_extra=block(0x0001, struct.pack("<QQ", len(data), len(data))))])
    # Unicode Comment blocks, saying what the comment says and otherwise.
    note = "note \u00e9".encode()

    def unicode_comment(text):
        return block(0x6375, b"\x01" + struct.pack("<I", zlib.crc32(note)) + text)
    yield "unicode-comment", package([Entry("pages/index.html", comment=note, central_extra=unicode_comment(note)),
                                      Entry("pages/next.html", comment=note,
                                            central_extra=unicode_comment(b"other"))])
    # A directory entry with a file's mode.
    yield "directory-file-mode", package([Entry("pages/", attrs=UNIX_FILE), Entry("pages/index.html")])

    # A page holding a zip's bytes: another package, in an HTML comment.
    # Every local field its record's, libzip reads the package; another
    # local time, or a local version needed above the central one, and it
    # reads the other. An empty zip's end record names an empty directory,
    # which libzip takes only over an inconsistent package; a ZIP64 zip
    # copied as it is, its locator naming no ZIP64 end record here, names
    # none; the same end record many times over is read as often.
    evil = b"<h1>EVIL</h1>"
    css = b"h1{color:red}"
    empty_zip = struct.pack("<I", 0x06054B50) + b"\0" * 18

    def evil_package(placed=True, zip64=False, copies=1, name="pages/index.html", **page):
        def make(base):
            hidden = package([Entry(name, evil, **page)], base=base if placed else 0,
                             zip64_end=(lambda fields: None) if zip64 else None)
            return hidden + hidden[-22:] * (copies - 1)
        return make

    def holding(change=lambda entries: None, hidden=evil_package()):
        page, base = b"", 0
        for _ in range(3):
            page = b"<html><!--" + hidden(base + 10) + b"--></html>"
            head = manifest([(b"pages/index.html", page), (b"styles/a.css", css)], "site-package-v1")
            base = 30 + len("site-package.json") + len(head) + 30 + len("pages/index.html")
        entries = [Entry("pages/index.html", page), Entry("styles/a.css", css)]
        change(entries)
        return package(entries)

    def local_version(e):
        e[1].local_needed = 45
    yield "hidden-archive", holding()
    yield "hidden-archive-local-time", holding(lambda e: setattr(e[1], "local_time", 0x5821))
    yield "hidden-archive-local-version", holding(local_version)
    yield "hidden-empty-zip", holding(hidden=lambda base: empty_zip)
    yield "hidden-empty-zip-local-version", holding(local_version, hidden=lambda base: empty_zip)
    yield "hidden-zip64-archive-copied", holding(local_version, hidden=evil_package(placed=False, zip64=True))
    yield "hidden-zip64-archive-local-version", holding(local_version, hidden=evil_package(zip64=True))
    yield "hidden-archive-end-repeated", holding(hidden=evil_package(copies=40))
    # What libzip makes of the other package's page entry, the package's
    # own directory inconsistent to it: a flagged name or comment that is
    # no UTF-8 text (a NUL in a name is a space to it, in a comment not)
    # drops the other directory; a Unicode Path block names the record
    # where its CRC is the stored name's; a local time that makes the same
    # time_t (24:00 on 31 December for 0:00 on 1 January) is the central
    # one; WinZip AES names the method.
    def path_for(stored):
        return block(0x7075, b"\x01" + struct.pack("<I", zlib.crc32(stored)) + b"pages/index.html")
    for name, page in [
        ("flagged-nul-name", dict(name=b"pages/in\x00ex.html", flags=UTF8)),
        ("flagged-control-name", dict(name=b"pages/in\x01ex.html", flags=UTF8)),
        ("flagged-broken-name", dict(name=b"pages/in\xc3(x.html", flags=UTF8)),
        ("flagged-nul-comment", dict(flags=UTF8, comment=b"a\x00b")),
        ("unicode-path", dict(name=b"Pages/index.html", local_extra=path_for(b"Pages/index.html"),
                              central_extra=path_for(b"Pages/index.html"))),
        ("unicode-path-other-crc", dict(name=b"Pages/index.html", local_extra=path_for(b"Pages/index.html"),
                                        central_extra=path_for(b"pages/index.html"))),
        ("local-time-same", dict(local_time=24 << 11, local_date=(2023 - 1980) << 9 | 12 << 5 | 31)),
        ("local-time-other", dict(local_time=1)),
        ("winzip-aes", dict(method=99, local_extra=block(0x9901, b"\x02\x00AE\x03\x00\x00"),
                            central_extra=block(0x9901, b"\x02\x00AE\x03\x00\x00"))),
    ]:
        yield "hidden-archive-" + name, holding(local_version, hidden=evil_package(**page))
    yield "empty-end-record-in-entry-comment", package([Entry("pages/index.html"),
                                                        Entry("styles/a.css", css, comment=empty_zip)])

    # Another directory in the last record's comment: the package's records
    # and one for an entry whose local header lies in a file's bytes,
    # reaching as far as the package's and first. Its central and local
    # times are one time only in the zone named (the hour Berlin skips,
    # Lord Howe's 30 minutes, Samoa's day), or in none (a day in June), and
    # libzip in that zone keeps it.
    def dos(year, month, day, hour, minute):
        return hour << 11 | minute << 5, (year - 1980) << 9 | month << 5 | day

    def hidden_directory(central, local, copies=True):
        name, data = b"pages/evil.html", evil
        crc = zlib.crc32(data)
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, *local, crc, len(data), len(data), len(name), 0)
        logo = b"\x89PNG" + header + name + data + b"\0" * 64
        entries = [Entry("pages/index.html"), Entry("public/logo.bin", logo), Entry("styles/a.css", css)]
        plain = package(entries)
        cd_size, cd_offset = struct.unpack_from("<II", plain, len(plain) - 22 + 12)
        records = plain[cd_offset:cd_offset + cd_size]
        logo_record = records.index(b"public/logo.bin") - 46
        logo_local = struct.unpack_from("<I", records, logo_record + 42)[0]
        hidden = records if copies else b""
        hidden += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, UNIX << 8 | 30, 20, 0, 0, *central, crc, len(data),
                              len(data), len(name), 0, 0, 0, 0, UNIX_FILE, logo_local + 30 + 15 + 4) + name
        count = 5 if copies else 1
        hidden += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(hidden), len(plain) - 22, 0)
        entries[-1].comment = hidden
        return package(entries)
    for name, central, local in [
        ("berlin", dos(2021, 3, 28, 3, 30), dos(2021, 3, 28, 2, 30)),
        ("lord-howe", dos(2021, 10, 3, 2, 44), dos(2021, 10, 3, 2, 14)),
        ("samoa", dos(2011, 12, 30, 10, 0), dos(2011, 12, 31, 10, 0)),
        ("june", dos(2021, 6, 16, 12, 0), dos(2021, 6, 15, 12, 0)),
    ]:
        yield "hidden-directory-time-" + name, hidden_directory(central, local)
    # A hidden directory that reaches less far, its entry's record at 02:30
    # and its local header at 03:30 on 2021-03-28, and the package's first
    # entry at 02:30 on 2021-10-31, an hour Berlin lives twice: libzip in
    # Berlin reads that entry's time by the offsets those two leave, finds
    # the package inconsistent and keeps the hidden directory.
    first = bytearray(hidden_directory(dos(2021, 3, 28, 2, 30), dos(2021, 3, 28, 3, 30), copies=False))
    cd_offset = struct.unpack_from("<I", first, len(first) - 22 + 16)[0]
    struct.pack_into("<HH", first, cd_offset + 12, *dos(2021, 10, 31, 2, 30))
    struct.pack_into("<HH", first, 10, *dos(2021, 10, 31, 2, 30))
    yield "hidden-directory-first-entry-lived-twice", bytes(first)


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    for name, data in seeds():
        with open(os.path.join(OUT, name + ".zip"), "wb") as f:
            f.write(data)
    # The common tools' forms: streamed, ZIP64, data descriptors, extras.
    for tool in ["7z", "bsdtar-pipe", "bsdtar-zip64", "git-archive", "jar", "python-streamed", "python-zip64",
                 "zip-fd", "zip-X", "own"]:
        shutil.copyfile(os.path.join(TOOLS, tool + ".zip"), os.path.join(OUT, "tool-" + tool + ".zip"))
    # Zips as the last file of a package: libzip reads the empty one's end
    # record under `zip -fz`, no other here.
    for last in ["empty-zip-r", "empty-zip-fz", "empty-python-stored", "zip64-zip-r", "zip64-bsdtar-store",
                 "one-python-stored", "package-bsdtar-store"]:
        shutil.copyfile(os.path.join(TOOLS, "last", last + ".zip"), os.path.join(OUT, "last-" + last + ".zip"))


if __name__ == "__main__":
    main()
