// SHA-256 on the CPU's own SHA instructions, where it has them: hashing a
// small package takes less time than loading libcrypto would.
#pragma once

#include <array>
#include <string_view>

#include "base/crypto.h"

namespace corvi::base::crypto::detail {

// Writes the digest of data into out and returns true on an x86-64 CPU
// with the SHA extensions (and SSSE3, SSE4.1); elsewhere returns false and
// leaves out alone. Safe on any thread; nothing is allocated.
bool sha256WithInstructions(std::string_view data, std::array<unsigned char, kSHA256Size>& out);

}  // namespace corvi::base::crypto::detail
