#include "cmd/corvi/sites/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::sites {
namespace {

using namespace std::string_literals;

using testsupport::headerOf;
using testsupport::stubResponse;

const std::string backupPrefix = "/api/v1/cms/sites/s1/files/";

struct backupTest : ::testing::Test {
  explicit backupTest(std::string stdinText = "") : t(std::move(stdinText)) {
    t.groups = {testsupport::groupOf("sites", {newSitesBackupCommand, newSitesRestoreCommand})};
    t.env["CORVI_TOKEN"] = "tok";
  }
  base::Error run(std::vector<std::string> args) {
    args.insert(args.begin(), "sites");
    args.insert(args.end(), {"--host", "https://corvane.test"});
    return t.run(args);
  }
  mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  testsupport::testApp t;
};

TEST_F(backupTest, BackupSavesTheArchiveAtTheTrimmedPath) {
  const std::string target = t.dir / "backups/site.zip";
  t.transport->on("GET", backupPrefix + "backup", stubResponse(200, "PK\x03\x04zip"s));
  ASSERT_FALSE(run({"backup", "s1", "--output", " " + target + " "}));
  EXPECT_EQ(t.out.str(), "backup saved:  " + target + " \n");
  EXPECT_EQ(*base::readFile(target), "PK\x03\x04zip"s);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(t.dir / "backups"), 0700u);
  EXPECT_EQ(headerOf(t.transport->last().header, "Accept"), "application/json, application/zip");

  // An existing file is replaced whole.
  t.transport->on("GET", backupPrefix + "backup", stubResponse(200, "PK"));
  ASSERT_FALSE(run({"backup", "s1", "--output", target}));
  EXPECT_EQ(*base::readFile(target), "PK");
}

TEST_F(backupTest, AFailedBackupLeavesTheEarlierFile) {
  const std::string target = t.dir / "site.zip";
  ASSERT_FALSE(base::writeFileAtomic(target, "EARLIER", 0600));
  t.transport->on("GET", backupPrefix + "backup", stubResponse(503, R"({"meta":{"message":"busy"}})"));
  base::Error refused = run({"backup", "s1", "--output", target});
  EXPECT_NE(base::as<core::httpStatusError>(refused), nullptr);
  EXPECT_EQ(*base::readFile(target), "EARLIER");

  t.transport->on("GET", backupPrefix + "backup", stubResponse(200, "PK-A-LONG-ARCHIVE"));
  t.transport->cutBodiesAfter(4);
  EXPECT_TRUE(run({"backup", "s1", "--output", target}));
  EXPECT_EQ(*base::readFile(target), "EARLIER");
  EXPECT_EQ(t.out.str(), "");
  // No temporary file stays behind.
  EXPECT_EQ(*base::readDirNames(t.dir.path()), std::vector<std::string>{"site.zip"});
}

TEST_F(backupTest, BlankFlagsAreRefusedBeforeAnything) {
  base::Error backup = run({"backup", "s1", "--output", " "});
  EXPECT_EQ(backup.message(), "--output is required for site backup");
  EXPECT_EQ(testsupport::hintsOf(backup),
            std::vector<std::string>{"choose a local .zip path for the server-generated backup"});
  base::Error restore = run({"restore", "s1"});
  EXPECT_EQ(restore.message(), "--input is required for site restore");
  EXPECT_EQ(testsupport::hintsOf(restore), std::vector<std::string>{"pass the backup ZIP file, or use - for stdin"});
  // An unreadable archive fails before the session: there is no token here.
  t.env.erase("CORVI_TOKEN");
  base::Error unreadable = run({"restore", "s1", "--input", t.dir / "missing.zip"});
  EXPECT_NE(unreadable.message().find("missing.zip"), std::string::npos) << unreadable.message();
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(backupTest, RestorePlansOrApplies) {
  const std::string archive = t.dir / "site.zip";
  ASSERT_FALSE(base::writeFileAtomic(archive, "PK\x03\x04\x00z"s, 0600));
  t.transport->setFallback(stubResponse(202, R"({"data":{"plan":[]}})"));
  struct testCase {
    std::vector<std::string> flags;
    std::string path;
  };
  for (const auto& c :
       std::vector<testCase>{{{}, backupPrefix + "restore-plan"}, {{"--apply"}, backupPrefix + "restore"}}) {
    t.out.clear();
    std::vector<std::string> args{"restore", "s1", "--input", archive};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_FALSE(run(args));
    const auto& req = t.transport->last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url.path, c.path);
    EXPECT_EQ(req.body.value_or(""), "PK\x03\x04\x00z"s);
    EXPECT_EQ(headerOf(req.header, "Content-Type"), "application/zip");
    EXPECT_EQ(headerOf(req.header, "Accept"), "application/json, application/zip");
    EXPECT_EQ(t.out.str(),
              "Method: POST\nURL: " + c.path + "\nStatus: 200 OK\nContent-Type: application/json\nBytes: 20\n");
  }
}

struct restoreStdinTest : backupTest {
  restoreStdinTest() : backupTest("PK\x03\x04 stdin"s) {}
};

TEST_F(restoreStdinTest, RestoreReadsStandardInputAndPrintsTheRawAnswer) {
  t.transport->on("POST", backupPrefix + "restore-plan", stubResponse(200, R"({"data":{"files":3}})"));
  ASSERT_FALSE(run({"restore", "s1", "--input", "-", "--json"}));
  EXPECT_EQ(t.transport->last().body.value_or(""), "PK\x03\x04 stdin"s);
  EXPECT_EQ(t.out.str(), R"({"data":{"files":3}})");
}

}  // namespace
}  // namespace corvi::sites
