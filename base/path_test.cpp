/*
 * Runs one table of paths through cleaning, directory and base name, then checks joining
 * separately. The cases cover doubled and trailing slashes, "." elements, and ".." that climbs
 * past the start or the root.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace corvi::base {
namespace {

TEST(PathText, CleanJoinDirBase) {
  struct Case {
    std::string_view in, clean, dir, base;
  };
  // The longest case shows the limit on backing up: "abc/def/../../.." leaves "..", "ghi/jkl" is
  // added and removed again, and the third ".." after it can't remove the first, giving
  // "../../mno".
  const Case cases[] = {
      {"", ".", ".", "."},
      {"abc", "abc", ".", "abc"},
      {"abc/def", "abc/def", "abc", "def"},
      {"a/b/c", "a/b/c", "a/b", "c"},
      {".", ".", ".", "."},
      {"..", "..", ".", ".."},
      {"../..", "../..", "..", ".."},
      {"../../abc", "../../abc", "../..", "abc"},
      {"/abc", "/abc", "/", "abc"},
      {"/", "/", "/", "/"},
      {"abc/", "abc", "abc", "abc"},
      {"a/b/c/", "a/b/c", "a/b/c", "c"},
      {"//abc", "/abc", "/", "abc"},
      {"abc//def//ghi", "abc/def/ghi", "abc/def", "ghi"},
      {"abc/./def", "abc/def", "abc", "def"},
      {"/./abc/def", "/abc/def", "/abc", "def"},
      {"abc/.", "abc", "abc", "."},
      {"abc/def/ghi/../jkl", "abc/def/jkl", "abc/def/ghi/..", "jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl", "abc/def/../ghi/..", "jkl"},
      {"abc/def/..", "abc", "abc/def", ".."},
      {"abc/def/../..", ".", "abc/def/..", ".."},
      {"/abc/def/../..", "/", "/abc/def/..", ".."},
      {"abc/def/../../..", "..", "abc/def/../..", ".."},
      {"/abc/def/../../..", "/", "/abc/def/../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno", "abc/def/../../../ghi/jkl/../../..",
       "mno"},
      {"/../abc", "/abc", "/..", "abc"},
      {"abc/./../def", "def", "abc/./..", "def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << "clean " << c.in;
    // The `dir` column holds the text before the last slash, uncleaned, such as "abc/def/ghi/..",
    // so it is cleaned here to match dirName's result.
    EXPECT_EQ(dirName(c.in), cleanPath(c.dir)) << "dir " << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << "base " << c.in;
  }
  // Joining nothing gives "", although cleaning "" gives ".".
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a/", "/b/"), "a/b");
  // Cleaning runs over the joined text, so ".." in the second part removes "x" from the first.
  EXPECT_EQ(joinPath("/x", "../y"), "/y");
  EXPECT_EQ(joinPaths({"a", "", "b", "c"}), "a/b/c");
}

}  // namespace
}  // namespace corvi::base
