// Version information fixed when the program is built.
#pragma once

namespace corvi::core {
extern const char* const buildVersion;
extern const char* const buildCommit;
extern const char* const buildTime;
}  // namespace corvi::core
