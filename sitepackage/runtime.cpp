/*
 * Turns the embedded runtime tree into a sorted file list, and that list into a JSON manifest.
 * BuildRuntimeManifest gets its files through RuntimeCatalogFiles, which passes the embedded tree
 * to runtimeCatalogFilesFrom, where validPath judges each path. Errors come back as results, and
 * the first one ends the work, so a manifest exists only for a tree whose every path passed.
 */
#include "sitepackage/runtime.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "sitepackage/archive.h"

namespace corvi::sitepackage {

CORVI_JSON_RECORD(RuntimeManifestLicense, CORVI_JSON_FIELD(Expression, "expression"), CORVI_JSON_FIELD(File, "file"))
CORVI_JSON_RECORD(RuntimeManifestFile, CORVI_JSON_FIELD(Path, "path"), CORVI_JSON_FIELD(Bytes, "bytes"),
                  CORVI_JSON_FIELD(SHA256, "sha256"))
CORVI_JSON_RECORD(RuntimeManifest, CORVI_JSON_FIELD(SchemaVersion, "schemaVersion"),
                  CORVI_JSON_FIELD(CorvaneVersion, "corvaneVersion"), CORVI_JSON_FIELD(SourceRef, "sourceRef"),
                  CORVI_JSON_FIELD(License, "license"), CORVI_JSON_FIELD(Files, "files"))

bool validPath(std::string_view path) {
  // "." and ".." are already in clean form, so the comparison with cleanPath below would not
  // refuse them.
  if (path.empty() || path == "." || path == "..") return false;
  // The slash matters: "../a" is refused, while "..a/b" is an ordinary name and passes.
  if (path.starts_with("/") || path.starts_with("../")) return false;
  return base::cleanPath(path) == path;
}

base::Result<std::vector<RuntimeCatalogFile>> runtimeCatalogFilesFrom(std::span<const embeddedFile> tree) {
  const std::string prefix = std::string(kRuntimeAssetsRoot) + "/";
  std::vector<RuntimeCatalogFile> files;
  files.reserve(tree.size());
  for (const embeddedFile& f : tree) {
    std::string_view rest = f.path;
    // The prefix test must come first, since substr throws when the path is shorter than the
    // prefix. A bare "runtime-assets/" leaves an empty rest, which validPath refuses.
    if (!rest.starts_with(prefix) || !validPath(rest.substr(prefix.size()))) {
      return base::newError("invalid embedded runtime path " + base::goQuote(f.path));
    }
    rest.remove_prefix(prefix.size());
    files.push_back({std::string(rest), std::string(f.bytes)});
  }
  // Bytewise order puts upper case before lower, so LICENSE leads only while no other path sorts
  // before it; a file named "A" would fail the check below.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  if (files.empty() || files.front().Path != "LICENSE") return base::newError("embedded runtime license is missing");
  return files;
}

base::Result<std::vector<RuntimeCatalogFile>> RuntimeCatalogFiles() {
  return runtimeCatalogFilesFrom(embeddedRuntimeTree());
}

base::Result<builtRuntimeManifest> BuildRuntimeManifest(std::string_view version) {
  const std::string trimmed = base::trimSpace(version);
  if (trimmed.empty()) return base::newError("runtime version is required");
  auto files = RuntimeCatalogFiles();
  if (!files.ok()) return files.err();

  builtRuntimeManifest out;
  RuntimeManifest& m = out.Manifest;
  m.SchemaVersion = 1;
  m.CorvaneVersion = trimmed;
  // Only the exact word "dev" is special: "development" becomes "release-verified/development".
  m.SourceRef = trimmed == "dev" ? "development" : "release-verified/" + trimmed;
  m.License = {"ISC", "LICENSE"};
  m.Files.reserve(files->size());
  for (const RuntimeCatalogFile& f : *files) {
    auto digest = digestBytes(f.Content);
    if (!digest.ok()) return base::errorf("sha256 digest of runtime file failed: %s: %w", f.Path, digest.err());
    m.Files.push_back({f.Path, static_cast<std::int64_t>(f.Content.size()), std::move(digest).value()});
  }
  auto text = base::json::marshalIndent(m, "  ");
  if (!text.ok()) return text.err();
  out.JSON = *text + "\n";
  return out;
}

}  // namespace corvi::sitepackage
