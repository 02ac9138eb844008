// Version information fixed when the program is built.
#pragma once

#include <string>

#include "cmd/corvi/core/buildversion.h"

namespace corvi::core {

// Source revision and build time. They change on every configure, so they
// live in the executable alone (executableBuildStamp), which hands them to
// the app; the libraries and tests never see a new stamp.
struct buildStamp {
  std::string commit = "unknown";
  std::string time = "unknown";
};

// Defined only in the corvi executable.
extern const buildStamp executableBuildStamp;

}  // namespace corvi::core
