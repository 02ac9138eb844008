#include "sitepackage/archive.h"

#include <algorithm>
#include <unordered_map>

#include "base/crypto.h"
#include "base/dynlib.h"
#include "base/text.h"
#include "sitepackage/catalog.h"
#include "sitepackage/lock.h"
#include "sitepackage/parallel.h"
#include "sitepackage/zipio.h"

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

// An extractor cannot make a path both a file and a directory: true when
// a file's key, followed by "/", begins another key (`pages/x` beside
// `pages/x/y.html`, or beside the directory entry `pages/x/z/`).
bool fileIsDirectory(const std::unordered_map<std::string, bool>& isDirectoryByKey) {
  std::vector<std::string_view> keys;
  keys.reserve(isDirectoryByKey.size());
  for (const auto& [key, directory] : isDirectoryByKey) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const auto& [key, directory] : isDirectoryByKey) {
    if (directory) continue;
    const std::string below = key + "/";
    const auto next = std::lower_bound(keys.begin(), keys.end(), std::string_view(below));
    if (next != keys.end() && base::hasPrefix(*next, below)) return true;
  }
  return false;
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

base::Result<std::string> digestBytes(std::string_view data) {
  auto md = base::crypto::sha256(data);
  if (!md.ok()) return md.err();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(md->size() * 2);
  for (unsigned char c : *md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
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

// Parse without its copy of the archive: the caller's bytes are read in
// place, and Package.Archive is left for the caller to fill.
base::Result<Package> parseArchive(std::string_view archive) {
  if (static_cast<std::int64_t>(archive.size()) > kMaxArchiveBytes) return tooLarge("archive exceeds limit");
  // The manifest and at most the file limit of other files; directory
  // entries, which are no files of the package, are counted nowhere.
  auto opened = zipArchiveReader::open(archive, kMaxFiles + 1);
  if (!opened.ok()) {
    const base::Error& err = opened.err();
    if (base::cannotLoadLibrary(err) || base::is(err, ErrInvalidPackage) || base::is(err, ErrPackageTooLarge)) {
      return err;
    }
    return invalid("archive is not a zip");
  }
  const zipArchiveReader& reader = **opened;

  // Each entry's collision key, and whether it is a directory.
  std::unordered_map<std::string, bool> seen;
  std::unordered_map<std::string, const zipEntryInfo*> byName;
  const zipEntryInfo* manifestEntry = nullptr;
  for (const zipEntryInfo& e : reader.entries()) {
    if (e.type == zipEntryInfo::kind::nonRegular) {
      return invalid(e.why.empty() ? "archive contains non-regular entry" : "archive contains non-regular entry: " + e.why);
    }
    if (e.type == zipEntryInfo::kind::directory) {
      // Holds nothing, but an extractor still creates it.
      const std::string_view dir = std::string_view(e.name).substr(0, e.name.size() - 1);
      if (auto err = validateDirectoryPath(dir)) return err;
      if (!seen.emplace(pathCollisionKey(dir), true).second) return invalid("duplicate or case-colliding archive entry");
      continue;
    }
    if (e.name != kManifestName) {
      if (auto err = validatePackagePath(e.name, kSchemaV2)) return err;
    }
    if (!seen.emplace(pathCollisionKey(e.name), false).second) {
      return invalid("duplicate or case-colliding archive entry");
    }
    byName.emplace(e.name, &e);
    if (e.name == kManifestName) manifestEntry = &e;
  }
  if (fileIsDirectory(seen)) return invalid("archive file is also a directory");
  if (manifestEntry == nullptr) return invalid("manifest is missing");
  auto manifestBytes = readZipEntry(reader, *manifestEntry, kMaxFileBytes);
  if (!manifestBytes.ok()) return manifestBytes.err();
  auto decoded = decodeManifest(*manifestBytes);
  if (!decoded.ok()) return decoded.err();
  Manifest m = std::move(decoded).value();
  if (auto err = m.Validate()) return err;

  if (byName.size() != m.Files.size() + 1) return invalid("archive entries do not match manifest");
  FileSet files;
  for (const ManifestFile& f : m.Files) {
    auto it = byName.find(f.Path);
    if (it == byName.end()) return invalid("declared file is missing");
    if (it->second->size != static_cast<std::uint64_t>(f.Size)) return invalid("declared file size mismatch");
    auto data = readZipEntry(reader, *it->second, kMaxFileBytes);
    if (!data.ok()) return data.err();
    auto digest = digestBytes(*data);
    if (!digest.ok()) return digest.err();
    if (*digest != f.SHA256) return invalid("declared file digest mismatch");
    files.emplace(f.Path, std::move(data).value());
  }
  if (auto err = validateDependencyContract(files)) return err;
  if (auto components = componentsFromFiles(m.SchemaVersion, files); !components.ok()) return components.err();
  return Package{std::move(m), std::move(files), {}};
}

}  // namespace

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
