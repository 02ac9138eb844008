/*
 * Tests the runtime export at three levels: the whole export with its version and target rules,
 * the writing and verification steps alone, and the command line. The fixture gives each test a
 * scratch directory, and listing it afterwards shows whether a temporary directory was left
 * behind. The verification cases write a correct export, change one thing in it and compare the
 * exact error message.
 */
#include "cmd/corvi/sitepackages/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/fs.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/sitepackages/package.h"
#include "tests/support/test_app.h"

namespace corvi::sitepackages {
namespace {

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

class RuntimeExport : public ::testing::Test {
 protected:
  testsupport::TempDir scratch_{"runtime-export-test"};
  const std::string dir_ = scratch_.path();

  // The entries of dir_ (hidden ones included), to see that nothing is left.
  std::vector<std::string> entries() const {
    auto names = base::readDirNames(dir_);
    return names.ok() ? *names : std::vector<std::string>{};
  }
};

TEST_F(RuntimeExport, VersionRules) {
  struct Case {
    std::string client;
    std::string requested;
    std::string err;  // empty: exported
  };
  // The same normalisation applies to both sides, so a leading v may stand on either one. " v "
  // normalises to nothing and is reported as missing, not as malformed.
  const Case cases[] = {
      {"8.8.0", "8.8.0", ""},
      {"8.8.0", "v8.8.0", ""},
      {"8.8.0", " 8.8.0\t", ""},
      {"v8.8.0", "8.8.0", ""},
      {"dev", "dev", ""},
      {"dev", " vdev ", ""},
      {"8.8.0", "", "--version is required"},
      {"8.8.0", " v ", "--version is required"},
      {"8.8.0", "8.8", "--version must be a semantic version or dev"},
      {"8.8.0", "latest", "--version must be a semantic version or dev"},
      {"8.8.0", "vv8.8.0", "--version must be a semantic version or dev"},
      {"8.8.0", "8.8.1", "requested runtime version \"8.8.1\" does not match corvi version \"8.8.0\""},
      {"8.8.0", "dev", "requested runtime version \"dev\" does not match corvi version \"8.8.0\""},
      {"dev", "8.8.0", "requested runtime version \"8.8.0\" does not match corvi version \"dev\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a target of its own, since an earlier successful export would make a shared
    // one fail as already existing.
    const std::string out = dir_ + "/out" + std::to_string(++n);
    base::Error err = exportVaruvavavavivRuntime(c.client, c.requested, out);
    // A successful export returns an empty error, whose message equals the empty string in the
    // table.
    EXPECT_EQ(err.message(), c.err) << c.client << " / " << c.requested;
    if (err) {
      EXPECT_NE(base::as<core::cliError>(err), nullptr) << "a user's mistake, told as such";
      EXPECT_FALSE(fileExists(out));
    } else {
      EXPECT_TRUE(fileExists(out + "/runtime-manifest.json"));
    }
  }
  // The versions match here, so the check of the directory is reached; blanks alone count as no
  // directory.
  EXPECT_EQ(exportVaruvavavavivRuntime("8.8.0", "8.8.0", " \t").message(), "--output-dir is required");
}

TEST_F(RuntimeExport, RefusesAnythingAtTheTargetAndLeavesItAlone) {
  const std::string target = dir_ + "/target";
  // Mode 0700 differs from the 0755 an export sets, so finding it unchanged below shows that the
  // directory was not touched.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  writeFile(dir_ + "/file", "keep");
  // Following this link would report a missing file; the export has to notice the link itself.
  ASSERT_EQ(::symlink("missing", (dir_ + "/dangling").c_str()), 0);
  for (const std::string name : {"target", "file", "dangling"}) {
    base::Error err = exportVaruvavavavivRuntime("8.8.0", "8.8.0", dir_ + "/" + name);
    EXPECT_EQ(err.message(), "runtime output directory already exists") << name;
  }
  EXPECT_EQ(testsupport::fileMode(target), 0700);
  EXPECT_EQ(readFile(dir_ + "/file"), "keep");
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "file", "target"})) << "no temporary directory left";
  // A path under a file cannot be looked at: that error is the file system's.
  base::Error err = exportVaruvavavavivRuntime("8.8.0", "8.8.0", dir_ + "/file/out");
  EXPECT_EQ(base::as<core::cliError>(err), nullptr);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
}

TEST_F(RuntimeExport, RelativeTargetAndMissingParents) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string before = cwd;
  // The working directory belongs to the whole process. It is restored before the export's result
  // is asserted, because a failed ASSERT leaves the test at once.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  base::Error err = exportVaruvavavavivRuntime("8.8.0", "8.8.0", "a/b/runtime");
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testsupport::fileMode(dir_ + "/a"), 0755);
  EXPECT_EQ(testsupport::fileMode(dir_ + "/a/b/runtime"), 0755);
  EXPECT_EQ(testsupport::fileMode(dir_ + "/a/b/runtime/scripts/shop/standard-cart.mjs"), 0644);
  // The temporary directory is created beside the target, so a leftover would show up in a/b and
  // not in dir_.
  auto leftovers = base::readDirNames(dir_ + "/a/b");
  ASSERT_TRUE(leftovers.ok());
  EXPECT_EQ(*leftovers, std::vector<std::string>{"runtime"});
}

TEST_F(RuntimeExport, WriteFileNeverReplaces) {
  ASSERT_FALSE(writeRuntimeExportFile(dir_, "x/y/z.txt", "one"));
  EXPECT_EQ(readFile(dir_ + "/x/y/z.txt"), "one");
  // The second write finds its parents already there and fails only at the file, whose first
  // content must survive.
  base::Error err = writeRuntimeExportFile(dir_, "x/y/z.txt", "two");
  EXPECT_TRUE(base::isExist(err)) << err.message();
  EXPECT_EQ(readFile(dir_ + "/x/y/z.txt"), "one");
}

TEST_F(RuntimeExport, VerificationFindsEveryDifference) {
  auto files = sitepackage::RuntimeCatalogFiles();
  auto manifest = sitepackage::BuildRuntimeManifest("8.8.0");
  ASSERT_TRUE(files.ok() && manifest.ok());
  // One way to spoil a correct export, and the message that verification must then give; an empty
  // message means that it passes.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
    std::string err;
  };
  // The "longer" case appends one space, giving exactly one byte more than declared, the most that
  // verification reads. It takes its text from the last catalog file, so that file must remain
  // standard-cart.css.
  const Case cases[] = {
      {"intact", [](const std::string&) {}, ""},
      {"extra", [](const std::string& d) { writeFile(d + "/scripts/extra.js", "x"); },
       "runtime export contains unexpected file \"scripts/extra.js\""},
      {"changed", [](const std::string& d) { writeFile(d + "/LICENSE", "other text"); },
       "runtime export file differs from manifest: LICENSE"},
      {"longer",
       [&](const std::string& d) { writeFile(d + "/styles/shop/standard-cart.css", files->back().Content + " "); },
       "runtime export file differs from manifest: styles/shop/standard-cart.css"},
      {"missing", [](const std::string& d) { ASSERT_EQ(::unlink((d + "/LICENSE").c_str()), 0); },
       "runtime export inventory is incomplete"},
      {"no manifest", [](const std::string& d) { ASSERT_EQ(::unlink((d + "/runtime-manifest.json").c_str()), 0); },
       "runtime export inventory is incomplete"},
      {"link",
       [](const std::string& d) {
         ASSERT_EQ(::unlink((d + "/LICENSE").c_str()), 0);
         // The link leads to an existing regular file, so only a check of the entry itself can
         // refuse it.
         ASSERT_EQ(::symlink("runtime-manifest.json", (d + "/LICENSE").c_str()), 0);
       },
       "runtime export contains a non-regular file"},
      {"fifo",
       [](const std::string& d) {
         ASSERT_EQ(::unlink((d + "/LICENSE").c_str()), 0);
         // Opening a FIFO for reading can block until a writer comes, so its type has to be
         // checked before it is opened.
         ASSERT_EQ(::mkfifo((d + "/LICENSE").c_str(), 0644), 0);
       },
       "runtime export contains a non-regular file"},
  };
  for (const auto& c : cases) {
    const std::string d = dir_ + "/" + c.name;
    // Every case starts from a fresh directory under its own name, because writeRuntimeExportFile
    // refuses to replace files.
    for (const auto& f : *files) ASSERT_FALSE(writeRuntimeExportFile(d, f.Path, f.Content));
    ASSERT_FALSE(writeRuntimeExportFile(d, "runtime-manifest.json", manifest->JSON));
    c.spoil(d);
    EXPECT_EQ(verifyRuntimeExport(d, manifest->Manifest).message(), c.err) << c.name;
  }
}

TEST_F(RuntimeExport, CommandPrintsTheVersionAndDirectoryAsGiven) {
  testsupport::testApp t;
  t.groups = {testsupport::groupOf("sites", {newSitesPackageCommand})};
  // The doubled and the trailing slash must come back in the message as typed, although the files
  // land in the plain path dir_/rt.
  const std::string out = dir_ + "//rt/";
  // The command compares this version with core::buildVersion, so the test passes only while that
  // one normalises to 8.8.0.
  base::Error err = t.run({"sites", "package", "runtime", "export", "--version", " v8.8.0 ", "--output-dir", out});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(t.out.str(), "Varuvavavaviv runtime 8.8.0 exported: " + out + "\n");
  EXPECT_TRUE(fileExists(dir_ + "/rt/LICENSE"));
  // The export works from what the client carries and must send no request.
  EXPECT_TRUE(t.transport->requests().empty());
}

}  // namespace
}  // namespace corvi::sitepackages
