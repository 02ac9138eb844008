#include "sitepackage/zipio.h"

#include "sitepackage/zipformat.h"

#include <sys/stat.h>
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>

#include "base/heap.h"
#include "sitepackage/errors.h"
#include "sitepackage/ziplayout.h"

namespace corvi::sitepackage {

using namespace zipformat;

struct zipArchiveReader::impl {
  std::string_view data;  // the caller's bytes, read in place
  zipLayout layout;       // its file records are dropped once entries_ holds them
};

zipArchiveReader::~zipArchiveReader() { delete impl_; }

namespace {

// What an extractor makes of the entry, and when it is no plain file or
// directory, why (empty where the type alone says it). The Unix mode in
// the upper half of the attributes is read whatever host the archive
// names: Info-ZIP honours it for most hosts (links from BeOS or Atari
// hosts included), and a type there is never a mistake. The MS-DOS
// attribute word counts too: the directory bit, and the volume-label and
// device bits, over which unzip skips a file.
zipEntryInfo::kind classify(std::string_view name, std::uint64_t size, std::uint32_t attrs, std::string& why) {
  const std::uint32_t mode = attrs >> 16;
  const std::uint32_t type = mode & S_IFMT;
  if ((attrs & (kDOSVolumeLabel | kDOSDevice)) != 0) {
    why = "MS-DOS volume label or device attribute";
    return zipEntryInfo::kind::nonRegular;
  }
  if (type != 0 && type != S_IFREG && type != S_IFDIR) return zipEntryInfo::kind::nonRegular;
  if (isDirectoryRecord(name, size)) {
    // Its permission bits are not judged: a setgid project folder is common.
    if (type == S_IFREG) {
      why = "directory entry with a file mode";
      return zipEntryInfo::kind::nonRegular;
    }
    return zipEntryInfo::kind::directory;
  }
  // A file whose attributes call it a directory: extractors disagree on it.
  if (type == S_IFDIR || (attrs & kDOSDirectory) != 0) return zipEntryInfo::kind::nonRegular;
  // An extractor run as root keeps these.
  if ((mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
    why = "setuid, setgid or sticky file";
    return zipEntryInfo::kind::nonRegular;
  }
  return zipEntryInfo::kind::file;
}

unzipName unzipNameOf(const zipRecord& rec) {
  return unzipReads(rec.host, rec.version, rec.attributes, (rec.flags & kFlagUTF8) != 0, rec.extraField,
                    rec.unicodePath);
}

// What the checks of an entry go by, as its central record says.
void describe(const zipRecord& rec, zipEntryInfo& e) {
  e.position = rec.position;
  e.name = rec.name;
  e.utf8Flag = (rec.flags & kFlagUTF8) != 0;
  e.unzip = unzipNameOf(rec);
  e.size = rec.size;
  e.method = rec.method;
  e.why.clear();
  e.type = classify(rec.name, rec.size, rec.attributes, e.why);
}

}  // namespace

base::Result<std::shared_ptr<zipArchiveReader>> zipArchiveReader::open(std::string_view data, std::size_t maxFiles) {
  auto layout = readZipLayout(data, maxFiles);
  if (!layout.ok()) return layout.err();
  std::shared_ptr<zipArchiveReader> r(new zipArchiveReader());
  r->impl_ = new impl();
  r->impl_->data = data;
  r->impl_->layout = std::move(layout).value();
  r->entries_.reserve(r->impl_->layout.files.size());
  for (const zipRecord& rec : r->impl_->layout.files) {
    zipEntryInfo e;
    describe(rec, e);
    e.index = r->entries_.size();
    e.dataOffset = rec.dataOffset;
    e.compressedSize = rec.compressedSize;
    e.crc = rec.crc;
    r->entries_.push_back(std::move(e));
  }
  // The entries hold what the file records said; directories are read again.
  r->impl_->layout.files = {};
  return r;
}

std::size_t zipArchiveReader::directoryRuns() const { return impl_->layout.directoryRuns.size(); }

void zipArchiveReader::forEachDirectory(std::size_t run, const std::function<bool(const zipEntryInfo&)>& each) const {
  zipEntryInfo e;
  forEachDirectoryRecord(impl_->data, impl_->layout, run, [&](const zipRecord& rec) {
    describe(rec, e);
    return each(e);
  });
}

base::Result<std::string> zipArchiveReader::read(const zipEntryInfo& entry, std::int64_t limit) const {
  if (entry.size > static_cast<std::uint64_t>(limit)) return tooLarge("file exceeds limit");
  // Every entry is stored or deflated: the layout refused any other method.
  const std::string_view placed = std::string_view(impl_->data).substr(entry.dataOffset, entry.compressedSize);
  // The bytes are expanded in one pass that also proves a deflate stream
  // ends where the entry's bytes end (a streaming extractor reads on from
  // the stream's end) and sums the CRC
  // as they come. At most the recorded size (within the limit, checked
  // above) is ever produced.
  // The buffer is only reserved, never filled before the bytes come, and
  // asks for huge pages: first writes to fresh memory cost a page fault
  // each, and that was most of the time a large entry took.
  std::string out;
  out.reserve(static_cast<std::size_t>(entry.size));
  base::adviseHugePages(out.data(), out.capacity());
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  if (entry.method == kMethodDeflate) {
    // One state for every entry a thread reads.
    static thread_local inflater inflate;
    if (!inflate.expand(placed, entry.size, &out, &produced, &crc)) {
      return invalid("archive entry cannot be read");
    }
  } else {
    produced = std::min<std::uint64_t>(placed.size(), entry.size);
    uLong sum = crc32_z(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < produced; at += 262144) {
      const std::size_t n = std::min<std::size_t>(262144, produced - at);
      out.append(placed.data() + at, n);
      sum = crc32_z(sum, reinterpret_cast<const Bytef*>(out.data() + at), n);
    }
    crc = static_cast<std::uint32_t>(sum);
    if (placed.size() != entry.size) return invalid("archive entry cannot be read");
  }
  if (produced != entry.size || crc != entry.crc) return invalid("archive entry cannot be read");
  return out;
}

base::Result<std::string> readZipEntry(const zipArchiveReader& reader, const zipEntryInfo& entry,
                                       std::int64_t limit) {
  return reader.read(entry, limit);
}

}  // namespace corvi::sitepackage
