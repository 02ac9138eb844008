#include "sitepackage/archive.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "base/crypto.h"
#include "base/text.h"
#include "sitepackage/catalog.h"
#include "sitepackage/lock.h"
#include "sitepackage/parallel.h"
#include "sitepackage/zipio.h"
#include "sitepackage/zipnames.h"

namespace corvi::sitepackage {
namespace {


base::Error addAdditionalComponents(FileSet& files, const FileSet& components) {
  std::int64_t total = 0;
  for (const auto& [path, data] : files) total += static_cast<std::int64_t>(data.size());
  // FileSet is ordered, so the first failing path is always the same one.
  for (const auto& [path, data] : components) {
    if (!base::hasPrefix(path, kThemeComponentsPrefix) || validatePackagePath(path, kSchemaV2)) {
      return invalid("invalid additional component path");
    }
    if (files.count(path) != 0) return invalid("duplicate additional component path");
    const auto size = static_cast<std::int64_t>(data.size());
    if (size > kMaxFileBytes || size > kMaxUnpackedBytes - total || files.size() >= kMaxFiles) {
      return tooLarge("component source exceeds limit");
    }
    files.emplace(path, data);
    total += size;
  }
  return base::Error();
}

// A directory may stand in a package where a file directly inside it may:
// the path rule of files, traversal, absolute and hidden names included.
base::Error validateDirectoryPath(std::string_view dir) {
  return validatePackagePath(std::string(dir) + "/x", kSchemaV2);
}

// Keys looked up by any text, without a string made for it.
struct textHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Each file's collision key, with the file's index among the files.
using fileKeyMap = std::unordered_map<std::string, std::size_t, textHash, std::equal_to<>>;
// For each view, the names it gives the files that it writes otherwise
// than as their bytes (nameViews), each exact, with the file's index. A
// package of plain names leaves them all empty.
using readingMap = std::unordered_map<std::string, std::size_t>;
using viewMaps = std::array<readingMap, kNameViews>;
inline constexpr std::size_t kNone = SIZE_MAX;

// True when one of the directories above `key` is a file.
bool underFile(std::string_view key, const fileKeyMap& fileKeys) {
  for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    if (fileKeys.find(key.substr(0, slash)) != fileKeys.end()) return true;
  }
  return false;
}

// An extractor cannot make a path both a file and a directory: true when
// a file's key, followed by "/", begins another file's key (`pages/x`
// beside `pages/x/y.html`).
bool fileIsDirectory(const fileKeyMap& fileKeys) {
  return std::any_of(fileKeys.begin(), fileKeys.end(), [&](const auto& file) { return underFile(file.first, fileKeys); });
}

// The file other than `self` (kNone for a directory) that one view writes
// where it writes `name` (a file's, or a directory's without its "/"), a
// reading other than its bytes on one side at least, compared exactly;
// kNone when there is none. Two names' bytes meet under the case key
// instead. `mine` holds the name's own views. A name that every view
// writes as its bytes costs nothing here unless an earlier file has a
// reading. Directories are many and checked on several threads: their
// buffers are each thread's.
std::size_t metAsRead(std::string_view name, std::size_t self, const fileKeyMap& fileKeys, const viewMaps& readings,
                      const std::vector<zipEntryInfo>& files, const nameViews& mine) {
  const auto other = [self](const auto& it, const auto& in) { return it != in.end() && it->second != self; };
  thread_local std::string nfc;
  bool nfcMade = false;
  for (std::size_t v = 0; v < kNameViews; ++v) {
    const std::string* r = mine.in(v);
    if (r == nullptr) {
      // The bytes here, against the other files' readings in this view.
      if (readings[v].empty()) continue;
      if (!nfcMade) nfcForm(name, nfc), nfcMade = true;
      if (auto it = readings[v].find(nfc); other(it, readings[v])) return it->second;
      continue;
    }
    if (auto it = readings[v].find(*r); other(it, readings[v])) return it->second;
    // A file whose bytes read as r and which this view writes as they stand.
    if (auto it = fileKeys.find(pathCollisionKey(*r)); other(it, fileKeys)) {
      const zipEntryInfo& met = files[it->second];
      thread_local nameViews theirs;
      theirs.read(met.name, met.utf8Flag, met.unzip);
      thread_local std::string metNFC;
      nfcForm(met.name, metNFC);
      if (metNFC == *r && theirs.in(v) == nullptr) return it->second;
    }
  }
  return kNone;
}

// unzip's reading of a name from an OEM host can make ASCII of what was
// not (D5 98 is "i", so "d\u0558st" is "dist"): each segment it writes
// must still be one a package may hold. No reading makes a "." or a "/".
base::Error forbiddenAsRead(const nameViews& mine) {
  for (const std::string_view reading : mine) {
    for (std::size_t start = 0; start <= reading.size();) {
      const std::size_t end = std::min(reading.find('/', start), reading.size());
      if (isForbiddenSegment(reading.substr(start, end - start))) return invalid("forbidden file path");
      start = end + 1;
    }
  }
  return base::Error();
}

base::Error nonRegularError(const zipEntryInfo& e) {
  return invalid(e.why.empty() ? "archive contains non-regular entry" : "archive contains non-regular entry: " + e.why);
}

// The failure of the earliest entry in directory order, as one pass over
// the entries would meet it, when files and directories are checked apart.
struct firstFailure {
  std::uint64_t position = UINT64_MAX;
  base::Error err;
  void offer(std::uint64_t at, base::Error e) {
    if (at >= position) return;
    position = at;
    err = std::move(e);
  }
};

// What the directory entries of one run showed.
struct directoryVerdict {
  firstFailure failed;
  bool underFile = false;
};

// Checks one directory entry against the path rule and the files; false
// once nothing later in its run can fail first.
bool checkDirectory(const zipEntryInfo& e, const std::vector<zipEntryInfo>& files, const fileKeyMap& fileKeys,
                    const viewMaps& readings, directoryVerdict& v) {
  if (e.position > v.failed.position) return false;
  if (e.type == zipEntryInfo::kind::nonRegular) {
    v.failed.offer(e.position, nonRegularError(e));
    return false;
  }
  const std::string_view dir = std::string_view(e.name).substr(0, e.name.size() - 1);
  if (auto err = validateDirectoryPath(dir)) {
    v.failed.offer(e.position, err);
    return false;
  }
  thread_local nameViews mine;
  mine.read(dir, e.utf8Flag, e.unzip);
  if (auto err = forbiddenAsRead(mine)) {
    v.failed.offer(e.position, err);
    return false;
  }
  const std::string key = pathCollisionKey(dir);
  std::size_t met = kNone;
  if (auto file = fileKeys.find(key); file != fileKeys.end()) {
    met = file->second;
  } else {
    met = metAsRead(dir, kNone, fileKeys, readings, files, mine);
  }
  if (met != kNone) {
    // Met at the later of the two.
    v.failed.offer(std::max(e.position, files[met].position), invalid("duplicate or case-colliding archive entry"));
  } else if (underFile(key, fileKeys)) {
    v.underFile = true;
  }
  return true;
}

std::vector<std::string> capabilitiesFor(std::string_view schema, std::vector<std::string> caps) {
  const auto ensure = [&caps](std::string_view cap) {
    if (std::find(caps.begin(), caps.end(), cap) == caps.end()) caps.emplace_back(cap);
  };
  if (schema == kSchemaV3) ensure(kCapabilityThemeComponentsV3);
  if (schema == kSchemaV2) ensure(kCapabilityComponentsV2);
  std::sort(caps.begin(), caps.end());
  return caps;
}

}  // namespace

namespace {

// The digest of the bytes in lower-case hexadecimal, into `hex`.
base::Error hexDigest(std::string_view data, std::array<char, 2 * base::crypto::kSHA256Size>& hex) {
  std::array<unsigned char, base::crypto::kSHA256Size> md;
  if (auto err = base::crypto::sha256(data, md)) return err;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < md.size(); ++i) {
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> digestBytes(std::string_view data) {
  std::array<char, 2 * base::crypto::kSHA256Size> hex;
  if (auto err = hexDigest(data, hex)) return err;
  return std::string(hex.data(), hex.size());
}

base::Result<Package> Build(const std::string& root, const BuildOptions& options) {
  auto collected = collectSourceFiles(root, options.Threads);
  if (!collected.ok()) return collected.err();
  FileSet files = std::move(collected).value();
  if (auto err = addAdditionalComponents(files, options.AdditionalComponents)) return err;

  if (auto err = composeComponents(files)) return err;

  // The catalog's form decides the schema.
  std::string schema(kSchemaV1);
  if (auto catalog = files.find(std::string(kCatalogPath)); catalog != files.end()) {
    auto read = ReadCatalog(catalog->second);
    if (!read.ok()) return read.err();
    schema = read->V3 ? kSchemaV3 : kSchemaV2;
  }
  if (auto components = componentsFromFiles(schema, files); !components.ok()) return components.err();
  if (auto err = validateDependencyContract(files)) return err;

  Manifest m;
  m.SchemaVersion = schema;
  m.Type = kManifestType;
  m.ID = base::trimSpace(options.ID);
  m.Publisher = base::trimSpace(options.Publisher);
  m.Site = base::trimSpace(options.Site);
  m.Version = base::trimSpace(options.Version);
  m.APIMajor = "v1";
  m.VaruvavavavivContractVersion = 2;
  m.RequiredCapabilities = capabilitiesFor(schema, options.RequiredCapabilities);
  m.License = options.License;
  m.Files.reserve(files.size());
  for (const auto& [path, data] : files) m.Files.push_back({path, static_cast<std::int64_t>(data.size()), ""});
  {
    // The digests are independent: one job per file, on every core.
    std::vector<const std::string*> bytes;
    bytes.reserve(files.size());
    for (const auto& [path, data] : files) bytes.push_back(&data);
    std::vector<base::Error> failed(bytes.size());
    forEachIndex(bytes.size(), options.Threads, [&](std::size_t i) {
      auto digest = digestBytes(*bytes[i]);
      if (digest.ok()) {
        m.Files[i].SHA256 = std::move(digest).value();
      } else {
        failed[i] = digest.err();
      }
    });
    for (const base::Error& err : failed) {
      if (err) return err;
    }
  }
  if (auto err = m.Validate()) return err;
  {
    // `pages/d` beside `pages/D/y.html` is two files on this file system
    // and one path on a case-insensitive one: never written, as validate
    // would refuse it.
    fileKeyMap keys;
    for (const ManifestFile& f : m.Files) keys.emplace(pathCollisionKey(f.Path), 0);
    if (fileIsDirectory(keys)) return invalid("case-colliding file paths");
  }

  // The writer reads the files where they are; they and the manifest text
  // outlive it.
  const std::string manifestText = encodeManifest(m);
  zipArchiveWriter writer(options.Threads);
  writeZipEntry(writer, std::string(kManifestName), manifestText);
  for (auto& [path, data] : files) {
    if (options.ArchiveOnly) {
      writeZipEntry(writer, path, std::move(data));
    } else {
      writeZipEntry(writer, path, std::string_view(data));
    }
  }
  if (options.ArchiveOnly) files.clear();
  auto archive = writer.finish();
  if (!archive.ok()) return archive.err();
  if (static_cast<std::int64_t>(archive->size()) > kMaxArchiveBytes) return tooLarge("archive exceeds limit");
  return Package{std::move(m), std::move(files), std::move(archive).value()};
}

namespace {

// What the check of the entries' names found, and what later steps take
// from it.
struct namesCheck {
  firstFailure failed;
  bool directoryIsFile = false;
  const zipEntryInfo* manifestEntry = nullptr;
  std::size_t files = 0;                    // but the directories
  std::vector<const zipEntryInfo*> byName;  // the files but the manifest, sorted by name later
};

// The files first: each one's collision key and its names as extractors
// read them, against those of the files before it. Then each directory
// entry, which holds nothing but is still created by an extractor, against
// the files. Two entries for one directory make it once. The path rule is
// most of what a directory entry costs: the runs of directory entries are
// checked on every CPU, and nothing is kept of an entry once checked.
namesCheck checkNames(const zipArchiveReader& reader) {
  namesCheck out;
  firstFailure& failed = out.failed;
  const std::vector<zipEntryInfo>& entries = reader.entries();
  fileKeyMap fileKeys;
  viewMaps readings;
  nameViews mine;
  fileKeys.reserve(entries.size());
  out.byName.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zipEntryInfo& e = entries[i];
    if (e.type == zipEntryInfo::kind::nonRegular) {
      failed.offer(e.position, nonRegularError(e));
      break;
    }
    mine.read(e.name, e.utf8Flag, e.unzip);
    if (e.name != kManifestName) {
      base::Error err = validatePackagePath(e.name, kSchemaV2);
      if (!err) err = forbiddenAsRead(mine);
      if (err) {
        failed.offer(e.position, err);
        break;
      }
    }
    if (!fileKeys.emplace(pathCollisionKey(e.name), i).second ||
        metAsRead(e.name, i, fileKeys, readings, entries, mine) != kNone) {
      failed.offer(e.position, invalid("duplicate or case-colliding archive entry"));
      break;
    }
    for (std::size_t v = 0; v < kNameViews; ++v) {
      if (const std::string* r = mine.in(v)) readings[v].emplace(*r, i);
    }
    ++out.files;
    if (e.name == kManifestName) {
      out.manifestEntry = &e;
    } else {
      out.byName.push_back(&e);
    }
  }
  out.directoryIsFile = failed.err ? false : fileIsDirectory(fileKeys);
  std::vector<directoryVerdict> verdicts(reader.directoryRuns());
  forEachIndex(verdicts.size(), 0, [&](std::size_t run) {
    directoryVerdict& v = verdicts[run];
    v.failed.position = failed.position;  // nothing after it counts
    reader.forEachDirectory(run,
                            [&](const zipEntryInfo& e) { return checkDirectory(e, entries, fileKeys, readings, v); });
  });
  for (directoryVerdict& v : verdicts) {
    if (v.failed.err) failed.offer(v.failed.position, std::move(v.failed.err));
    out.directoryIsFile = out.directoryIsFile || v.underFile;
  }
  return out;
}

// Parse without its copy of the archive: the caller's bytes are read in
// place, and Package.Archive is left for the caller to fill.
base::Result<Package> parseArchive(std::string_view archive) {
  if (static_cast<std::int64_t>(archive.size()) > kMaxArchiveBytes) return tooLarge("archive exceeds limit");
  // The manifest and at most the file limit of other files; directory
  // entries, which are no files of the package, are counted nowhere.
  auto opened = zipArchiveReader::open(archive, kMaxFiles + 1);
  if (!opened.ok()) {
    const base::Error& err = opened.err();
    if (base::is(err, ErrInvalidPackage) || base::is(err, ErrPackageTooLarge)) return err;
    return invalid("archive is not a zip");
  }
  const zipArchiveReader& reader = **opened;

  namesCheck names = checkNames(reader);
  if (names.failed.err) return names.failed.err;
  if (names.directoryIsFile) return invalid("archive file is also a directory");
  if (names.manifestEntry == nullptr) return invalid("manifest is missing");
  auto manifestBytes = readZipEntry(reader, *names.manifestEntry, kMaxFileBytes);
  if (!manifestBytes.ok()) return manifestBytes.err();
  auto decoded = decodeManifest(*manifestBytes);
  if (!decoded.ok()) return decoded.err();
  Manifest m = std::move(decoded).value();
  if (auto err = m.Validate()) return err;

  if (names.files != m.Files.size() + 1) return invalid("archive entries do not match manifest");
  // Sorted by name, as they mostly are already (the manifest's order).
  std::vector<const zipEntryInfo*>& byName = names.byName;
  const auto nameBefore = [](const zipEntryInfo* e, std::string_view name) { return e->name < name; };
  const auto byNameLess = [](const zipEntryInfo* a, const zipEntryInfo* b) { return a->name < b->name; };
  if (!std::is_sorted(byName.begin(), byName.end(), byNameLess)) std::sort(byName.begin(), byName.end(), byNameLess);
  // Each declared file's entry, in the manifest's order, up to the first
  // that is missing or of another size.
  std::vector<const zipEntryInfo*> declared;
  declared.reserve(m.Files.size());
  base::Error unlisted;
  std::int64_t declaredBytes = 0;
  // The paths ascend (Validate): each is looked for past the one before,
  // first right after it, where it is when the archive holds them in the
  // manifest's order.
  auto from = byName.begin();
  for (const ManifestFile& f : m.Files) {
    if (from == byName.end() || (*from)->name != f.Path) from = std::lower_bound(from, byName.end(), f.Path, nameBefore);
    if (from == byName.end() || (*from)->name != f.Path) {
      unlisted = invalid("declared file is missing");
      break;
    }
    if ((*from)->size != static_cast<std::uint64_t>(f.Size)) {
      unlisted = invalid("declared file size mismatch");
      break;
    }
    declared.push_back(*from);
    declaredBytes += f.Size;
    ++from;
  }
  // Those are read and digested on every CPU, the first failure in the
  // manifest's order counting: expanding and digesting is most of what a
  // package of large files costs, and each file's fresh memory is written
  // on the thread that fills it. Below a MiB one thread does better:
  // small files cost threads more in their start and in the heap they
  // share than they save.
  struct readFile {
    std::string bytes;
    base::Error err;
  };
  std::vector<readFile> read(declared.size());
  std::atomic<std::size_t> firstFailed{declared.size()};
  forEachIndex(declared.size(), declaredBytes >= std::int64_t{1} << 20 ? 0 : 1, [&](std::size_t i) {
    if (i > firstFailed.load()) return;  // an earlier failure ends the call
    auto data = readZipEntry(reader, *declared[i], kMaxFileBytes);
    std::array<char, 2 * base::crypto::kSHA256Size> digest;
    if (!data.ok()) {
      read[i].err = data.err();
    } else if (auto err = hexDigest(*data, digest)) {
      read[i].err = err;
    } else if (std::string_view(digest.data(), digest.size()) != m.Files[i].SHA256) {
      read[i].err = invalid("declared file digest mismatch");
    } else {
      read[i].bytes = std::move(data).value();
      return;
    }
    // The earliest failure so far: lowered to i unless one before it failed.
    for (std::size_t seen = firstFailed.load(); i < seen && !firstFailed.compare_exchange_weak(seen, i);) {
    }
  });
  for (const readFile& f : read) {
    if (f.err) return f.err;
  }
  if (unlisted) return unlisted;
  FileSet files;
  // In the manifest's order, which is the map's: each goes in at the end.
  for (std::size_t i = 0; i < read.size(); ++i) files.emplace_hint(files.end(), m.Files[i].Path, std::move(read[i].bytes));
  if (auto err = validateDependencyContract(files)) return err;
  if (auto components = componentsFromFiles(m.SchemaVersion, files); !components.ok()) return components.err();
  return Package{std::move(m), std::move(files), {}};
}

}  // namespace

std::int64_t estimateParseMemory(std::int64_t size) {
  // Deflate expands no more than 1,032 to 1.
  constexpr std::int64_t kMaxDeflateRatio = 1032;
  const std::int64_t archive = std::clamp<std::int64_t>(size, 0, kMaxArchiveBytes);
  const std::int64_t files = archive > kMaxUnpackedBytes / kMaxDeflateRatio ? kMaxUnpackedBytes : archive * kMaxDeflateRatio;
  return archive + files;
}

base::Result<Package> Parse(std::string_view archive) {
  auto pkg = parseArchive(archive);
  if (pkg.ok()) pkg->Archive.assign(archive);
  return pkg;
}

base::Result<Package> Parse(std::string&& archive) {
  auto pkg = parseArchive(archive);
  if (pkg.ok()) pkg->Archive = std::move(archive);
  return pkg;
}

}  // namespace corvi::sitepackage
