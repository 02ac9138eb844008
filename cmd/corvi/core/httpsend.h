// Sending over the shared client for callers with rules of their own: an
// answer read only up to a bound.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "cmd/corvi/core/http.h"

namespace corvi::core {

// Client.Do keeping only the first `limit` bytes of the answer's body: the
// rest is never read, and its being there is no failure.
base::Result<httpResponse> sendKeepingPrefix(const httpClient& client, httpRequest req, std::size_t limit);

}  // namespace corvi::core
