// Whether this build runs under AddressSanitizer: its shadow memory needs
// far more address space than any limit a test sets (RLIMIT_AS), and it
// replaces the C library's allocator, so such tests skip there.
#pragma once

namespace corvi::testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace corvi::testsupport
