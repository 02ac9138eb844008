#include "sitepackage/zipio.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "sitepackage/errors.h"

namespace corvi::sitepackage {
namespace {

// libzip links libcrypto, whose relocations alone cost milliseconds at
// start-up; only the package commands need it, so it is opened on first use.
struct zipLibrary {
  decltype(&::zip_close) zip_close;
  decltype(&::zip_discard) zip_discard;
  decltype(&::zip_error_fini) zip_error_fini;
  decltype(&::zip_error_init) zip_error_init;
  decltype(&::zip_error_strerror) zip_error_strerror;
  decltype(&::zip_fclose) zip_fclose;
  decltype(&::zip_file_add) zip_file_add;
  decltype(&::zip_file_extra_field_delete) zip_file_extra_field_delete;
  decltype(&::zip_file_get_external_attributes) zip_file_get_external_attributes;
  decltype(&::zip_file_set_external_attributes) zip_file_set_external_attributes;
  decltype(&::zip_file_set_mtime) zip_file_set_mtime;
  decltype(&::zip_fopen_index) zip_fopen_index;
  decltype(&::zip_fread) zip_fread;
  decltype(&::zip_get_error) zip_get_error;
  decltype(&::zip_get_name) zip_get_name;
  decltype(&::zip_get_num_entries) zip_get_num_entries;
  decltype(&::zip_open_from_source) zip_open_from_source;
  decltype(&::zip_set_file_compression) zip_set_file_compression;
  decltype(&::zip_source_buffer) zip_source_buffer;
  decltype(&::zip_source_buffer_create) zip_source_buffer_create;
  decltype(&::zip_source_close) zip_source_close;
  decltype(&::zip_source_error) zip_source_error;
  decltype(&::zip_source_free) zip_source_free;
  decltype(&::zip_source_keep) zip_source_keep;
  decltype(&::zip_source_open) zip_source_open;
  decltype(&::zip_source_read) zip_source_read;
  decltype(&::zip_source_stat) zip_source_stat;
  decltype(&::zip_stat_index) zip_stat_index;
  decltype(&::zip_stat_init) zip_stat_init;
};

const zipLibrary* zipLib = nullptr;

template <class F>
bool bindSymbol(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

// Opens libzip once per process; the error says why it is unusable.
base::Error loadZip() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    void* handle = dlopen("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = dlerror();
      return;
    }
    static zipLibrary l;
    bool ok = bindSymbol(handle, "zip_close", l.zip_close) &&
              bindSymbol(handle, "zip_discard", l.zip_discard) &&
              bindSymbol(handle, "zip_error_fini", l.zip_error_fini) &&
              bindSymbol(handle, "zip_error_init", l.zip_error_init) &&
              bindSymbol(handle, "zip_error_strerror", l.zip_error_strerror) &&
              bindSymbol(handle, "zip_fclose", l.zip_fclose) &&
              bindSymbol(handle, "zip_file_add", l.zip_file_add) &&
              bindSymbol(handle, "zip_file_extra_field_delete", l.zip_file_extra_field_delete) &&
              bindSymbol(handle, "zip_file_get_external_attributes", l.zip_file_get_external_attributes) &&
              bindSymbol(handle, "zip_file_set_external_attributes", l.zip_file_set_external_attributes) &&
              bindSymbol(handle, "zip_file_set_mtime", l.zip_file_set_mtime) &&
              bindSymbol(handle, "zip_fopen_index", l.zip_fopen_index) &&
              bindSymbol(handle, "zip_fread", l.zip_fread) &&
              bindSymbol(handle, "zip_get_error", l.zip_get_error) &&
              bindSymbol(handle, "zip_get_name", l.zip_get_name) &&
              bindSymbol(handle, "zip_get_num_entries", l.zip_get_num_entries) &&
              bindSymbol(handle, "zip_open_from_source", l.zip_open_from_source) &&
              bindSymbol(handle, "zip_set_file_compression", l.zip_set_file_compression) &&
              bindSymbol(handle, "zip_source_buffer", l.zip_source_buffer) &&
              bindSymbol(handle, "zip_source_buffer_create", l.zip_source_buffer_create) &&
              bindSymbol(handle, "zip_source_close", l.zip_source_close) &&
              bindSymbol(handle, "zip_source_error", l.zip_source_error) &&
              bindSymbol(handle, "zip_source_free", l.zip_source_free) &&
              bindSymbol(handle, "zip_source_keep", l.zip_source_keep) &&
              bindSymbol(handle, "zip_source_open", l.zip_source_open) &&
              bindSymbol(handle, "zip_source_read", l.zip_source_read) &&
              bindSymbol(handle, "zip_source_stat", l.zip_source_stat) &&
              bindSymbol(handle, "zip_stat_index", l.zip_stat_index) &&
              bindSymbol(handle, "zip_stat_init", l.zip_stat_init);
    if (!ok) {
      failure = dlerror();
      return;
    }
    zipLib = &l;
  });
  if (zipLib == nullptr) return base::errorf("zip: cannot load libzip: %s", failure);
  return base::Error();
}

// Only called once loadZip has succeeded.
const zipLibrary& lib() { return *zipLib; }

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
  return base::newError("zip: " + std::string(what) + ": " + lib().zip_error_strerror(ze));
}

base::Error zipWriteError(std::string_view what, zip_t* za) {
  return zipWriteError(what, lib().zip_get_error(za));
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
  if (auto err = loadZip()) return err;
  zip_error_t ze;
  lib().zip_error_init(&ze);
  zip_source_t* out = lib().zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (out == nullptr) {
    auto err = zipWriteError("create buffer", &ze);
    lib().zip_error_fini(&ze);
    return err;
  }
  lib().zip_source_keep(out);  // survives zip_close so the bytes can be read back
  struct sourceGuard {
    zip_source_t* s;
    ~sourceGuard() { lib().zip_source_free(s); }
  } guard{out};

  zip_t* za = lib().zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    auto err = zipWriteError("open", &ze);
    lib().zip_error_fini(&ze);
    return err;
  }
  lib().zip_error_fini(&ze);

  const auto fail = [&](std::string_view what) {
    auto err = zipWriteError(what, za);
    lib().zip_discard(za);
    return err;
  };
  for (const entry& e : entries_) {
    // The entry's bytes stay owned by entries_ until zip_close has run.
    zip_source_t* src = lib().zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (src == nullptr) return fail("add " + e.name);
    const zip_int64_t idx = lib().zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      lib().zip_source_free(src);
      return fail("add " + e.name);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // zlib's default level: level 9 costs about three times the time for
    // under one percent smaller packages.
    if (lib().zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
        lib().zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0 ||
        lib().zip_file_set_mtime(za, i, 0, 0) != 0 ||
        lib().zip_file_extra_field_delete(za, i, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL) != 0) {
      return fail("set attributes of " + e.name);
    }
  }
  if (lib().zip_close(za) != 0) return fail("close");

  if (lib().zip_source_open(out) != 0) return zipWriteError("read back", lib().zip_source_error(out));
  zip_stat_t st;
  lib().zip_stat_init(&st);
  std::string bytes;
  if (lib().zip_source_stat(out, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    bytes.resize(st.size);
    const zip_int64_t n = lib().zip_source_read(out, bytes.data(), st.size);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
      lib().zip_source_close(out);
      return zipWriteError("read back", lib().zip_source_error(out));
    }
  }
  lib().zip_source_close(out);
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
    if (impl_->za != nullptr) lib().zip_discard(impl_->za);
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
  if (auto err = loadZip()) return err;
  std::shared_ptr<zipArchiveReader> r(new zipArchiveReader());
  r->impl_ = new impl();
  r->impl_->data.assign(data);
  const auto notZip = [] { return base::newError("zip: not a valid zip file"); };

  zip_error_t ze;
  lib().zip_error_init(&ze);
  zip_source_t* src = lib().zip_source_buffer_create(r->impl_->data.data(), r->impl_->data.size(), 0, &ze);
  if (src == nullptr) {
    lib().zip_error_fini(&ze);
    return notZip();
  }
  r->impl_->za = lib().zip_open_from_source(src, ZIP_RDONLY, &ze);
  lib().zip_error_fini(&ze);
  if (r->impl_->za == nullptr) {
    lib().zip_source_free(src);
    return notZip();
  }
  zip_t* za = r->impl_->za;
  const zip_int64_t count = lib().zip_get_num_entries(za, 0);
  if (count < 0) return notZip();
  r->entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zipEntryInfo e;
    e.index = idx;
    const char* name = lib().zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    lib().zip_stat_init(&st);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (name == nullptr || lib().zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        lib().zip_file_get_external_attributes(za, idx, 0, &opsys, &attrs) != 0) {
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
  zip_file_t* f = lib().zip_fopen_index(impl_->za, entry.index, 0);
  if (f == nullptr) return invalid("archive entry cannot be opened");
  struct fileGuard {
    zip_file_t* f;
    ~fileGuard() { lib().zip_fclose(f); }
  } guard{f};

  // At most limit+1 bytes; more than recorded is a read failure as soon as
  // it shows, and libzip checks the CRC when the stream ends.
  const std::uint64_t cap = static_cast<std::uint64_t>(limit) + 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(entry.size));
  char buf[65536];
  while (out.size() < cap) {
    const zip_uint64_t want = std::min<std::uint64_t>(sizeof buf, cap - out.size());
    const zip_int64_t n = lib().zip_fread(f, buf, want);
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
