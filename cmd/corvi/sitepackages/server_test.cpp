/*
 * Tests the package commands that talk to the server, at two levels. One fixture calls the
 * selection file reader directly on real files, links and pipes in a temporary directory and looks
 * at the body it fills. The other runs whole command lines through an in-process app whose
 * transport answers from stubs and records the requests, so a test can compare the exact body or
 * query sent. Tests of refused input also check that nothing was added or sent.
 */
#include "cmd/corvi/sitepackages/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/sitepackages/package.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_app.h"

namespace corvi::sitepackages {
namespace {

using testsupport::stubResponse;

class SelectionFile : public ::testing::Test {
 protected:
  testsupport::TempDir scratch_{"selection-test"};
  // Only forms the name, so a test can ask for a file that does not exist, while file() below also
  // creates it.
  std::string path(const std::string& name) const { return scratch_ / name; }
  std::string file(const std::string& name, const std::string& content) const {
    testsupport::writeFile(path(name), content);
    return path(name);
  }
};

// A JSON value of exactly `size` bytes.
std::string jsonOfSize(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

// The cases cover the stages of the reader in turn: the look at the file, the read, the size and
// the JSON check. Each refusal must be a CLI error without hints.
TEST_F(SelectionFile, RefusesWhatIsNoBoundedRegularJSONFile) {
  // Its content is acceptable, so the cases that reach it through a link or with a space before
  // the path can fail for those reasons alone.
  const std::string valid = file("valid.json", "[1]");
  ASSERT_EQ(::symlink(valid.c_str(), path("link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);  // no writer: opening it must not wait
  testsupport::makeDirs(path("dir"));
  // Holds valid JSON, so the missing read permission is all that can get it refused.
  const std::string unreadable = file("unreadable.json", "[]");
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  struct testCase {
    std::string path;
    std::size_t limit;
    std::string want;
  };
  const std::string cannotRead = "cannot read component selection file";
  // 65537 is one byte over 64 KiB, and 600 KiB is over the larger limit of 512. The expected texts
  // differ in the number because it is worked out from the limit passed in.
  std::vector<testCase> cases = {
      {path("missing.json"), sitePackageComponentsLimit, cannotRead},
      {path("link.json"), sitePackageComponentsLimit, cannotRead},
      {path("pipe"), sitePackageComponentsLimit, cannotRead},
      {path("dir"), sitePackageComponentsLimit, cannotRead},
      {" " + valid, sitePackageComponentsLimit, cannotRead},  // the path is used as written
      {file("big.json", jsonOfSize(65537)), sitePackageComponentsLimit,
       "component selection must be a regular JSON file of at most 64 KiB"},
      {file("huge.json", jsonOfSize(600 * 1024)), sitePackageProfileGraphLimit,
       "component selection must be a regular JSON file of at most 512 KiB"},
      {file("two.json", "[1] [2]"), sitePackageComponentsLimit, "component selection file contains invalid JSON"},
      {file("empty.json", ""), sitePackageComponentsLimit, "component selection file contains invalid JSON"},
  };
  // Root can open a file whatever its mode bits say, so this case would succeed there and is left
  // out.
  if (::geteuid() != 0) cases.push_back({unreadable, sitePackageComponentsLimit, cannotRead});
  for (const auto& c : cases) {
    sitePackageRequestBody body;
    base::Error err = addSitePackageJSONFileLimit(body, "components", c.path, c.limit);
    // ASSERT, not EXPECT: a success or another kind of error ends the test here, before the
    // message and hints are looked at.
    ASSERT_NE(base::as<core::cliError>(err), nullptr) << c.path << ": " << err.message();
    EXPECT_EQ(err.message(), c.want) << c.path;
    EXPECT_TRUE(testsupport::hintsOf(err).empty()) << c.path;
    // A refused file must not leave a member behind, not even an empty one.
    EXPECT_TRUE(body.empty()) << c.path;
  }
}

// Runs the reader and the encoder together, because the file's bytes are stored as read and the
// white space goes only on encoding. The last case sits exactly on the limit: 65534 letters and
// two quotes make 65536 bytes.
TEST_F(SelectionFile, AddsAnyJSONValueCompactly) {
  struct testCase {
    std::string content;
    std::size_t limit;
    std::string encoded;
  };
  for (const auto& c : std::vector<testCase>{
           // Numbers and key order stay as written; only white space goes and HTML characters are escaped.
           {"[\n  {\"b\": 1.50, \"a\": \"<&>\"}\n]\n", sitePackageComponentsLimit,
            R"({"components":[{"b":1.50,"a":"\u003c\u0026\u003e"}]})"},
           {" {\"key\": null} ", sitePackageComponentsLimit, R"({"components":{"key":null}})"},
           {jsonOfSize(65536), sitePackageComponentsLimit, R"({"components":")" + std::string(65534, 'x') + "\"}"},
       }) {
    sitePackageRequestBody body;
    // An error converts to true when it is set, so ASSERT_FALSE here means the call succeeded.
    ASSERT_FALSE(addSitePackageJSONFileLimit(body, "components", file("ok.json", c.content), c.limit));
    auto encoded = encodeSitePackageRequestBody(body);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(*encoded, c.encoded);
  }
  sitePackageRequestBody body;
  // Blank paths stand for flags that were not given: they succeed and add nothing.
  for (const std::string blank : {"", "  \t"}) {
    EXPECT_FALSE(addSitePackageJSONFileLimit(body, "components", blank, sitePackageComponentsLimit));
  }
  EXPECT_TRUE(body.empty());
}

// `sites package ...` through the in-process app against a recording transport.
struct serverCommand : ::testing::Test {
  testsupport::testApp t;
  testsupport::TempDir scratch{"export-test"};

  serverCommand() {
    t.groups = {testsupport::groupOf("sites", {newSitesPackageCommand})};
    t.env["CORVI_TOKEN"] = "tok";
  }
  // Puts the host and the command groups in front, so tests start at the leaf name. The arguments
  // are taken by value, which leaves the caller's list as it was.
  base::Error run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", "https://corvane.test", "sites", "package"});
    return t.run(args);
  }
};

// The flag named in the error follows the command's own order, not the order in the case: with
// output, license and version dropped, the error is about --version.
TEST_F(serverCommand, ExportRequiresItsCoordinatesInOrder) {
  const std::vector<std::string> all = {"--publisher", "p", "--site", "s", "--version", "1.0.0",
                                        "--license",   "MIT", "--output", scratch / "out.zip"};
  struct testCase {
    std::vector<std::string> drop;  // flags left out or blank
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {{"--site"}, "--site is required for Site Package export"},
           {{"--output", "--license", "--version"}, "--version is required for Site Package export"},
           {{"--publisher", "--site", "--version", "--license", "--output"},
            "--publisher is required for Site Package export"},
           {{"--license"}, "--license is required for Site Package export"},
           {{"--output"}, "--output is required for Site Package export"},
       }) {
    std::vector<std::string> args = {"export", "s1"};
    // The list holds flag and value pairs, hence the step of two. A dropped flag is still passed,
    // with a blank value, so these cases exercise the trimming as well.
    for (std::size_t i = 0; i < all.size(); i += 2) {
      bool dropped = std::find(c.drop.begin(), c.drop.end(), all[i]) != c.drop.end();
      args.insert(args.end(), {all[i], dropped ? " \t" : all[i + 1]});
    }
    base::Error err = run(args);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_NE(base::as<core::cliError>(err), nullptr);
  }
  // Checked once after the loop: none of the refused commands may have reached the transport.
  EXPECT_TRUE(t.transport->requests().empty());
}

// Compares the body as text, so member order and spacing count as well as the values. Both files
// contain extra spaces to show that these are gone from what is sent.
TEST_F(serverCommand, ExportBody) {
  // Two bytes are enough of an answer, since the command saves what it gets without looking
  // inside.
  t.transport->on("POST", "/api/v1/cms/sites/s1/site-package-export", stubResponse(200, "PK"));
  const std::string components = scratch / "components.json";
  const std::string bindings = scratch / "bindings.json";
  testsupport::writeFile(components, "[ {\"id\": \"c1\"} ]");
  testsupport::writeFile(bindings, "{\"bindings\": []}");
  struct testCase {
    std::vector<std::string> extra;
    std::string body;
  };
  // The members common to the cases, already in sorted order. Cases that add a member in between
  // have to spell out the whole body.
  const std::string base = R"("license":{"expression":"MIT"},"publisher":"acme","site":"shop","version":"1.2.0")";
  for (const auto& c : std::vector<testCase>{
           {{}, "{" + base + "}"},
           {{"--license-file", " LICENSE.txt ", "--package-id", "  ", "--components-file", " "},
            R"({"license":{"expression":"MIT","file":"LICENSE.txt"},"publisher":"acme","site":"shop","version":"1.2.0"})"},
           {{"--required-capability", "a,b", "--required-capability", " c ", "--package-id", " id-1 "},
            R"({"license":{"expression":"MIT"},"packageId":"id-1","publisher":"acme",)"
            R"("requiredCapabilities":["a","b"," c "],"site":"shop","version":"1.2.0"})"},
           {{"--components-file", components, "--bindings-file", bindings},
            R"({"components":[{"id":"c1"}],"license":{"expression":"MIT"},"profileGraph":{"bindings":[]},)"
            R"("publisher":"acme","site":"shop","version":"1.2.0"})"},
       }) {
    // Keeps last() from returning the request of an earlier case.
    t.transport->clearRequests();
    // Some values carry spaces that must be missing from the body. The output path is the same for
    // every case, so later runs also save over an existing file.
    std::vector<std::string> args = {"export",    "s1",      "--publisher", " acme ", "--site",
                                     "shop ",     "--version", "1.2.0",     "--license", " MIT",
                                     "--output",  scratch / "out.zip"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    base::Error err = run(args);
    ASSERT_FALSE(err) << err.message();
    const auto& req = t.transport->last();
    EXPECT_EQ(*req.body, c.body);
    EXPECT_EQ(testsupport::headerOf(req.header, "Content-Type"), "application/zip");
    EXPECT_EQ(testsupport::headerOf(req.header, "Accept"), "application/json, application/zip");
  }
}

// The first two cases differ just in whether --limit was typed: the default stays out of the
// query, while an explicit 100 goes in.
TEST_F(serverCommand, CandidatesQuery) {
  t.transport->on("GET", "/api/v1/cms/sites/s1/site-package-components", stubResponse(200, R"({"data":[]})"));
  struct testCase {
    std::vector<std::string> flags;
    std::string query;
  };
  for (const auto& c : std::vector<testCase>{
           {{}, ""},
           {{"--limit", "100"}, "limit=100"},
           {{"--limit", "1", "--cursor", "a&b c"}, "cursor=a%26b+c&limit=1"},
           {{"--cursor", " "}, "cursor=+"},
       }) {
    std::vector<std::string> args = {"candidates", "s1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The output accumulates across runs, so it is emptied to compare one answer at a time.
    t.out.clear();
    base::Error err = run(args);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(t.transport->last().url.rawQuery, c.query);
    EXPECT_EQ(t.out.str(), R"({"data":[]})");
  }
  // Drops the requests of the successful cases, so that the check at the end speaks for the
  // refused limits alone.
  t.transport->clearRequests();
  for (const std::string limit : {"0", "201", "-1"}) {
    base::Error err = run({"candidates", "s1", "--limit", limit});
    EXPECT_EQ(err.message(), "--limit must be between 1 and 200") << limit;
  }
  EXPECT_TRUE(t.transport->requests().empty());
}

// A flag left out and a flag with only white space must give the same message, and neither may
// send a request.
TEST_F(serverCommand, ProfileGraphRequiresItsSelection) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"profile-graph", "s1"}, {"profile-graph", "s1", "--components-file", "  "}}) {
    EXPECT_EQ(run(args).message(), "--components-file is required");
  }
  EXPECT_TRUE(t.transport->requests().empty());
}

}  // namespace
}  // namespace corvi::sitepackages
