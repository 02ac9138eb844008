#include "sitepackage/ziplayout.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "sitepackage/errors.h"
#include "sitepackage/zipformat.h"

namespace corvi::sitepackage {
namespace {

using namespace zipformat;

base::Error disagrees() { return invalid("archive entry does not match its local header"); }

bool fits(std::string_view b, std::uint64_t at, std::uint64_t n) { return at <= b.size() && n <= b.size() - at; }

// One value a zip64 extra field may carry: read when `wanted` (its short
// field is all ones), in the order the format lists them.
struct wideField {
  std::uint64_t* value;
  std::size_t width;
  bool wanted;
};

// False when a wanted value is missing.
bool readZip64Extra(std::string_view extra, std::initializer_list<wideField> fields) {
  std::string_view zip64;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::size_t len = get16(extra, at + 2);
    if (len > extra.size() - at - 4) return false;
    if (get16(extra, at) == kZip64ExtraID) {
      zip64 = extra.substr(at + 4, len);
      break;
    }
    at += 4 + len;
  }
  std::size_t at = 0;
  for (const wideField& f : fields) {
    if (!f.wanted) continue;
    if (at + f.width > zip64.size()) return false;
    *f.value = f.width == 8 ? get64(zip64, at) : get32(zip64, at);
    at += f.width;
  }
  return true;
}

struct endRecord {
  std::uint64_t count = 0;
  std::uint64_t cdOffset = 0;
  std::uint64_t cdEnd = 0;  // where the central directory must end
};

// The end record is the last one in the archive whose comment runs exactly
// to the end: nothing may follow an archive.
base::Result<endRecord> findEnd(std::string_view b) {
  if (b.size() < kEndRecordSize) return notZipError();
  const std::size_t last = b.size() - kEndRecordSize;
  const std::size_t lowest = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  std::size_t at = last + 1;
  do {
    --at;
    if (get32(b, at) == kEndSig && at + kEndRecordSize + get16(b, at + 20) == b.size()) break;
    if (at == lowest) return notZipError();
  } while (true);
  const std::uint16_t disk = get16(b, at + 4), cdDisk = get16(b, at + 6);
  const std::uint16_t onDisk = get16(b, at + 8), count = get16(b, at + 10);
  const std::uint32_t cdSize = get32(b, at + 12), cdOffset = get32(b, at + 16);
  endRecord end{count, cdOffset, at};
  std::uint64_t size = cdSize;
  if (at >= kZip64LocatorSize && get32(b, at - kZip64LocatorSize) == kZip64LocatorSig) {
    const std::size_t locator = at - kZip64LocatorSize;
    const std::uint64_t e64 = get64(b, locator + 8);
    if (get32(b, locator + 4) != 0 || get32(b, locator + 16) != 1 || !fits(b, e64, kZip64EndSize) ||
        e64 + kZip64EndSize > locator || get32(b, e64) != kZip64EndSig || e64 + 12 + get64(b, e64 + 4) != locator ||
        get32(b, e64 + 16) != 0 || get32(b, e64 + 20) != 0 || get64(b, e64 + 24) != get64(b, e64 + 32)) {
      return notZipError();
    }
    end = {get64(b, e64 + 32), get64(b, e64 + 48), e64};
    size = get64(b, e64 + 40);
    // The short fields either agree or defer to the zip64 record.
    if ((count != kAllOnes16 && count != end.count) || (cdSize != kAllOnes32 && cdSize != size) ||
        (cdOffset != kAllOnes32 && cdOffset != end.cdOffset) || (disk != 0 && disk != kAllOnes16) ||
        (cdDisk != 0 && cdDisk != kAllOnes16) || (onDisk != count)) {
      return notZipError();
    }
  } else if (disk != 0 || cdDisk != 0 || onDisk != count) {
    return notZipError();
  }
  if (end.cdOffset > end.cdEnd || size != end.cdEnd - end.cdOffset) return notZipError();
  return end;
}

base::Result<zipRecord> readCentralRecord(std::string_view b, std::uint64_t at, std::uint64_t cdEnd) {
  if (!fits(b, at, kCentralHeaderSize) || at + kCentralHeaderSize > cdEnd || get32(b, at) != kCentralSig) {
    return notZipError();
  }
  const std::size_t nameLen = get16(b, at + 28), extraLen = get16(b, at + 30), commentLen = get16(b, at + 32);
  if (at + kCentralHeaderSize + nameLen + extraLen + commentLen > cdEnd) return notZipError();
  zipRecord r;
  r.centralOffset = static_cast<std::size_t>(at);
  r.host = static_cast<std::uint8_t>(b[at + 5]);
  r.flags = get16(b, at + 8);
  r.method = get16(b, at + 10);
  r.crc = get32(b, at + 16);
  const std::uint32_t compressed = get32(b, at + 20), size = get32(b, at + 24), local = get32(b, at + 42);
  const std::uint16_t disk = get16(b, at + 34);
  r.attributes = get32(b, at + 38);
  r.name = b.substr(at + kCentralHeaderSize, nameLen);
  r.compressedSize = compressed;
  r.size = size;
  r.localOffset = local;
  std::uint64_t disk64 = disk;
  if (!readZip64Extra(b.substr(at + kCentralHeaderSize + nameLen, extraLen),
                      {{&r.size, 8, size == kAllOnes32},
                       {&r.compressedSize, 8, compressed == kAllOnes32},
                       {&r.localOffset, 8, local == kAllOnes32},
                       {&disk64, 4, disk == kAllOnes16}}) ||
      disk64 != 0) {
    return notZipError();
  }
  return r;
}

// Reads the local record of r and checks it against r; sets r.dataOffset
// and returns where the record ends (after its data descriptor). `agrees`
// is cleared, not failed, on a disagreement: an overlap, found later, is
// the better account of records that share one local header.
base::Result<std::uint64_t> readLocalRecord(std::string_view b, zipRecord& r, bool& agrees) {
  const std::uint64_t at = r.localOffset;
  if (!fits(b, at, kLocalHeaderSize)) return notZipError();
  const std::size_t nameLen = get16(b, at + 26), extraLen = get16(b, at + 28);
  if (!fits(b, at + kLocalHeaderSize, nameLen + extraLen)) return notZipError();
  r.dataOffset = at + kLocalHeaderSize + nameLen + extraLen;
  if (!fits(b, r.dataOffset, r.compressedSize)) return notZipError();
  std::uint64_t end = r.dataOffset + r.compressedSize;

  const std::uint16_t flags = get16(b, at + 6);
  const bool descriptor = (flags & kFlagDescriptor) != 0;
  std::uint64_t crc = get32(b, at + 14), compressed = get32(b, at + 18), size = get32(b, at + 22);
  if (compressed == kAllOnes32 || size == kAllOnes32) {
    // A local zip64 field carries both sizes.
    std::uint64_t wideSize = 0, wideCompressed = 0;
    if (!readZip64Extra(b.substr(at + kLocalHeaderSize + nameLen, extraLen),
                        {{&wideSize, 8, true}, {&wideCompressed, 8, true}})) {
      agrees = false;
    }
    if (size == kAllOnes32) size = wideSize;
    if (compressed == kAllOnes32) compressed = wideCompressed;
  }
  // With a data descriptor the header may leave the values zero; what it
  // does carry must still agree.
  const auto same = [descriptor](std::uint64_t local, std::uint64_t central) {
    return local == central || (descriptor && local == 0);
  };
  if (get32(b, at) != kLocalSig || b.substr(at + kLocalHeaderSize, nameLen) != r.name ||
      get16(b, at + 8) != r.method || ((flags ^ r.flags) & (kFlagEncrypted | kFlagDescriptor)) != 0 ||
      !same(crc, r.crc) || !same(compressed, r.compressedSize) || !same(size, r.size)) {
    agrees = false;
  }
  if (descriptor) {
    // The descriptor follows the data, its signature optional, its sizes
    // 32 or 64 bits wide: a streaming extractor believes it.
    const auto descriptorAt = [&](std::uint64_t d) -> std::uint64_t {
      if (fits(b, d, kDescriptorSize) && get32(b, d) == r.crc && get32(b, d + 4) == r.compressedSize &&
          get32(b, d + 8) == r.size) {
        return d + kDescriptorSize;
      }
      if (fits(b, d, kDescriptorSize64) && get32(b, d) == r.crc && get64(b, d + 4) == r.compressedSize &&
          get64(b, d + 12) == r.size) {
        return d + kDescriptorSize64;
      }
      return 0;
    };
    // Stored data has no end of its own: a streaming extractor ends it at
    // the first descriptor signature, so none may stand inside it.
    constexpr char kSigBytes[] = {'P', 'K', 7, 8};
    if (r.method == kMethodStore &&
        b.substr(r.dataOffset, r.compressedSize).find(std::string_view(kSigBytes, sizeof kSigBytes)) !=
            std::string_view::npos) {
      agrees = false;
    }
    std::uint64_t stop = 0;
    if (fits(b, end, 4) && get32(b, end) == kDescriptorSig) stop = descriptorAt(end + 4);
    if (stop == 0) stop = descriptorAt(end);
    if (stop == 0) {
      agrees = false;
    } else {
      end = stop;
    }
  }
  return end;
}

}  // namespace

base::Error notZipError() { return base::newError("zip: not a valid zip file"); }

base::Result<std::vector<zipRecord>> readZipLayout(std::string_view b, std::size_t maxEntries) {
  auto end = findEnd(b);
  if (!end.ok()) return end.err();
  if (end->count > maxEntries) return tooLarge("too many archive entries");

  std::vector<zipRecord> records;
  // A record takes at least its fixed header: a count the directory cannot
  // hold reserves nothing it will not use.
  records.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(end->count, (end->cdEnd - end->cdOffset) / kCentralHeaderSize)));
  std::uint64_t at = end->cdOffset;
  for (std::uint64_t i = 0; i < end->count; ++i) {
    auto r = readCentralRecord(b, at, end->cdEnd);
    if (!r.ok()) return r.err();
    at = r->centralOffset + kCentralHeaderSize + get16(b, at + 28) + get16(b, at + 30) + get16(b, at + 32);
    records.push_back(*r);
  }
  if (at != end->cdEnd) return notZipError();

  // Each local record's span, then the spans in archive order: they must
  // follow one another from the first byte to the central directory.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(records.size());
  std::size_t firstDisagreeing = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    bool agrees = true;
    auto recordEnd = readLocalRecord(b, records[i], agrees);
    if (!recordEnd.ok()) return recordEnd.err();
    if (!agrees && firstDisagreeing == records.size()) firstDisagreeing = i;
    spans.emplace_back(records[i].localOffset, *recordEnd);
  }
  std::sort(spans.begin(), spans.end());
  std::uint64_t next = 0;
  for (const auto& [start, stop] : spans) {
    if (start < next) return invalid("archive entries overlap");
    if (start > next) return invalid("archive holds data outside its entries");
    next = stop;
  }
  if (next > end->cdOffset) return invalid("archive entries overlap");
  if (next < end->cdOffset) return invalid("archive holds data outside its entries");
  if (firstDisagreeing != records.size()) return disagrees();
  return records;
}

}  // namespace corvi::sitepackage
