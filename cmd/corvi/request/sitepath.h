// Site paths: the site path builder and its checked forms for requests
// that leave through the shared runner, which resolves "." and ".."
// like any link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/corvi/request/call.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::request {

// "/api/v1/cms/sites/" + the site id as one escaped segment + "/" + the
// suffix without its leading slashes. Neither is trimmed; the suffix may
// carry a query its caller encoded.
std::string sitePath(std::string_view siteID, std::string_view suffix);

// Refuses a path with a "." or ".." segment before any request: resolving
// it would send the session to another endpoint than the id named.
base::Error requireNoDotSegments(std::string_view path);

// sitePath, refusing a site id of "." or "..": resolved, it would send the
// session to another endpoint than the site it names.
inline base::Result<std::string> requireSitePath(std::string_view siteID, std::string_view suffix) {
  std::string path = sitePath(siteID, suffix);
  if (auto err = requireNoDotSegments(path)) return err;
  return path;
}

// The call of an endpoint command whose first argument is the site id.
inline auto siteEndpoint(std::string suffix, std::string method = "GET", core::requestBody body = {}) {
  return [suffix = std::move(suffix), method = std::move(method), body = std::move(body)](
             const std::vector<std::string>& args) { return siteCall(method, args.at(0), suffix, body); };
}

}  // namespace corvi::request
