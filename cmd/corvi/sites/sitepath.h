// Site paths for requests that leave through the shared runner, which
// resolves "." and ".." like any link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/corvi/session/request.h"
#include "cmd/corvi/session/sitesession.h"

namespace corvi::sites {

// sitePath, refusing a site id of "." or "..": resolved, it would send the
// session to another endpoint than the site it names.
inline base::Result<std::string> requireSitePath(std::string_view siteID, std::string_view suffix) {
  std::string path = session::sitePath(siteID, suffix);
  if (auto err = session::requireNoDotSegments(path)) return err;
  return path;
}

// The path of an endpoint command whose first argument is the site id.
inline auto siteEndpoint(std::string suffix) {
  return [suffix = std::move(suffix)](const std::vector<std::string>& args) {
    return requireSitePath(args.at(0), suffix);
  };
}

// A runner request with everything but method, path, body and summary at zero.
inline session::apiRequestOptions siteAPIRequest(std::string method, std::string path,
                                                 std::optional<std::string> body = std::nullopt, bool summary = false) {
  session::apiRequestOptions request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  request.summary = summary;
  return request;
}

}  // namespace corvi::sites
