/*
 * Tests the three helpers of the printing commands against their exact results and error texts.
 * The UUID cases check that the accepted spellings reach one canonical form. The file cases work
 * on a real temporary directory and follow a private file from creation to either a drop, which
 * must undo it, or a commit, which must keep it. The summary case feeds members of the wrong JSON
 * type.
 */
#include "cmd/corvi/backoffice/printing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace corvi::backoffice {
namespace {

// lstat looks at the name itself, so a dangling link counts as present where stat would report
// nothing.
bool pathExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(PrintingUUID, AcceptedFormsAreCanonical) {
  const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Covers upper case with outer blanks, braces, an upper-case URN prefix and the form without
  // hyphens.
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", " 0F8FAD5B-D9CB-469F-A165-70867728950E ",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
                           "0f8fad5bd9cb469fa16570867728950e"}) {
    auto got = parsePrintingUUID("AGENT_ID", form);
    ASSERT_TRUE(got.ok()) << form;
    EXPECT_EQ(*got, want) << form;
  }
  for (const char* bad : {"", "00000000-0000-0000-0000-000000000000", "0f8fad5b-d9cb-469f-a165", "a/../b"}) {
    auto got = parsePrintingUUID("STATION_ID", bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.err().message(), "STATION_ID must be a valid UUID");
  }
}

TEST(PrintingPrivateFile, CreatedNewAndRemovedUnlessCommitted) {
  testsupport::TempDir dir;
  const std::string path = (dir / "a/b/token");
  {
    // The path carries outer blanks, a doubled slash and a "./" step: only the blanks may go, yet
    // it still names the same file as `path`.
    auto file = createExclusivePrivateFile(" " + (dir / "a//b/./token") + " ");
    ASSERT_TRUE(file.ok()) << file.err().message();
    EXPECT_EQ(file->path(), dir / "a//b/./token") << "as given, never cleaned as text";
    EXPECT_TRUE(pathExists(path)) << "reserved before any request";
  }
  EXPECT_FALSE(pathExists(path)) << "dropped without a commit";

  {
    auto file = createExclusivePrivateFile(path);
    ASSERT_TRUE(file.ok());
    // commit returns an error that tests true on failure, so ASSERT_FALSE means the write
    // succeeded.
    ASSERT_FALSE(file->commit("secret\n"));
  }
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "secret\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file and a dangling link are both refused and left alone.
  auto again = createExclusivePrivateFile(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().message(), "open " + path + ": file exists");
  const std::string link = (dir / "link");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(createExclusivePrivateFile(link).ok());
  // Opening through the link would have created its target, so the target must still be missing.
  EXPECT_FALSE(pathExists((dir / "nowhere")));

  for (const char* empty : {"", "  ", ".", "./"}) {
    auto got = createExclusivePrivateFile(empty);
    ASSERT_FALSE(got.ok()) << empty;
    EXPECT_EQ(got.err().message(), "token output path is empty");
  }
}

// Dropped without a commit, the file takes the directories made for it
// along, but never one that was there before or that holds something now.
TEST(PrintingPrivateFile, DroppedItRemovesOnlyTheEmptyDirectoriesItMade) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0700), 0);
  { ASSERT_TRUE(createExclusivePrivateFile(dir / "kept/new/deeper/token").ok()); }
  EXPECT_TRUE(pathExists(dir / "kept"));
  EXPECT_FALSE(pathExists(dir / "kept/new"));

  {
    auto file = createExclusivePrivateFile(dir / "kept/new/deeper/token");
    ASSERT_TRUE(file.ok());
    // Another file lands in "new" while the token is held. The drop can then remove "deeper",
    // which is empty again, but has to stop at "new".
    std::ofstream(dir / "kept/new/other") << "someone else's";
  }
  EXPECT_FALSE(pathExists(dir / "kept/new/deeper"));
  EXPECT_TRUE(pathExists(dir / "kept/new/other"));
}

TEST(PrintingItemSummary, WrongTypesReadAsEmpty) {
  // The number and the null read as empty text, and "true" is a string, not a boolean, so it gives
  // active=false.
  std::map<std::string, base::json::Value> item{
      {"id", "s1"}, {"stationKey", 7}, {"status", nullptr}, {"warehouseId", "w1"}, {"isActive", "true"}};
  EXPECT_EQ(summarizePrintingItem("stations", item), "s1 |  |  | warehouse=w1");
  EXPECT_EQ(summarizePrintingItem("templates", item), "s1 |  | active=false");
}

}  // namespace
}  // namespace corvi::backoffice
