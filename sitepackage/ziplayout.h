// The archive's structure as the format lays it out: the end record, the
// central directory and the local record each central record points at.
// Extractors differ in which of these they believe, so an archive is only
// taken when they all tell the same story.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct z_stream_s;

namespace corvi::sitepackage {

struct zipRecord {
  std::uint64_t position = 0;     // among all records, in directory order
  std::size_t centralOffset = 0;  // of the central record
  std::size_t centralSize = 0;    // of the central record, name, extra field and comment included
  std::string_view name;          // raw bytes, a view into the archive
  std::uint8_t host = 0;          // the "made by" host
  std::uint8_t version = 0;       // the "made by" version, times ten
  std::uint16_t flags = 0;
  std::uint16_t versionNeeded = 0;  // the whole field, host byte included
  std::uint16_t method = 0;
  std::uint32_t modified = 0;  // the MS-DOS time, then date
  std::uint32_t crc = 0;
  std::uint32_t attributes = 0;  // external attributes
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
  std::uint64_t dataOffset = 0;  // where the stored bytes begin, after the local header
  std::string_view comment;      // of the central record
  // What unzip reads the name by besides the above (zipnames.h): whether
  // the central record has an extra field, and whether it holds a Unicode
  // Path block whose CRC is the name's. The local header's are never
  // needed: unzip writes the central record's reading.
  bool extraField = false;
  bool unicodePath = false;
};

// What extractors create as a directory: a name ending in "/" that records
// no bytes.
bool isDirectoryRecord(std::string_view name, std::uint64_t size);

// The plain error for bytes that are no ZIP archive, from either reader.
base::Error notZipError();

// The file records of an archive and where its directory records lie.
struct zipLayout {
  std::vector<zipRecord> files;
  std::size_t directories = 0;
  std::uint64_t directoryOffset = 0;  // where the central directory begins
  std::uint64_t directoryEnd = 0;     // and where it ends
  std::uint64_t records = 0;          // files and directories
  // Where each run of kDirectoryRun directory records begins.
  struct run {
    std::uint64_t offset = 0;
    std::uint64_t position = 0;
  };
  std::vector<run> directoryRuns;
};
inline constexpr std::size_t kDirectoryRun = 4096;

// How readZipLayout weighs the end records before the archive's own. The
// tests hold libzip's reading against the archive's own directory with
// the last three.
enum class otherEndRecords : std::uint8_t {
  weighed,    // refused where libzip, in some time zone, could take another directory, or telling costs too much
  unbounded,  // the same, at any cost
  untimed,    // at any cost, but times judged to the bit: takes what the others refuse for a time alone
  ignored,    // the archive's own directory, whatever libzip takes
};

// The archive's layout, when it has one reading only: its file records
// (every record that is no directory) in directory order, while directory
// records are checked and counted, never kept: forEachDirectoryRecord
// reads them again where they are, in runs of consecutive directories that
// can each be read on a thread of its own. Fails with a plain error when
// the bytes are no ZIP archive; as too large as soon as maxFiles records
// that are no directory are passed (directory records are counted
// nowhere); as invalid
// - when a record is outside the one form every extractor reads alike
//   ("archive entry cannot be opened: " and what): flags other than 1, 2,
//   3 and 11, a version needed above 4.5 (above 4.2 from VMS), a method
//   other than store and deflate, an extra-field ID outside the known set
//   or a block that does not read as its kind, a data descriptor without
//   its signature, an entry comment under the UTF-8 flag that is no UTF-8
//   text or holds a control character; a zip64 end record with extensible
//   data ("archive is not a zip: ...");
// - when anything but zero bytes follows the end record, or an end record
//   stands in its comment or reaches over it, or libzip, which reads the
//   directory of every end record near the archive's end and keeps one,
//   could keep another than the archive's own (or none) in some time zone
//   (libzip_directory.h), or telling would read the other end records'
//   directories for more than a few times this one's reading (`others`);
// - when a central zip64 field holds other than the values its record
//   leaves all ones ("archive is not a zip");
// - when a local header disagrees with its central record (name, method,
//   flags, modification time and date, the sizes and CRC where the header
//   or its data descriptor carries them), when a local
//   zip64 field holds other than the sizes its header leaves all ones,
//   when an extra field is not whole blocks, when a Unicode Path or Comment block says
//   other than the record, when a data descriptor is not where the data
//   ends or not as wide as the local zip64 field makes it, and when stored
//   data before a data descriptor holds the descriptor's signature;
// - when local records overlap or share bytes, when bytes lie before,
//   between or after them that no record accounts for;
// - when a directory record holds bytes (other than an empty deflate
//   stream).
// Whether a file's deflate stream ends where its record says is left to
// the reader of its bytes (inflater): only there is its size checked
// against the limit first.
base::Result<zipLayout> readZipLayout(std::string_view archive, std::size_t maxFiles,
                                      otherEndRecords others = otherEndRecords::weighed);

// Calls `each` with the directory records of one run of a layout
// readZipLayout took from the same bytes, in directory order, until it
// returns false.
void forEachDirectoryRecord(std::string_view archive, const zipLayout& layout, std::size_t run,
                            const std::function<bool(const zipRecord&)>& each);

// One raw-deflate state, reset for each stream: an archive of many
// entries costs no more memory than one.
class inflater {
 public:
  inflater();
  ~inflater();
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  // True when `compressed` is one raw deflate stream that ends at its last
  // byte and expands to at most `size` bytes. A streaming extractor takes
  // whatever follows the stream's end for the next record, so no byte of
  // an entry may lie behind it. The bytes come through a fixed buffer and
  // are appended to `out` unless it is null (reserve `size` first: the
  // string then never moves and is never filled twice); `produced` and
  // `crc` (each may be null) take how many came out and their CRC-32,
  // summed as they come.
  bool expand(std::string_view compressed, std::uint64_t size, std::string* out, std::uint64_t* produced,
              std::uint32_t* crc);

 private:
  std::unique_ptr<z_stream_s> zs_;
  bool ready_ = false;
};

}  // namespace corvi::sitepackage
