// Which directory libzip takes where an archive holds more than one end
// record: the model of libzip's choice that readZipLayout weighs the
// other end records by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sitepackage/zipformat.h"

namespace corvi::sitepackage {

// The stretch libzip searches for end records, the archive's last bytes:
// the longest comment (taken as 65,536), the end record and a ZIP64
// locator before it.
inline constexpr std::size_t kLibzipWindow = 65536 + zipformat::kEndRecordSize + zipformat::kZip64LocatorSize;

// The archive's own directory: where its end record (the last) stands, and
// where the central directory it names begins and ends.
struct ownDirectory {
  std::uint64_t endRecord = 0, offset = 0, end = 0;
};

// How times are judged. libzip compares a local header's time with its
// record's as the time_t that mktime makes of each, in the zone of the
// machine that extracts, which the archive does not name, and by the
// offset mktime's last call found (libzip_directory.cpp).
enum class libzipTimes : std::uint8_t {
  anyZone,   // as libzip may somewhere: two times as one, one time as two
  toTheBit,  // two times as two, one as one: the tests' measure of a verdict that turns on a time
};

// Whether libzip takes the archive's own directory, weighing every other
// end record as it does; false where it takes another or none, and where
// reading the others would take more than `budget` bytes. No time zone is
// asked: under libzipTimes::anyZone the answer is true only where libzip,
// in every zone, takes the own directory (whose local headers
// readZipLayout holds to their records to the bit).
bool libzipTakesOwnDirectory(std::string_view archive, const ownDirectory& own, std::uint64_t budget,
                             libzipTimes times = libzipTimes::anyZone);

}  // namespace corvi::sitepackage
