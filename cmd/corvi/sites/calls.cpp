/*
 * Maps each site operation to the method, path and JSON body of one API request; nothing is sent
 * from here. Functions that take a site id return a Result, mostly straight from
 * `request::siteCall`, so an error there reaches the caller unchanged and must be checked before
 * the call is read. Bodies that carry values go through the JSON encoder, which keeps quotes in a
 * name or version from breaking the document.
 */
#include "cmd/corvi/sites/calls.h"

#include "base/json.h"
#include "base/url.h"

namespace corvi::sites {

namespace {

using base::json::Value;

// Body for POST requests that have no values to send.
constexpr const char* emptyObjectBody = "{}";

struct dependencyAddBody {
  std::string Name;
  std::string Version;
};
CORVI_JSON_RECORD(dependencyAddBody, CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(Version, "version"))

struct dependencyRemoveBody {
  std::string Name;
};
CORVI_JSON_RECORD(dependencyRemoveBody, CORVI_JSON_FIELD(Name, "name"))

}  // namespace

request::apiCall sitesListCall() { return {.method = "GET", .path = "/api/v1/cms/sites"}; }

// Validation is the one document fetched by POST, so it also needs a body; the others are plain
// reads.
base::Result<request::apiCall> siteStateCall(std::string_view siteID, siteDocument what) {
  switch (what) {
    case siteDocument::developerReadiness:
      return request::siteCall("GET", siteID, "developer-readiness");
    case siteDocument::tessary:
      return request::siteCall("GET", siteID, "tessary");
    case siteDocument::structureGuide:
      return request::siteCall("GET", siteID, "structure-guide");
    case siteDocument::operationsReadiness:
      return request::siteOperationsReadinessCall(siteID);
    case siteDocument::buildStatus:
      return request::siteCall("GET", siteID, "build/status");
    case siteDocument::maintenance:
      return request::siteCall("GET", siteID, "maintenance");
    case siteDocument::validate:
      return request::siteCall("POST", siteID, "validate", emptyObjectBody);
  }
  // Reached only by a value outside the listed cases. With no default label, compilers can warn
  // when a new enumerator is not handled.
  return base::newError("unknown site document");
}

base::Result<request::apiCall> siteFilesTreeCall(std::string_view siteID) {
  return request::siteCall("GET", siteID, "files/tree");
}

base::Result<request::apiCall> siteFileContentCall(std::string method, std::string_view siteID,
                                                   std::string_view path) {
  auto call = request::siteCall(std::move(method), siteID, "files/content");
  // The query may be added only when the call was built, since an error Result has no path.
  // Escaping keeps a file name such as "a&b.css" from starting a second parameter.
  if (call.ok()) call->path += "?path=" + base::url::queryEscape(path);
  return call;
}

base::Result<request::apiCall> siteFilesBatchCall(std::string_view siteID, std::optional<std::string> patchset) {
  return request::siteCall("POST", siteID, "files/batch", std::move(patchset));
}

base::Result<request::apiCall> siteBackupCall(std::string_view siteID) {
  return request::siteCall("GET", siteID, "files/backup");
}

base::Result<request::apiCall> siteRestoreCall(std::string_view siteID, bool apply) {
  // Without `apply` the request goes to the plan endpoint, so the flag alone decides which of the
  // two is called.
  return request::siteCall("POST", siteID, apply ? "files/restore" : "files/restore-plan");
}

base::Result<request::apiCall> siteDevStartCall(std::string_view siteID, std::string_view reviewWindow) {
  return request::siteCall("POST", siteID, "dev-session",
                           base::json::encode(Value{{"action", "start"}, {"reviewWindow", std::string(reviewWindow)}}));
}

base::Result<request::apiCall> siteDependencyStatusCall(std::string_view siteID) {
  return request::siteCall("GET", siteID, "dependencies");
}

std::string siteDependencyAddBody(std::string_view name, std::string_view version) {
  // The record owns its strings, so the views are copied before encoding.
  return *base::json::marshal(dependencyAddBody{std::string(name), std::string(version)});
}

base::Result<request::apiCall> siteDependencyAddCall(std::string_view siteID, std::string_view name,
                                                     std::string_view version) {
  // Uses the shared body function, so the request carries the same text that a direct caller of
  // `siteDependencyAddBody` gets.
  return request::siteCall("POST", siteID, "dependencies/add", siteDependencyAddBody(name, version));
}

base::Result<request::apiCall> siteDependencyRemoveCall(std::string_view siteID, std::string_view name) {
  return request::siteCall("POST", siteID, "dependencies/remove",
                           base::json::marshal(dependencyRemoveBody{std::string(name)}).value());
}

base::Result<request::apiCall> siteDependencySyncCall(std::string_view siteID) {
  return request::siteCall("POST", siteID, "dependencies/sync", emptyObjectBody);
}

base::Result<request::apiCall> siteBuildCall(std::string_view siteID) {
  return request::siteCall("POST", siteID, "build", emptyObjectBody);
}

base::Result<request::apiCall> sitePublishCall(std::string_view siteID, std::string_view release) {
  // The release is sent under the member name "version", not "release".
  return request::siteCall("POST", siteID, "releases/publish",
                           base::json::encode(Value{{"version", std::string(release)}}));
}

}  // namespace corvi::sites
