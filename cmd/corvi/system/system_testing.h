// Shared pieces of this folder's unit tests.
#pragma once

#include <string>

namespace corvi::system::testing {

inline const std::string contractMessage =
    "authenticated tenant discovery does not match the supported system tenant contract";
inline const std::string tenant = "0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";
inline const std::string otherTenant = "1b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";

}  // namespace corvi::system::testing
