// The pairing of "package.json" dependencies with the dependency lock file.
#pragma once

#include "base/error.h"
#include "sitepackage/archive.h"

namespace corvi::sitepackage {

inline constexpr std::string_view kPackageJSONPath = "package.json";
inline constexpr std::string_view kDependencyLockPath = "corvane-site-dependencies.lock.json";

// Checks "package.json" against "corvane-site-dependencies.lock.json" in
// the file set; neither file present is fine.
base::Error validateDependencyContract(const FileSet& files);

}  // namespace corvi::sitepackage
