// How the extractors that re-decode an entry's name read it. Two entries
// that one of them writes to one path would let the second replace the
// first's checked bytes, so every reading takes part in the collision check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvi::sitepackage {

// Python's zipfile: a name without the UTF-8 flag is CP437 text, whatever
// host wrote it. The text in UTF-8, into `out` (whose buffer is reused).
void cp437Reading(std::string_view name, std::string& out);

// The charset of a locale unzip runs under that is not UTF-8: C's ASCII,
// or ISO-8859-1 (de_DE.ISO-8859-1), whose bytes 0x80 to 0xFF are U+0080 to
// U+00FF. Other 8-bit charsets are not modelled.
enum class unzipCharset : std::uint8_t { ascii, latin1 };

// unzip's OEM mapping: byte by byte from the OEM code page (CP850) to
// ISO-8859-1, after which its Unix port drops the 0xFF (ÿ) made of 0x98,
// as no printable character, but under ISO-8859-1. Under a UTF-8 locale
// as under ASCII. The bytes it writes, into `out` (whose buffer is reused).
void oemReading(std::string_view name, std::string& out, unzipCharset charset);

// unzip's name for a UTF-8 name under a locale that is not UTF-8: each
// character the charset lacks as "#U" and four lower-case hexadecimal
// digits, or "#L" and six past U+FFFF; under ISO-8859-1 each one up to
// U+00FF as its byte. False, and `out` undefined, for a name that is no
// UTF-8 (which unzip then refuses to extract).
bool escapedReading(std::string_view name, std::string& out, unzipCharset charset);

// How unzip (6.0, as Debian builds it) reads a name when it extracts. It
// writes the central record's name, read by the central record's facts:
// a local name that reads otherwise is only warned about ("mismatching
// local filename").
enum class unzipName : std::uint8_t {
  bytes,  // as it stands
  oem,    // oemReading
  utf8,   // as it stands under a UTF-8 locale, else escapedReading
};

// The central record's facts unzip goes by: an extra field with the UTF-8
// flag, or one holding a Unicode Path block whose CRC is the name's, makes
// the name UTF-8; else it maps names from MS-DOS (but those of versions
// 2.5, 2.6 and 4.0 with a Unix mode in the attributes), from HPFS, and
// from NTFS of version 5.0; every other name stands as it is.
unzipName unzipReads(std::uint8_t host, std::uint8_t version, std::uint32_t attributes, bool utf8Flag,
                     bool extraField, bool unicodePath);

// The extractors, each in its locale, that write some names otherwise
// than as their bytes. Every other extractor (bsdtar, 7-Zip, jar, libzip,
// Python for a flagged name) writes the bytes: that view needs no reading.
enum class nameView : std::uint8_t {
  python,       // CP437 for a name without the UTF-8 flag
  unzipUTF8,    // unzip under a UTF-8 locale
  unzipC,       // unzip under C
  unzipLatin1,  // unzip under ISO-8859-1
};
inline constexpr std::size_t kNameViews = 4;

// The name each view gives one entry where it differs from the bytes, in
// NFC where it is UTF-8; none for a name in ASCII, none in unzip's views
// for a name that unzip writes as it stands. An extractor writes each
// entry under one name, so two entries collide only when one view writes
// them to one path: a reading of one view is never held against another
// view's. Meant to be reused from name to name: a thread that reads many
// names then allocates nothing after the first.
class nameViews {
 public:
  void read(std::string_view name, bool utf8Flag, unzipName unzip);
  // The name in view `v`, or null where the view writes the bytes.
  const std::string* in(std::size_t v) const { return at_[v]; }
  bool empty() const { return count_ == 0; }
  // Each distinct reading once.
  const std::string* begin() const { return text_.data(); }
  const std::string* end() const { return text_.data() + count_; }

 private:
  std::array<std::string, kNameViews> text_;
  std::array<const std::string*, kNameViews> at_{};
  std::size_t count_ = 0;
  std::string mapped_;
};

}  // namespace corvi::sitepackage
