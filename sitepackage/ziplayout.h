// The archive's structure as the format lays it out, read without libzip:
// the end record, the central directory and the local record each central
// record points at. Extractors differ in which of these they believe, so an
// archive is only taken when they all tell the same story.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvi::sitepackage {

struct zipRecord {
  std::size_t centralOffset = 0;  // of the central record
  std::string_view name;          // raw bytes, a view into the archive
  std::uint8_t host = 0;          // the "made by" host
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t attributes = 0;  // external attributes
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
  std::uint64_t dataOffset = 0;  // where the stored bytes begin, after the local header
};

// The central records in directory order. Fails with a plain error when the
// bytes are no ZIP archive; as too large past maxEntries records (before
// any is read); as invalid when a local header disagrees with its central
// record (name, method, encryption and data-descriptor flags, and the
// sizes and CRC where the header or its data descriptor carries them), when
// stored data before a data descriptor holds the descriptor's signature,
// when local records overlap or share bytes, and when bytes lie before,
// between or after them that no record accounts for.
// The plain error for bytes that are no ZIP archive, from either reader.
base::Error notZipError();

base::Result<std::vector<zipRecord>> readZipLayout(std::string_view archive, std::size_t maxEntries);

}  // namespace corvi::sitepackage
