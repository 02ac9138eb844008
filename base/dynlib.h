// Shared libraries opened on first use: a command that never needs one
// never pays for loading it. Each library is opened at most once per
// process, whichever thread asks first.
//
//   struct curlLibrary {
//     decltype(&::curl_easy_init) easy_init;
//     void bind(base::symbolBinder& b) { b("curl_easy_init", easy_init); }
//     void init() { ... }                      // optional, runs once after binding;
//                                              // returning an Error instead fails the load
//   };
//   auto lib = base::loadSharedLibrary<curlLibrary>("libcurl.so.4", base::bindLazily);
//   if (!lib.ok()) return errorf("net/http: cannot load libcurl: %w", lib.err());
#pragma once

#include <concepts>
#include <mutex>
#include <string>

#include "base/error.h"

namespace corvi::base {

// Why a shared library cannot be used: not found, not loadable (dlerror's
// text), a symbol missing, or its set-up failed. Callers wrap it in their
// own words and pass it on; a caller that turns its own failures into one
// message tells this kind apart with cannotLoadLibrary.
class libraryLoadError final : public ErrorNode {
 public:
  explicit libraryLoadError(std::string message, Error cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  const Error* unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string message_;
  Error cause_;
};

// True when err or one it wraps is a libraryLoadError.
bool cannotLoadLibrary(const Error& err);

namespace detail {
// dlopen with RTLD_LOCAL; on failure `failure` holds dlerror's text.
void* openLibrary(const char* soname, bool lazy, Error& failure);
void* lookupSymbol(void* handle, const char* name);
}  // namespace detail

// Resolves symbols of one open library into typed slots; remembers the
// first name it could not find.
class symbolBinder {
 public:
  explicit symbolBinder(void* handle) : handle_(handle) {}
  template <class F>
  void operator()(const char* name, F& slot) {
    void* p = detail::lookupSymbol(handle_, name);
    if (p == nullptr && missing_.empty()) missing_ = name;
    slot = reinterpret_cast<F>(p);
  }
  const std::string& missing() const { return missing_; }

 private:
  void* handle_;
  std::string missing_;
};

// Lazy binding resolves a function on its first call: a library whose
// dependencies export thousands of functions a run never calls loads faster.
inline constexpr bool bindLazily = true;
inline constexpr bool bindNow = false;

template <class Lib>
Result<const Lib*> loadSharedLibrary(const char* soname, bool lazy = bindNow) {
  static std::once_flag once;
  static Lib lib;
  static Error failure;
  static bool loaded = false;
  std::call_once(once, [soname, lazy] {
    void* handle = detail::openLibrary(soname, lazy, failure);
    if (handle == nullptr) return;
    symbolBinder binder(handle);
    lib.bind(binder);
    if (!binder.missing().empty()) {
      failure = makeError<libraryLoadError>(std::string(soname) + ": undefined symbol: " + binder.missing());
      return;
    }
    if constexpr (requires { { lib.init() } -> std::same_as<Error>; }) {
      if (Error err = lib.init()) {
        failure = makeError<libraryLoadError>(err.message(), err);
        return;
      }
    } else if constexpr (requires { lib.init(); }) {
      lib.init();
    }
    loaded = true;
  });
  if (!loaded) return failure;
  return static_cast<const Lib*>(&lib);
}

}  // namespace corvi::base
