/*
 * Turns an entrypoint id, an action and "name=value" parameters into a concrete URL and method by
 * asking the server what it offers. Control runs from the session to the entrypoints document,
 * then to one entrypoint's metadata URL, then to the action declared there, and each step checks
 * its input before the next uses it. The resolvers at the end drive this chain, while the
 * decoding, checking and filling functions above them keep no state between calls. The set of used
 * parameter names is carried through both URL fillings, so it can be compared with the supplied
 * parameters only after the last one.
 */
#include "cmd/corvi/request/resourcediscovery.h"

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::request {

namespace {

// Shared by the errors for a missing id and for an unsupported method, both of which the server's
// payload causes.
const char* const inspectDiscoveryHint =
    "inspect `GET /api/v1/profile/entrypoints` on the server and correct the discovery payload before using "
    "`corvi resources`";

// The entrypoints document as read, so that an envelope can be told from a
// bare document by whether its list was present at all.
struct entrypointsDocument {
  std::string APIMajor;
  std::optional<std::vector<authenticatedEntrypointView>> Entrypoints;
};
CORVI_JSON_RECORD(entrypointsDocument, CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(Entrypoints, "entrypoints"))

// The envelope's data when `holdsDocument` says it carries one, else the
// bare body; only the error of the bare reading is reported.
template <class T, class Holds>
base::Result<T> decodeMaybeEnveloped(std::string_view body, Holds holdsDocument) {
  std::string trimmed = base::trimSpace(body);
  core::envelope<T> wrapped;
  // Decoding as an envelope is not proof enough: Data must also pass the caller's test. Otherwise
  // the same trimmed text is read a second time as a plain T.
  if (!base::json::unmarshal(trimmed, wrapped) && holdsDocument(wrapped.Data)) return wrapped.Data;
  T bare;
  if (auto err = base::json::unmarshal(trimmed, bare)) return err;
  return bare;
}

// Both discovery reads, entrypoints and metadata, go through here, so they send the same cookie
// and Accept header. Status codes are left to the callers, which treat 404 differently.
base::Result<core::httpResponse> getWithSession(const base::Context& ctx, const core::httpClient& client,
                                                const std::string& url, const resourceSessionContext& session) {
  return sendSessionRequest(ctx, client, "GET", url, session.cookieName, session.token,
                            {{"Accept", {"application/json"}}});
}

// A "." or ".." in one path segment would be resolved away and send the
// request, with the session, to another endpoint.
bool isDotSegment(std::string_view value) { return value == "." || value == ".."; }

}  // namespace

base::Result<authenticatedEntrypointsView> fetchAuthenticatedResourceEntrypoints(
    const base::Context& ctx, const core::httpClient& client, const resourceSessionContext& session) {
  auto url = core::apiURL(session.baseURL, "/api/v1/profile/entrypoints");
  if (!url.ok()) return url.err();
  auto resp = getWithSession(ctx, client, *url, session);
  if (!resp.ok()) return resp.err();
  // Must come before the general check for 400 and above, which would otherwise report a missing
  // endpoint as a plain status error without the advice given here.
  if (resp->statusCode == 404) {
    return core::newCLIError(
        "this Corvane server does not expose authenticated resource discovery",
        {"`corvi resources` requires `GET /api/v1/profile/entrypoints` on the server",
         "use `corvi api` directly against known server paths until the server is upgraded to this discovery "
         "contract"});
  }
  if (resp->statusCode >= 400) return httpStatusErrorOf(*resp);
  auto view = decodeAuthenticatedEntrypointsResponse(resp->body);
  if (!view.ok()) return view.err();
  // Only the API version is checked for the whole view. Single entries are checked when one is
  // picked, so one unusable entry does not block the others.
  if (auto err = validateAuthenticatedEntrypointsView(*view)) return err;
  return view;
}

// Either a non-empty apiMajor or a present list marks the envelope's data as the document, so an
// envelope with an empty list is still accepted. A list that is absent in the chosen reading
// becomes an empty vector.
base::Result<authenticatedEntrypointsView> decodeAuthenticatedEntrypointsResponse(std::string_view body) {
  auto doc = decodeMaybeEnveloped<entrypointsDocument>(
      body, [](const entrypointsDocument& d) { return !d.APIMajor.empty() || d.Entrypoints.has_value(); });
  if (!doc.ok()) return doc.err();
  return authenticatedEntrypointsView{doc->APIMajor, doc->Entrypoints.value_or(
                                                         std::vector<authenticatedEntrypointView>{})};
}

// Surrounding blanks are ignored but the rest must match exactly: " v1 " passes, while "V1" and
// "v1.1" fail. The message quotes the value untrimmed, as the server sent it.
base::Error validateAuthenticatedEntrypointsView(const authenticatedEntrypointsView& view) {
  if (base::trimSpace(view.APIMajor) == "v1") return base::Error();
  return core::newCLIError(
      base::format("authenticated resource discovery returned unsupported api major %q", view.APIMajor),
      {"`corvi resources` currently supports the `v1` authenticated discovery contract only",
       "upgrade `corvi` or use `corvi api` until the server and client agree on the discovery contract"});
}

// The requested id is trimmed and then compared exactly, case included. The first match decides:
// if it fails validation its error is returned, and a later entry with the same id is not tried.
base::Result<authenticatedEntrypointView> requireAuthenticatedResourceEntrypoint(
    const authenticatedEntrypointsView& view, std::string_view id) {
  std::string wanted = base::trimSpace(id);
  for (const auto& entry : view.Entrypoints) {
    if (entry.ID != wanted) continue;
    if (auto err = validateAuthenticatedEntrypoint(entry)) return err;
    return entry;
  }
  return core::newCLIError(
      base::format("discoverable resource entrypoint `%s` is not available for the selected session", wanted),
      {"use `corvi resources list` to inspect the current authenticated entrypoint set",
       "effective tenant or permission changes can remove entrypoints from this discovery response"});
}

// The id is checked first because the later messages name the entrypoint by it. The first failure
// ends the check, and the entry's Actions are not examined.
base::Error validateAuthenticatedEntrypoint(const authenticatedEntrypointView& entry) {
  std::string id = base::trimSpace(entry.ID);
  if (id.empty()) {
    return core::newCLIError("authenticated resource discovery returned an entrypoint without an id",
                             {inspectDiscoveryHint});
  }
  if (base::trimSpace(entry.Kind) != "crud") {
    return core::newCLIError(
        base::format("resource entrypoint `%s` returned unsupported kind %q", id, entry.Kind),
        {"`corvi resources` currently supports only `crud` entrypoints from authenticated discovery",
         "use `corvi api` for non-CRUD server contracts until explicit client support exists"});
  }
  if (!isSupportedDiscoveryMethod(entry.Method)) {
    return core::newCLIError(
        base::format("resource entrypoint `%s` declared unsupported discovery method %q", id, entry.Method),
        {"authenticated resource discovery must advertise one of GET, POST, PUT, PATCH or DELETE",
         inspectDiscoveryHint});
  }
  if (base::trimSpace(entry.Href).empty()) {
    return core::newCLIError(base::format("resource entrypoint `%s` did not declare an href", id),
                             {"authenticated resource discovery must advertise a runtime href for each entrypoint"});
  }
  if (base::trimSpace(entry.MetaHref).empty()) {
    return core::newCLIError(base::format("resource entrypoint `%s` did not declare a metaHref", id),
                             {"`corvi resources` requires discoverable CRUD metadata for each entrypoint"});
  }
  return base::Error();
}

// Runs the same tests in the same order as validateAuthenticatedEntrypoint but returns a short
// tag, so a change to one belongs in the other too. Only the first problem is named: an entry of
// kind "report" that also lacks an href gives "kind:report".
std::string authenticatedEntrypointSupportIssue(const authenticatedEntrypointView& entry) {
  if (base::trimSpace(entry.ID).empty()) return "missing-id";
  if (std::string kind = base::trimSpace(entry.Kind); kind != "crud") return "kind:" + kind;
  if (!isSupportedDiscoveryMethod(entry.Method)) return "method:" + base::trimSpace(entry.Method);
  if (base::trimSpace(entry.Href).empty()) return "missing-href";
  if (base::trimSpace(entry.MetaHref).empty()) return "missing-meta";
  return "";
}

// Case and surrounding blanks do not matter, so " get " is supported; an empty method is not.
bool isSupportedDiscoveryMethod(std::string_view method) {
  std::string m = base::toUpper(base::trimSpace(method));
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// Action names are trimmed but case-sensitive: " read " gives GET, "Read" gives none. An action
// missing from this table is refused by requireResourceMetaAction even if the server declares it.
std::optional<std::string> expectedResourceActionMethod(std::string_view action) {
  static const std::map<std::string, std::string, std::less<>> methods = {
      {"list", "GET"},  {"read", "GET"},    {"create", "POST"},
      {"update", "PUT"}, {"patch", "PATCH"}, {"delete", "DELETE"}};
  auto it = methods.find(base::trimSpace(action));
  if (it == methods.end()) return std::nullopt;
  return it->second;
}

// Expects a full URL, already filled and joined to the base URL by the caller.
base::Result<resourceMetaView> fetchResourceMeta(const base::Context& ctx, const core::httpClient& client,
                                                 const std::string& metaURL, const resourceSessionContext& session) {
  auto resp = getWithSession(ctx, client, metaURL, session);
  if (!resp.ok()) return resp.err();
  if (resp->statusCode >= 400) return httpStatusErrorOf(*resp);
  return decodeResourceMetaResponse(resp->body);
}

// An envelope counts when its data has endpoints or a primary key. Endpoints may still be missing
// from the result; that is no decoding error, and requireResourceMetaAction reports it.
base::Result<resourceMetaView> decodeResourceMetaResponse(std::string_view body) {
  return decodeMaybeEnveloped<resourceMetaView>(
      body, [](const resourceMetaView& m) { return m.Endpoints.has_value() || !m.PrimaryKey.empty(); });
}

base::Result<resourceActionTarget> requireResourceMetaAction(std::string_view entrypointID,
                                                             const resourceMetaView& meta, std::string_view action) {
  if (!meta.Endpoints) {
    return core::newCLIError(
        base::format("resource `%s` returned no discoverable CRUD endpoints", entrypointID),
        {base::format("use `corvi resources meta %s` to inspect the server metadata response", entrypointID)});
  }
  const std::string inspectActions =
      base::format("use `corvi resources meta %s` to inspect the server-declared action set", entrypointID);
  auto it = meta.Endpoints->find(std::string(action));
  // An action with a blank URL is treated like one that was not declared.
  if (it == meta.Endpoints->end() || base::trimSpace(it->second.URL).empty()) {
    return core::newCLIError(
        base::format("resource `%s` does not expose the `%s` action for the current session", entrypointID, action),
        {inspectActions, "the selected session may lack the required permission for this CRUD action"});
  }
  // Reached only for an action the server declares with a URL. A declared "archive" stops here,
  // while an undeclared one has already been reported as not exposed.
  auto expected = expectedResourceActionMethod(action);
  if (!expected) return base::errorf("unsupported resource action %q", action);
  std::string method = base::toUpper(base::trimSpace(it->second.Method));
  // The method must be the one this action requires, not just a supported one: "update" declared
  // as PATCH is refused, "update" declared as "put" passes.
  if (method != *expected) {
    return core::newCLIError(
        base::format("resource `%s` declared invalid method %q for `%s` (expected %s)", entrypointID,
                     it->second.Method, action, *expected),
        {inspectActions,
         "the server discovery contract is inconsistent; correct the CRUD metadata before using `corvi resources`"});
  }
  return resourceActionTarget{it->second.URL, method};
}

// Blanks around the argument, the name and the value are dropped, so "companyId = 42" gives
// companyId and 42. One bad argument fails the whole list, and an empty list gives an empty map.
base::Result<resourceRouteParams> parseResourceRouteParams(const std::vector<std::string>& values) {
  resourceRouteParams params;
  for (const auto& raw : values) {
    base::CutResult parts = base::cut(base::trimSpace(raw), "=");
    std::string name = base::trimSpace(parts.before);
    std::string value = base::trimSpace(parts.after);
    // The characters refused in a name are the ones applyResourceRouteParams refuses inside a
    // placeholder, so such a name could never be matched. Keep the two sets equal.
    if (!parts.found || name.empty() || value.empty() || base::containsAny(name, "{}:/")) {
      return core::newCLIError("invalid resource route parameter",
                               {"use `--param name=value`, for example `--param companyId=...`"});
    }
    // A repeated name is an error even when both values are equal, so neither the first nor the
    // last silently wins.
    if (params.contains(name)) {
      return core::newCLIError(base::format("duplicate resource route parameter `%s`", name));
    }
    params.emplace(std::move(name), std::move(value));
  }
  return params;
}

// Copies the text from left to right in one pass and replaces each placeholder on the way.
// Inserted values are not scanned again, so braces in a value are never taken for a placeholder.
// For example "/companies/{companyId}/items?owner={user}" with companyId "7" and user "x&y" gives
// "/companies/7/items?owner=x%26y".
base::Result<std::string> applyResourceRouteParams(std::string_view text, const resourceRouteParams* params,
                                                   resourceRouteParamsUsed* used) {
  std::string out;
  bool inPath = true;  // no "?" or "#" copied yet
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '}') return base::newError("resource URL contains an unmatched route placeholder terminator");
    if (c != '{') {
      // Never set back to true: a "/" after the first "?" or "#" does not start a path segment
      // again.
      if (c == '?' || c == '#') inPath = false;
      out += c;
      ++i;
      continue;
    }
    std::size_t end = text.find('}', i + 1);
    if (end == std::string_view::npos) return base::newError("resource URL contains an unterminated route placeholder");
    std::string name(text.substr(i + 1, end - i - 1));
    // The name runs to the nearest "}", so "{}" is refused as empty and "{a{b}" is refused because
    // its name would be "a{b".
    if (name.empty() || base::containsAny(name, "{}:/")) {
      return base::newError("resource URL contains an invalid route placeholder");
    }
    // With null params the iterator is only a default-constructed one that must not be compared,
    // so the next test has to check params first.
    auto found = params ? params->find(name) : resourceRouteParams::const_iterator();
    if (!params || found == params->end()) {
      return core::newCLIError(base::format("resource route parameter `%s` is required", name),
                               {base::format("pass `--param %s=...` for this templated resource path", name)});
    }
    // True when the placeholder is all there is between two separators, as in "/a/{x}/b" or at the
    // end of "/a/{x}"; false in "/a/v{x}", where the value joins other text.
    const bool wholeSegment = inPath && (out.empty() || out.back() == '/') &&
                              (end + 1 == text.size() || std::string_view("/?#").find(text[end + 1]) !=
                                                             std::string_view::npos);
    if (wholeSegment && isDotSegment(found->second)) {
      return base::errorf("resource route parameter `%s` cannot be %q: it would change the resource path", name,
                          found->second);
    }
    // Recorded only after the value was found and accepted; ensureResourceRouteParamsUsed relies
    // on these names.
    if (used) used->insert(name);
    // After "?" a value is one query component: "&", "=", "+" or "#" in it
    // never adds a parameter or changes one.
    out += inPath ? base::url::pathEscape(found->second) : base::url::queryEscape(found->second);
    i = end + 1;
  }
  return out;
}

// Makes a supplied but unneeded parameter an error, so a misspelled name does not pass unnoticed.
// Call it only after the last URL has been filled, since a name counts as used once any filling
// has recorded it.
base::Error ensureResourceRouteParamsUsed(const resourceRouteParams& params, const resourceRouteParamsUsed& used) {
  // The map is ordered by bytes, so the first unused name is the one to report.
  for (const auto& [name, value] : params) {
    if (used.contains(name)) continue;
    return core::newCLIError(
        base::format("resource route parameter `%s` is not used by the discovered resource URL", name),
        {"remove unused `--param` flags or inspect `corvi resources meta <entrypoint>`"});
  }
  return base::Error();
}

// Two placeholder forms are filled from two sources: "{name}" from the parameters, then ":name"
// from the item id. "/companies/{companyId}/items/:id" with companyId 7 and item 42 gives
// "/companies/7/items/42".
base::Result<std::string> resolveResourceActionPath(std::string_view actionURL, std::string_view itemID,
                                                    const resourceRouteParams* params,
                                                    resourceRouteParamsUsed* used) {
  std::string trimmed = base::trimSpace(actionURL);
  if (trimmed.empty()) return base::newError("resource action URL missing");
  auto filled = applyResourceRouteParams(trimmed, params, used);
  if (!filled.ok()) return filled.err();
  // Without an item id a remaining "/:" means the action needs one; otherwise the filled text is
  // returned without being parsed as a URL.
  if (base::trimSpace(itemID).empty()) {
    if (base::contains(*filled, "/:")) return base::newError("resource action requires an item id");
    return filled;
  }
  auto u = base::url::parse(*filled);
  if (!u.ok()) return u.err();
  // Splitting the escaped path keeps an escaped slash, "%2F", inside its segment instead of making
  // it a separator.
  std::vector<std::string> segments = base::split(u->escapedPath(), "/");
  // The segment count stands for "none found yet", as no valid index can equal it.
  std::size_t placeholder = segments.size();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!base::hasPrefix(segments[i], ":")) continue;
    if (placeholder != segments.size()) {
      return base::newError("resource action URL contains more than one unresolved route placeholder");
    }
    placeholder = i;
  }
  // An item id is not silently ignored: passing one for a URL without a ":name" segment, such as a
  // plain list URL, is an error.
  if (placeholder == segments.size()) return base::newError("resource action URL does not contain an item placeholder");
  if (isDotSegment(itemID)) {
    return base::errorf("resource item id %q cannot be used: it would change the resource path", itemID);
  }
  // Escaping keeps the id within its one segment, so an id such as "a/b" does not add a path
  // level.
  segments[placeholder] = base::url::pathEscape(itemID);
  if (auto err = u->setPath(base::join(segments, "/"))) return err;
  return u->string();
}

namespace {

// The steps both resolvers share: session, parameters, the entrypoint and
// its filled metadata URL.
struct resolvedEntrypoint {
  resourceSessionContext session;
  resourceRouteParams params;
  // Starts with the names the metadata URL used; resolveResourceActionTarget adds those of the
  // action URL.
  resourceRouteParamsUsed used;
  std::string metaHref;  // filled, not yet resolved
};

// The session is prepared first because the discovery request needs it. Parameters are parsed
// before that request, so a malformed one ends the command without it. Parameters the metadata URL
// does not use are no error here, because the action URL may still need them.
base::Result<resolvedEntrypoint> resolveEntrypoint(const core::commandEnv& env, std::string_view entrypointID,
                                                   const std::vector<std::string>& paramValues) {
  const base::Context& ctx = env.ctx;
  core::app& a = *env.a;
  resolvedEntrypoint r;
  auto session = prepareResourceSession(env);
  if (!session.ok()) return session.err();
  r.session = std::move(session.value());
  auto params = parseResourceRouteParams(paramValues);
  if (!params.ok()) return params.err();
  r.params = std::move(params.value());
  auto view = fetchAuthenticatedResourceEntrypoints(ctx, a.httpClient, r.session);
  if (!view.ok()) return view.err();
  auto entry = requireAuthenticatedResourceEntrypoint(*view, entrypointID);
  if (!entry.ok()) return entry.err();
  auto filled = applyResourceRouteParams(entry->MetaHref, &r.params, &r.used);
  if (!filled.ok()) return filled.err();
  r.metaHref = std::move(filled.value());
  return r;
}

}  // namespace

// Only the metadata URL takes parameters here, so each supplied one must appear in it. The
// metadata itself is not requested; the caller gets the URL.
base::Result<std::string> resolveResourceMetaTarget(const core::commandEnv& env, std::string_view entrypointID,
                                                    const std::vector<std::string>& params) {
  auto r = resolveEntrypoint(env, entrypointID, params);
  if (!r.ok()) return r.err();
  if (auto err = ensureResourceRouteParamsUsed(r->params, r->used)) return err;
  return core::apiURL(r->session.baseURL, r->metaHref);
}

// Makes two discovery requests, for the entrypoints and then for the metadata, and returns the
// action's URL and method without calling the action.
base::Result<resourceActionTarget> resolveResourceActionTarget(const core::commandEnv& env, std::string_view entrypointID, std::string_view action,
                                                               std::string_view itemID,
                                                               const std::vector<std::string>& params) {
  const base::Context& ctx = env.ctx;
  core::app& a = *env.a;
  auto r = resolveEntrypoint(env, entrypointID, params);
  if (!r.ok()) return r.err();
  auto metaURL = core::apiURL(r->session.baseURL, r->metaHref);
  if (!metaURL.ok()) return metaURL.err();
  auto meta = fetchResourceMeta(ctx, a.httpClient, *metaURL, r->session);
  if (!meta.ok()) return meta.err();
  auto declared = requireResourceMetaAction(entrypointID, *meta, action);
  if (!declared.ok()) return declared.err();
  auto path = resolveResourceActionPath(declared->url, itemID, &r->params, &r->used);
  if (!path.ok()) return path.err();
  // Must wait until both URLs are filled. If companyId appears only in the metadata URL and region
  // only in the action URL, both are valid, and a check before the second filling would reject
  // region.
  if (auto err = ensureResourceRouteParamsUsed(r->params, r->used)) return err;
  auto url = core::apiURL(r->session.baseURL, *path);
  if (!url.ok()) return url.err();
  // The method is already upper-cased and matched to the action by requireResourceMetaAction.
  return resourceActionTarget{std::move(url.value()), declared->method};
}

}  // namespace corvi::request
