/*
 * Opens libcurl by its soname and reports a failed load as an error, while calls through the table
 * take the result unchecked.
 */
#include "cmd/corvi/core/curllib.h"

#include "base/format.h"

namespace corvi::core::detail {

namespace {

base::Result<const curlLibrary*> openCurl() {
  return base::loadSharedLibrary<curlLibrary>("libcurl.so.4", base::bindLazily);
}

}  // namespace

const curlLibrary* curlLibraryRef::operator->() const { return openCurl().value(); }

// An empty Error means success; freshHandle asks only while it holds no handle.
base::Error loadCurl() {
  auto lib = openCurl();
  if (!lib.ok()) return base::errorf("net/http: cannot load libcurl: %w", lib.err());
  return base::Error();
}

}  // namespace corvi::core::detail
