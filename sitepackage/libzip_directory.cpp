// libzip's choice of directory (libzip_directory.h).
//
// libzip (1.7.3, the tests' reference reader) reads the directory of every
// end record in the archive's last 65,578 bytes, from the lowest, and
// keeps one: the only one it could read; else the first of those that
// reach furthest by its measure (libzipDirectory::reach), and none where
// every one measures as inconsistent. Another end record gives libzip
// another reading exactly there. What follows reads as libzip reads, no
// stricter and no looser: where the two parted, an archive would be
// refused that libzip reads alike, or taken that it reads otherwise. Only
// times are judged otherwise: libzip reads them by the zone it runs in,
// unknown here, so they are judged as libzip in any zone may read them.
#include "sitepackage/libzip_directory.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace corvi::sitepackage {
namespace {

using namespace zipformat;

constexpr std::uint64_t kInt64Max = INT64_MAX;

// A central record or local header as libzip reads it: what its choice
// goes by.
struct libzipHeader {
  std::uint16_t versionNeeded = 0, flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0, size = 0, offset = 0;
  std::string_view name;  // as stored, its NULs read as spaces; or a Unicode Path block's text
  bool storedName = true;
  std::uint64_t length = 0;  // of the whole record
};

// Whether libzip takes text under the UTF-8 flag for CP437 and so refuses
// it: a byte below 0x20 but tab, CR and LF, or one whose lead and
// continuation bits make no UTF-8 sequence. A stored name's NULs are
// spaces by then.
bool libzipRefusesAsUTF8(std::string_view s, bool nulsAsSpaces) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i] == '\0' && nulsAsSpaces ? ' ' : s[i]);
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
    const std::size_t more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
    if (more == 0 || i + more >= s.size()) return true;
    for (std::size_t j = 1; j <= more; ++j) {
      if ((static_cast<unsigned char>(s[i + j]) & 0xc0) != 0x80) return true;
    }
    i += more;
  }
  return false;
}

// The CRC-32 of a stored name as libzip holds it, its NULs as spaces.
std::uint32_t libzipNameCRC(std::string_view name) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  for (std::size_t from = 0;;) {
    const std::size_t nul = std::min(name.find('\0', from), name.size());
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(name.data() + from), nul - from);
    if (nul == name.size()) break;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(" "), 1);
    from = nul + 1;
  }
  return static_cast<std::uint32_t>(crc);
}

// The first block of each ID libzip acts on, from an extra field it
// parses: whole blocks, then at most three zero bytes (Android's
// alignment).
struct libzipExtra {
  std::optional<std::string_view> zip64, unicodePath, aes;
};

std::optional<libzipExtra> libzipReadsExtra(std::string_view e) {
  libzipExtra out;
  std::size_t at = 0;
  while (e.size() - at >= 4) {
    const std::uint16_t id = get16(e, at);
    const std::size_t len = get16(e, at + 2);
    if (len > e.size() - at - 4) return std::nullopt;
    const std::string_view d = e.substr(at + 4, len);
    at += 4 + len;
    std::optional<std::string_view>* block = id == kZip64ExtraID    ? &out.zip64
                                             : id == kUnicodePathID ? &out.unicodePath
                                             : id == kWinZipAESID   ? &out.aes
                                                                    : nullptr;
    if (block != nullptr && !block->has_value()) *block = d;
  }
  if (e.find_first_not_of('\0', at) != std::string_view::npos) return std::nullopt;
  return out;
}

// libzip's reading of the values a zip64 block defers, as its buffer
// reads them: a value past the block's end reads as zero and spoils the
// reading, which is then taken only where the block, of 24 or 28 bytes,
// holds exactly the values read. False where libzip refuses the record.
bool libzipReadsZip64(std::string_view block, bool local, libzipHeader& h, std::uint32_t& disk) {
  std::size_t at = 0;
  bool ok = true;
  const auto take = [&](std::size_t width) -> std::uint64_t {
    if (!ok || block.size() - at < width) {
      ok = false;
      return 0;
    }
    const std::uint64_t v = width == 8 ? get64(block, at) : get32(block, at);
    at += width;
    return v;
  };
  if (h.size == kAllOnes32) {
    h.size = take(8);
  } else if (local) {  // both sizes, always, in a local block
    ok = block.size() >= 8;
    if (ok) at = 8;
  }
  if (h.compressedSize == kAllOnes32) h.compressedSize = take(8);
  if (!local) {
    if (h.offset == kAllOnes32) h.offset = take(8);
    if (disk == kAllOnes16) disk = static_cast<std::uint32_t>(take(4));
  }
  if (ok && at == block.size()) return true;
  // More than it read: taken where the block holds all three values (and
  // the disk) and they are the record's.
  if (block.size() != 24 && block.size() != 28) return false;
  if (block.size() == 28 && get32(block, 24) != disk) return false;
  return get64(block, 0) == h.size && get64(block, 8) == h.compressedSize && get64(block, 16) == h.offset;
}

// The central record (`local` false) or local header at `at`, where its
// bytes end by `end`, as libzip reads it; none where libzip refuses it.
std::optional<libzipHeader> libzipReadsHeader(std::string_view b, std::uint64_t at, std::uint64_t end, bool local) {
  const std::size_t fixed = local ? kLocalHeaderSize : kCentralHeaderSize;
  if (at > end || end - at < fixed || get32(b, at) != (local ? kLocalSig : kCentralSig)) return std::nullopt;
  const std::uint64_t v = at + (local ? 4 : 6);  // the version needed, then the fields both share
  libzipHeader h;
  h.versionNeeded = get16(b, v);
  h.flags = get16(b, v + 2);
  h.method = get16(b, v + 4);
  h.time = get16(b, v + 6);
  h.date = get16(b, v + 8);
  h.crc = get32(b, v + 10);
  h.compressedSize = get32(b, v + 14);
  h.size = get32(b, v + 18);
  const std::size_t nameLen = get16(b, v + 22), extraLen = get16(b, v + 24);
  const std::size_t commentLen = local ? 0 : get16(b, at + 32);
  std::uint32_t disk = local ? 0 : get16(b, at + 34);
  h.offset = local ? 0 : get32(b, at + 42);
  if (end - at - fixed < nameLen + extraLen + commentLen) return std::nullopt;
  h.length = fixed + nameLen + extraLen + commentLen;
  h.name = b.substr(at + fixed, nameLen);
  const bool utf8 = (h.flags & kFlagUTF8) != 0;
  if (utf8 && libzipRefusesAsUTF8(h.name, true)) return std::nullopt;
  const auto extra = libzipReadsExtra(b.substr(at + fixed + nameLen, extraLen));
  if (!extra) return std::nullopt;
  if (utf8 && libzipRefusesAsUTF8(b.substr(at + fixed + nameLen + extraLen, commentLen), false)) {
    return std::nullopt;
  }
  // A Unicode Path block whose CRC is the stored name's gives the name,
  // where its text reads as UTF-8.
  if (const auto& path = extra->unicodePath;
      path && path->size() > 5 && (*path)[0] == 1 && get32(*path, 1) == libzipNameCRC(h.name) &&
      !libzipRefusesAsUTF8(path->substr(5), false)) {
    h.name = path->substr(5);
    h.storedName = false;
  }
  if (h.size == kAllOnes32 || h.compressedSize == kAllOnes32 || h.offset == kAllOnes32) {
    if (!extra->zip64 || !libzipReadsZip64(*extra->zip64, local, h, disk)) return std::nullopt;
  }
  if (h.offset > kInt64Max) return std::nullopt;
  // The method behind WinZip's AES.
  if (h.method == kMethodWinZipAES) {
    const auto& aes = extra->aes;
    if (!aes || aes->size() != 7 || (get16(*aes, 0) != 1 && get16(*aes, 0) != 2) || aes->substr(2, 2) != "AE" ||
        static_cast<unsigned char>((*aes)[4]) - 1u > 2u) {
      return std::nullopt;
    }
    h.method = get16(*aes, 5);
  }
  return h;
}

bool libzipSameName(const libzipHeader& a, const libzipHeader& b) {
  if (a.name.size() != b.name.size()) return false;
  for (std::size_t i = 0; i < a.name.size(); ++i) {
    const char x = a.name[i] == '\0' && a.storedName ? ' ' : a.name[i];
    const char y = b.name[i] == '\0' && b.storedName ? ' ' : b.name[i];
    if (x != y) return false;
  }
  return true;
}

// Whether libzip may find a local header consistent with its central
// record: the version needed not above the central one, the same method,
// time and name, and the same CRC and sizes unless a descriptor follows a
// header that leaves all three zero. libzip holds the two times as the
// time_t that mktime makes of them in the zone of the machine that
// extracts, which the archive does not name. 0:60 is 1:00 in every zone;
// beyond that, a time a zone skips is one with the time the skip's width
// away, and zones have skipped 15 minutes (Kathmandu, 1986), 30 (Lord
// Howe), an hour, two (Troll), three (Casey, 2009) and a day (Samoa,
// 2011), while a TZ string may skip up to two days; where time_t is 32
// bits wide, every time past January 2038 is one. So under
// libzipTimes::anyZone a local header that differs from its record in
// time and date alone is consistent, as libzip somewhere may find it.
bool libzipFindsConsistent(const libzipHeader& central, const libzipHeader& local, libzipTimes times) {
  if (central.versionNeeded < local.versionNeeded || central.method != local.method ||
      !libzipSameName(central, local)) {
    return false;
  }
  if (times == libzipTimes::toTheBit && (central.time != local.time || central.date != local.date)) return false;
  if (central.crc != local.crc || central.compressedSize != local.compressedSize || central.size != local.size) {
    return (local.flags & kFlagDescriptor) != 0 && local.crc == 0 && local.compressedSize == 0 && local.size == 0;
  }
  return true;
}

// A directory libzip read, and its measure: from the lowest local header
// to the furthest end of a header's fixed fields, name and data (the
// extra field not counted), 0 when empty, -1 where a record reaches past
// the directory or its local header is refused or inconsistent.
struct libzipDirectory {
  std::uint64_t offset = 0, size = 0;
  std::int64_t reach = 0;
  std::uint64_t records = 0;
};

// libzip's reading of end records, counting the bytes it takes.
class libzipReading {
 public:
  libzipReading(std::string_view b, std::uint64_t budget, libzipTimes times)
      : b_(b), left_(budget), times_(times) {}
  bool spent() const { return spent_; }

  // The directory of the end record at q, where libzip reads one.
  std::optional<libzipDirectory> directory(std::uint64_t q) {
    const std::uint64_t window = b_.size() - std::min(b_.size(), kLibzipWindow);
    if (!spend(kEndRecordSize)) return std::nullopt;
    libzipDirectory d;
    std::uint64_t count = 0;
    const bool zip64 = q - window >= kZip64LocatorSize && get32(b_, q - kZip64LocatorSize) == kZip64LocatorSig;
    if (zip64) {
      // The locator's disk field read as two 16-bit ones, where all ones
      // standing for the zip64 record's; the zip64 record's size field,
      // and the end record's own fields, unread.
      if (!spend(kZip64LocatorSize + kZip64EndSize)) return std::nullopt;
      const std::uint64_t locator = q - kZip64LocatorSize, e64 = get64(b_, locator + 8);
      if (e64 > kInt64Max || e64 + kZip64EndSize > locator || get32(b_, e64) != kZip64EndSig) return std::nullopt;
      std::uint32_t disks = get16(b_, locator + 4), cdDisk = get16(b_, locator + 6);
      if (disks == kAllOnes16) disks = get32(b_, e64 + 16);
      if (cdDisk == kAllOnes16) cdDisk = get32(b_, e64 + 20);
      count = get64(b_, e64 + 24);
      d.size = get64(b_, e64 + 40);
      d.offset = get64(b_, e64 + 48);
      // The directory's end is held against the zip64 record's offset
      // counted from the search's start, as libzip adds them.
      if (disks != 0 || cdDisk != 0 || count != get64(b_, e64 + 32) || d.offset > kInt64Max ||
          d.offset + d.size < d.offset || d.offset + d.size > window + e64 || count > d.size / kCentralHeaderSize) {
        return std::nullopt;
      }
    } else {
      count = get16(b_, q + 10);
      d.size = get32(b_, q + 12);
      d.offset = get32(b_, q + 16);
      if (get32(b_, q + 4) != 0 || get16(b_, q + 8) != count) return std::nullopt;
    }
    if (d.offset + d.size > q || get16(b_, q + 20) > b_.size() - q - kEndRecordSize) return std::nullopt;

    // The records fill the directory exactly; where they outnumber the
    // count, it may be their number less a multiple of 65,536 (Info-ZIP's
    // way around ZIP64), except in a ZIP64 directory.
    std::uint64_t read = 0, lowest = 0, furthest = 0;
    bool consistent = true;
    for (std::uint64_t at = d.offset, end = d.offset + d.size; at < end; ++read) {
      if (read == count) {
        if (zip64 || end - at < kCentralHeaderSize) return std::nullopt;
        count += 0x10000;
      }
      if (!spend(kCentralHeaderSize)) return std::nullopt;
      auto h = libzipReadsHeader(b_, at, end, false);
      if (!h || !spend(h->length - kCentralHeaderSize)) return std::nullopt;
      at += h->length;
      if (!consistent) continue;
      // The measure, as libzip sums it: in 64 bits, wrapping.
      if (read == 0) lowest = furthest = h->offset;
      lowest = std::min(lowest, h->offset);
      furthest = std::max<std::uint64_t>(furthest, h->offset + h->compressedSize + h->name.size() + kLocalHeaderSize);
      if (lowest > d.offset || furthest > d.offset || !spend(kLocalHeaderSize)) {
        consistent = false;
        continue;
      }
      auto local = libzipReadsHeader(b_, h->offset, b_.size(), true);
      consistent = local && spend(local->length - kLocalHeaderSize) && libzipFindsConsistent(*h, *local, times_);
    }
    if (read != count || spent_) return std::nullopt;
    d.records = read;
    d.reach = !consistent ? -1 : static_cast<std::int64_t>(std::min(furthest - lowest, kInt64Max));
    return d;
  }

 private:
  bool spend(std::uint64_t n) {
    if (n > left_) spent_ = true;
    left_ -= std::min(n, left_);
    return !spent_;
  }

  std::string_view b_;
  std::uint64_t left_;
  libzipTimes times_;
  bool spent_ = false;
};

}  // namespace

bool libzipTakesOwnDirectory(std::string_view b, const ownDirectory& own, std::uint64_t budget, libzipTimes times) {
  const std::size_t first = b.size() >= kLibzipWindow ? b.size() - kLibzipWindow + kZip64LocatorSize : 0;
  constexpr char kSigBytes[] = {'P', 'K', 5, 6};
  const std::string_view sig(kSigBytes, sizeof kSigBytes);
  libzipReading others(b, budget, times);
  std::optional<libzipDirectory> chosen;
  std::size_t read = 0;
  const auto weigh = [&](const std::optional<libzipDirectory>& d) {
    if (!d) return;
    ++read;
    if (!chosen || d->reach > chosen->reach) chosen = d;
  };
  for (std::size_t q = b.find(sig, first); q < own.endRecord; q = b.find(sig, q + 1)) {
    const auto other = others.directory(q);
    if (others.spent()) return false;
    // Where libzip reads another directory it holds the own one's local
    // headers against their records too, and may find the first
    // inconsistent though the two agree to the bit: mktime reads a time
    // that the zone's clocks live twice (or skip) by the offset its last
    // call found, which the records read before set, one way for the
    // record and the other for its local header. Which times a zone so
    // reads no archive can tell (a TZ string may make it any), so another
    // directory with entries that libzip may find consistent is one it
    // may keep, however far it reaches. One without entries gives no
    // entry of its own, nor does a reading that keeps none.
    if (times == libzipTimes::anyZone && other && other->records > 0 && other->reach >= 0) return false;
    weigh(other);
  }
  // No other directory: libzip reads the own one alone, unmeasured.
  if (read == 0) return true;
  // The own one last, at the cost of reading it again.
  libzipReading again(b, UINT64_MAX, times);
  weigh(again.directory(own.endRecord));
  // One directory read is taken unmeasured; of more, none measures.
  if (read > 1 && chosen->reach < 0) return false;
  return chosen->offset == own.offset && chosen->size == own.end - own.offset;
}

}  // namespace corvi::sitepackage
