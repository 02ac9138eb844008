// One request of an operation as a value: built once by its family's data
// function, then sent by the command (through the request runner, which
// prints) or by an agent tool (which decodes). Neither front end builds a
// path or body of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::request {

struct apiCall {
  std::string method = "GET";
  std::string path{};                // API path; may carry a query its builder encoded
  core::requestBody body{};          // encoded JSON; none: no body
};

// The call of a site endpoint; a site id of "." or ".." is refused.
base::Result<apiCall> siteCall(std::string method, std::string_view siteID, std::string_view suffix,
                               core::requestBody body = {});

// The site's publication checks: read by the sites family, its agent tool
// and the web operations readiness commands.
base::Result<apiCall> siteOperationsReadinessCall(std::string_view siteID);

// The call as a runner request; every other runner option at zero.
apiRequestOptions runnerRequest(apiCall call, bool summary = false);

}  // namespace corvi::request
