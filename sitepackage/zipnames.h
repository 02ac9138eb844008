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

// unzip (6.0, as Debian builds it) maps a name from an MS-DOS, HPFS or
// NTFS host byte by byte from the OEM code page (CP850) to ISO-8859-1,
// with or without the UTF-8 flag, and its Unix port then drops 0xFF. The
// bytes it writes, into `out` (whose buffer is reused).
void oemReading(std::string_view name, std::string& out);

// The readings of a name other than its bytes, each in NFC where it is
// UTF-8: none for a name in ASCII, none for a flagged name from any other
// host. Meant to be reused from name to name: a thread that reads many
// names then allocates nothing after the first.
class otherReadings {
 public:
  void read(std::string_view name, bool utf8Flag, std::uint8_t host);
  const std::string* begin() const { return text_.data(); }
  const std::string* end() const { return text_.data() + count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::array<std::string, 2> text_;
  std::size_t count_ = 0;
  std::string mapped_;
};

}  // namespace corvi::sitepackage
