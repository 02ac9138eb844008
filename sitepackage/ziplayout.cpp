#include "sitepackage/ziplayout.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "sitepackage/errors.h"
#include "sitepackage/libzip_directory.h"
#include "sitepackage/zipformat.h"

namespace corvi::sitepackage {
namespace {

using namespace zipformat;

base::Error disagrees() { return invalid("archive entry does not match its local header"); }

bool fits(std::string_view b, std::uint64_t at, std::uint64_t n) { return at <= b.size() && n <= b.size() - at; }

// What one block of an extra field says outside the form every extractor
// reads alike: an ID outside the known set may mean anything to some
// extractor (libarchive takes a file type from its "xl" block), and a
// known one must read as its kind. Empty when in that form.
std::string blockFault(std::uint16_t id, std::string_view d) {
  const std::size_t len = d.size();
  bool reads = true;
  switch (id) {
    case kZip64ExtraID:  // up to three 64-bit values and a disk number
      reads = len <= 28 && len % 4 == 0;
      break;
    case kNTFSTimesID:  // reserved word, then tagged attributes; tag 1 holds three times
      reads = len >= 4;
      for (std::size_t t = 4; reads && t < len;) {
        reads = len - t >= 4 && get16(d, t + 2) <= len - t - 4 && (get16(d, t) != 1 || get16(d, t + 2) == 24);
        if (reads) t += 4 + get16(d, t + 2);
      }
      break;
    case kExtendedTimeID: {  // flags, then one time per flag (the central copy may hold fewer)
      const int times = len == 0 ? 0 : ((d[0] & 1) != 0) + ((d[0] & 2) != 0) + ((d[0] & 4) != 0);
      reads = len >= 1 && (len - 1) % 4 == 0 && static_cast<int>((len - 1) / 4) <= times;
      break;
    }
    case kInfoZipUnixID:  // version 1, then sized UID and GID
      if (len < 3 || d[0] != 1) {
        reads = false;
      } else {
        const std::size_t uid = static_cast<unsigned char>(d[1]);
        reads = uid <= len - 3 && len == 3 + uid + static_cast<unsigned char>(d[2 + uid]);
      }
      break;
    case kInfoZipUnixOldID:  // times, and in a local header UID and GID
      reads = len == 8 || len == 12;
      break;
    case kInfoZipUnix2ID:  // UID and GID in a local header, nothing in the directory
      reads = len == 0 || len == 4;
      break;
    case kUnicodePathID:
    case kUnicodeCommentID:  // compared with the record's text (unicodeAgrees)
      break;
    case kJarMarkerID:
      reads = len == 0;
      break;
    default:
      return base::format("unknown extra field 0x%04x", id);
  }
  return reads ? std::string() : base::format("malformed extra field 0x%04x", id);
}

// An extra field as one walk reads it: the blocks readers act on, whether
// the field is whole blocks with none of those three twice (a reader that
// takes the first and one that takes the last would see different
// entries), and the first block outside the form (each ID once, each
// reading as its kind), for the refusal.
struct extraBlocks {
  std::optional<std::string_view> zip64, unicodePath, unicodeComment;
  bool whole = true;
  std::string fault;  // empty when every whole block is in the form
};

extraBlocks readExtra(std::string_view extra) {
  extraBlocks out;
  std::vector<std::uint16_t> seen;
  for (std::size_t at = 0; at < extra.size();) {
    if (extra.size() - at < 4) {
      out.whole = false;
      break;
    }
    const std::uint16_t id = get16(extra, at);
    const std::size_t len = get16(extra, at + 2);
    if (len > extra.size() - at - 4) {
      out.whole = false;
      break;
    }
    const std::string_view d = extra.substr(at + 4, len);
    at += 4 + len;
    std::optional<std::string_view>* block = id == kZip64ExtraID         ? &out.zip64
                                             : id == kUnicodePathID    ? &out.unicodePath
                                             : id == kUnicodeCommentID ? &out.unicodeComment
                                                                       : nullptr;
    // Past a repeated block nothing more is taken.
    if (block != nullptr && out.whole) {
      if (block->has_value()) {
        out.whole = false;
      } else {
        *block = d;
      }
    }
    if (!out.fault.empty()) continue;
    out.fault = blockFault(id, d);
    if (out.fault.empty() && std::find(seen.begin(), seen.end(), id) != seen.end()) {
      out.fault = base::format("extra field 0x%04x twice", id);
    }
    seen.push_back(id);
  }
  return out;
}

// What the flags and the version needed to extract say outside the form
// every extractor reads alike: other flags (patched data, strong
// encryption, ...) make some refuse or skip the entry, and so does a
// version they do not know. unzip goes by the whole field: from VMS (the
// upper byte 2) it extracts up to 4.2 only, from any other host up to 4.6.
// Empty when in that form.
std::string headerFormFault(std::uint16_t flags, std::uint16_t versionNeeded) {
  if ((flags & ~kAllowedFlags) != 0) return base::format("general purpose flags 0x%04x", flags);
  const int version = versionNeeded & 0xff;
  const bool vms = versionNeeded >> 8 == kHostVMS;
  if (version > (vms ? kMaxVersionNeededVMS : kMaxVersionNeeded)) {
    return base::format("version needed to extract %d.%d%s", version / 10, version % 10, vms ? " on VMS" : "");
  }
  return {};
}

// What libzip makes of an entry comment under the UTF-8 flag: it refuses
// the whole archive when the comment holds a control character other than
// tab, carriage return and line feed, or bytes whose lead and continuation
// bits make no UTF-8 sequence, which other readers take. Strict UTF-8 is
// asked for, a little more than libzip refuses. Empty when it reads alike.
std::string commentFault(std::uint16_t flags, std::string_view comment) {
  if ((flags & kFlagUTF8) == 0 || comment.empty()) return {};
  const bool control = std::any_of(comment.begin(), comment.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n';
  });
  return control || !base::isValidUTF8(comment) ? "comment flagged as UTF-8 is no UTF-8 text" : "";
}

base::Error cannotOpen(const std::string& fault) { return invalid("archive entry cannot be opened: " + fault); }

// An Info-ZIP Unicode Path or Comment block (version 1, the CRC-32 of the
// header's text, the text in UTF-8) must say what the record says: some
// extractors take its text without checking the CRC.
bool unicodeAgrees(const std::optional<std::string_view>& block, std::string_view text) {
  return !block || (block->size() >= 5 && (*block)[0] == 1 && block->substr(5) == text);
}

bool unicodeAgrees(const extraBlocks& blocks, std::string_view name, std::string_view comment) {
  return unicodeAgrees(blocks.unicodePath, name) && unicodeAgrees(blocks.unicodeComment, comment);
}

// One value a zip64 extra field may carry: read when `wanted` (its short
// field is all ones), in the order the format lists them.
struct wideField {
  std::uint64_t* value;
  std::size_t width;
  bool wanted;
};

// Reads the values a zip64 block defers to; false unless it holds exactly
// those, in the format's order, and nothing more. Readers disagree on the
// rest: some take each value where it would stand had every field been
// deferred, some take two sizes whenever there is room, and libzip
// refuses an archive whose central block holds more.
bool readZip64Extra(std::optional<std::string_view> zip64, std::initializer_list<wideField> fields) {
  std::size_t at = 0;
  for (const wideField& f : fields) {
    if (!f.wanted) continue;
    if (!zip64 || at + f.width > zip64->size()) return false;
    *f.value = f.width == 8 ? get64(*zip64, at) : get32(*zip64, at);
    at += f.width;
  }
  return !zip64 || at == zip64->size();
}

struct endRecord {
  std::uint64_t count = 0;
  std::uint64_t cdOffset = 0;
  std::uint64_t cdEnd = 0;  // where the central directory must end
  std::uint64_t at = 0;     // where the end record stands
};

// The end record is the last signature within reach of a comment, as
// extractors find it. There must be exactly one: no end record in its
// comment, none earlier whose comment reaches over it, and after it only
// zero bytes, the padding a block writer (bsdtar) adds.
base::Result<endRecord> findEnd(std::string_view b) {
  if (b.size() < kEndRecordSize) return notZipError();
  const std::size_t last = b.size() - kEndRecordSize;
  const std::size_t lowest = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  std::size_t at = last;
  while (get32(b, at) != kEndSig) {
    if (at == lowest) return notZipError();
    --at;
  }
  const std::size_t commentLen = get16(b, at + 20);
  if (commentLen > b.size() - at - kEndRecordSize) return notZipError();
  constexpr char kSigBytes[] = {'P', 'K', 5, 6};
  if (b.substr(at + kEndRecordSize, commentLen).find(std::string_view(kSigBytes, sizeof kSigBytes)) !=
      std::string_view::npos) {
    return invalid("archive holds more than one end record");
  }
  if (b.find_first_not_of('\0', at + kEndRecordSize + commentLen) != std::string_view::npos) {
    return invalid("archive holds data after the end record");
  }
  // Nor an earlier end record whose comment reaches over this one.
  for (std::size_t q = at; q > 0 && at - q < kEndRecordSize + kZip64LocatorSize + kMaxCommentSize;) {
    --q;
    if (get32(b, q) == kEndSig && q + kEndRecordSize + get16(b, q + 20) > at) {
      return invalid("archive holds more than one end record");
    }
  }
  const std::uint16_t disk = get16(b, at + 4), cdDisk = get16(b, at + 6);
  const std::uint16_t onDisk = get16(b, at + 8), count = get16(b, at + 10);
  const std::uint32_t cdSize = get32(b, at + 12), cdOffset = get32(b, at + 16);
  endRecord end{count, cdOffset, at, at};
  std::uint64_t size = cdSize;
  if (at >= kZip64LocatorSize && get32(b, at - kZip64LocatorSize) == kZip64LocatorSig) {
    const std::size_t locator = at - kZip64LocatorSize;
    const std::uint64_t e64 = get64(b, locator + 8);
    // Only the fixed fields: with extensible data after them some readers
    // take the 56 bytes before the locator for the record instead, which
    // may name another central directory.
    if (fits(b, e64, kZip64EndSize) && get32(b, e64) == kZip64EndSig && get64(b, e64 + 4) != kZip64EndFieldsSize) {
      return invalid("archive is not a zip: zip64 end record holds extensible data");
    }
    if (get32(b, locator + 4) != 0 || get32(b, locator + 16) != 1 || !fits(b, e64, kZip64EndSize) ||
        e64 + kZip64EndSize > locator || get32(b, e64) != kZip64EndSig || e64 + 12 + get64(b, e64 + 4) != locator ||
        get32(b, e64 + 16) != 0 || get32(b, e64 + 20) != 0 || get64(b, e64 + 24) != get64(b, e64 + 32)) {
      return notZipError();
    }
    end = {get64(b, e64 + 32), get64(b, e64 + 48), e64, at};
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
  if (std::string fault = headerFormFault(get16(b, at + 8), get16(b, at + 6)); !fault.empty()) {
    return cannotOpen(fault);
  }
  if (std::string fault = commentFault(get16(b, at + 8), b.substr(at + kCentralHeaderSize + nameLen + extraLen, commentLen));
      !fault.empty()) {
    return cannotOpen(fault);
  }
  // Packages hold stored or deflated entries only.
  if (const std::uint16_t method = get16(b, at + 10); method != kMethodStore && method != kMethodDeflate) {
    return invalid("archive entry cannot be opened");
  }
  zipRecord r;
  r.centralOffset = static_cast<std::size_t>(at);
  r.centralSize = kCentralHeaderSize + nameLen + extraLen + commentLen;
  r.host = static_cast<std::uint8_t>(b[at + 5]);
  r.version = static_cast<std::uint8_t>(b[at + 4]);
  r.flags = get16(b, at + 8);
  r.versionNeeded = get16(b, at + 6);
  r.modified = get32(b, at + 12);
  r.method = get16(b, at + 10);
  r.crc = get32(b, at + 16);
  const std::uint32_t compressed = get32(b, at + 20), size = get32(b, at + 24), local = get32(b, at + 42);
  const std::uint16_t disk = get16(b, at + 34);
  r.attributes = get32(b, at + 38);
  r.name = b.substr(at + kCentralHeaderSize, nameLen);
  r.comment = b.substr(at + kCentralHeaderSize + nameLen + extraLen, commentLen);
  r.compressedSize = compressed;
  r.size = size;
  r.localOffset = local;
  const extraBlocks extra = readExtra(b.substr(at + kCentralHeaderSize + nameLen, extraLen));
  std::uint64_t disk64 = disk;
  if (!extra.whole ||
      !unicodeAgrees(extra, r.name, r.comment) ||
      !readZip64Extra(extra.zip64, {{&r.size, 8, size == kAllOnes32},
                                    {&r.compressedSize, 8, compressed == kAllOnes32},
                                    {&r.localOffset, 8, local == kAllOnes32},
                                    {&disk64, 4, disk == kAllOnes16}}) ||
      disk64 != 0) {
    return notZipError();
  }
  if (!extra.fault.empty()) return cannotOpen(extra.fault);
  r.extraField = extraLen != 0;
  // unzip takes a Unicode Path block only when its CRC is the name's; the
  // flag alone already makes the name UTF-8.
  r.unicodePath =
      extra.unicodePath && (r.flags & kFlagUTF8) == 0 &&
      get32(*extra.unicodePath, 1) == crc32_z(0, reinterpret_cast<const Bytef*>(r.name.data()), r.name.size());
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

  // Streaming extractors read only the local header: every block of its
  // extra field must be whole and say what the central record says.
  const extraBlocks extra = readExtra(b.substr(at + kLocalHeaderSize + nameLen, extraLen));
  if (!extra.whole || !unicodeAgrees(extra, r.name, r.comment)) agrees = false;
  const std::uint16_t flags = get16(b, at + 6);
  if (get32(b, at) == kLocalSig) {
    std::string fault = headerFormFault(flags, get16(b, at + 4));
    if (fault.empty()) fault = extra.fault;
    if (!fault.empty()) return cannotOpen(fault);
  }
  const bool descriptor = (flags & kFlagDescriptor) != 0;
  std::uint64_t crc = get32(b, at + 14), compressed = get32(b, at + 18), size = get32(b, at + 22);
  // A local zip64 field holds the sizes whose short fields are all ones,
  // and nothing else: readers that take its first value for the compressed
  // size where only that one is all ones, and readers that take two values
  // whenever there is room, must find the same sizes. Its values then
  // stand for the short fields.
  if (!readZip64Extra(extra.zip64, {{&size, 8, size == kAllOnes32}, {&compressed, 8, compressed == kAllOnes32}})) {
    agrees = false;
  }
  // With a data descriptor the header may leave the values zero; what it
  // does carry must still agree.
  const auto same = [descriptor](std::uint64_t local, std::uint64_t central) {
    return local == central || (descriptor && local == 0);
  };
  // Every field a reader may take from either header says the same in
  // both, the modification time included: libzip, finding a local header
  // inconsistent, reads the archive by another end record when it finds
  // one (a zip's bytes in a page). Only the version needed may differ
  // (`zip -fz`); where that or a value a descriptor carries makes libzip
  // find the header inconsistent is weighed with the other end records
  // (libzipTakesOwnDirectory).
  if (get32(b, at) != kLocalSig || b.substr(at + kLocalHeaderSize, nameLen) != r.name ||
      get16(b, at + 8) != r.method || flags != r.flags || get32(b, at + 10) != r.modified || !same(crc, r.crc) ||
      !same(compressed, r.compressedSize) || !same(size, r.size)) {
    agrees = false;
  }
  if (descriptor) {
    // The descriptor follows the data at once, with its signature, as
    // every common writer puts it: without one a streaming extractor
    // cannot tell where stored data ends, and takes a CRC that equals the
    // signature for it. Streaming extractors read its sizes 64 bits wide
    // when the local header has a zip64 field, else 32: it must be as wide
    // as that. One of the other width still ends the record, so that the
    // disagreement is what is reported.
    const std::size_t wanted = extra.zip64 ? 8 : 4;
    const auto descriptorOf = [&](std::uint64_t d, std::size_t width) -> std::uint64_t {
      const auto field = [&](std::uint64_t f) { return width == 8 ? get64(b, f) : get32(b, f); };
      if (!fits(b, d, 4 + 2 * width) || get32(b, d) != r.crc || field(d + 4) != r.compressedSize ||
          field(d + 4 + width) != r.size) {
        return 0;
      }
      return d + 4 + 2 * width;
    };
    const auto descriptorAt = [&](std::uint64_t d, std::size_t width) { return descriptorOf(d + 4, width); };
    // Unsigned, or signed only because its CRC has the signature's value.
    if (!fits(b, end, 4) || get32(b, end) != kDescriptorSig ||
        (descriptorAt(end, 4) == 0 && descriptorAt(end, 8) == 0 &&
         (descriptorOf(end, 4) != 0 || descriptorOf(end, 8) != 0))) {
      return cannotOpen("data descriptor without its signature");
    }
    // Stored data has no end of its own: a streaming extractor ends it at
    // the first descriptor signature, so none may stand inside it.
    constexpr char kSigBytes[] = {'P', 'K', 7, 8};
    if (r.method == kMethodStore &&
        b.substr(r.dataOffset, r.compressedSize).find(std::string_view(kSigBytes, sizeof kSigBytes)) !=
            std::string_view::npos) {
      agrees = false;
    }
    std::uint64_t stop = descriptorAt(end, wanted);
    if (stop == 0) {
      agrees = false;
      stop = descriptorAt(end, 12 - wanted);
    }
    if (stop != 0) end = stop;
  }
  return end;
}

// A directory record holds no bytes: stored with none, or deflated to the
// empty stream (as Java's ZipOutputStream writes it). Extractors never
// read them, and a streaming one would take them for the next record.
bool holdsNoBytes(std::string_view b, const zipRecord& r, inflater& inflate) {
  const std::string_view data = b.substr(r.dataOffset, r.compressedSize);
  if (r.method == kMethodStore) return data.empty();
  // The fixed-code final block holding only its end, as zlib and Java
  // write it, needs no inflate state.
  constexpr char kEmptyStream[] = {0x03, 0x00};
  return r.method == kMethodDeflate && (data == std::string_view(kEmptyStream, sizeof kEmptyStream) ||
                                        inflate.expand(data, 0, nullptr, nullptr, nullptr));
}

// Each central record in directory order, until `each` returns false; the
// first record that does not read ends the walk with its error.
template <class Each>
base::Error forEachCentralRecord(std::string_view b, std::uint64_t offset, std::uint64_t count, std::uint64_t cdEnd,
                                 std::uint64_t* stop, Each&& each) {
  std::uint64_t at = offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto r = readCentralRecord(b, at, cdEnd);
    if (!r.ok()) return r.err();
    r->position = i;
    at += r->centralSize;
    if (!each(*r)) break;
  }
  if (stop != nullptr) *stop = at;
  return base::Error();
}

// How many times the reading of its own directory and the search an
// archive may take to weigh its other end records.
constexpr std::uint64_t kOtherReadingFactor = 4;

}  // namespace

base::Error notZipError() { return base::newError("zip: not a valid zip file"); }

bool isDirectoryRecord(std::string_view name, std::uint64_t size) {
  return !name.empty() && name.back() == '/' && size == 0;
}

inflater::inflater() : zs_(std::make_unique<z_stream>()) { ready_ = inflateInit2(zs_.get(), -MAX_WBITS) == Z_OK; }

inflater::~inflater() {
  if (ready_) inflateEnd(zs_.get());
}

bool inflater::expand(std::string_view compressed, std::uint64_t size, std::string* out, std::uint64_t* produced,
                      std::uint32_t* crc) {
  if (!ready_ || inflateReset(zs_.get()) != Z_OK) return false;
  // Through a fixed buffer, summed while it is still in cache. The buffer
  // is offered whole, whatever is left of `size`: zlib takes its fast path
  // only with room for a long match, and a small file left it none. Bytes
  // past `size` fail the stream before they are kept.
  unsigned char scratch[65536];
  std::uint64_t made = 0;
  uLong sum = crc32_z(0L, Z_NULL, 0);
  int rc = Z_OK;
  zs_->avail_in = 0;
  while (rc == Z_OK) {
    if (zs_->avail_in == 0) {
      // zlib counts in 32 bits: the input goes in slices.
      const std::size_t take = std::min<std::size_t>(compressed.size(), UINT_MAX);
      zs_->next_in = reinterpret_cast<const Bytef*>(compressed.data());
      zs_->avail_in = static_cast<uInt>(take);
      compressed.remove_prefix(take);
    }
    zs_->next_out = scratch;
    zs_->avail_out = sizeof scratch;
    rc = inflate(zs_.get(), Z_NO_FLUSH);
    const uInt got = sizeof scratch - zs_->avail_out;
    if (got > size - made) {
      rc = Z_DATA_ERROR;
      break;
    }
    sum = crc32_z(sum, scratch, got);
    if (out != nullptr) out->append(reinterpret_cast<const char*>(scratch), got);
    made += got;
  }
  if (produced != nullptr) *produced = made;
  if (crc != nullptr) *crc = static_cast<std::uint32_t>(sum);
  return rc == Z_STREAM_END && zs_->avail_in == 0 && compressed.empty();
}

base::Result<zipLayout> readZipLayout(std::string_view b, std::size_t maxFiles, otherEndRecords others) {
  auto end = findEnd(b);
  if (!end.ok()) return end.err();

  // Each central record, then its local record. Directory records are no
  // files of the package and are counted nowhere: each is checked as it is
  // read and nothing of it is kept. The file bound ends the reading as soon
  // as it is passed. The local records' spans must follow one another from
  // the first byte to the central directory: while they come in directory
  // order, as writers lay them out, that is checked as they come; past the
  // first that does not, the spans are sorted, those before it as the one
  // span they make.
  zipLayout layout;
  layout.directoryOffset = end->cdOffset;
  layout.directoryEnd = end->cdEnd;
  layout.records = end->count;
  // Room for every file record the directory can hold, within the bound:
  // growing the list copied each record a dozen times.
  layout.files.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({end->count, (end->cdEnd - end->cdOffset) / kCentralHeaderSize, maxFiles})));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  std::uint64_t next = 0;
  bool inOrder = true;
  std::optional<std::uint64_t> firstDisagreeing, firstHoldingBytes;
  std::uint64_t headerBytes = 0;  // of the local headers, read with the directory
  inflater inflate;
  base::Error failed;
  std::uint64_t directoryStop = 0;
  auto err = forEachCentralRecord(b, end->cdOffset, end->count, end->cdEnd, &directoryStop, [&](zipRecord& r) {
    const bool directory = isDirectoryRecord(r.name, r.size);
    if (!directory && layout.files.size() >= maxFiles) {
      failed = tooLarge("too many archive entries");
      return false;
    }
    bool agrees = true;
    auto recordEnd = readLocalRecord(b, r, agrees);
    if (!recordEnd.ok()) {
      failed = recordEnd.err();
      return false;
    }
    if (!agrees && !firstDisagreeing) firstDisagreeing = r.position;
    headerBytes += r.dataOffset - r.localOffset;
    if (!directory) {
      layout.files.push_back(r);
    } else {
      if (layout.directories++ % kDirectoryRun == 0) layout.directoryRuns.push_back({r.centralOffset, r.position});
      if (!firstHoldingBytes && !holdsNoBytes(b, r, inflate)) firstHoldingBytes = r.position;
    }
    if (inOrder && r.localOffset == next) {
      next = *recordEnd;
    } else {
      if (inOrder) {
        inOrder = false;
        if (next > 0) spans.emplace_back(0, next);
      }
      spans.emplace_back(r.localOffset, *recordEnd);
    }
    return true;
  });
  if (err) return err;
  if (failed) return failed;
  if (directoryStop != end->cdEnd) return notZipError();
  if (!inOrder) {
    std::sort(spans.begin(), spans.end());
    next = 0;
    for (const auto& [start, stop] : spans) {
      if (start < next) return invalid("archive entries overlap");
      if (start > next) return invalid("archive holds data outside its entries");
      next = stop;
    }
  }
  if (next > end->cdOffset) return invalid("archive entries overlap");
  if (next < end->cdOffset) return invalid("archive holds data outside its entries");
  if (firstDisagreeing) return disagrees();
  // Another end record gives libzip another reading where it takes the
  // directory that one names, in the time zone it runs in, which is not
  // known here: the archive is refused where it could in some zone.
  // Telling may read other directories, each with its local headers: past
  // a few times the reading of this one the archive is refused as well.
  if (others != otherEndRecords::ignored) {
    const std::uint64_t honest = (end->cdEnd - end->cdOffset) + headerBytes + std::min(b.size(), kLibzipWindow);
    if (!libzipTakesOwnDirectory(b, {end->at, end->cdOffset, end->cdEnd},
                                 others == otherEndRecords::weighed ? kOtherReadingFactor * honest : UINT64_MAX,
                                 others == otherEndRecords::untimed ? libzipTimes::toTheBit : libzipTimes::anyZone)) {
      return invalid("archive holds more than one end record");
    }
  }
  if (firstHoldingBytes) return invalid("directory entry holds data");
  return layout;
}

void forEachDirectoryRecord(std::string_view b, const zipLayout& layout, std::size_t run,
                            const std::function<bool(const zipRecord&)>& each) {
  // The layout was read from these bytes: every record reads again.
  const zipLayout::run& from = layout.directoryRuns[run];
  std::size_t left = kDirectoryRun;
  (void)forEachCentralRecord(b, from.offset, layout.records - from.position, layout.directoryEnd, nullptr,
                             [&](zipRecord& r) {
                               if (!isDirectoryRecord(r.name, r.size)) return true;
                               r.position += from.position;
                               return each(r) && --left > 0;
                             });
}

}  // namespace corvi::sitepackage
