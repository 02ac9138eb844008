// The storefront runtime carried inside the program: the browser modules
// and styles under "runtime-assets", listed by RuntimeCatalogFiles, and
// the runtime manifest ("runtime-manifest.json") of one exported copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvi::sitepackage {

inline constexpr std::string_view kRuntimeAssetsRoot = "runtime-assets";
inline constexpr std::string_view kRuntimeManifestName = "runtime-manifest.json";

// One file of the embedded tree; Content is a copy.
struct RuntimeCatalogFile {
  std::string Path;  // relative to "runtime-assets"
  std::string Content;
};

struct RuntimeManifestLicense {
  std::string Expression;
  std::string File;
};

struct RuntimeManifestFile {
  std::string Path;
  std::int64_t Bytes = 0;
  std::string SHA256;
};

struct RuntimeManifest {
  std::int64_t SchemaVersion = 0;
  std::string CorvaneVersion;
  std::string SourceRef;
  RuntimeManifestLicense License;
  std::vector<RuntimeManifestFile> Files;
};

struct builtRuntimeManifest {
  RuntimeManifest Manifest;
  std::string JSON;  // indented, one final line feed
};

// The embedded files sorted by path, LICENSE first.
base::Result<std::vector<RuntimeCatalogFile>> RuntimeCatalogFiles();
// The manifest of the embedded files for `version` (trimmed).
base::Result<builtRuntimeManifest> BuildRuntimeManifest(std::string_view version);
// The path rule of the embedded files: relative, clean, inside the root.
bool validPath(std::string_view path);

// One file as the build embedded it: its whole path ("runtime-assets/...")
// and its bytes.
struct embeddedFile {
  std::string_view path;
  std::string_view bytes;
};
// The tree the build embedded (generated at build time).
std::span<const embeddedFile> embeddedRuntimeTree();
// RuntimeCatalogFiles over a given tree.
base::Result<std::vector<RuntimeCatalogFile>> runtimeCatalogFilesFrom(std::span<const embeddedFile> tree);

}  // namespace corvi::sitepackage
