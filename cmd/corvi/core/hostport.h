// The port a URL dials. Internal to the HTTP client.
#pragma once

#include <string>

#include "base/url.h"

namespace corvi::core::detail {

// The URL's port, else its scheme's: "443" for https, "80" otherwise.
inline std::string defaultPort(const base::url::URL& u) {
  std::string port = u.port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace corvi::core::detail
