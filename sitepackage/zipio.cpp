#include "sitepackage/zipio.h"

#include "sitepackage/zipformat.h"

#include <sys/stat.h>
#include <zip.h>
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/dynlib.h"
#include "base/format.h"
#include "base/heap.h"
#include "sitepackage/errors.h"
#include "sitepackage/ziplayout.h"

namespace corvi::sitepackage {
// Named, not anonymous: zipArchiveReader::impl holds the library table.
namespace zipio_detail {

// libzip links libcrypto, whose relocations alone cost milliseconds at
// start-up; only reading a package needs it, so it is opened on first use.
struct zipLibrary {
  decltype(&::zip_discard) zip_discard;
  decltype(&::zip_error_fini) zip_error_fini;
  decltype(&::zip_error_init) zip_error_init;
  decltype(&::zip_fclose) zip_fclose;
  decltype(&::zip_file_get_external_attributes) zip_file_get_external_attributes;
  decltype(&::zip_fopen_index) zip_fopen_index;
  decltype(&::zip_fread) zip_fread;
  decltype(&::zip_get_name) zip_get_name;
  decltype(&::zip_get_num_entries) zip_get_num_entries;
  decltype(&::zip_open_from_source) zip_open_from_source;
  decltype(&::zip_source_buffer_create) zip_source_buffer_create;
  decltype(&::zip_source_buffer_fragment_create) zip_source_buffer_fragment_create;
  decltype(&::zip_source_free) zip_source_free;
  decltype(&::zip_stat_index) zip_stat_index;
  decltype(&::zip_stat_init) zip_stat_init;

  void bind(base::symbolBinder& b) {
    b("zip_discard", zip_discard);
    b("zip_error_fini", zip_error_fini);
    b("zip_error_init", zip_error_init);
    b("zip_fclose", zip_fclose);
    b("zip_file_get_external_attributes", zip_file_get_external_attributes);
    b("zip_fopen_index", zip_fopen_index);
    b("zip_fread", zip_fread);
    b("zip_get_name", zip_get_name);
    b("zip_get_num_entries", zip_get_num_entries);
    b("zip_open_from_source", zip_open_from_source);
    b("zip_source_buffer_create", zip_source_buffer_create);
    b("zip_source_buffer_fragment_create", zip_source_buffer_fragment_create);
    b("zip_source_free", zip_source_free);
    b("zip_stat_index", zip_stat_index);
    b("zip_stat_init", zip_stat_init);
  }
};

base::Result<const zipLibrary*> loadZip() {
  auto lib = base::loadSharedLibrary<zipLibrary>("libzip.so.4", base::bindLazily);
  if (!lib.ok()) return base::errorf("zip: cannot load libzip: %w", lib.err());
  return lib;
}

// A thread that loads libzip, whose relocations (and libcrypto's) take
// milliseconds, unless one was started before: the library is then
// loaded, or loading, and loadZip waits for it.
std::thread startLoading() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return {};
  try {
    return std::thread([] { (void)loadZip(); });
  } catch (const std::system_error&) {
    return {};
  }
}

using namespace zipformat;

}  // namespace zipio_detail
using namespace zipio_detail;

struct zipArchiveReader::impl {
  const zipLibrary* lib = nullptr;
  std::string_view data;  // the caller's bytes; libzip reads them in place
  zipLayout layout;
  // libzip is loaded on a thread of its own while the layout is read and
  // checked; secondReading waits for it.
  std::thread loader;
  std::once_flag secondReading;
  base::Error disagreement;  // libzip's failure to load, open or read the directory as laid out
  // What libzip reads after the local records, when not the archive's own
  // central directory and end record.
  std::string directory;
  zip_t* za = nullptr;
  std::vector<zip_uint64_t> libzipIndex;  // of each file
  std::mutex zipLock;                     // libzip reads one entry at a time
};

zipArchiveReader::~zipArchiveReader() {
  if (impl_ != nullptr) {
    if (impl_->loader.joinable()) impl_->loader.join();
    if (impl_->za != nullptr) impl_->lib->zip_discard(impl_->za);
    delete impl_;
  }
}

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

// libzip over buffers it does not own, read as one; nullptr when they are
// no ZIP archive.
zip_t* openFragments(const zipLibrary& lib, const std::vector<zip_buffer_fragment_t>& fragments) {
  zip_error_t ze;
  lib.zip_error_init(&ze);
  zip_source_t* src = lib.zip_source_buffer_fragment_create(fragments.data(), fragments.size(), 0, &ze);
  zip_t* za = src != nullptr ? lib.zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  lib.zip_error_fini(&ze);
  if (za == nullptr && src != nullptr) lib.zip_source_free(src);
  return za;
}

// libzip converts the DOS date of every entry it reads through mktime,
// and glibc's mktime looks at /etc/localtime again (a stat) on every call
// unless TZ is set: a system call per file, which cost more than all other
// checks of a small file. While libzip reads the directory, an unset TZ is
// set to the file glibc reads without it, ":/etc/localtime", so that the
// same zone is read once; then it is unset again. Nothing prints a time
// meanwhile, and no other thread reads the environment: libzip's loading
// has ended.
class zoneReadOnce {
 public:
  zoneReadOnce() : set_(std::getenv("TZ") == nullptr && ::setenv("TZ", ":/etc/localtime", 0) == 0) {}
  ~zoneReadOnce() {
    if (set_) ::unsetenv("TZ");
  }
  zoneReadOnce(const zoneReadOnce&) = delete;
  zoneReadOnce& operator=(const zoneReadOnce&) = delete;

 private:
  const bool set_;
};

// libzip found the entry through its own reading of the directory: the
// bytes it would expand must be the ones the local header places, so that
// what is checked is what an extractor reads.
base::Error readAsPlaced(const zipLibrary& lib, zip_t* za, zip_uint64_t index, std::string_view placed) {
  struct fileGuard {
    const zipLibrary& lib;
    zip_file_t* f;
    ~fileGuard() {
      if (f != nullptr) lib.zip_fclose(f);
    }
  };
  fileGuard raw{lib, lib.zip_fopen_index(za, index, ZIP_FL_COMPRESSED)};
  if (raw.f == nullptr) return invalid("archive entry cannot be opened");
  char buf[65536];
  std::size_t at = 0;
  while (true) {
    const zip_int64_t n = lib.zip_fread(raw.f, buf, sizeof buf);
    if (n < 0) return invalid("archive entry cannot be read");
    if (n == 0) break;
    if (placed.substr(at, static_cast<std::size_t>(n)) != std::string_view(buf, static_cast<std::size_t>(n))) {
      return invalid("archive entry cannot be read");
    }
    at += static_cast<std::size_t>(n);
  }
  if (at != placed.size()) return invalid("archive entry cannot be read");
  return base::Error();
}

zip_buffer_fragment_t fragment(std::string_view bytes) {
  // Read only: the archive is opened read-only.
  return {reinterpret_cast<zip_uint8_t*>(const_cast<char*>(bytes.data())), bytes.size()};
}

}  // namespace

zipLibraryLoading::zipLibraryLoading() : thread_(startLoading()) {}

zipLibraryLoading::~zipLibraryLoading() {
  if (thread_.joinable()) thread_.join();
}

base::Result<std::shared_ptr<zipArchiveReader>> zipArchiveReader::openLayout(std::string_view data,
                                                                                std::size_t maxFiles) {
  // Our own reading of the layout comes first: it bounds what libzip is
  // given to parse, and it is what libzip's reading is held to. The
  // relocations of libzip and libcrypto take milliseconds: the library is
  // loaded meanwhile, on a thread of its own where one can be had.
  std::thread loader = startLoading();
  auto layout = readZipLayout(data, maxFiles);
  if (!layout.ok()) {
    if (loader.joinable()) loader.join();
    return layout.err();
  }
  std::shared_ptr<zipArchiveReader> r(new zipArchiveReader());
  r->impl_ = new impl();
  r->impl_->loader = std::move(loader);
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
  return r;
}

base::Result<std::shared_ptr<zipArchiveReader>> zipArchiveReader::open(std::string_view data, std::size_t maxFiles) {
  auto r = openLayout(data, maxFiles);
  if (!r.ok()) return r.err();
  if (auto err = (*r)->secondReading()) return err;
  return r;
}

base::Error zipArchiveReader::secondReading() const {
  std::call_once(impl_->secondReading, [this] {
    impl& in = *impl_;
    if (in.loader.joinable()) in.loader.join();
    auto loaded = loadZip();
    if (!loaded.ok()) {
      in.disagreement = loaded.err();
      return;
    }
    in.lib = *loaded;
    if (!readDirectory()) in.disagreement = notZipError();
  });
  return impl_->disagreement;
}

bool zipArchiveReader::readDirectory() const {
  impl& in = *impl_;
  const zipLibrary& lib = *in.lib;
  const zipLayout& lay = in.layout;
  // libzip keeps a record of every entry and converts its date through the
  // time zone: where the archive holds directory entries, which it would
  // only skip, it reads the local records followed by a central directory
  // of the file records alone, each copied as it stands, and their end
  // record, so that it still finds every file where the local headers
  // place it.
  std::vector<zip_buffer_fragment_t> fragments;
  if (lay.directories == 0 || lay.files.size() >= kAllOnes16) {
    fragments.push_back(fragment(in.data));
  } else {
    for (const zipRecord& rec : lay.files) in.directory.append(in.data.substr(rec.centralOffset, rec.centralSize));
    putEndRecord(in.directory, static_cast<std::uint16_t>(lay.files.size()),
                 static_cast<std::uint32_t>(in.directory.size()), static_cast<std::uint32_t>(lay.directoryOffset));
    fragments.push_back(fragment(in.data.substr(0, lay.directoryOffset)));
    fragments.push_back(fragment(in.directory));
  }
  {
    const zoneReadOnce zone;
    in.za = openFragments(lib, fragments);
  }
  if (in.za == nullptr) return false;
  const zip_int64_t count = lib.zip_get_num_entries(in.za, 0);
  const std::uint64_t expected = fragments.size() == 1 ? lay.records : lay.files.size();
  if (count < 0 || static_cast<std::uint64_t>(count) != expected) return false;
  in.libzipIndex.reserve(lay.files.size());
  for (zip_uint64_t idx = 0; idx < expected; ++idx) {
    const char* name = lib.zip_get_name(in.za, idx, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    lib.zip_stat_init(&st);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (name == nullptr || lib.zip_stat_index(in.za, idx, ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC)) !=
            (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC) ||
        lib.zip_file_get_external_attributes(in.za, idx, 0, &opsys, &attrs) != 0) {
      return false;
    }
    // Given the whole archive (no directories, or more files than a plain
    // end record counts), libzip lists any directories among the files;
    // they are checked apart (forEachDirectory).
    if (fragments.size() == 1 && lay.directories != 0 && isDirectoryRecord(name, st.size)) continue;
    const std::size_t file = in.libzipIndex.size();
    if (file == lay.files.size()) return false;
    const zipRecord& rec = lay.files[file];
    // libzip must have read the directory as we did, entry for entry.
    if (std::string_view(name) != rec.name || st.size != rec.size || st.comp_size != rec.compressedSize ||
        st.comp_method != rec.method || st.crc != rec.crc || opsys != rec.host || attrs != rec.attributes) {
      return false;
    }
    in.libzipIndex.push_back(idx);
  }
  if (in.libzipIndex.size() != lay.files.size()) return false;
  // The entries hold what the file records said; directories are read again.
  in.layout.files = {};
  return true;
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
  if (auto err = secondReading()) return err;
  if (entry.index >= impl_->libzipIndex.size()) return invalid("archive entry cannot be opened");
  const std::string_view placed = std::string_view(impl_->data).substr(entry.dataOffset, entry.compressedSize);
  {
    // Every entry is stored or deflated: the layout refused any other method.
    const std::lock_guard<std::mutex> lock(impl_->zipLock);
    if (auto err = readAsPlaced(*impl_->lib, impl_->za, impl_->libzipIndex[entry.index], placed)) return err;
  }
  // The bytes are expanded here, in one pass that also proves a deflate
  // stream ends where the entry's bytes end (libzip stops at the stream's
  // end, and a streaming extractor reads on from there) and sums the CRC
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
