// Scratch directories and small file helpers for tests: everything a test
// writes lives under a TempDir that is removed when the test ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace corvi::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed recursively at
// destruction, also when the test made parts of it unreadable.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvi-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Creates the directory and its parents; aborts the test binary on failure.
void makeDirs(const std::string& path, mode_t mode = 0755);
// Writes (replaces) a file; parents are created.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);
// The names in a directory, sorted, without "." and ".."; none when it is missing.
std::vector<std::string> entryNames(const std::string& dir);
// Permission bits (st_mode & 07777), or -1 when the file does not exist.
int fileMode(const std::string& path);
// Sets the modification (and access) time to `age` ago, without following a
// final link; aborts the test binary on failure.
void setFileAge(const std::string& path, std::chrono::seconds age);
// rm -rf; a missing path is fine.
void removeAll(const std::string& path);
// `chattr FLAGS path`; false where the file system or our rights refuse.
bool chattr(const std::string& flags, const std::string& path);

}  // namespace corvi::testsupport
