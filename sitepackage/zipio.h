// In-memory ZIP writing and reading for the archive layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sitepackage/zipnames.h"

namespace corvi::sitepackage {

// Collects entries and writes a deterministic archive: Deflate (zlib level
// 6), Unix mode 0644, zero DOS date and time, no extra fields, no comments,
// no directory entries. Entries are deflated on several threads; the bytes
// do not depend on how many.
class zipArchiveWriter {
 public:
  // threads: how many deflate at once; 0 means one per usable CPU.
  explicit zipArchiveWriter(unsigned threads = 0) : threads_(threads) {}
  // The data is not copied: it must stay unchanged until finish returns.
  void add(std::string name, std::string_view data) { entries_.push_back({std::move(name), {}, data, false}); }
  // The writer takes the bytes and frees them as soon as they are
  // deflated, so the archive grows while the input shrinks.
  void addOwned(std::string name, std::string data) {
    entries_.push_back({std::move(name), std::move(data), {}, true});
  }
  // Writes the archive; call once.
  base::Result<std::string> finish();

 private:
  struct entry {
    std::string name;
    std::string owned;
    std::string_view borrowed;
    bool owns;
    std::string_view data() const { return owns ? std::string_view(owned) : borrowed; }
  };
  unsigned threads_;
  std::vector<entry> entries_;
};

void writeZipEntry(zipArchiveWriter& writer, std::string name, std::string_view data);
void writeZipEntry(zipArchiveWriter& writer, std::string name, std::string&& data);

// One central-directory entry as the reader sees it.
struct zipEntryInfo {
  // What the entry is to an extractor. A directory is a name ending in "/"
  // that holds no data; an entry with data, or without the "/", is a file
  // whatever its attributes say. Any other file type in the Unix mode of
  // the attributes (whatever host wrote them), attributes that call a
  // file a directory, the MS-DOS volume-label or device bit, a setuid,
  // setgid or sticky file and a directory with a file's mode make the
  // entry non-regular.
  enum class kind { file, directory, nonRegular };

  std::uint64_t index = 0;     // among the files: entries()[index]
  std::uint64_t position = 0;  // among all entries, in directory order
  std::string_view name;  // raw bytes, never re-encoded: a view into the archive
  // What extractors that re-decode the name go by (zipnames.h).
  bool utf8Flag = false;
  unzipName unzip = unzipName::bytes;
  std::uint64_t size = 0;  // recorded uncompressed size
  kind type = kind::file;
  // Only Store (0) and Deflate (8) can be read.
  std::uint16_t method = 0;
  // Where the entry's stored bytes lie in the archive, as its local header
  // places them.
  std::uint64_t dataOffset = 0;
  std::uint64_t compressedSize = 0;
  std::uint32_t crc = 0;  // recorded CRC-32 of the expanded bytes
  // Why a nonRegular entry is refused, when its type alone does not say.
  std::string why;
};

class zipArchiveReader {
 public:
  // Fails with a plain error when the bytes do not open as a ZIP archive;
  // with an invalid-package error when the archive is outside the one form
  // every extractor reads alike or has more than one reading (readZipLayout:
  // the central directory and the local records disagree, local records
  // overlap or bytes lie between them or after the end record, a directory
  // holds bytes), and with a too-large error as soon as maxFiles file
  // entries are passed (directory entries are counted nowhere). The bytes
  // are read where they are: they must outlive the reader.
  static base::Result<std::shared_ptr<zipArchiveReader>> open(std::string_view data, std::size_t maxFiles = SIZE_MAX);
  ~zipArchiveReader();
  zipArchiveReader(const zipArchiveReader&) = delete;
  zipArchiveReader& operator=(const zipArchiveReader&) = delete;

  // Every entry but the directories, in directory order.
  const std::vector<zipEntryInfo>& entries() const { return entries_; }
  // The directory entries come in runs of consecutive entries, in
  // directory order, each of which may be walked on a thread of its own.
  // Nothing of them is kept but where each run begins: a walk reads them
  // again from the archive.
  std::size_t directoryRuns() const;
  // The entries of one run, in order, until `each` returns false.
  void forEachDirectory(std::size_t run, const std::function<bool(const zipEntryInfo&)>& each) const;
  // The entry's bytes, at most `limit`; CRC and length checked, and a
  // deflate stream must end exactly where the entry's bytes end (one pass
  // of zlib does both).
  // Entries may be read on several threads at once.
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
