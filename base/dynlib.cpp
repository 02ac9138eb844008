/*
 * Wraps the dlopen calls that loadSharedLibrary builds on.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace corvi::base {

bool cannotLoadLibrary(const Error& err) { return as<libraryLoadError>(err) != nullptr; }

}  // namespace corvi::base

namespace corvi::base::detail {

void* openLibrary(const char* soname, bool lazy, Error& failure) {
  void* handle = dlopen(soname, (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears it, so it is called once and kept; a null result must not reach the
    // std::string constructor.
    const char* why = dlerror();
    failure = makeError<libraryLoadError>(why != nullptr ? why : std::string(soname) + ": cannot open shared object");
  }
  return handle;
}

void* lookupSymbol(void* handle, const char* name) { return dlsym(handle, name); }

}  // namespace corvi::base::detail
