// The requests of the sites family as values. Each is built here once and
// sent by its command (through the request runner, which prints) and by its
// agent tool (which decodes); site ids of "." or ".." are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/corvi/request/call.h"

namespace corvi::sites {

// GET of every CMS site the session may see.
request::apiCall sitesListCall();

// The state documents of one site; `validate` is the side-effect-free POST
// of an empty object, the others are reads.
enum class siteDocument {
  developerReadiness,
  tessary,
  structureGuide,
  operationsReadiness,
  buildStatus,
  maintenance,
  validate,
};
base::Result<request::apiCall> siteStateCall(std::string_view siteID, siteDocument what);

base::Result<request::apiCall> siteFilesTreeCall(std::string_view siteID);
// One text file (GET, PUT, POST or DELETE), its path in the query.
base::Result<request::apiCall> siteFileContentCall(std::string method, std::string_view siteID, std::string_view path);
// A batch of file changes; the command streams its body from a file instead.
base::Result<request::apiCall> siteFilesBatchCall(std::string_view siteID,
                                                  std::optional<std::string> patchset = std::nullopt);

// The ZIP archive of the project files; its bytes travel outside the call.
base::Result<request::apiCall> siteBackupCall(std::string_view siteID);
// An uploaded archive: the dry-run plan, or the restore itself with `apply`.
base::Result<request::apiCall> siteRestoreCall(std::string_view siteID, bool apply);

// Starts or extends the dev session: {"action":"start","reviewWindow":...}.
base::Result<request::apiCall> siteDevStartCall(std::string_view siteID, std::string_view reviewWindow);

base::Result<request::apiCall> siteDependencyStatusCall(std::string_view siteID);
// {"name":...,"version":...}
std::string siteDependencyAddBody(std::string_view name, std::string_view version);
base::Result<request::apiCall> siteDependencyAddCall(std::string_view siteID, std::string_view name,
                                                     std::string_view version);
base::Result<request::apiCall> siteDependencyRemoveCall(std::string_view siteID, std::string_view name);
base::Result<request::apiCall> siteDependencySyncCall(std::string_view siteID);

base::Result<request::apiCall> siteBuildCall(std::string_view siteID);
// Sets the release live: {"version": release}.
base::Result<request::apiCall> sitePublishCall(std::string_view siteID, std::string_view release);

}  // namespace corvi::sites
