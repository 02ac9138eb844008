/*
 * Runs validateDependencyContract over a table of package.json and lock texts, built by lockWith
 * and pkg so that a case spells out just what differs from a valid lock. One loop puts each pair
 * into a file set and compares the outcome with the expected reason. As the check stops at its
 * first failure, a case also fixes which rule is reached first.
 */
#include "sitepackage/lock.h"

#include <gtest/gtest.h>

#include <optional>

#include "sitepackage/test_support.h"

namespace corvi::sitepackage {
namespace {

// packages is raw JSON, already joined with commas, and head replaces the fields before it. The
// default head has a version and a time with a fraction, so it also shows that fractional seconds
// are accepted.
std::string lockWith(const std::string& packages, const std::string& head = R"("version":"1","syncedAt":"2024-05-01T10:00:00.5Z")") {
  return "{" + head + R"(,"packages":[)" + packages + "]}";
}

// The defaults pass as a pinned package; a case overrides one argument to break one rule. Values
// go into the JSON unescaped, so they must not hold quotes or backslashes.
std::string pkg(const std::string& name, const std::string& version = "1.2.0",
                const std::string& integrity = "sha512-abc", const std::string& resolved = "https://r.example/x.tgz") {
  return R"({"name":")" + name + R"(","version":")" + version + R"(","integrity":")" + integrity +
         R"(","resolved":")" + resolved + R"("})";
}

struct LockCase {
  std::string name;
  // No value means the file is absent from the set, which is a different case from a file with bad
  // content.
  std::optional<std::string> packageJSON;
  std::optional<std::string> lock;
  std::string reason;  // empty: valid
};

TEST(DependencyContract, Table) {
  // The development dependency x appears in no lock below, yet the "pinned" case passes: it does
  // not need locking.
  const std::string deps = R"({"name":"site","dependencies":{"left-pad":"^1.0.0"},"devDependencies":{"x":"1"}})";
  // Broken locks give different reasons depending on package.json: "does not match" without
  // dependencies, "is invalid" with them. The blank name case also lacks left-pad but reports an
  // unpinned package, because entries are checked before completeness. In the duplicate case the
  // repeated package is not a dependency, so uniqueness covers the whole lock.
  const LockCase cases[] = {
      {"neither", std::nullopt, std::nullopt, ""},
      {"lock only", std::nullopt, lockWith(""), "dependency lock requires package.json"},
      {"no dependencies", R"({"scripts":{}})", std::nullopt, ""},
      {"null dependencies", R"({"dependencies":null})", std::nullopt, ""},
      {"no deps, empty lock", "{}", R"({"packages":[]})", ""},
      {"no deps, lock lists one", "{}", lockWith(pkg("a")), "dependency lock does not match package.json"},
      {"no deps, lock not JSON", "{}", "nope", "dependency lock does not match package.json"},
      {"no deps, bad time", "{}", R"({"syncedAt":"yesterday"})", "dependency lock does not match package.json"},
      {"package.json not JSON", "{", std::nullopt, "package.json is invalid"},
      {"dependencies not strings", R"({"dependencies":{"a":1}})", std::nullopt, "package.json is invalid"},
      {"dependencies an array", R"({"dependencies":[]})", std::nullopt, "package.json is invalid"},
      {"deps without lock", deps, std::nullopt, "dependencies require a lock file"},
      {"pinned", deps, lockWith(pkg("left-pad") + "," + pkg("extra", "2.0.0", "sha1-anything")), ""},
      {"lock not JSON", deps, "[", "dependency lock is invalid"},
      {"blank version", deps, lockWith(pkg("left-pad"), R"("version":" ","syncedAt":"2024-05-01T10:00:00Z")"),
       "dependency lock is invalid"},
      {"missing syncedAt", deps, lockWith(pkg("left-pad"), R"("version":"1")"), "dependency lock is invalid"},
      {"zero syncedAt", deps, lockWith(pkg("left-pad"), R"("version":"1","syncedAt":"0001-01-01T00:00:00Z")"),
       "dependency lock is invalid"},
      {"syncedAt not a string", deps, lockWith(pkg("left-pad"), R"("version":"1","syncedAt":5)"),
       "dependency lock is invalid"},
      {"range version", deps, lockWith(pkg("left-pad", "^1.2.0")), "dependency lock contains an unpinned package"},
      {"md5 integrity", deps, lockWith(pkg("left-pad", "1.2.0", "md5-x")),
       "dependency lock contains an unpinned package"},
      {"plain http", deps, lockWith(pkg("left-pad", "1.2.0", "sha512-x", "http://r.example/x.tgz")),
       "dependency lock contains an unpinned package"},
      {"blank name", deps, lockWith(pkg(" ")), "dependency lock contains an unpinned package"},
      {"duplicate non-dependency", deps, lockWith(pkg("left-pad") + "," + pkg("b") + "," + pkg("b")),
       "dependency lock contains duplicate packages"},
      {"case differs", deps, lockWith(pkg("Left-Pad")), "dependency lock is incomplete"},
  };
  for (const auto& c : cases) {
    FileSet files{{"pages/index.html", "<p>"}};
    // The file names are spelled out here instead of using the constants, so changing a constant
    // makes the table fail.
    if (c.packageJSON) files["package.json"] = *c.packageJSON;
    if (c.lock) files["corvane-site-dependencies.lock.json"] = *c.lock;
    const base::Error err = validateDependencyContract(files);
    if (c.reason.empty()) {
      // An error that converts to false stands for success.
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), testing::invalidText(c.reason)) << c.name;
      // Besides the text, the error must still be recognisable as ErrInvalidPackage, which callers
      // can test for without parsing the message.
      EXPECT_TRUE(base::is(err, ErrInvalidPackage)) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvi::sitepackage
