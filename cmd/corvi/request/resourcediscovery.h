// Authenticated resource discovery: the entrypoints a session may use, the
// CRUD metadata behind each, route parameters and item placeholders, and
// the `resources` commands that call the resolved actions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/session.h"

namespace corvi::request {

struct authenticatedEntrypointActionView {
  std::string ID;
  std::string Method;
  std::string Href;
  std::vector<std::string> RequiredHeaders;
  std::int64_t AcceptedStatus = 0;
  std::vector<std::string> ResponseHeaders;
  std::string StatusHref;
  std::vector<std::string> StatusRequiredAnyScopes;
};
CORVI_JSON_RECORD(authenticatedEntrypointActionView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Method, "method"),
                  CORVI_JSON_FIELD(Href, "href"), CORVI_JSON_OMITEMPTY(RequiredHeaders, "requiredHeaders"),
                  CORVI_JSON_OMITEMPTY(AcceptedStatus, "acceptedStatus"),
                  CORVI_JSON_OMITEMPTY(ResponseHeaders, "responseHeaders"),
                  CORVI_JSON_OMITEMPTY(StatusHref, "statusHref"),
                  CORVI_JSON_OMITEMPTY(StatusRequiredAnyScopes, "statusRequiredAnyScopes"))

struct authenticatedEntrypointView {
  std::string ID;
  std::string Kind;
  std::string Method;
  std::string Href;
  std::string MetaHref;
  std::vector<authenticatedEntrypointActionView> Actions;
};
CORVI_JSON_RECORD(authenticatedEntrypointView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Kind, "kind"),
                  CORVI_JSON_FIELD(Method, "method"), CORVI_JSON_FIELD(Href, "href"),
                  CORVI_JSON_OMITEMPTY(MetaHref, "metaHref"), CORVI_JSON_OMITEMPTY(Actions, "actions"))

struct authenticatedEntrypointsView {
  std::string APIMajor;
  std::vector<authenticatedEntrypointView> Entrypoints;  // in the server's order; [] when none
};
CORVI_JSON_RECORD(authenticatedEntrypointsView, CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(Entrypoints, "entrypoints"))

struct resourceActionView {
  std::string URL;
  std::string Method;
};
CORVI_JSON_RECORD(resourceActionView, CORVI_JSON_FIELD(URL, "url"), CORVI_JSON_FIELD(Method, "method"))

struct resourceMetaView {
  std::string PrimaryKey;
  // None: the server declared no endpoints at all.
  std::optional<std::map<std::string, resourceActionView>> Endpoints;
};
CORVI_JSON_RECORD(resourceMetaView, CORVI_JSON_FIELD(PrimaryKey, "primaryKey"),
                  CORVI_JSON_FIELD(Endpoints, "endpoints"))

using resourceRouteParams = std::map<std::string, std::string>;
using resourceRouteParamsUsed = std::set<std::string>;

base::Result<authenticatedEntrypointsView> fetchAuthenticatedResourceEntrypoints(
    const base::Context& ctx, const core::httpClient& client, const resourceSessionContext& session);
// The document inside an envelope's data, else the bare body.
base::Result<authenticatedEntrypointsView> decodeAuthenticatedEntrypointsResponse(std::string_view body);
base::Error validateAuthenticatedEntrypointsView(const authenticatedEntrypointsView& view);
base::Result<authenticatedEntrypointView> requireAuthenticatedResourceEntrypoint(
    const authenticatedEntrypointsView& view, std::string_view id);
base::Error validateAuthenticatedEntrypoint(const authenticatedEntrypointView& entry);
// A short text naming why `resources` cannot use the entrypoint; "" when it can.
std::string authenticatedEntrypointSupportIssue(const authenticatedEntrypointView& entry);
bool isSupportedDiscoveryMethod(std::string_view method);
// The method an action requires; none for an unknown action.
std::optional<std::string> expectedResourceActionMethod(std::string_view action);

base::Result<resourceMetaView> fetchResourceMeta(const base::Context& ctx, const core::httpClient& client,
                                                 const std::string& metaURL, const resourceSessionContext& session);
base::Result<resourceMetaView> decodeResourceMetaResponse(std::string_view body);

struct resourceActionTarget {
  std::string url;
  std::string method;
};
// The declared URL (untrimmed) and the upper-cased method.
base::Result<resourceActionTarget> requireResourceMetaAction(std::string_view entrypointID,
                                                             const resourceMetaView& meta, std::string_view action);

base::Result<resourceRouteParams> parseResourceRouteParams(const std::vector<std::string>& values);
// Fills "{name}" placeholders with escaped values: one path segment in the
// path, one query component after "?" or "#"; `params` and `used` may be
// null (no parameters; nothing recorded).
base::Result<std::string> applyResourceRouteParams(std::string_view text, const resourceRouteParams* params,
                                                   resourceRouteParamsUsed* used);
base::Error ensureResourceRouteParamsUsed(const resourceRouteParams& params, const resourceRouteParamsUsed& used);
// Fills route placeholders, then the one ":name" segment with the item id.
base::Result<std::string> resolveResourceActionPath(std::string_view actionURL, std::string_view itemID,
                                                    const resourceRouteParams* params,
                                                    resourceRouteParamsUsed* used);

base::Result<std::string> resolveResourceMetaTarget(const core::commandEnv& env, std::string_view entrypointID,
                                                    const std::vector<std::string>& params);
base::Result<resourceActionTarget> resolveResourceActionTarget(const core::commandEnv& env, std::string_view entrypointID, std::string_view action,
                                                               std::string_view itemID,
                                                               const std::vector<std::string>& params);

}  // namespace corvi::request
