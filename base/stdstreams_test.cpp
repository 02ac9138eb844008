/*
 * Checks how the process behaves when it starts with standard input closed. The test body makes
 * links in a temporary directory and a table of paths, then runs the checks in a death-test child,
 * because closing descriptor 0 would stay in force for later tests. The child reports by exit code
 * alone, and the parent expects 0.
 */
#include "base/stdstreams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace corvi::base {
namespace {

struct pathCase {
  std::string path;
  bool namesStdin;
};

// Runs with standard input closed, as `corvi … <&-` starts. Ends with 0,
// or 10 + the index of the first case that went wrong.
[[noreturn]] void startWithStandardInputClosed(const std::vector<pathCase>& cases) {
  ::close(0);
  // Must come after the close, since a stream is recorded as closed when it is found so here.
  openClosedStandardStreams();
  char buf[8];
  StandardInputReader in;
  auto read = in.read(buf, sizeof buf);
  if (read.ok() || read.err().message() != "read standard input: it was closed") std::_Exit(2);
  // Built in the child, as the parent's process ID would name another process's input.
  if (!namesClosedStandardInput("/proc/" + std::to_string(::getpid()) + "/fd/0")) std::_Exit(3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // For example, a wrong answer for "/dev/null", at index 5, ends the child with 15.
    if (namesClosedStandardInput(cases[i].path) != cases[i].namesStdin) std::_Exit(10 + static_cast<int>(i));
  }
  std::_Exit(0);
}

TEST(StandardStreams, AClosedStandardInputFailsEveryReadAndIsKnownByItsPaths) {
  const std::string dir = std::filesystem::temp_directory_path() / ("corvi-stdstreams-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink("/dev/stdin", dir + "/to-stdin");
  // A relative link to a link, so the name is found through two steps.
  std::filesystem::create_symlink("to-stdin", dir + "/to-link");
  std::filesystem::create_symlink("/dev/null", dir + "/to-null");
  const std::vector<pathCase> cases = {
      {"/dev/stdin", true},
      {"/dev/fd/0", true},
      {"/proc/self/fd/0", true},
      {"/proc/thread-self/fd/0", true},
      {dir + "/to-link", true},
      {"/dev/null", false},
      {dir + "/to-null", false},
      {"/dev/stdout", false},
      {"/proc/self/fd/10", false},
      {"/proc/1/fd/0", false},
      {dir + "/missing", false},
  };
  EXPECT_EXIT(startWithStandardInputClosed(cases), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvi::base
