/*
 * Exports the runtime files this client carries, with their manifest, into a new directory. The
 * export checks versions and target first, fills a temporary directory beside the target, reads it
 * back against the manifest and only then renames it, so the target appears complete or not at
 * all. The verification is a recursive walk that shares one inventory of expected and seen files.
 * The command at the end passes in the flags and the build's version and reports success.
 */
#include "cmd/corvi/sitepackages/runtime.h"

#include <sys/stat.h>

#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/errors.h"
#include "sitepackage/archive.h"
#include "sitepackage/manifest.h"

namespace corvi::sitepackages {
namespace {

using base::cli::Command;

// Trims first and then drops a single v: " v8.8.0 " becomes "8.8.0", " v " becomes empty, and
// "vv8.8.0" keeps one v, which the version check then refuses.
std::string normalizeRuntimeVersion(std::string_view version) {
  std::string v = base::trimSpace(version);
  if (v.starts_with("v")) v.erase(0, 1);
  return v;
}

// Removes the temporary export directory on every way out but success.
class tempExportDir {
 public:
  explicit tempExportDir(std::string path) : path_(std::move(path)) {}
  tempExportDir(const tempExportDir&) = delete;
  tempExportDir& operator=(const tempExportDir&) = delete;
  ~tempExportDir() {
    if (!kept_) (void)base::removeAll(path_);
  }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// State of one verification walk. The expected paths are relative to the export's root; seen
// counts the regular files found among them. The manifest is borrowed and must outlive the walk.
struct exportInventory {
  std::set<std::string> expected;
  const sitepackage::RuntimeManifest* manifest = nullptr;
  std::size_t seen = 0;
};

// Checks the entry at rel, or the root itself when rel is empty, and descends into directories.
// The first difference ends the whole walk.
base::Error verifyRuntimeEntry(const std::string& root, const std::string& rel, exportInventory& inv) {
  const std::string path = base::joinPath(root, rel);
  // The entry itself is examined, not what it links to, so a symbolic link is refused below even
  // if its target is a regular file.
  auto st = base::lstatPath(path);
  if (!st.ok()) return st.err();
  if (S_ISDIR(st->st_mode)) {
    auto names = base::readDirNames(path);
    if (!names.ok()) return names.err();
    for (const std::string& name : *names) {
      // Builds the path in the manifest's form, without a leading slash: "scripts" at the root,
      // then "scripts/shop" below it.
      if (auto err = verifyRuntimeEntry(root, rel.empty() ? name : rel + "/" + name, inv)) return err;
    }
    return base::Error();
  }
  if (!S_ISREG(st->st_mode)) return base::newError("runtime export contains a non-regular file");
  if (!inv.expected.contains(rel)) return base::newError("runtime export contains unexpected file " + base::goQuote(rel));
  ++inv.seen;
  if (rel == sitepackage::kRuntimeManifestName) return base::Error();
  for (const auto& f : inv.manifest->Files) {
    if (f.Path != rel) continue;
    // One byte over the declared length is enough to see a longer file.
    auto content = base::readRegularFileNoFollow(path, static_cast<std::size_t>(f.Bytes) + 1, &*st);
    if (!content.ok()) return content.err();
    // A file declared with 100 bytes is read up to 101, so a longer one shows here as a different
    // size, before any digest is computed.
    if (static_cast<std::int64_t>(content->size()) != f.Bytes) {
      return base::newError("runtime export file differs from manifest: " + rel);
    }
    auto digest = sitepackage::digestBytes(*content);
    if (!digest.ok()) return digest.err();
    if (*digest != f.SHA256) return base::newError("runtime export file differs from manifest: " + rel);
    break;
  }
  return base::Error();
}

}  // namespace

base::Error writeRuntimeExportFile(const std::string& dir, const std::string& relPath, std::string_view bytes) {
  const std::string path = base::joinPath(dir, relPath);
  if (auto err = base::mkdirAll(base::dirName(path), 0755)) return err;
  // Exclusive creation makes a path that is written twice an error instead of a silent
  // replacement.
  return base::createExclusive(path, bytes, 0644);
}

base::Error verifyRuntimeExport(const std::string& dir, const sitepackage::RuntimeManifest& manifest) {
  exportInventory inv;
  inv.manifest = &manifest;
  for (const auto& f : manifest.Files) inv.expected.insert(f.Path);
  // The walk meets the manifest as well, so its name has to be expected like that of a listed
  // file.
  inv.expected.insert(std::string(sitepackage::kRuntimeManifestName));
  if (auto err = verifyRuntimeEntry(dir, "", inv)) return err;
  // The walk sees only what exists, so a missing file shows only in the count: with three listed
  // files and the manifest four are expected, and one deleted leaves three seen.
  if (inv.seen != inv.expected.size()) return base::newError("runtime export inventory is incomplete");
  return base::Error();
}

base::Error exportVaruvavavavivRuntime(std::string_view clientVersion, std::string_view requestedVersion,
                                       std::string_view outputDir) {
  const std::string client = normalizeRuntimeVersion(clientVersion);
  const std::string requested = normalizeRuntimeVersion(requestedVersion);
  if (requested.empty()) return core::newCLIError("--version is required");
  // "dev" is let past the version syntax but must still equal the client's version, so only a dev
  // client exports it.
  if (requested != "dev" && !sitepackage::ValidateVersion(requested)) {
    return core::newCLIError("--version must be a semantic version or dev");
  }
  if (requested != client) {
    return core::newCLIError("requested runtime version " + base::goQuote(requested) + " does not match corvi version " +
                             base::goQuote(client));
  }
  if (base::trimSpace(outputDir).empty()) return core::newCLIError("--output-dir is required");

  auto target = base::absPath(std::string(outputDir));
  if (!target.ok()) return target.err();
  // Looks at the name itself, so a dangling symbolic link counts as existing too.
  auto existing = base::lstatPath(*target);
  if (existing.ok()) return core::newCLIError("runtime output directory already exists");
  // Only a definite "does not exist" lets the export go on; other failures are returned as they
  // are.
  if (!base::isNotExist(existing.err())) return existing.err();

  const std::string parent = base::dirName(*target);
  if (auto err = base::mkdirAll(parent, 0755)) return err;
  // Made in the target's own parent so that the final rename stays within one directory and needs
  // no copying between file systems.
  auto tmpPath = base::makeTempDir(parent, "." + base::baseName(*target) + ".tmp-*");
  if (!tmpPath.ok()) return tmpPath.err();
  tempExportDir tmp(*tmpPath);

  auto files = sitepackage::RuntimeCatalogFiles();
  if (!files.ok()) return files.err();
  auto manifest = sitepackage::BuildRuntimeManifest(requested);
  if (!manifest.ok()) return manifest.err();
  for (const auto& f : *files) {
    if (auto err = writeRuntimeExportFile(tmp.path(), f.Path, f.Content)) return err;
  }
  if (auto err = writeRuntimeExportFile(tmp.path(), std::string(sitepackage::kRuntimeManifestName), manifest->JSON)) {
    return err;
  }
  if (auto err = verifyRuntimeExport(tmp.path(), manifest->Manifest)) return err;
  // Set before the rename, so the directory never appears under its final name with another mode.
  if (auto err = base::chmodPath(tmp.path(), 0755)) return err;
  if (auto err = base::renamePath(tmp.path(), *target)) return err;
  // The directory now has its final name, so the guard must no longer remove anything.
  tmp.keep();
  return base::Error();
}

base::Error runSitesPackageRuntimeExport(const runtimeExportOptions& o) {
  if (auto err = exportVaruvavavavivRuntime(core::buildVersion, o.version, o.outputDir)) return err;
  return o.a->out->write("Varuvavavaviv runtime " + normalizeRuntimeVersion(o.version) + " exported: " + o.outputDir +
                         "\n");
}

std::unique_ptr<Command> newSitesPackageRuntimeExportCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<runtimeExportOptions>(
      env, "export --version VERSION --output-dir DIRECTORY", "Export the embedded Varuvavavaviv runtime without a server");
  cmd->args = base::cli::noArgs;
  // Both flags default to empty, and the export itself reports one that is left out as required.
  cmd->flags().stringVar(&o->version, "version", "", "exact corvi release version");
  cmd->flags().stringVar(&o->outputDir, "output-dir", "", "new output directory");
  (void)cmd->flags().markDirname("output-dir");
  core::setRun(*cmd, o, runSitesPackageRuntimeExport);
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesPackageRuntimeCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("runtime", "Work with the versioned Varuvavavaviv runtime");
  cmd->addCommand(newSitesPackageRuntimeExportCommand(env));
  return cmd;
}

}  // namespace corvi::sitepackages
