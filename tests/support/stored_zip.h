// A ZIP archive of stored entries, as a server might stream one (a
// telemetry snapshot, a backup): built by hand, so a test controls every byte.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvi::testsupport {

std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace corvi::testsupport
