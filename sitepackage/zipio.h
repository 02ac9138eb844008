// In-memory ZIP writing and reading for the archive layer. libzip stays
// behind this header.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvi::sitepackage {

// Collects entries and writes a deterministic archive: Deflate, Unix mode
// 0644, zero DOS date and time, no extra fields, no comments.
class zipArchiveWriter {
 public:
  void add(std::string name, std::string data) { entries_.push_back({std::move(name), std::move(data)}); }
  base::Result<std::string> finish() const;

 private:
  struct entry {
    std::string name;
    std::string data;
  };
  std::vector<entry> entries_;
};

void writeZipEntry(zipArchiveWriter& writer, std::string name, std::string data);

// One central-directory entry as the reader sees it.
struct zipEntryInfo {
  std::uint64_t index = 0;
  std::string name;  // raw bytes, never re-encoded
  std::uint64_t size = 0;  // recorded uncompressed size
  bool isDir = false;
  bool isRegular = true;
};

class zipArchiveReader {
 public:
  // Fails (with a plain error) when the bytes do not open as a ZIP archive.
  static base::Result<std::shared_ptr<zipArchiveReader>> open(std::string_view data);
  ~zipArchiveReader();
  zipArchiveReader(const zipArchiveReader&) = delete;
  zipArchiveReader& operator=(const zipArchiveReader&) = delete;

  const std::vector<zipEntryInfo>& entries() const { return entries_; }
  // The entry's bytes, at most `limit`; CRC and length checked.
  base::Result<std::string> read(const zipEntryInfo& entry, std::int64_t limit) const;

 private:
  zipArchiveReader() = default;
  struct impl;
  impl* impl_ = nullptr;
  std::vector<zipEntryInfo> entries_;
};

base::Result<std::string> readZipEntry(const zipArchiveReader& reader, const zipEntryInfo& entry,
                                       std::int64_t limit);

}  // namespace corvi::sitepackage
