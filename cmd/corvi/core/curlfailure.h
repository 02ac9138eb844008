// A failed libcurl transfer in Go's words. Internal to the HTTP client.
#pragma once

#include <string>

#include "base/error.h"
#include "base/url.h"
#include "cmd/corvi/core/curllib.h"

namespace corvi::core::detail {

struct curlFailure {
  CURL* handle;
  CURLcode code;
  std::string detail;  // curl's own text, lower-cased first letter
  const base::url::URL& url;
  const std::string& proxyAddress;  // "host:port" of the proxy; "" for direct

  bool viaProxy() const { return !proxyAddress.empty(); }

  long osErrno() const;

  // As Go: through a proxy, the proxy's address is the one dialled.
  std::string dialAddress() const;

  std::string tlsVerifyText() const;

  // Go's texts for a failed exchange before any answer arrived.
  base::Error beforeAnswer() const;

  // Go's texts for a body that broke off after the headers.
  base::Error duringBody() const;
};

}  // namespace corvi::core::detail
