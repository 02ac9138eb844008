#include "sitepackage/zipio.h"

#include "sitepackage/zipformat.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>

#include "base/dynlib.h"
#include "base/format.h"
#include "sitepackage/errors.h"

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

using namespace zipformat;
// WinZip AES: libzip refuses the whole archive when such an entry lacks its
// extra field, though only that entry is unreadable.
constexpr std::uint16_t kMethodWinZipAES = 99;

std::uint16_t get16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t get32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

// Renames the WinZip AES method in the central directory, so libzip opens
// the archive and the entry fails where any unknown method does: when it is
// opened. False when there is nothing to rename or the directory cannot be
// walked (then the archive is not a ZIP file as far as we can tell).
bool renameAESMethods(std::string& b) {
  const std::size_t lowest = b.size() > 0xffff + kEndRecordSize ? b.size() - 0xffff - kEndRecordSize : 0;
  std::size_t end = b.size() - kEndRecordSize;
  while (get32(b, end) != kEndSig) {
    if (end == lowest) return false;
    --end;
  }
  const std::size_t count = get16(b, end + 10);
  std::size_t at = get32(b, end + 16);
  bool renamed = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > end || get32(b, at) != kCentralSig) return false;
    if (get16(b, at + 10) == kMethodWinZipAES) {
      b[at + 10] = b[at + 11] = static_cast<char>(0xff);
      renamed = true;
    }
    at += 46 + get16(b, at + 28) + get16(b, at + 30) + get16(b, at + 32);
  }
  return renamed;
}

}  // namespace zipio_detail
using namespace zipio_detail;

struct zipArchiveReader::impl {
  const zipLibrary* lib = nullptr;
  std::string data;  // libzip reads from this buffer without copying
  zip_t* za = nullptr;
};

zipArchiveReader::~zipArchiveReader() {
  if (impl_ != nullptr) {
    if (impl_->za != nullptr) impl_->lib->zip_discard(impl_->za);
    delete impl_;
  }
}

namespace {

// Go's FileHeader.Mode classification: Unix and macOS creators carry a Unix
// mode, FAT/NTFS/VFAT creators MS-DOS attributes; a trailing "/" is a
// directory whatever the attributes say.
void classify(zipEntryInfo& e, zip_uint8_t opsys, zip_uint32_t attrs) {
  e.isDir = false;
  e.isRegular = true;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    switch ((attrs >> 16) & S_IFMT) {
      case S_IFDIR:
        e.isDir = true;
        break;
      case S_IFLNK:
      case S_IFBLK:
      case S_IFCHR:
      case S_IFIFO:
      case S_IFSOCK:
        e.isRegular = false;
        break;
      default:
        break;
    }
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if (attrs & 0x10) e.isDir = true;
  }
  if (!e.name.empty() && e.name.back() == '/') e.isDir = true;
  if (e.isDir) e.isRegular = false;
}

}  // namespace

namespace {

// libzip over a buffer it does not own; nullptr when it is no ZIP archive.
zip_t* openBuffer(const zipLibrary& lib, const std::string& data) {
  zip_error_t ze;
  lib.zip_error_init(&ze);
  zip_source_t* src = lib.zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  zip_t* za = src != nullptr ? lib.zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  lib.zip_error_fini(&ze);
  if (za == nullptr && src != nullptr) lib.zip_source_free(src);
  return za;
}

}  // namespace

base::Result<std::shared_ptr<zipArchiveReader>> zipArchiveReader::open(std::string_view data) {
  // libzip opens an empty buffer as a new, empty archive; a ZIP file has at
  // least its end-of-central-directory record.
  if (data.size() < kEndRecordSize) return base::newError("zip: not a valid zip file");
  auto loaded = loadZip();
  if (!loaded.ok()) return loaded.err();
  const zipLibrary& lib = **loaded;
  std::shared_ptr<zipArchiveReader> r(new zipArchiveReader());
  r->impl_ = new impl();
  r->impl_->lib = &lib;
  r->impl_->data.assign(data);
  const auto notZip = [] { return base::newError("zip: not a valid zip file"); };

  r->impl_->za = openBuffer(lib, r->impl_->data);
  if (r->impl_->za == nullptr && renameAESMethods(r->impl_->data)) r->impl_->za = openBuffer(lib, r->impl_->data);
  if (r->impl_->za == nullptr) return notZip();
  zip_t* za = r->impl_->za;
  const zip_int64_t count = lib.zip_get_num_entries(za, 0);
  if (count < 0) return notZip();
  r->entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zipEntryInfo e;
    e.index = idx;
    const char* name = lib.zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    lib.zip_stat_init(&st);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (name == nullptr || lib.zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_METHOD) || lib.zip_file_get_external_attributes(za, idx, 0, &opsys, &attrs) != 0) {
      return notZip();
    }
    e.name = name;
    e.size = st.size;
    e.method = st.comp_method;
    classify(e, opsys, attrs);
    r->entries_.push_back(std::move(e));
  }
  return r;
}

base::Result<std::string> zipArchiveReader::read(const zipEntryInfo& entry, std::int64_t limit) const {
  if (entry.size > static_cast<std::uint64_t>(limit)) return tooLarge("file exceeds limit");
  // Packages hold stored or deflated entries only; whatever else libzip
  // may know how to expand (bzip2, ...) is refused as unknown.
  if (entry.method != kMethodStore && entry.method != kMethodDeflate) {
    return invalid("archive entry cannot be opened");
  }
  const zipLibrary& lib = *impl_->lib;
  zip_file_t* f = lib.zip_fopen_index(impl_->za, entry.index, 0);
  if (f == nullptr) return invalid("archive entry cannot be opened");
  struct fileGuard {
    const zipLibrary& lib;
    zip_file_t* f;
    ~fileGuard() { lib.zip_fclose(f); }
  } guard{lib, f};

  // At most limit+1 bytes; more than recorded is a read failure as soon as
  // it shows, and libzip checks the CRC when the stream ends.
  const std::uint64_t cap = static_cast<std::uint64_t>(limit) + 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(entry.size));
  char buf[65536];
  while (out.size() < cap) {
    const zip_uint64_t want = std::min<std::uint64_t>(sizeof buf, cap - out.size());
    const zip_int64_t n = lib.zip_fread(f, buf, want);
    if (n < 0) return invalid("archive entry cannot be read");
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > entry.size) return invalid("archive entry cannot be read");
  }
  if (out.size() != entry.size) return invalid("archive entry cannot be read");
  if (out.size() > static_cast<std::uint64_t>(limit)) return tooLarge("file exceeds limit");
  return out;
}

base::Result<std::string> readZipEntry(const zipArchiveReader& reader, const zipEntryInfo& entry,
                                       std::int64_t limit) {
  return reader.read(entry, limit);
}

}  // namespace corvi::sitepackage
