/*
 * Builds site endpoint calls as apiCall values and converts them into runner requests; a path that
 * requireSitePath refuses ends the build with its error.
 */
#include "cmd/corvi/request/call.h"

#include "cmd/corvi/request/sitepath.h"

namespace corvi::request {

base::Result<apiCall> siteCall(std::string method, std::string_view siteID, std::string_view suffix,
                               core::requestBody body) {
  auto path = requireSitePath(siteID, suffix);
  if (!path.ok()) return path.err();
  return apiCall{std::move(method), std::move(*path), std::move(body)};
}

base::Result<apiCall> siteOperationsReadinessCall(std::string_view siteID) {
  return siteCall("GET", siteID, "operations-readiness");
}

// Moves the parts out of its own copy, so a caller keeps its call unless it moves it in.
apiRequestOptions runnerRequest(apiCall call, bool summary) {
  apiRequestOptions request;
  request.method = std::move(call.method);
  request.path = std::move(call.path);
  request.body = std::move(call.body);
  request.summary = summary;
  return request;
}

}  // namespace corvi::request
