// The Site Package archive: `Build` turns a project directory into a
// deterministic ZIP archive, `Parse` verifies one completely. Both work in
// memory and keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sitepackage/manifest.h"

namespace corvi::sitepackage {

// Package path ("pages/index.html") to file bytes, in byte order of path.
using FileSet = std::map<std::string, std::string>;

struct BuildOptions {
  FileSet AdditionalComponents;  // each path under "theme-components/"
  std::string ID;                // trimmed by Build
  std::string Publisher;         // trimmed by Build
  std::string Site;              // trimmed by Build
  std::string Version;           // trimmed by Build
  std::vector<std::string> RequiredCapabilities;  // copied, never trimmed
  sitepackage::License License;                   // passed on unchanged
  unsigned Threads = 0;  // for digests and deflate; 0: one per usable CPU
  // Only the archive is wanted: each file's bytes are freed once deflated
  // and Package.Files is returned empty, so the project is never held
  // beside its whole archive.
  bool ArchiveOnly = false;
};

struct Package {
  sitepackage::Manifest Manifest;
  FileSet Files;
  std::string Archive;
};

base::Result<Package> Build(const std::string& root, const BuildOptions& options);
base::Result<Package> Parse(std::string_view archive);
// The same, keeping the caller's bytes as Package.Archive instead of a
// copy: validating a file holds the archive once.
base::Result<Package> Parse(std::string&& archive);

// What Parse of an archive of `size` bytes keeps in memory at most, for
// sizing the heap before the archive is read: the archive and the files it
// can declare, within the package limits.
std::int64_t estimateParseMemory(std::int64_t size);

// SHA-256 as 64 lower-case hexadecimal digits. Fails only when libcrypto
// cannot be used (not loaded, out of memory): that error, never a digest
// that merely matches nothing.
base::Result<std::string> digestBytes(std::string_view data);

// The project walk: every packageable regular file below root, read on up
// to `threads` threads (0: one per usable CPU).
base::Result<FileSet> collectSourceFiles(const std::string& root, unsigned threads = 0);

// What a build of the project below root holds in memory at most, for
// sizing the heap before it starts: the files the walk would read, as lstat
// sees them, and the worst case of their archive, each capped by its
// package limit. It looks no further than that walk would: past a package
// limit it stops. Only directories are opened.
struct buildMemory {
  std::int64_t unpacked = 0;
  std::int64_t archive = 0;
};
buildMemory estimateBuildMemory(const std::string& root);

}  // namespace corvi::sitepackage
