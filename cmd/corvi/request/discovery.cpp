/*
 * Reads a server's two public documents and turns them into URL lookups, capability checks and
 * user-facing errors with hints. discoverEndpoints stores a failure in the resolver, and url()
 * turns it into a CLI error at lookup time. requirePublicServerCapability fetches the discovery
 * document on each call, checks the API major and then searches the capability list. When that
 * fetch fails during a login check, a second request may ask whether the server is in release
 * maintenance.
 */
#include "cmd/corvi/request/discovery.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/tokens.h"

namespace corvi::request {

namespace {

constexpr std::string_view entrypointsPath = "/api/v1/meta/entrypoints";
constexpr std::string_view productReleaseHealthPath = "/health/product-release";
constexpr std::size_t productReleaseHealthLimit = 65536;

const char* const tlsTrustHint =
    "the failure looks like TLS certificate validation; trust the issuing CA locally or set `SSL_CERT_FILE` to "
    "the local CA certificate";
const char* const discoveryRetryHint = "run `corvi --host <tessary-url> discovery` to test public discovery separately";
const char* const reachableHint = "verify that the host URL is reachable from this machine";
const char* const upgradeContractHint =
    "upgrade `corvi` or use an explicit `corvi api` request until the server and client agree on the discovery "
    "contract";

// The trimmed API major, or "missing" for the message when it is blank.
std::string apiMajorForMessage(std::string_view apiMajor) {
  std::string trimmed = base::trimSpace(apiMajor);
  return trimmed.empty() ? "missing" : trimmed;
}

// A GET without session that asks for JSON; both public documents use it.
base::Result<core::httpResponse> getPublic(const base::Context& ctx, const core::httpClient& client,
                                           const std::string& url) {
  // A good result here says nothing about the status or the body: callers still have to look at
  // statusCode and bodyErr.
  auto req = core::newHTTPRequest(ctx, "GET", url);
  if (!req.ok()) return req.err();
  req->header["Accept"] = {"application/json"};
  return client.send(*req);
}

}  // namespace

// ---- entrypoints ----

bool looksLikeTLSError(std::string_view text) {
  // Lowercased first, so "X509:" and "TLS:" match too. The colon is part of the pattern: "tls
  // handshake" does not match, "remote error: TLS: handshake failure" does.
  std::string lower = base::toLower(text);
  return base::contains(lower, "certificate") || base::contains(lower, "x509:") || base::contains(lower, "tls:");
}

// An empty error means accepted. The comparison is exact after trimming: "  v1" passes, "V1" and
// "v2" do not, and a blank major is reported as "missing".
base::Error validatePublicEntrypointsAPIMajor(std::string_view apiMajor, const std::vector<entrypoint>&) {
  if (base::trimSpace(apiMajor) == "v1") return base::Error();
  return core::newCLIError(
      base::format("public entrypoint discovery returned unsupported api major %q", apiMajorForMessage(apiMajor)),
      {"`corvi` currently supports the `v1` public entrypoint discovery contract only", upgradeContractHint});
}

base::Error entrypointDiscoveryCLIError(const base::Error& err) {
  // An API-major refusal reaches the user as it is.
  for (const base::Error* e = &err; e != nullptr && *e; e = e->unwrap()) {
    // Returns the CLI error found inside the chain, not the outer error, so its hints survive and
    // text added by wrapping is dropped.
    if (dynamic_cast<const core::cliError*>(e->node()) != nullptr) return *e;
  }
  std::string text = base::trimSpace(err.message());
  std::vector<std::string> hints;
  if (looksLikeTLSError(text)) {
    hints = {tlsTrustHint,
             "for setup-generated self-signed TLS, use the generated `corvane.crt` as the local trust anchor; never "
             "use the private key",
             discoveryRetryHint, reachableHint};
  } else {
    hints = {discoveryRetryHint, reachableHint,
             "verify that the server exposes `/api/v1/meta/entrypoints` for this corvi version"};
  }
  // The raw cause goes last, after the advice, and is left out when it is blank.
  if (!text.empty()) hints.push_back("transport error: " + text);
  return core::newCLIError("could not read Corvane entrypoint discovery", std::move(hints));
}

endpointResolver discoverEndpoints(const base::Context& ctx, const core::httpClient& client,
                                   const std::string& baseURL) {
  endpointResolver resolver;
  auto url = core::endpointURL(baseURL, entrypointsPath);
  if (!url.ok()) {
    resolver.discoveryErr = url.err();
    return resolver;
  }
  auto answer = core::doJSON<entrypointsResponse>(ctx, client, "GET", *url);
  if (answer.err) {
    resolver.discoveryErr = answer.err;
    return resolver;
  }
  const entrypointsResponse& doc = answer.data;
  // Checked before any entry is stored, so a resolver that holds entries got them from a v1
  // document.
  if (auto err = validatePublicEntrypointsAPIMajor(doc.APIMajor, doc.Entrypoints)) {
    resolver.discoveryErr = err;
    return resolver;
  }
  for (const auto& entry : doc.Entrypoints) {
    // An href of spaces passes this test and stays in the map; url() refuses it later with the
    // same message as an unknown id.
    if (entry.ID.empty() || entry.Href.empty()) continue;
    // Assignment lets the last entry of an id win: "a" with /first and then /second resolves to
    // /second.
    resolver.entries[entry.ID] = entry;
  }
  return resolver;
}

base::Result<std::string> endpointResolver::url(std::string_view baseURL, std::string_view id) const {
  // Must come before the lookup: after a failed discovery the map is empty, and each id would be
  // reported as missing instead of the real cause.
  if (discoveryErr) return entrypointDiscoveryCLIError(discoveryErr);
  auto it = entries.find(std::string(id));
  if (it == entries.end() || base::trimSpace(it->second.Href).empty()) {
    return base::errorf("discoverable endpoint %q missing; check /api/v1/meta/entrypoints", id);
  }
  // An absolute href is accepted when it stays on the base URL's host; one that leads elsewhere
  // comes back as an error from apiURL.
  return core::apiURL(baseURL, it->second.Href);
}

// ---- discovery document ----

bool publicDiscoveryView::isSet() const {
  // Tells a real document from JSON that decoded without any of these members, such as {} or null.
  // One filled member is enough.
  return !APIMajor.empty() || !ServerVersion.empty() || !BuiltAt.empty() || !Capabilities.empty();
}

base::Result<publicDiscoveryView> decodePublicDiscovery(std::string_view body) {
  std::string trimmed = base::trimSpace(body);
  if (trimmed.empty()) return base::newError("empty discovery response");
  core::envelope<publicDiscoveryView> wrapped;
  // unmarshal returns an error, so the negation means success. {"apiMajor":"v1"} decodes as an
  // envelope too, but with empty data, and so goes on to the bare attempt. An envelope error is
  // dropped here; the error a caller sees is the one from the bare attempt.
  if (!base::json::unmarshal(trimmed, wrapped) && wrapped.Data.isSet()) return wrapped.Data;
  publicDiscoveryView bare;
  if (auto err = base::json::unmarshal(trimmed, bare)) return err;
  if (bare.isSet()) return bare;
  return base::newError("discovery response missing public metadata");
}

publicDiscoveryFetch fetchPublicDiscovery(const base::Context& ctx, const core::httpClient& client,
                                          const std::string& discoveryURL) {
  auto resp = getPublic(ctx, client, discoveryURL);
  if (!resp.ok()) return {{}, {}, resp.err()};
  // Checked before the status, so a body that failed to read is reported as such even on a 4xx or
  // 5xx answer.
  if (resp->bodyErr) return {{}, resp->body, resp->bodyErr};
  if (resp->statusCode >= 400) {
    return {{}, resp->body,
            core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(resp->body), resp->body)};
  }
  auto view = decodePublicDiscovery(resp->body);
  if (!view.ok()) return {{}, resp->body, view.err()};
  // Success here does not vouch for the API major: a v2 document also arrives without an error,
  // and the caller has to run validatePublicDiscoveryAPIMajor.
  return {std::move(view.value()), resp->body, base::Error()};
}

base::Error validatePublicDiscoveryAPIMajor(const publicDiscoveryView& view) {
  if (base::trimSpace(view.APIMajor) == "v1") return base::Error();
  return core::newCLIError(
      base::format("public discovery returned unsupported api major %q", apiMajorForMessage(view.APIMajor)),
      {"`corvi` currently supports the `v1` public discovery contract only", upgradeContractHint});
}

// Each failure along the way answers false, so a broken probe leaves the caller with its general
// message instead of a second error.
bool productReleaseMaintenanceActive(const base::Context& ctx, const core::httpClient& client,
                                     const std::string& baseURL) {
  auto url = core::apiURL(baseURL, productReleaseHealthPath);
  if (!url.ok()) return false;
  // The status is not looked at: a maintenance answer counts whatever it is.
  auto resp = getPublic(ctx, client, *url);
  if (!resp.ok() || resp->bodyErr) return false;
  std::string_view body = resp->body;
  // Limits what is parsed, after the body has arrived. A longer document is normally cut in the
  // middle, fails to parse and counts as no maintenance.
  if (body.size() > productReleaseHealthLimit) body = body.substr(0, productReleaseHealthLimit);
  productReleaseHealthView health;
  if (base::json::unmarshal(body, health)) return false;
  // All three must agree. Ready starts as false in the record, so on its own it would make an
  // empty object look like maintenance.
  return !health.Ready && health.Code == "product_release_not_ready" &&
         health.Status == "product_release_maintenance";
}

base::Error requirePublicServerCapability(const base::Context& ctx, core::app& a, const std::string& baseURL,
                                          std::string_view capability, std::string_view feature,
                                          const std::vector<std::string>& extraHints) {
  auto url = core::apiURL(baseURL, discoveryPath);
  if (!url.ok()) return url.err();
  auto fetched = fetchPublicDiscovery(ctx, a.httpClient, *url);
  if (fetched.err) {
    bool tls = looksLikeTLSError(base::trimSpace(fetched.err.message()));
    // The probe stands last in the condition, so the extra request goes out only for the headless
    // login capability and when the first failure does not look like TLS.
    if (capability == "auth.headless.login" && !tls &&
        productReleaseMaintenanceActive(ctx, a.httpClient, baseURL)) {
      return core::newCLIError(
          "Corvane is completing product release maintenance; login is not available yet",
          {"wait until `/health/ready` reports ready before logging in",
           "inspect protected progress with `corvi --host <tessary-url> --tenant system system product-release "
           "status --watch --token-stdin` and the bootstrap system API key",
           "use `corvadm product-release status` only as the documented privileged local fallback"});
    }
    std::vector<std::string> hints;
    // Trust advice comes first because the general hints below speak of older servers, which is
    // not the likely cause of a certificate failure.
    if (tls) {
      hints = {tlsTrustHint,
               "for setup-generated self-signed TLS, the generated `corvane.crt` is the local trust anchor; never "
               "use the private key"};
    }
    hints.push_back("`corvi` checks `/api/v1/meta/discovery` before using optional server features");
    hints.push_back("older Corvane servers may not provide public discovery or this capability yet");
    hints.push_back("upgrade the server or use a saved artifact when the command supports `--file`");
    return core::newCLIError(base::format("cannot determine whether this Corvane server supports %s", feature),
                             std::move(hints));
  }
  // Precedes the search, so a v2 server is refused even when it lists the capability.
  if (auto err = validatePublicDiscoveryAPIMajor(fetched.view)) return err;
  for (const auto& listed : fetched.view.Capabilities) {
    // Exact comparison without trimming: a listed " openapi.privacy" does not satisfy
    // "openapi.privacy".
    if (listed == capability) return base::Error();
  }
  std::vector<std::string> hints = {base::format("missing public discovery capability `%s`", capability),
                                    "older Corvane servers may not provide this yet"};
  // The caller's hints are added only here, where the document was read and the capability is
  // known to be absent.
  hints.insert(hints.end(), extraHints.begin(), extraHints.end());
  return core::newCLIError(base::format("this Corvane server does not advertise %s support", feature),
                           std::move(hints));
}

}  // namespace corvi::request
