// The port a URL dials. Internal to the HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "base/url.h"

namespace corvi::core::detail {

// The URL's port, else its scheme's: "443" for https, "80" otherwise.
inline std::string defaultPort(const base::url::URL& u) {
  std::string port = u.port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

// net.JoinHostPort: "host:port", an IPv6 host in brackets.
inline std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string joined(host);
  if (joined.find(':') != std::string::npos) joined = "[" + joined + "]";
  return joined + ":" + std::string(port);
}

}  // namespace corvi::core::detail
