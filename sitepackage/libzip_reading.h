// libzip's reading of an archive held against our own (readZipLayout), for
// the tests and the fuzz target only: the program never loads libzip. An
// archive our reading takes must read the same to libzip, entry for entry,
// and each file's stored bytes must be the ones the local header places.
#pragma once

#include <zip.h>

#include <string>
#include <string_view>

#include "sitepackage/archive.h"
#include "sitepackage/ziplayout.h"

namespace corvi::sitepackage::testing {

// Empty when readZipLayout refuses the archive or libzip reads it alike;
// otherwise what differs.
inline std::string libzipDisagreement(std::string_view archive) {
  auto layout = readZipLayout(archive, SIZE_MAX);
  if (!layout.ok()) return "";
  zip_error_t ze;
  zip_error_init(&ze);
  // Read only: the archive is opened read-only.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  std::string why = za == nullptr ? std::string("libzip does not open it: ") + zip_error_strerror(&ze) : "";
  zip_error_fini(&ze);
  if (za == nullptr) {
    if (src != nullptr) zip_source_free(src);
    return why;
  }
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != layout->records) why = "libzip counts other entries";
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
    if (file == layout->files.size()) {
      why = "libzip reads more files";
      break;
    }
    const zipRecord& rec = layout->files[file++];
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
  if (why.empty() && file != layout->files.size()) why = "libzip reads fewer files";
  zip_discard(za);
  return why;
}

// The fuzz target's check: empty unless Parse takes the archive and libzip
// reads it otherwise or refuses it. What Parse refuses (a name only libzip
// refuses, as a flagged one holding 0xFF) is no disagreement.
inline std::string acceptedButReadOtherwise(std::string_view archive) {
  return Parse(archive).ok() ? libzipDisagreement(archive) : "";
}

}  // namespace corvi::sitepackage::testing
