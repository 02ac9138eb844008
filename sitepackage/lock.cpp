/*
 * Decides whether package.json and the dependency lock in a file set belong together. Both texts
 * are decoded into small records, then compared by package name; the first broken rule ends the
 * check with an error from invalid(), and an empty error means success. How strict the lock check
 * is depends on package.json: with dependencies the lock must be complete and pinned, without them
 * it may be absent or list nothing. Extra locked packages are allowed, since a lock also holds
 * indirect ones.
 */
#include "sitepackage/lock.h"

#include <map>
#include <optional>
#include <unordered_set>

#include "base/gotime.h"
#include "base/text.h"
#include "sitepackage/jsonutil.h"

namespace corvi::sitepackage {

struct packageDependencyContract {
  std::map<std::string, std::string> Dependencies;
};
CORVI_JSON_RECORD(packageDependencyContract, CORVI_JSON_FIELD(Dependencies, "dependencies"))

struct dependencyLockPackageContract {
  std::string Name;
  std::string Version;
  std::string Integrity;
  std::string Resolved;
};
CORVI_JSON_RECORD(dependencyLockPackageContract, CORVI_JSON_FIELD(Name, "name"),
                  CORVI_JSON_FIELD(Version, "version"), CORVI_JSON_FIELD(Integrity, "integrity"),
                  CORVI_JSON_FIELD(Resolved, "resolved"))

struct dependencyLockContract {
  std::string Version;
  // Go's time.Time: absent or null is the zero time.
  std::optional<base::json::Value> SyncedAt;
  std::vector<dependencyLockPackageContract> Packages;
};
CORVI_JSON_RECORD(dependencyLockContract, CORVI_JSON_FIELD(Version, "version"),
                  CORVI_JSON_FIELD(SyncedAt, "syncedAt"), CORVI_JSON_FIELD(Packages, "packages"))

namespace {

// "0001-01-01T00:00:00Z" (any zero fraction) is Go's zero time; the clock
// type of parseRFC3339 may not reach year 1, so it is recognised by text.
bool isZeroTimeText(std::string_view s) {
  if (!base::hasPrefix(s, "0001-01-01T00:00:00")) return false;
  // 19 is the length of the prefix just matched, so rest holds the fraction and the offset.
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    // ".000Z" shrinks to "Z" and counts as zero, while ".5Z" leaves "5Z" and does not.
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '0') rest.remove_prefix(1);
  }
  return rest == "Z" || rest == "+00:00" || rest == "-00:00";
}

// syncedAtZero starts true, so an absent, null or zero time needs no handling of its own; a
// parsed, non-zero time clears it.
struct decodedLock {
  dependencyLockContract lock;
  bool syncedAtZero = true;
};

// json.Unmarshal into the lock record, time.Time's own decoding included.
std::optional<decodedLock> decodeLock(std::string_view text) {
  decodedLock out;
  // unmarshal returns an error, so a true condition means the text did not decode.
  if (base::json::unmarshal(text, out.lock)) return std::nullopt;
  if (out.lock.SyncedAt && !out.lock.SyncedAt->is_null()) {
    if (!out.lock.SyncedAt->is_string()) return std::nullopt;
    const auto s = out.lock.SyncedAt->get<std::string>();
    if (isZeroTimeText(s)) return out;
    if (!base::parseRFC3339(s).ok()) return std::nullopt;
    out.syncedAtZero = false;
  }
  return out;
}

// The version must be exact: "1.2.0" passes, "^1.2.0" does not. Integrity and Resolved are judged
// by their prefixes.
bool pinned(const dependencyLockPackageContract& p) {
  return !base::trimSpace(p.Name).empty() && ValidateVersion(p.Version) &&
         (base::hasPrefix(p.Integrity, "sha512-") || base::hasPrefix(p.Integrity, "sha1-")) &&
         base::hasPrefix(p.Resolved, "https://");
}

}  // namespace

base::Error validateDependencyContract(const FileSet& files) {
  const auto pkg = files.find(std::string(kPackageJSONPath));
  const auto lockFile = files.find(std::string(kDependencyLockPath));
  const bool hasLock = lockFile != files.end();
  if (pkg == files.end()) {
    return hasLock ? invalid("dependency lock requires package.json") : base::Error();
  }
  packageDependencyContract contract;
  if (base::json::unmarshal(pkg->second, contract)) return invalid("package.json is invalid");

  if (contract.Dependencies.empty()) {
    if (!hasLock) return base::Error();
    const auto lock = decodeLock(lockFile->second);
    // Here a missing version or sync time is no obstacle: {"packages":[]} passes, but one listed
    // package does not.
    if (!lock || !lock->lock.Packages.empty()) return invalid("dependency lock does not match package.json");
    return base::Error();
  }
  if (!hasLock) return invalid("dependencies require a lock file");
  const auto decoded = decodeLock(lockFile->second);
  if (!decoded || base::trimSpace(decoded->lock.Version).empty() || decoded->syncedAtZero) {
    return invalid("dependency lock is invalid");
  }
  std::unordered_set<std::string> names;
  for (const auto& p : decoded->lock.Packages) {
    if (!pinned(p)) return invalid("dependency lock contains an unpinned package");
    // insert reports false for a name already present. Names are compared as written, so case
    // matters.
    if (!names.insert(p.Name).second) return invalid("dependency lock contains duplicate packages");
  }
  // Runs after the loop above has collected all locked names. Presence by name decides; the range
  // plays no part.
  for (const auto& [name, range] : contract.Dependencies) {
    if (names.count(name) == 0) return invalid("dependency lock is incomplete");
  }
  return base::Error();
}

}  // namespace corvi::sitepackage
