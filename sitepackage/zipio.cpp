#include "sitepackage/zipio.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstring>

#include "sitepackage/errors.h"

namespace corvi::sitepackage {
namespace {

constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kEndRecordSize = 22;

std::uint16_t get16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t get32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

void zero16(std::string& b, std::size_t at) { b[at] = b[at + 1] = 0; }

base::Error zipWriteError(std::string_view what, zip_error_t* ze) {
  return base::newError("zip: " + std::string(what) + ": " + zip_error_strerror(ze));
}

base::Error zipWriteError(std::string_view what, zip_t* za) {
  return zipWriteError(what, zip_get_error(za));
}

// libzip always records a modification time; the archive must carry none,
// so the DOS time and date of every local and central header are zeroed
// after writing. The walk also proves that no extra field or comment was
// written. The archive is our own output: any surprise is an internal error.
base::Error zeroDatesAndCheck(std::string& b, std::size_t count) {
  const auto broken = [] { return base::newError("zip: unexpected archive layout"); };
  if (b.size() < kEndRecordSize) return broken();
  const std::size_t end = b.size() - kEndRecordSize;
  if (get32(b, end) != kEndSig || get16(b, end + 10) != count || get16(b, end + 20) != 0) return broken();
  std::size_t at = get32(b, end + 16);
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > end || get32(b, at) != kCentralSig) return broken();
    const std::size_t nameLen = get16(b, at + 28);
    if (get16(b, at + 30) != 0 || get16(b, at + 32) != 0) return broken();
    zero16(b, at + 12);
    zero16(b, at + 14);
    const std::size_t local = get32(b, at + 42);
    if (local + 30 > end || get32(b, local) != kLocalSig || get16(b, local + 28) != 0) return broken();
    zero16(b, local + 10);
    zero16(b, local + 12);
    at += 46 + nameLen;
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> zipArchiveWriter::finish() const {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (out == nullptr) {
    auto err = zipWriteError("create buffer", &ze);
    zip_error_fini(&ze);
    return err;
  }
  zip_source_keep(out);  // survives zip_close so the bytes can be read back
  struct sourceGuard {
    zip_source_t* s;
    ~sourceGuard() { zip_source_free(s); }
  } guard{out};

  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    auto err = zipWriteError("open", &ze);
    zip_error_fini(&ze);
    return err;
  }
  zip_error_fini(&ze);

  const auto fail = [&](std::string_view what) {
    auto err = zipWriteError(what, za);
    zip_discard(za);
    return err;
  };
  for (const entry& e : entries_) {
    // The entry's bytes stay owned by entries_ until zip_close has run.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (src == nullptr) return fail("add " + e.name);
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail("add " + e.name);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // zlib's default level: level 9 costs about three times the time for
    // under one percent smaller packages.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0 ||
        zip_file_set_mtime(za, i, 0, 0) != 0 ||
        zip_file_extra_field_delete(za, i, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL) != 0) {
      return fail("set attributes of " + e.name);
    }
  }
  if (zip_close(za) != 0) return fail("close");

  if (zip_source_open(out) != 0) return zipWriteError("read back", zip_source_error(out));
  zip_stat_t st;
  zip_stat_init(&st);
  std::string bytes;
  if (zip_source_stat(out, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    bytes.resize(st.size);
    const zip_int64_t n = zip_source_read(out, bytes.data(), st.size);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
      zip_source_close(out);
      return zipWriteError("read back", zip_source_error(out));
    }
  }
  zip_source_close(out);
  if (auto err = zeroDatesAndCheck(bytes, entries_.size())) return err;
  return bytes;
}

void writeZipEntry(zipArchiveWriter& writer, std::string name, std::string data) {
  writer.add(std::move(name), std::move(data));
}

struct zipArchiveReader::impl {
  std::string data;  // libzip reads from this buffer without copying
  zip_t* za = nullptr;
};

zipArchiveReader::~zipArchiveReader() {
  if (impl_ != nullptr) {
    if (impl_->za != nullptr) zip_discard(impl_->za);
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

base::Result<std::shared_ptr<zipArchiveReader>> zipArchiveReader::open(std::string_view data) {
  // libzip opens an empty buffer as a new, empty archive; a ZIP file has at
  // least its end-of-central-directory record.
  if (data.size() < kEndRecordSize) return base::newError("zip: not a valid zip file");
  std::shared_ptr<zipArchiveReader> r(new zipArchiveReader());
  r->impl_ = new impl();
  r->impl_->data.assign(data);
  const auto notZip = [] { return base::newError("zip: not a valid zip file"); };

  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(r->impl_->data.data(), r->impl_->data.size(), 0, &ze);
  if (src == nullptr) {
    zip_error_fini(&ze);
    return notZip();
  }
  r->impl_->za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  zip_error_fini(&ze);
  if (r->impl_->za == nullptr) {
    zip_source_free(src);
    return notZip();
  }
  zip_t* za = r->impl_->za;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return notZip();
  r->entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zipEntryInfo e;
    e.index = idx;
    const char* name = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (name == nullptr || zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        zip_file_get_external_attributes(za, idx, 0, &opsys, &attrs) != 0) {
      return notZip();
    }
    e.name = name;
    e.size = st.size;
    classify(e, opsys, attrs);
    r->entries_.push_back(std::move(e));
  }
  return r;
}

base::Result<std::string> zipArchiveReader::read(const zipEntryInfo& entry, std::int64_t limit) const {
  if (entry.size > static_cast<std::uint64_t>(limit)) return tooLarge("file exceeds limit");
  zip_file_t* f = zip_fopen_index(impl_->za, entry.index, 0);
  if (f == nullptr) return invalid("archive entry cannot be opened");
  struct fileGuard {
    zip_file_t* f;
    ~fileGuard() { zip_fclose(f); }
  } guard{f};

  // At most limit+1 bytes; more than recorded is a read failure as soon as
  // it shows, and libzip checks the CRC when the stream ends.
  const std::uint64_t cap = static_cast<std::uint64_t>(limit) + 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(entry.size));
  char buf[65536];
  while (out.size() < cap) {
    const zip_uint64_t want = std::min<std::uint64_t>(sizeof buf, cap - out.size());
    const zip_int64_t n = zip_fread(f, buf, want);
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
