// libzip's reading of an archive held against our own (readZipLayout), for
// the tests and the fuzz target only: the program never loads libzip. An
// archive our reading takes must read the same to libzip, entry for entry,
// and each file's stored bytes must be the ones the local header places,
// in every time zone; one refused for another end record must read
// otherwise, unless the refusal turns on a time (libzip in some zone may
// read it otherwise).
#pragma once

#include <zip.h>

#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sitepackage/archive.h"
#include "sitepackage/errors.h"
#include "sitepackage/libzip_directory.h"
#include "sitepackage/ziplayout.h"

namespace corvi::sitepackage::testing {

// The process's time zone (TZ, as mktime and so libzip read it) set to
// `zone` while this lives, the one before restored after. No other thread
// may run meanwhile: setenv races with getenv.
class inTimeZone {
 public:
  explicit inTimeZone(const std::string& zone) {
    if (const char* was = std::getenv("TZ"); was != nullptr) was_ = was;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~inTimeZone() {
    if (was_) {
      ::setenv("TZ", was_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  inTimeZone(const inTimeZone&) = delete;
  inTimeZone& operator=(const inTimeZone&) = delete;

 private:
  std::optional<std::string> was_;
};

// Zones whose clock changes make two MS-DOS times one to libzip, or one
// time two: an hour (Berlin, Helsinki, New York), 30 minutes (Lord Howe),
// two hours (Troll), a day (Samoa). Their zoneinfo files come with
// tzdata; without one, glibc reads the zone as UTC.
inline const char* const kShiftingZones[] = {"Europe/Berlin",       "Europe/Helsinki",  "America/New_York",
                                             "Australia/Lord_Howe", "Antarctica/Troll", "Pacific/Apia"};

// The archive opened read-only by libzip (zip_discard closes it), or null
// with libzip's reason in `why`.
inline zip_t* libzipOpen(std::string_view archive, std::string& why) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (za == nullptr) {
    why = std::string("libzip does not open it: ") + zip_error_strerror(&ze);
    if (src != nullptr) zip_source_free(src);
  }
  zip_error_fini(&ze);
  return za;
}

// What libzip reads of an archive: each entry's name and expanded bytes,
// in its order; empty when it refuses the archive.
inline std::vector<std::pair<std::string, std::string>> libzipReads(std::string_view archive) {
  std::string why;
  zip_t* za = libzipOpen(archive, why);
  if (za == nullptr) return {};
  std::vector<std::pair<std::string, std::string>> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(za, idx, 0, &st);
    std::string bytes(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(za, idx, 0); f != nullptr) {
      bytes.resize(static_cast<std::size_t>(std::max<zip_int64_t>(zip_fread(f, bytes.data(), bytes.size()), 0)));
      zip_fclose(f);
    }
    const char* name = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    out.emplace_back(name != nullptr ? name : "", bytes);
  }
  zip_discard(za);
  return out;
}

// Empty when libzip reads the archive as `layout`, our reading of the same
// bytes, says; otherwise what differs. `nothing`, where given, tells
// whether libzip opened nothing or read no entry.
inline std::string libzipReadsOtherwise(std::string_view archive, const zipLayout& layout, bool* nothing = nullptr) {
  std::string why;
  zip_t* za = libzipOpen(archive, why);
  if (nothing != nullptr) *nothing = za == nullptr || zip_get_num_entries(za, 0) == 0;
  if (za == nullptr) return why;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != layout.records) why = "libzip counts other entries";
  std::size_t file = 0;
  for (zip_uint64_t idx = 0; why.empty() && idx < static_cast<zip_uint64_t>(count); ++idx) {
    const char* name = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    zip_uint8_t host = 0;
    zip_uint32_t attrs = 0;
    if (name == nullptr || zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) != 0 ||
        zip_file_get_external_attributes(za, idx, 0, &host, &attrs) != 0) {
      why = "libzip cannot read entry " + std::to_string(idx);
      break;
    }
    if (isDirectoryRecord(name, st.size)) continue;
    if (file == layout.files.size()) {
      why = "libzip reads more files";
      break;
    }
    const zipRecord& rec = layout.files[file++];
    if (std::string_view(name) != rec.name || st.size != rec.size || st.comp_size != rec.compressedSize ||
        st.comp_method != rec.method || st.crc != rec.crc || host != rec.host || attrs != rec.attributes) {
      why = "libzip reads entry " + std::to_string(idx) + " otherwise";
      break;
    }
    // The stored bytes libzip would expand, against where the local header
    // places them.
    zip_file_t* f = zip_fopen_index(za, idx, ZIP_FL_COMPRESSED);
    if (f == nullptr) {
      why = "libzip cannot open entry " + std::to_string(idx);
      break;
    }
    std::string bytes(rec.compressedSize + 1, '\0');
    const zip_int64_t n = zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    if (n < 0 || std::string_view(bytes.data(), static_cast<std::size_t>(n)) !=
                     archive.substr(rec.dataOffset, rec.compressedSize)) {
      why = "libzip reads other bytes for entry " + std::to_string(idx);
    }
  }
  if (why.empty() && file != layout.files.size()) why = "libzip reads fewer files";
  zip_discard(za);
  return why;
}

// Whether an end-record signature stands before the archive's last within
// libzip's search: only then may its reading turn on a time.
inline bool holdsAnotherEndRecord(std::string_view archive) {
  constexpr char kSigBytes[] = {'P', 'K', 5, 6};
  const std::string_view sig(kSigBytes, sizeof kSigBytes);
  const std::size_t from = archive.size() - std::min(archive.size(), kLibzipWindow);
  const std::size_t first = archive.find(sig, from);
  return first != std::string_view::npos && archive.find(sig, first + 1) != std::string_view::npos;
}

// Empty when readZipLayout refuses the archive or libzip reads it alike,
// in the zone this process runs in and, where the archive holds another
// end record, in each of kShiftingZones; otherwise what differs. In those
// zones libzip may find the package's first entry inconsistent, by a time
// the zone lives twice and mktime's last offset, and keep an empty
// directory or none: a reading of no entry is taken there
// (EmptyZipKeptForATimeReadTwoWaysGivesNoEntry).
inline std::string libzipDisagreement(std::string_view archive) {
  auto layout = readZipLayout(archive, SIZE_MAX);
  if (!layout.ok()) return "";
  if (std::string why = libzipReadsOtherwise(archive, *layout); !why.empty()) return why;
  if (!holdsAnotherEndRecord(archive)) return "";
  for (const char* zone : kShiftingZones) {
    inTimeZone in(zone);
    bool nothing = false;
    if (std::string why = libzipReadsOtherwise(archive, *layout, &nothing); !why.empty() && !nothing) {
      return why + " in " + zone;
    }
  }
  return "";
}

// Empty unless `refusal`, Parse's of the archive, is for another end
// record by what libzip takes (not for an end record in the comment, nor
// for the cost of telling, nor for a time, which libzip in some zone or
// with some history of mktime may read otherwise than here), while libzip
// reads the archive's own directory alike.
inline std::string refusedButReadAlike(std::string_view archive, const base::Error& refusal) {
  if (refusal.message() != invalid("archive holds more than one end record").message()) return "";
  if (readZipLayout(archive, SIZE_MAX, otherEndRecords::unbounded).ok()) return "";
  if (readZipLayout(archive, SIZE_MAX, otherEndRecords::untimed).ok()) return "";
  auto own = readZipLayout(archive, SIZE_MAX, otherEndRecords::ignored);
  if (!own.ok() || !libzipReadsOtherwise(archive, *own).empty()) return "";
  return "refused for another end record, while libzip reads the archive's own directory";
}

// The fuzz target's check: empty unless Parse takes the archive and libzip
// reads it otherwise or refuses it, here or in a zone that shifts its
// clocks, or Parse refuses it for another end record, not for a time, and
// libzip reads it alike. What Parse refuses for anything else (a name only
// libzip refuses, as a flagged one holding 0xFF) is no disagreement.
inline std::string parseAndLibzipDisagree(std::string_view archive) {
  auto parsed = Parse(archive);
  return parsed.ok() ? libzipDisagreement(archive) : refusedButReadAlike(archive, parsed.err());
}

}  // namespace corvi::sitepackage::testing
