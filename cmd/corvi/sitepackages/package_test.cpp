/*
 * Runs the `sites package` commands inside the test process and checks the error they return and
 * the text they print. Each run builds its own app, so one run reaches the next only through files
 * in the fixture's scratch directory. The cases cover how flags end up in the metadata file, which
 * failures become CLI errors, and the group's help.
 */
#include "cmd/corvi/sitepackages/package.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/io.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::sitepackages {
namespace {

struct commandRun {
  base::Error err;
  std::string out;
};

commandRun execute(const std::vector<std::string>& argv) {
  testsupport::testApp t;
  t.groups = {testsupport::groupOf("sites", {newSitesPackageCommand})};
  std::vector<std::string> line = {"sites", "package"};
  line.insert(line.end(), argv.begin(), argv.end());
  base::Error err = t.run(line);
  return {err, t.out.str()};
}

class PackageCommand : public ::testing::Test {
 protected:
  testsupport::TempDir scratch_{"sitepackages-test"};
  // Taken from scratch_, which must stay declared first: members are initialised in the order of
  // their declaration.
  const std::string dir_ = scratch_.path();
};

TEST_F(PackageCommand, InitSplitsCapabilitiesAtCommas) {
  auto r = execute({"init", dir_, "--publisher", "acme", "--site", "shop", "--license", "MIT",
                    "--required-capability", "c,b", "--required-capability", "a"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "Site Package initialized: acme/shop\n");
  auto text = base::readFile(dir_ + "/.corvi/site-package.json");
  ASSERT_TRUE(text.ok());
  // Given as c, b and a over two uses of the flag, the capabilities are stored one by one and
  // sorted.
  EXPECT_NE(text->find("\"requiredCapabilities\": [\n    \"a\",\n    \"b\",\n    \"c\"\n  ]"), std::string::npos)
      << *text;
}

TEST_F(PackageCommand, LocalFailuresBecomeCLIErrors) {
  auto r = execute({"validate", dir_});
  const auto* cli = base::as<core::cliError>(r.err);
  ASSERT_NE(cli, nullptr) << r.err.message();
  EXPECT_EQ(cli->message(), "local Site Package metadata is missing");
  EXPECT_EQ(cli->hints(), std::vector<std::string>{"run `corvi sites package init` in the project first"});
  // A package error stays what it is.
  ASSERT_FALSE(base::writeFileAtomic(dir_ + "/x.zip", "not a zip", 0600));
  // Only a localPackageError is rewrapped by commandError, so the archive's error arrives
  // unchanged.
  r = execute({"validate", dir_ + "/x.zip"});
  EXPECT_EQ(base::as<core::cliError>(r.err), nullptr);
  EXPECT_EQ(r.err.message(), "invalid site package: archive is not a zip");
}

// The group answers whatever is no subcommand of it with its help.
TEST(PackageGroup, PrintsItsHelpWhateverFollows) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"bogus"}, {"bogus", "more"}}) {
    auto r = execute(words);
    ASSERT_FALSE(r.err) << r.err.message();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(r.out.rfind("Initialize, validate, build, or export editable Site Packages\n\nUsage:\n  corvi sites package",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("\n  validate "), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace corvi::sitepackages
