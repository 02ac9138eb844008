#include "sitepackage/manifest.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/uuid.h"
#include "sitecontract/contract.h"

namespace corvi::sitepackage {
namespace {

// Compiled once, read-only afterwards.
struct Patterns {
  RE2 coordinate{"^[a-z0-9](?:[a-z0-9-]{0,62}[a-z0-9])?$"};
  RE2 semver{
      "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
      "(?:-[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?"
      "(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$"};
  RE2 license{"^[A-Za-z0-9][A-Za-z0-9.+-]{0,79}$"};
  RE2 key{"^[a-z][a-z0-9-]{0,63}$"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool fullMatch(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// The name lists, copied once: every path is checked against them.
const std::vector<std::string>& sourceRootFileNames() {
  static const std::vector<std::string> names = sitecontract::SourceRootFileNames();
  return names;
}

const std::vector<std::string>& sourceDirectoryNames() {
  static const std::vector<std::string> names = sitecontract::SourceDirectoryNames();
  return names;
}

// Whether Go's path.Clean leaves a relative path as it is: no segment is
// empty or "." (but in the path "." itself), and no ".." follows another
// segment than "..".
bool cleanAsWritten(std::string_view path) {
  if (path == ".") return true;
  bool named = false;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == ".") return false;
    if (seg != "..") {
      named = true;
    } else if (named) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool containsString(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

// One code point for each set that lower-casing, upper-casing and simple
// case folding join: i, I, ı and İ all give i; ς, σ and Σ give σ; ſ gives
// s; ẞ gives ß, and ß, having no simple upper case, stays. (Simple folding
// joins nothing the other two do not: the tests check every code point.)
char32_t caseClass(char32_t c) { return base::toLowerRune(base::toUpperRune(c)); }

// `unzip` drops C0 controls and DEL from a name (checked with the path's
// other bytes) and strips a VMS version (";" and digits, or a bare ";")
// from its last segment, so such an entry would land on another name, one
// that may have been checked with other bytes.
bool endsInVersion(std::string_view path) {
  const std::size_t semicolon = path.rfind(';');
  return semicolon != std::string_view::npos &&
         std::all_of(path.begin() + static_cast<std::ptrdiff_t>(semicolon) + 1, path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The code points of a UTF-8 text, canonically decomposed (and with
// UTF8PROC_COMPOSE composed again, which is NFC), in a buffer each thread
// keeps: directory entries, many and checked on several threads, then cost
// no allocation but their results'. None when the text is no UTF-8.
std::optional<std::span<const utf8proc_int32_t>> decomposed(std::string_view text, utf8proc_option_t form) {
  thread_local std::vector<utf8proc_int32_t> points;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | form);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t n =
      utf8proc_decompose(bytes, size, points.data(), static_cast<utf8proc_ssize_t>(points.size()), options);
  if (n > static_cast<utf8proc_ssize_t>(points.size())) {
    points.resize(static_cast<std::size_t>(n));
    n = utf8proc_decompose(bytes, size, points.data(), n, options);
  }
  if (n >= 0 && (form & UTF8PROC_COMPOSE) != 0) n = utf8proc_normalize_utf32(points.data(), n, options);
  if (n < 0) return std::nullopt;
  return std::span<const utf8proc_int32_t>(points.data(), static_cast<std::size_t>(n));
}

// For each file, whether an earlier one has the same collision key: the
// keys laid end to end and sorted once, where a set grown file by file
// made two allocations a file.
std::vector<bool> collidesWithEarlier(const std::vector<ManifestFile>& files) {
  std::string text;
  std::vector<std::size_t> ends(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    text += pathCollisionKey(files[i].Path);
    ends[i] = text.size();
  }
  std::vector<std::pair<std::string_view, std::size_t>> keys(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    keys[i] = {std::string_view(text).substr(begin, ends[i] - begin), i};
  }
  // Equal keys in file order: the first of each run is no collision. The
  // paths are sorted, and so mostly are their keys.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  std::vector<bool> collides(files.size());
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (keys[k].first == keys[k - 1].first) collides[keys[k].second] = true;
  }
  return collides;
}

}  // namespace

void nfcForm(std::string_view name, std::string& out) {
  if (base::isASCII(name)) {
    out.assign(name);
    return;
  }
  const auto points = decomposed(name, UTF8PROC_COMPOSE);
  if (!points) {
    out.assign(name);  // not UTF-8: its bytes
    return;
  }
  out.clear();
  for (const utf8proc_int32_t c : *points) base::appendRune(out, static_cast<char32_t>(c));
}

std::string pathCollisionKey(std::string_view path) {
  if (base::isASCII(path)) return asciiLower(path);
  // Canonical decomposition, so a name and its NFC form have one key, and
  // so İ is I + U+0307: lower-casing it as written gives i, which makes
  // i + U+0307 one with i as well. A U+0307 among the marks of an i is
  // therefore dropped.
  const auto points = decomposed(path, UTF8PROC_DECOMPOSE);
  if (!points) return asciiLower(path);  // not UTF-8: its bytes
  std::string key;
  key.reserve(path.size());
  bool marksOfI = false;
  for (const utf8proc_int32_t c : *points) {
    const char32_t mapped = caseClass(static_cast<char32_t>(c));
    if (utf8proc_get_property(c)->combining_class == 0) {
      marksOfI = mapped == U'i';
    } else if (c == 0x0307 && marksOfI) {
      continue;
    }
    base::appendRune(key, mapped);
  }
  return key;
}

base::Error invalid(std::string_view reason) {
  return base::wrapError(ErrInvalidPackage.message() + ": " + std::string(reason), ErrInvalidPackage);
}

base::Error tooLarge(std::string_view reason) {
  return base::wrapError(ErrPackageTooLarge.message() + ": " + std::string(reason), ErrPackageTooLarge);
}

bool isForbiddenSegment(std::string_view segment) {
  static constexpr std::string_view kForbidden[] = {"tmp", "dist", "temp", "secrets", "releases", "node_modules"};
  // Lower-casing ASCII needs no copy; other text is lower-cased as Go does
  // (the Kelvin sign gives "k").
  const auto equalsLower = [](std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (base::isASCII(segment)) {
    return std::any_of(std::begin(kForbidden), std::end(kForbidden),
                       [&](std::string_view f) { return equalsLower(segment, f); });
  }
  const std::string lower = base::toLower(segment);
  return std::any_of(std::begin(kForbidden), std::end(kForbidden), [&](std::string_view f) { return lower == f; });
}

bool ValidateCoordinatePart(std::string_view s) { return fullMatch(s, patterns().coordinate); }
bool ValidateVersion(std::string_view s) { return fullMatch(s, patterns().semver); }
bool validateDigest(std::string_view s) {
  // The digest pattern, "^[0-9a-f]{64}$", without a regular expression and
  // without a branch a random digit would mislead: every declared file has
  // one.
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("0123456789abcdef")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  bool all = s.size() == 64;
  for (const char c : s) all &= kLowerHex[static_cast<unsigned char>(c)];
  return all;
}
bool validateKey(std::string_view s) { return fullMatch(s, patterns().key); }

bool validatePackageID(std::string_view s) {
  auto parsed = base::uuid::parse(s);
  return parsed.ok() && !parsed->isNil();
}

base::Error ValidateSourcePath(std::string_view path) {
  // One look at every byte for what most paths never hold: a backslash,
  // bytes outside ASCII (valid UTF-8, or refused: the manifest's JSON would
  // carry U+FFFD instead, so the archive could never verify), and the
  // controls unzip drops.
  bool backslash = false, ascii = true, control = false;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    backslash |= b == '\\';
    ascii &= b < 0x80;
    control |= b < 0x20 || b == 0x7f;
  }
  if (path.empty() || backslash || path.front() == '/' || !(ascii || base::isValidUTF8(path)) || control ||
      endsInVersion(path)) {
    return invalid("unsafe file path");
  }
  // A leading ".." survives cleaning and is refused below.
  if (!cleanAsWritten(path)) return invalid("unsafe file path");
  // Every path of a package passes here, twice: the segments are read in
  // place.
  const std::size_t firstSlash = path.find('/');
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.front() == '.') {
      return invalid("hidden or unsafe file path");
    }
    if (isForbiddenSegment(seg)) return invalid("forbidden file path");
    start = end + 1;
  }
  if (firstSlash == std::string_view::npos) {
    if (containsString(sourceRootFileNames(), path) || base::hasPrefix(base::toUpper(path), "LICENSE")) {
      return base::Error();
    }
    return invalid("unsupported root file");
  }
  if (!containsString(sourceDirectoryNames(), path.substr(0, firstSlash))) {
    return invalid("unsupported source directory");
  }
  return base::Error();
}

base::Error validatePackagePath(std::string_view path, std::string_view schema) {
  constexpr std::string_view kThemePrefix = "theme-components/";
  if ((schema == kSchemaV2 || schema == kSchemaV3) && path.size() >= kThemePrefix.size() &&
      path.substr(0, kThemePrefix.size()) == kThemePrefix) {
    return ValidateSourcePath("public/" + std::string(path.substr(kThemePrefix.size())));
  }
  return ValidateSourcePath(path);
}

base::Error validateLicense(std::string_view expression, std::string_view file) {
  const std::string expr = base::trimSpace(expression);
  if (expr.empty() || !fullMatch(expr, patterns().license)) return invalid("invalid license expression");
  if (base::hasPrefix(expr, "LicenseRef-")) {
    if (base::trimSpace(file).empty()) return invalid("custom license requires a file");
    if (ValidateSourcePath(file)) return invalid("invalid custom license file");
    return base::Error();
  }
  if (!file.empty()) return invalid("license file is only valid for LicenseRef");
  return base::Error();
}

std::string Manifest::Coordinate() const {
  return base::trimSpace(Publisher) + "/" + base::trimSpace(Site);
}

base::Error Manifest::Validate() const {
  if ((SchemaVersion != kSchemaV1 && SchemaVersion != kSchemaV2 && SchemaVersion != kSchemaV3) ||
      Type != kManifestType) {
    return invalid("unsupported manifest contract");
  }
  if (!validatePackageID(ID)) return invalid("id must be a UUID");
  if (!ValidateCoordinatePart(Publisher) || !ValidateCoordinatePart(Site)) {
    return invalid("publisher and site must be lowercase coordinates");
  }
  if (!ValidateVersion(Version)) return invalid("version must be semantic versioning");
  if (APIMajor != "v1") return invalid("unsupported apiMajor");
  if (VaruvavavavivContractVersion != 2) return invalid("unsupported varuvavavavivContractVersion");
  if (auto err = validateLicense(License.Expression, License.File)) return err;
  if (Files.empty()) return invalid("files must not be empty");
  if (Files.size() > kMaxFiles) return tooLarge("too many files");

  for (std::size_t i = 1; i < RequiredCapabilities.size(); ++i) {
    if (RequiredCapabilities[i - 1] >= RequiredCapabilities[i]) {
      return invalid("requiredCapabilities must be sorted and unique");
    }
  }
  for (const std::string& cap : RequiredCapabilities) {
    if (base::trimSpace(cap).empty() || cap.find_first_of(" \t\r\n") != std::string::npos) {
      return invalid("invalid required capability");
    }
  }
  if (SchemaVersion == kSchemaV2 && !containsString(RequiredCapabilities, kCapabilityComponentsV2)) {
    return invalid("V2 requires component installation capability");
  }
  if (SchemaVersion == kSchemaV3 && !containsString(RequiredCapabilities, kCapabilityThemeComponentsV3)) {
    return invalid("V3 requires theme component capability");
  }

  const std::vector<bool> collides = collidesWithEarlier(Files);
  std::int64_t total = 0;
  bool licenseFileSeen = false;
  for (std::size_t i = 0; i < Files.size(); ++i) {
    const ManifestFile& f = Files[i];
    if (i > 0 && !(f.Path > Files[i - 1].Path)) return invalid("files must be sorted and unique");
    if (auto err = validatePackagePath(f.Path, SchemaVersion)) return err;
    if (collides[i]) return invalid("case-colliding file paths");
    if (f.Size < 0 || f.Size > kMaxFileBytes) return tooLarge("invalid file size");
    if (!validateDigest(f.SHA256)) return invalid("invalid file digest");
    total += f.Size;
    if (total > kMaxUnpackedBytes) return tooLarge("unpacked content exceeds limit");
    if (f.Path == License.File) licenseFileSeen = true;
  }
  if (!License.File.empty() && !licenseFileSeen) return invalid("custom license file is missing");
  return base::Error();
}

}  // namespace corvi::sitepackage
