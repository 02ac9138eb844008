// The two error values every failure of the Site Package library wraps, and
// the size limits shared by the archive, the manifest and the project walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvi::sitepackage {

// Match with base::is(err, ErrInvalidPackage) / ErrPackageTooLarge.
inline const base::Error ErrInvalidPackage = base::newError("invalid site package");
inline const base::Error ErrPackageTooLarge = base::newError("site package too large");

// "invalid site package: <reason>", wrapping ErrInvalidPackage.
base::Error invalid(std::string_view reason);
// "site package too large: <reason>", wrapping ErrPackageTooLarge.
base::Error tooLarge(std::string_view reason);

inline constexpr std::int64_t kMaxArchiveBytes = 52'428'800;
inline constexpr std::int64_t kMaxFileBytes = 10'485'760;
inline constexpr std::int64_t kMaxUnpackedBytes = 104'857'600;
inline constexpr std::size_t kMaxFiles = 5'000;

}  // namespace corvi::sitepackage
