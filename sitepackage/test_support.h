// Shared helpers of this folder's tests: temporary project trees.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace corvi::sitepackage::testing {

class TempDir {
 public:
  TempDir() {
    auto dir = base::makeTempDir("", "sitepackage-test-*");
    EXPECT_TRUE(dir.ok()) << dir.err().message();
    path_ = *dir;
  }
  ~TempDir() { (void)base::removeAll(path_); }
  const std::string& path() const { return path_; }
  std::string join(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes rel (creating its parents) with the given bytes.
  void write(const std::string& rel, const std::string& data) const {
    const std::string full = join(rel);
    ASSERT_FALSE(base::mkdirAll(base::dirName(full), 0755));
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << data;
    ASSERT_TRUE(out.good()) << full;
  }

 private:
  std::string path_;
};

inline constexpr const char* kTestID = "0f8e6a4c-3b2d-4e1f-9a7b-5c6d7e8f9a0b";

// The "<value>: <reason>" text the library gives for a reason.
inline std::string invalidText(const std::string& reason) { return "invalid site package: " + reason; }
inline std::string tooLargeText(const std::string& reason) { return "site package too large: " + reason; }

}  // namespace corvi::sitepackage::testing
