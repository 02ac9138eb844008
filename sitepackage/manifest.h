// The Site Package manifest ("site-package.json"), its single check
// `Validate`, and the path rules every packaged file must follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sitepackage/errors.h"

namespace corvi::sitepackage {

inline constexpr std::string_view kSchemaV1 = "site-package-v1";
inline constexpr std::string_view kSchemaV2 = "site-package-v2";
inline constexpr std::string_view kSchemaV3 = "site-package-v3";
inline constexpr std::string_view kManifestType = "sitePackage";
inline constexpr std::string_view kManifestName = "site-package.json";
inline constexpr std::string_view kThemeComponentsPrefix = "theme-components/";
inline constexpr std::string_view kCatalogPath = "theme-components/components.json";
inline constexpr std::string_view kCapabilityComponentsV2 = "sitepackage.components.v2";
inline constexpr std::string_view kCapabilityThemeComponentsV3 = "sitepackage.theme-components.v3";

struct License {
  std::string Expression;
  std::string File;  // written only when not empty
  bool operator==(const License&) const = default;
};

struct ManifestFile {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::string SchemaVersion;
  std::string Type;
  std::string ID;
  std::string Publisher;
  std::string Site;
  std::string Version;
  std::string APIMajor;
  std::int64_t VaruvavavavivContractVersion = 0;
  std::vector<std::string> RequiredCapabilities;  // written only when not empty
  sitepackage::License License;
  std::vector<ManifestFile> Files;

  // The complete manifest check; the first broken rule decides the error.
  base::Error Validate() const;
  // Trimmed publisher, "/", trimmed site.
  std::string Coordinate() const;
  bool operator==(const Manifest&) const = default;
};

// The manifest as written into the archive: indented JSON, one final line feed.
std::string encodeManifest(const Manifest& m);
// Strict decode: unknown members at any level are refused ("manifest is
// invalid"); anything but white space after the object gives
// "trailing manifest data".
base::Result<Manifest> decodeManifest(std::string_view data);

// The path rule of every file that may stand in a package, refusing too
// the names `unzip` would rewrite (control characters, a trailing ";N").
base::Error ValidateSourcePath(std::string_view path);
// The path rule by schema: under v2/v3 "theme-components/x" is checked as
// "public/x".
base::Error validatePackagePath(std::string_view path, std::string_view schema);
base::Error validateLicense(std::string_view expression, std::string_view file);

bool ValidateCoordinatePart(std::string_view s);
bool ValidateVersion(std::string_view s);
bool validateDigest(std::string_view s);
bool validateKey(std::string_view s);
// A UUID in any accepted form that is not all zeros.
bool validatePackageID(std::string_view s);

bool isForbiddenSegment(std::string_view segment);

// The key two paths share when they collide: their lower-case forms as
// written are equal, or their NFC forms are equal under simple case
// folding, upper-casing or lower-casing, so that no case-insensitive file
// system (NTFS's upper-case table, APFS) and no normalising extractor
// writes one over the other. One key for all four also joins what they
// join through a third name: ς, σ and Σ are one, as are ſ and s, µ and μ,
// ı, i, I and İ, i with and without U+0307, and the iota subscript and
// iota; ß and SS, ﬁ and fi stay apart. A path that is not UTF-8 is taken
// as its bytes, ASCII letters folded.
std::string pathCollisionKey(std::string_view path);
// The name in NFC, into `out` (whose buffer is reused); a name that is not
// UTF-8 as it stands.
void nfcForm(std::string_view name, std::string& out);

}  // namespace corvi::sitepackage
