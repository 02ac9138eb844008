// What a Corvane server publishes without a session: its entrypoints (the
// named public operations the session commands resolve instead of fixed
// paths) and its discovery document (API major, version, capabilities).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/root.h"

namespace corvi::request {

inline constexpr std::string_view discoveryPath = "/api/v1/meta/discovery";

// One published operation.
struct entrypoint {
  std::string ID;
  std::string Method;
  std::string Href;
  std::string Capability;
};
CORVI_JSON_RECORD(entrypoint, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Method, "method"),
                  CORVI_JSON_FIELD(Href, "href"), CORVI_JSON_FIELD(Capability, "capability"))

struct entrypointsResponse {
  std::string APIMajor;
  std::vector<entrypoint> Entrypoints;
};
CORVI_JSON_RECORD(entrypointsResponse, CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(Entrypoints, "entrypoints"))

// The published operations of one command, read once. A failed discovery
// is kept here and reported by every lookup.
struct endpointResolver {
  std::map<std::string, entrypoint> entries;
  base::Error discoveryErr;

  // The absolute URL of a published operation on the base URL's host.
  base::Result<std::string> url(std::string_view baseURL, std::string_view id) const;
};

// Never fails by itself: a failure travels inside the resolver.
endpointResolver discoverEndpoints(const base::Context& ctx, const core::httpClient& client,
                                   const std::string& baseURL);
base::Error validatePublicEntrypointsAPIMajor(std::string_view apiMajor, const std::vector<entrypoint>& entries);
base::Error entrypointDiscoveryCLIError(const base::Error& err);
// True when an error text reads like a TLS certificate failure.
bool looksLikeTLSError(std::string_view text);

struct publicDiscoveryView {
  std::string APIMajor;
  std::string ServerVersion;
  std::string BuiltAt;
  std::vector<std::string> Capabilities;

  bool isSet() const;
};
CORVI_JSON_RECORD(publicDiscoveryView, CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(ServerVersion, "serverVersion"), CORVI_JSON_FIELD(BuiltAt, "builtAt"),
                  CORVI_JSON_FIELD(Capabilities, "capabilities"))

struct productReleaseHealthView {
  std::string Code;
  std::string Status;
  bool Ready = false;
};
CORVI_JSON_RECORD(productReleaseHealthView, CORVI_JSON_FIELD(Code, "code"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Ready, "ready"))

// The outcome of one read of the discovery document: the record, the raw
// body (also beside most failures) and the failure.
struct publicDiscoveryFetch {
  publicDiscoveryView view;
  std::string body;
  base::Error err;
};

publicDiscoveryFetch fetchPublicDiscovery(const base::Context& ctx, const core::httpClient& client,
                                          const std::string& discoveryURL);
base::Result<publicDiscoveryView> decodePublicDiscovery(std::string_view body);
base::Error validatePublicDiscoveryAPIMajor(const publicDiscoveryView& view);
// None when the server lists the capability, else the user-facing refusal.
base::Error requirePublicServerCapability(const base::Context& ctx, core::app& a, const std::string& baseURL,
                                          std::string_view capability, std::string_view feature,
                                          const std::vector<std::string>& extraHints = {});
bool productReleaseMaintenanceActive(const base::Context& ctx, const core::httpClient& client,
                                     const std::string& baseURL);

}  // namespace corvi::request
