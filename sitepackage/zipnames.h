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

// unzip's OEM mapping: byte by byte from the OEM code page (CP850) to
// ISO-8859-1, after which its Unix port drops 0xFF. The bytes it writes,
// into `out` (whose buffer is reused).
void oemReading(std::string_view name, std::string& out);

// unzip's name for a UTF-8 name under a locale that is not UTF-8 (C):
// each character past ASCII as "#U" and four lower-case hexadecimal
// digits, or "#L" and six past U+FFFF. False, and `out` undefined, for a
// name that is no UTF-8 (which unzip then refuses to extract).
bool escapedReading(std::string_view name, std::string& out);

// How unzip (6.0, as Debian builds it) reads a name when it extracts. It
// writes the central record's name, read by the central record's facts:
// a local name that reads otherwise is only warned about ("mismatching
// local filename").
enum class unzipName : std::uint8_t {
  bytes,  // as it stands
  oem,    // oemReading
  utf8,   // as it stands under a UTF-8 locale, escapedReading under C
};

// The central record's facts unzip goes by: an extra field with the UTF-8
// flag, or one holding a Unicode Path block whose CRC is the name's, makes
// the name UTF-8; else it maps names from MS-DOS (but those of versions
// 2.5, 2.6 and 4.0 with a Unix mode in the attributes), from HPFS, and
// from NTFS of version 5.0; every other name stands as it is.
unzipName unzipReads(std::uint8_t host, std::uint8_t version, std::uint32_t attributes, bool utf8Flag,
                     bool extraField, bool unicodePath);

// The readings of a name other than its bytes, each in NFC where it is
// UTF-8: none for a name in ASCII, none for a flagged name that unzip
// writes as it stands. Meant to be reused from name to name: a thread
// that reads many names then allocates nothing after the first.
class otherReadings {
 public:
  void read(std::string_view name, bool utf8Flag, unzipName unzip);
  const std::string* begin() const { return text_.data(); }
  const std::string* end() const { return text_.data() + count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::array<std::string, 2> text_;
  std::size_t count_ = 0;
  std::string mapped_;
};

}  // namespace corvi::sitepackage
