/*
 * Turns a project directory and its metadata file into a checked package, or an archive file into
 * a parsed one, and hands results back without saving the archive or printing. Building goes one
 * way: resolve the root, read and check the metadata, copy it into BuildOptions, call Build. Init
 * runs the other way, checking flags and the finished record before it writes. Both directions
 * share one validator, so a record that init writes has passed the check that reading applies.
 * Functions keep no state between calls; failures travel back as base::Error, many of them as
 * localPackageError with hints.
 */
#include "sitepackage/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/format.h"
#include "base/fs.h"
#include "base/heap.h"
#include "base/text.h"
#include "base/uuid.h"
#include "sitepackage/errors.h"
#include "sitepackage/jsonutil.h"
#include "sitepackage/zipio.h"

namespace corvi::sitepackage {

using base::json::keyMatches;
using base::json::onlyKnownMembers;

// These keys are listed a second time in configMembersKnown. A field added only here would be
// written by init and then refused as unknown on the next read, so change both together.
CORVI_JSON_RECORD(localSitePackageConfig, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Publisher, "publisher"),
                  CORVI_JSON_FIELD(Site, "site"), CORVI_JSON_FIELD(License, "license"),
                  CORVI_JSON_OMITEMPTY(RequiredCapabilities, "requiredCapabilities"))

namespace {

// The cause stays reachable through unwrap, so a caller can still tell the underlying failure
// while the user sees the local message.
base::Error localError(std::string message, std::vector<std::string> hints = {}, base::Error cause = {}) {
  return base::makeError<localPackageError>(std::move(message), std::move(hints), std::move(cause));
}

std::string metadataPath(const std::string& root) {
  return base::joinPaths({root, std::string(kLocalMetadataDir), std::string(kLocalMetadataFile)});
}

// Strictness is checked on the parsed tree before decoding. The nested licence object needs its
// own pass, because the first check covers only the outer member names.
bool configMembersKnown(const base::json::Value& v) {
  if (!onlyKnownMembers(v, {"id", "publisher", "site", "license", "requiredCapabilities"})) return false;
  // A value that is no object has no members to go through; whether it can be a config at all is
  // left to unmarshal.
  if (!v.is_object()) return true;
  for (const auto& item : v.items()) {
    if (keyMatches(item.key(), "license") && !onlyKnownMembers(item.value(), {"expression", "file"})) return false;
  }
  return true;
}

// Closes the descriptor on every way out of a function. An error built from errno in a return
// statement is complete before the destructor runs, so close cannot disturb the errno reported.
// Keep a guard where it is made: a copy would close the same descriptor number twice.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> localSiteProjectRoot(std::string_view project) {
  std::string path = base::trimSpace(project);
  if (!base::isAbsPath(path)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::pathError("getwd", ".", errno);
    path = base::joinPath(cwd, path);
  } else {
    path = base::cleanPath(path);
  }
  // A path that cannot be examined and a path to something other than a directory get the same
  // message.
  auto st = base::statPath(path);
  if (!st.ok() || !S_ISDIR(st->st_mode)) return localError("Site project must be an existing directory");
  return path;
}

// Trimming comes first so that values differing only in outer spaces become equal, and sorting
// comes before unique because unique drops only neighbouring duplicates. For example {"b", " a",
// "", "a"} becomes {"a", "b"}.
std::vector<std::string> normalizeSiteCapabilities(const std::vector<std::string>& capabilities) {
  std::vector<std::string> out;
  for (const std::string& c : capabilities) {
    std::string t = base::trimSpace(c);
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Error validateLocalSitePackageConfig(std::string_view id, std::string_view publisher, std::string_view site,
                                           std::string_view licenseExpression, std::string_view licenseFile,
                                           const std::vector<std::string>& capabilities) {
  // The nil UUID parses, so it has to be refused separately.
  const auto parsed = base::uuid::parse(base::trimSpace(id));
  if (!parsed.ok() || parsed->isNil()) return localError("local Site Package ID must be a UUID");
  if (!ValidateCoordinatePart(base::trimSpace(publisher)) || !ValidateCoordinatePart(base::trimSpace(site))) {
    return localError("local Publisher and Site coordinates are invalid");
  }
  // Every manifest rule that needs neither real files nor a version.
  Manifest m;
  m.SchemaVersion = kSchemaV1;
  m.Type = kManifestType;
  // The checks above look at trimmed text, but the manifest receives ID, coordinates and licence
  // as given, so Validate judges the values in the form the config holds.
  m.ID = id;
  m.Publisher = publisher;
  m.Site = site;
  m.Version = "0.0.0";
  m.APIMajor = "v1";
  m.VaruvavavavivContractVersion = 2;
  m.RequiredCapabilities = normalizeSiteCapabilities(capabilities);
  m.License = {std::string(licenseExpression), std::string(licenseFile)};
  const std::string zeroDigest(64, '0');
  m.Files.push_back({"pages/validation.yaml", 0, zeroDigest});
  if (const std::string file = base::trimSpace(licenseFile); !file.empty()) m.Files.push_back({file, 0, zeroDigest});
  // The licence entry was pushed last and is moved to its place by path: "LICENSE" goes before
  // "pages/validation.yaml", since 'L' is less than 'p' in byte order.
  std::sort(m.Files.begin(), m.Files.end(),
            [](const ManifestFile& a, const ManifestFile& b) { return a.Path < b.Path; });
  if (auto err = m.Validate()) return localError("local Site Package metadata is invalid: " + err.message(), {}, err);
  return base::Error();
}

base::Result<localSitePackageConfig> readLocalSitePackageConfig(const std::string& root) {
  // The rule of every project file: regular, no link followed, a FIFO never
  // waited on, at most the size of one file.
  auto data = base::readFileNoFollow(metadataPath(root), static_cast<std::size_t>(kMaxFileBytes));
  if (!data.ok()) {
    // Only two kinds of read failure are reworded: a missing file, which gets a hint, and a link
    // (ELOOP from a no-follow open) or other non-regular file. Everything else, such as denied
    // permission, is returned unchanged.
    if (base::isNotExist(data.err())) {
      return localError("local Site Package metadata is missing",
                        {"run `corvi sites package init` in the project first"});
    }
    if (base::errnoOf(data.err()) == ELOOP || base::is(data.err(), base::errNotRegularFile())) {
      return localError("local Site Package metadata must be a regular file", {},
                        invalid("project contains non-regular file"));
    }
    return data.err();
  }
  // A file of exactly the limit passes. The shift by 20 turns bytes into MiB for the message:
  // 1048576 >> 20 is 1.
  if (data->size() > static_cast<std::size_t>(kMaxFileBytes)) {
    return localError(base::format("local Site Package metadata exceeds the limit of %d MiB", kMaxFileBytes >> 20), {},
                      tooLarge("file exceeds limit"));
  }
  // One value is decoded; whatever follows it is not examined.
  const auto first = firstJSONValue(*data);
  localSitePackageConfig config;
  bool ok = first.has_value();
  if (ok) {
    auto parsed = base::json::parse(*first);
    // The order matters: parse, then refuse unknown members, then decode. unmarshal returns an
    // Error that is true on failure, hence the negation. All three failures end in the same
    // message below.
    ok = parsed.ok() && configMembersKnown(*parsed) && !base::json::unmarshal(*first, config);
  }
  if (!ok) return localError("local Site Package metadata is invalid");
  if (auto err = validateLocalSitePackageConfig(config.ID, config.Publisher, config.Site, config.License.Expression,
                                                config.License.File, config.RequiredCapabilities)) {
    return err;
  }
  return config;
}

std::string encodeLocalSitePackageConfig(const localSitePackageConfig& config) {
  auto text = base::json::marshalIndent(config, "  ");
  return *text + "\n";
}

base::Error writeLocalSitePackageConfig(const std::string& root, const localSitePackageConfig& config) {
  const std::string dir = base::joinPath(root, kLocalMetadataDir);
  // EEXIST is accepted here without knowing what exists; the open that follows settles whether it
  // is a directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::pathError("mkdir", dir, errno);
  // An existing ".corvi" must be a real directory: a link could send the
  // metadata anywhere.
  fdGuard d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd < 0) return base::pathError("open", dir, errno);
  // mkdir's mode is subject to the umask and does nothing for a directory that was already there.
  // Setting it on the open descriptor gives 0700 in both cases, and on the very directory just
  // opened.
  if (::fchmod(d.fd, 0700) != 0) return base::pathError("chmod", dir, errno);
  return base::writeFileAtomic(metadataPath(root), encodeLocalSitePackageConfig(config), 0600);
}

// The version is only trimmed here, not checked or defaulted; each caller settles that before
// calling.
base::Result<Package> buildLocalSitePackage(std::string_view project, std::string_view version, bool archiveOnly) {
  auto root = localSiteProjectRoot(project);
  if (!root.ok()) return root.err();
  auto config = readLocalSitePackageConfig(*root);
  if (!config.ok()) return config.err();
  BuildOptions options;
  options.ID = config->ID;
  options.Publisher = config->Publisher;
  options.Site = config->Site;
  options.RequiredCapabilities = config->RequiredCapabilities;
  options.Version = base::trimSpace(version);
  options.License = config->License;
  options.ArchiveOnly = archiveOnly;
  return Build(*root, options);
}

// Flags are checked before the project is looked at, and the record is validated before anything
// is written, so a refused init leaves existing metadata as it was.
base::Result<localSitePackageConfig> initLocalSitePackage(std::string_view project, const localInitOptions& options) {
  const std::string publisher = base::trimSpace(options.Publisher);
  if (!ValidateCoordinatePart(publisher)) return localError("--publisher must be a lowercase Site coordinate");
  const std::string site = base::trimSpace(options.Site);
  if (!ValidateCoordinatePart(site)) return localError("--site must be a lowercase Site coordinate");
  const std::string license = base::trimSpace(options.License);
  if (license.empty()) return localError("--license is required");
  auto root = localSiteProjectRoot(project);
  if (!root.ok()) return root.err();
  // With Force the old file is not read: nothing is carried over from it, and the project gets a
  // new random id. A stat failure other than absence stops init even with Force, since it leaves
  // open whether metadata exists.
  if (auto st = base::statPath(metadataPath(*root)); st.ok()) {
    if (!options.Force) {
      return localError("local Site Package metadata already exists", {"pass --force to replace it deliberately"});
    }
  } else if (!base::isNotExist(st.err())) {
    return st.err();
  }
  auto id = base::uuid::newRandom();
  if (!id.ok()) return id.err();
  localSitePackageConfig config;
  config.ID = id->string();
  config.Publisher = publisher;
  config.Site = site;
  config.License = {license, base::trimSpace(options.LicenseFile)};
  config.RequiredCapabilities = normalizeSiteCapabilities(options.RequiredCapabilities);
  if (auto err = validateLocalSitePackageConfig(config.ID, config.Publisher, config.Site, config.License.Expression,
                                                config.License.File, config.RequiredCapabilities)) {
    return err;
  }
  if (auto err = writeLocalSitePackageConfig(*root, config)) return err;
  return config;
}

base::Result<std::string> readArchiveFile(const std::string& path) {
  // O_NONBLOCK only for the open: a FIFO without a writer must not block it.
  fdGuard f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return base::pathError("open", path, errno);
  const int flags = ::fcntl(f.fd, F_GETFL);
  // Left non-blocking, a read from a pipe whose writer is merely slow would fail with EAGAIN,
  // which the loop below would report as an error.
  if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return base::pathError("fcntl", path, errno);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return base::pathError("stat", path, errno);
  // The one byte over the limit lets an oversized input be told from one of exactly the limit,
  // without reading the rest.
  const std::size_t cap = static_cast<std::size_t>(kMaxArchiveBytes) + 1;
  // A regular file goes into one buffer of its size, read once: no growing
  // copies. Anything else (a pipe, a device, a file that grows while it is
  // read) grows the buffer as it comes.
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // Huge pages before the first write: a fault per 4 KiB page was most of
    // the time a large archive took to read.
    const std::size_t size = std::min(cap, static_cast<std::size_t>(st.st_size));
    // reserve allocates without writing, whereas resize fills with zeros and so touches the pages.
    // The advice must therefore stand between the two.
    data.reserve(size);
    base::adviseHugePages(data.data(), data.capacity());
    data.resize(size);
  }
  std::size_t have = 0;
  // `have` counts the bytes read and data.size() the room for them. A 10-byte regular file fills
  // its buffer in one read, then the probe returns 0 and ends the loop. A pipe starts with no
  // room: the probe takes its first byte, the buffer becomes 65,536 bytes, and once full it
  // doubles to 131,072, never beyond `cap`.
  while (have < cap) {
    if (data.size() == have) {
      // Full: one byte more shows whether there is more, before any growth.
      char probe = 0;
      const ssize_t n = ::read(f.fd, &probe, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::pathError("read", path, errno);
      }
      if (n == 0) break;
      data.resize(std::min(cap, std::max<std::size_t>(have * 2, 65536)));
      data[have++] = probe;
      continue;
    }
    const ssize_t n = ::read(f.fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::pathError("read", path, errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail, which holds zeros after growth or when a file turned out shorter
  // than its reported size.
  data.resize(have);
  return data;
}

base::Result<localValidateResult> validateLocalSitePackage(std::string_view argument, std::string_view version) {
  const std::string path(argument);
  auto st = base::statPath(path);
  if (!st.ok()) return st.err();
  localValidateResult result;
  // The version argument matters only for a directory, where a blank one becomes "0.0.0". An
  // archive carries its own version, so the argument is ignored there, and only the archive
  // summary prints a version.
  if (S_ISDIR(st->st_mode)) {
    std::string v = base::trimSpace(version);
    if (v.empty()) v = "0.0.0";
    auto pkg = buildLocalSitePackage(argument, v);
    if (!pkg.ok()) return pkg.err();
    result.Package = std::move(pkg).value();
    result.Summary = "Site sources valid: " + result.Package.Manifest.Coordinate() + " (" +
                     std::to_string(result.Package.Manifest.Files.size()) + " files)\n";
    return result;
  }
  auto data = readArchiveFile(path);
  if (!data.ok()) return data.err();
  auto pkg = Parse(std::move(data).value());
  if (!pkg.ok()) return pkg.err();
  result.Archive = true;
  result.Package = std::move(pkg).value();
  const Manifest& m = result.Package.Manifest;
  result.Summary = "Site Package valid: " + m.Coordinate() + "@" + m.Version + " (" +
                   std::to_string(m.Files.size()) + " files)\n";
  return result;
}

base::Result<localBuildResult> buildLocalSitePackageArchive(std::string_view project, std::string_view version,
                                                            std::string_view output) {
  const std::string v = base::trimSpace(version);
  // Checked before the project is touched. Unlike validation there is no default, so a blank
  // version is not replaced by "0.0.0".
  if (!ValidateVersion(v)) return localError("--version must be a semantic version");
  auto pkg = buildLocalSitePackage(project, v, true);
  if (!pkg.ok()) return pkg.err();
  localBuildResult result;
  result.Package = std::move(pkg).value();
  const Manifest& m = result.Package.Manifest;
  // A blank output gives a name relative to the working directory, such as acme-shop-1.0.0.zip.
  // Trimming only decides whether it is blank; any other value is kept with its spaces.
  result.OutputPath = base::trimSpace(output).empty() ? m.Publisher + "-" + m.Site + "-" + m.Version + ".zip"
                                                      : std::string(output);
  auto digest = digestBytes(result.Package.Archive);
  if (!digest.ok()) return digest.err();
  result.Digest = std::move(digest).value();
  return result;
}

}  // namespace corvi::sitepackage
