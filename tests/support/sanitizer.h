// Whether this build runs under a sanitizer. AddressSanitizer's and
// ThreadSanitizer's shadow memory needs far more address space than any
// limit a test sets (RLIMIT_AS), and both replace the C library's
// allocator, so such tests skip under either (kSanitizer).
// ThreadSanitizer also runs the program many times slower.
#pragma once

namespace corvi::testsupport {

// gcc says so with a macro, clang with __has_feature.
#ifdef __has_feature
#define CORVI_HAS_FEATURE(name) __has_feature(name)
#else
#define CORVI_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || CORVI_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || CORVI_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#undef CORVI_HAS_FEATURE

inline constexpr bool kSanitizer = kAddressSanitizer || kThreadSanitizer;

}  // namespace corvi::testsupport
