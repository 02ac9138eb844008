// The proxy of a request, chosen from the environment as Go does. Internal
// to the HTTP client but for proxyForURL, the choice itself.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/url.h"
#include "cmd/corvi/core/http.h"

namespace corvi::core {

// Go's ProxyFromEnvironment: the proxy URL for a request, "" for direct.
// Loopback hosts (isLoopbackHost) are never proxied.
base::Result<std::string> proxyForURL(const envLookup& env, const base::url::URL& target);

}  // namespace corvi::core

namespace corvi::core::detail {

// The proxy a request goes through, as libcurl is handed it: the address
// alone, and the user name and password decoded, apart from it, so that no
// byte in them can make curl drop the proxy, and no text of curl's that
// quotes the address can show the password.
struct proxyRoute {
  std::string url;  // "scheme://host:port" with Go's default port; "" for direct
  std::string address;  // "host:port" dialled, as Go's errors name it; "" for direct
  std::string host;     // the host alone, as a certificate names it
  bool socks = false;   // SOCKS: no CONNECT tunnel; its leg ends once the target is connected
  std::string name;     // "scheme://user:xxxxx@host:port", as errors name the proxy
  std::optional<std::string> user;      // absent: the setting had no user info
  std::optional<std::string> password;  // absent: none after the user name
};

// proxyForURL's choice, checked: a setting that is no usable proxy is an
// error naming it (password hidden), never a reason to go direct.
base::Result<proxyRoute> proxyRouteFor(const envLookup& env, const base::url::URL& target);

}  // namespace corvi::core::detail
