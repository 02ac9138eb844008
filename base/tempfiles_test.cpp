#include "base/tempfiles.h"

#include <fcntl.h>
#include <signal.h>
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
  // Removed and made again by someone else: that file is not ours.
  const std::string swapped = dir + "/swapped";
  pendingTempFile replaced;
  if (replaced.create(swapped, O_WRONLY | O_CLOEXEC, 0600) < 0) std::_Exit(10);
  if (::unlink(swapped.c_str()) != 0) std::_Exit(11);
  std::ofstream(swapped) << "someone else's";
  // More pending files than the table holds are still created.
  pendingTempFile many[20];
  for (int i = 0; i < 20; ++i) {
    if (many[i].create(dir + "/many" + std::to_string(i), O_WRONLY | O_CLOEXEC, 0600) < 0) std::_Exit(6);
  }
  removePendingTempFiles();
  if (::access(swapped.c_str(), F_OK) != 0) std::_Exit(12);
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

// A signal that ends the process removes the file it made, never one that
// took the name since.
[[noreturn]] void swapThenSignal(const std::string& dir, int sig) {
  const std::string ours = dir + "/ours", swapped = dir + "/swapped";
  pendingTempFile kept, replaced;
  if (kept.create(ours, O_WRONLY | O_CLOEXEC, 0600) < 0) std::_Exit(2);
  if (replaced.create(swapped, O_WRONLY | O_CLOEXEC, 0600) < 0) std::_Exit(3);
  if (::rename(ours.c_str(), (dir + "/moved").c_str()) != 0) std::_Exit(4);
  std::ofstream(ours) << "put in its place";
  if (::unlink(swapped.c_str()) != 0) std::_Exit(5);
  std::ofstream(swapped) << "someone else's";
  ::raise(sig);
  std::_Exit(6);
}

TEST(PendingTempFile, ASignalSparesAFileThatTookTheName) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::string dir = (std::filesystem::temp_directory_path() / "corvi-tempfiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    EXPECT_EXIT(swapThenSignal(dir, sig), ::testing::KilledBySignal(sig), "");
    EXPECT_TRUE(std::filesystem::exists(dir + "/ours"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/swapped"));
    // Renamed away, it is no longer at the name the handler knows.
    EXPECT_TRUE(std::filesystem::exists(dir + "/moved"));
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace corvi::base
