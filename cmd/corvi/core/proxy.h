// The proxy of a request, chosen from the environment as Go does, and the
// redaction of its password in texts. Internal to the HTTP client; the
// choice itself is public as proxyForURL (http.h).
#pragma once

#include <string>

namespace corvi::core::detail {

// curl quotes the proxy it was given in some of its texts ("unsupported
// proxy syntax in '...'"); its password is replaced before the text is
// passed on.
std::string withoutProxyPassword(std::string text, const std::string& proxy);

}  // namespace corvi::core::detail
