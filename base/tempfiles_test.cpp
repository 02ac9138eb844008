#include "base/tempfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvi::base {
namespace {

// The table is the process's, and removed slots stay taken: each case runs
// in a child. Ends with 0, or the number of the first check that failed.
[[noreturn]] void createThenRemove(const std::string& dir) {
  const std::string ours = dir + "/ours", taken = dir + "/taken", renamed = dir + "/renamed";
  pendingTempFile pending;
  if (pending.create(ours, O_WRONLY | O_CLOEXEC, 0600) < 0) std::_Exit(2);
  // A name that O_EXCL finds taken is someone else's file.
  pendingTempFile refused;
  if (refused.create(taken, O_WRONLY | O_CLOEXEC, 0600) != -1 || errno != EEXIST) std::_Exit(3);
  // Renamed into place and released: no longer ours to remove.
  pendingTempFile done;
  if (done.create(dir + "/tmp", O_WRONLY | O_CLOEXEC, 0600) < 0) std::_Exit(4);
  if (::rename((dir + "/tmp").c_str(), renamed.c_str()) != 0) std::_Exit(5);
  done.release();
  // More pending files than the table holds are still created.
  pendingTempFile many[20];
  for (int i = 0; i < 20; ++i) {
    if (many[i].create(dir + "/many" + std::to_string(i), O_WRONLY | O_CLOEXEC, 0600) < 0) std::_Exit(6);
  }
  removePendingTempFiles();
  if (::access(ours.c_str(), F_OK) == 0) std::_Exit(7);
  if (::access(taken.c_str(), F_OK) != 0) std::_Exit(8);
  if (::access(renamed.c_str(), F_OK) != 0) std::_Exit(9);
  std::_Exit(0);
}

TEST(PendingTempFile, RemovesItsOwnFilesAndNeverAnotherOne) {
  std::string dir = (std::filesystem::temp_directory_path() / "corvi-tempfiles-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/taken") << "someone else's";
  EXPECT_EXIT(createThenRemove(dir), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(dir + "/taken"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvi::base
