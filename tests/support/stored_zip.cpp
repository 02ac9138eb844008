/*
 * Builds a ZIP archive in memory whose entries are stored uncompressed. Each entry is appended to
 * the output as local header, name and data, while its directory record collects in a second
 * string that goes behind the last entry, followed by the closing record. CRC and size come before
 * the data, so both are worked out first.
 */
#include "tests/support/stored_zip.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace corvi::testsupport {

namespace {

std::uint32_t crc32Of(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, whatever the host's byte order: 0x0102 goes out as 02 01.
void zipPut16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void zipPut32(std::string& out, std::uint32_t v) {
  zipPut16(out, v & 0xFFFF);
  zipPut16(out, v >> 16);
}

}  // namespace

std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Taken before the local header is appended, because the directory record must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32Of(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    zipPut32(out, 0x04034b50);
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0u}) zipPut16(out, v);  // version, flags, method, time, date
    zipPut32(out, crc);
    zipPut32(out, size);
    zipPut32(out, size);
    zipPut16(out, static_cast<std::uint32_t>(name.size()));
    zipPut16(out, 0);
    out += name + data;
    zipPut32(central, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) zipPut16(central, v);
    zipPut32(central, crc);
    zipPut32(central, size);
    zipPut32(central, size);
    zipPut16(central, static_cast<std::uint32_t>(name.size()));
    for (std::uint32_t v : {0u, 0u, 0u, 0u}) zipPut16(central, v);  // extra, comment, disk, internal attributes
    zipPut32(central, 0);
    zipPut32(central, offset);
    central += name;
  }
  // One entry "a" holding "hi" puts the directory at 30 + 1 + 2 = 33; the archive is 33 + 47 + 22
  // = 102 bytes.
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  zipPut32(out, 0x06054b50);
  zipPut16(out, 0);
  zipPut16(out, 0);
  zipPut16(out, static_cast<std::uint32_t>(entries.size()));
  zipPut16(out, static_cast<std::uint32_t>(entries.size()));
  zipPut32(out, static_cast<std::uint32_t>(central.size()));
  zipPut32(out, centralOffset);
  zipPut16(out, 0);
  return out;
}

}  // namespace corvi::testsupport
