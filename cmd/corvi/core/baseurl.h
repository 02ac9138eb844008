// The rules that turn a configured host into the base URL of a server and a
// path or server-given link into a request URL on that server.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::core {

// "host required; pass --host or login first": no base URL was given.
const base::Error& errHostRequired();

// Checks a --host value or stored base URL: http(s) with a host name, no
// trailing "/", no query or fragment. A password in the user-info is
// refused: the base URL is stored and printed as it is.
base::Result<std::string> normalizeBaseURL(std::string_view raw);

// Resolves `ref` against `base` (an "http://" or "https://" reference is
// taken unchanged). No host rule.
base::Result<std::string> endpointURL(std::string_view base, std::string_view ref);

// endpointURL, refusing any target off the base's scheme and host:
// "api target must stay on configured host".
base::Result<std::string> apiURL(std::string_view base, std::string_view ref);

}  // namespace corvi::core
