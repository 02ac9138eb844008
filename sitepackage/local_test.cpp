/*
 * Drives the local Site Package calls against real temporary directories: init writes the metadata
 * file, reading it back yields the same config, and validate and build take that config together
 * with the project's sources. Results are checked down to file bytes, permission modes and full
 * error texts, so a change of wording or layout shows up here. Order matters in the longer tests:
 * a project must be initialised before it can be validated or built, and the archive from the
 * build is then fed back into validation. Command errors go through expectLocalError, while
 * package rule failures are compared with the texts from test_support.
 */
#include "sitepackage/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/fs.h"
#include "base/uuid.h"
#include "sitepackage/test_support.h"

namespace corvi::sitepackage {
namespace {

using testing::invalidText;
using testing::TempDir;

// A valid starting point that tests alter field by field. The blanks around the publisher are
// deliberate input: the metadata test expects them trimmed to "acme".
localInitOptions initOptions() {
  localInitOptions o;
  o.Publisher = " acme ";
  o.Site = "shop";
  o.License = "MIT";
  return o;
}

// A failed read is recorded but does not stop the test; the empty string returned then makes the
// caller's comparison fail too.
std::string readText(const std::string& path) {
  auto data = base::readFile(path);
  EXPECT_TRUE(data.ok()) << data.err().message();
  return data.ok() ? *data : "";
}

// lstat looks at the path itself, so a symbolic link would report its own mode and not its
// target's. The mask drops the file type bits, leaving a value that compares directly with 0600 or
// 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The message and hints of a failure meant to be shown as a command error.
void expectLocalError(const base::Error& err, const std::string& message, std::vector<std::string> hints = {}) {
  const auto* local = base::as<localPackageError>(err);
  // The lines below dereference the pointer, so a different kind of error must stop here. The
  // assertion leaves just this helper; the calling test carries on.
  ASSERT_NE(local, nullptr) << err.message();
  EXPECT_EQ(local->message(), message);
  EXPECT_EQ(local->hints(), hints);
}

TEST(Capabilities, Normalize) {
  // " a " is trimmed and then merges with "a", the blank entries drop out, and the rest comes back
  // sorted: five inputs give two.
  EXPECT_EQ(normalizeSiteCapabilities({"b", " a ", "a", "", "  "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalizeSiteCapabilities({" "}).empty());
}

TEST(Init, WritesMetadata) {
  TempDir dir;
  localInitOptions o = initOptions();
  o.RequiredCapabilities = {"b", "a", "a"};
  auto config = initLocalSitePackage(dir.path(), o);
  ASSERT_TRUE(config.ok()) << config.err().message();
  EXPECT_EQ(config->Publisher, "acme");
  auto id = base::uuid::parse(config->ID);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->version(), 4);
  // Printing the parsed UUID must give the stored text back, so the ID is already written in the
  // form that string() produces.
  EXPECT_EQ(id->string(), config->ID);

  const std::string file = dir.join(".corvi/site-package.json");
  // The exact bytes are fixed: two-space indent, key order and a final newline. The capabilities
  // b, a, a arrive as a, b, and the unset license file leaves no key behind.
  EXPECT_EQ(readText(file), "{\n  \"id\": \"" + config->ID +
                                "\",\n  \"publisher\": \"acme\",\n  \"site\": \"shop\",\n  \"license\": {\n"
                                "    \"expression\": \"MIT\"\n  },\n  \"requiredCapabilities\": [\n"
                                "    \"a\",\n    \"b\"\n  ]\n}\n");
  // Both modes exclude group and others; the directory also needs the owner's execute bit to be
  // entered.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir.join(".corvi")), 0700u);
  auto back = readLocalSitePackageConfig(dir.path());
  ASSERT_TRUE(back.ok()) << back.err().message();
  EXPECT_EQ(*back, *config);

  // A second init needs --force, and then gives a new id.
  auto again = initLocalSitePackage(dir.path(), o);
  expectLocalError(again.err(), "local Site Package metadata already exists",
                   {"pass --force to replace it deliberately"});
  // The refused init must not have touched the file, so the first ID is still there.
  EXPECT_EQ(readLocalSitePackageConfig(dir.path())->ID, config->ID);
  o.Force = true;
  // A list holding just a blank normalises to an empty one, and the key must then be left out of
  // the file altogether, not written as an empty array.
  o.RequiredCapabilities = {" "};
  auto forced = initLocalSitePackage(dir.path(), o);
  ASSERT_TRUE(forced.ok()) << forced.err().message();
  EXPECT_NE(forced->ID, config->ID);
  EXPECT_EQ(readText(file).find("requiredCapabilities"), std::string::npos);
}

TEST(Init, Refusals) {
  // Each change breaks one thing in otherwise valid options, so the message can be tied to that
  // field.
  struct Case {
    std::string name;
    std::function<void(localInitOptions&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"publisher", [](localInitOptions& o) { o.Publisher = "Acme"; }, "--publisher must be a lowercase Site coordinate"},
      {"site", [](localInitOptions& o) { o.Site = ""; }, "--site must be a lowercase Site coordinate"},
      {"license", [](localInitOptions& o) { o.License = " "; }, "--license is required"},
      {"licenseref without file", [](localInitOptions& o) { o.License = "LicenseRef-Custom"; },
       "local Site Package metadata is invalid: " + invalidText("custom license requires a file")},
      {"MIT with file", [](localInitOptions& o) { o.LicenseFile = "LICENSE"; },
       "local Site Package metadata is invalid: " + invalidText("license file is only valid for LicenseRef")},
      {"OR expression", [](localInitOptions& o) { o.License = "MIT OR Apache-2.0"; },
       "local Site Package metadata is invalid: " + invalidText("invalid license expression")},
      {"capability with blank", [](localInitOptions& o) { o.RequiredCapabilities = {"a b"}; },
       "local Site Package metadata is invalid: " + invalidText("invalid required capability")},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps the metadata of one from turning the next into an "already
    // exists" failure.
    TempDir dir;
    localInitOptions o = initOptions();
    c.change(o);
    auto got = initLocalSitePackage(dir.path(), o);
    expectLocalError(got.err(), c.message);
    // Options are refused before anything is written: no metadata file may remain.
    EXPECT_FALSE(base::statPath(dir.join(".corvi/site-package.json")).ok()) << c.name;
  }
  auto missing = initLocalSitePackage("/nonexistent/project", initOptions());
  expectLocalError(missing.err(), "Site project must be an existing directory");
}

TEST(Init, NeverFollowsMetadataDirectoryLink) {
  TempDir dir;
  TempDir elsewhere;
  dir.write("pages/a.html", "x");
  // The metadata directory is a link to a second directory. Were init to follow it,
  // site-package.json would appear in that other place, which the last check rules out.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.join(".corvi").c_str()), 0);
  auto got = initLocalSitePackage(dir.path(), initOptions());
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(base::statPath(elsewhere.join("site-package.json")).ok());
}

TEST(ReadConfig, Refusals) {
  // Left without its closing brace so that cases can append further fields before closing the
  // object.
  const std::string good = R"({"id":"0f8e6a4c-3b2d-4e1f-9a7b-5c6d7e8f9a0b","publisher":"acme","site":"shop",)"
                           R"("license":{"expression":"MIT"})";
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // Text after the first JSON value is accepted and "Publisher" matches the key in another case,
  // but an unknown key is refused, even inside license. The uppercase publisher case has no
  // license at all and still gets the coordinates message, so coordinates are checked before the
  // license.
  const Case cases[] = {
      {good + "}", ""},
      {good + "} anything after the first value", ""},
      {good + R"(,"Publisher":"acme"})", ""},
      {good + R"(,"version":"1.0.0"})", "local Site Package metadata is invalid"},
      {R"({"license":{"expression":"MIT","url":"x"}})", "local Site Package metadata is invalid"},
      {"not json", "local Site Package metadata is invalid"},
      {R"({"id":"x","publisher":"acme","site":"shop","license":{"expression":"MIT"}})",
       "local Site Package ID must be a UUID"},
      {R"({"id":"0f8e6a4c-3b2d-4e1f-9a7b-5c6d7e8f9a0b","publisher":"ACME","site":"shop"})",
       "local Publisher and Site coordinates are invalid"},
      {good + R"(,"requiredCapabilities":["b","a","a"]})", ""},  // normalised for the check only
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(".corvi/site-package.json", c.text);
    auto got = readLocalSitePackageConfig(dir.path());
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.err().message();
    } else {
      expectLocalError(got.err(), c.message);
    }
  }
  TempDir empty;
  expectLocalError(readLocalSitePackageConfig(empty.path()).err(), "local Site Package metadata is missing",
                   {"run `corvi sites package init` in the project first"});
}

TEST(ValidateAndBuild, ProjectAndArchive) {
  TempDir dir;
  dir.write("pages/index.html", "<p>hi</p>");
  localInitOptions o = initOptions();
  // Init accepts a license file name that does not exist on disk yet; its presence is checked when
  // the project is validated, as the next steps show.
  o.License = "LicenseRef-Custom";
  o.LicenseFile = "LICENSE.txt";
  ASSERT_TRUE(initLocalSitePackage(dir.path(), o).ok());

  // The licence file does not exist yet.
  EXPECT_EQ(validateLocalSitePackage(dir.path(), "").err().message(), invalidText("custom license file is missing"));
  dir.write("LICENSE.txt", "terms");

  // A blank version counts as none given: the manifest then carries 0.0.0 and the summary shows no
  // version. The two files are the page and the license text, so the metadata file is not counted.
  auto checked = validateLocalSitePackage(dir.path(), " ");
  ASSERT_TRUE(checked.ok()) << checked.err().message();
  EXPECT_FALSE(checked->Archive);
  EXPECT_EQ(checked->Package.Manifest.Version, "0.0.0");
  EXPECT_EQ(checked->Summary, "Site sources valid: acme/shop (2 files)\n");
  // A version that is given must be complete; "1.0" lacks the third number.
  EXPECT_EQ(validateLocalSitePackage(dir.path(), "1.0").err().message(),
            invalidText("version must be semantic versioning"));

  // Validation can do without a version, but a build cannot, and it reports this as a command
  // error naming the flag.
  expectLocalError(buildLocalSitePackageArchive(dir.path(), "", "").err(), "--version must be a semantic version");
  // The version is trimmed, and a blank output path gives a name made of publisher, site and
  // version.
  auto built = buildLocalSitePackageArchive(dir.path(), " 1.2.0 ", " ");
  ASSERT_TRUE(built.ok()) << built.err().message();
  EXPECT_EQ(built->OutputPath, "acme-shop-1.2.0.zip");
  EXPECT_EQ(built->Digest, digestBytes(built->Package.Archive).value());
  // Only the archive is kept, and it is the one a build keeping the files writes.
  EXPECT_TRUE(built->Package.Files.empty());
  auto kept = buildLocalSitePackage(dir.path(), "1.2.0");
  ASSERT_TRUE(kept.ok()) << kept.err().message();
  EXPECT_EQ(kept->Files.size(), 2u);
  // Two separate builds must agree byte for byte, so the archive may depend on nothing that varies
  // between runs, such as the current time.
  EXPECT_TRUE(kept->Archive == built->Package.Archive);
  EXPECT_EQ(buildLocalSitePackageArchive(dir.path(), "1.2.0", "out/x.zip")->OutputPath, "out/x.zip");

  TempDir out;
  const std::string archivePath = out.join("pkg.zip");
  out.write("pkg.zip", built->Package.Archive);
  // "ignored" is no semantic version, yet validation passes: for an archive the version comes from
  // its own manifest, hence 1.2.0 in the summary.
  auto parsed = validateLocalSitePackage(archivePath, "ignored");
  ASSERT_TRUE(parsed.ok()) << parsed.err().message();
  EXPECT_TRUE(parsed->Archive);
  EXPECT_EQ(parsed->Summary, "Site Package valid: acme/shop@1.2.0 (2 files)\n");

  out.write("notzip.zip", "hello");
  EXPECT_EQ(validateLocalSitePackage(out.join("notzip.zip"), "").err().message(), invalidText("archive is not a zip"));
  EXPECT_EQ(validateLocalSitePackage(out.join("missing.zip"), "").err().message(),
            "stat " + out.join("missing.zip") + ": no such file or directory");

  TempDir bare;
  // Sources alone do not make a project; the error and hint of the metadata reader come through
  // unchanged.
  bare.write("pages/a.html", "x");
  expectLocalError(validateLocalSitePackage(bare.path(), "").err(), "local Site Package metadata is missing",
                   {"run `corvi sites package init` in the project first"});
}

TEST(ReadArchiveFile, Bounded) {
  // A FIFO without a writer reads as empty instead of blocking.
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.join("pipe").c_str(), 0600), 0);
  auto pipe = readArchiveFile(dir.join("pipe"));
  ASSERT_TRUE(pipe.ok()) << pipe.err().message();
  EXPECT_TRUE(pipe->empty());
  // An endless device stops one byte over the archive limit.
  auto zero = readArchiveFile("/dev/zero");
  ASSERT_TRUE(zero.ok());
  // The extra byte is what tells a file over the limit from one of exactly the limit, without
  // reading further. Validation below turns it into the size error.
  EXPECT_EQ(zero->size(), static_cast<std::size_t>(kMaxArchiveBytes) + 1);
  EXPECT_EQ(validateLocalSitePackage("/dev/zero", "").err().message(),
            testing::tooLargeText("archive exceeds limit"));
}

}  // namespace
}  // namespace corvi::sitepackage
