/*
 * Lists, reads, plans and creates tenants and follows their provisioning. Most operations begin in
 * resolveSystemTenantAction, which prepares a session, reads discovery and returns a client
 * together with the one published action needed; provisioning status reads skip discovery and use
 * a fixed path. Tenant calls then go through systemTenantClient::request, which turns an answer
 * into parsed data, headers and status, and validators check that data before it is returned as a
 * success. Creation has two stages: create checks the server's evidence, and waitForProvisioning
 * uses that evidence to poll until a terminal status.
 */
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/system/tenantclient.h"

#include <thread>

#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/system/tenantcontract.h"

namespace corvi::system {

namespace {

using base::json::Value;

constexpr std::string_view tenantCreateLabel = "tenant create";
constexpr std::string_view provisioningStatusLabel = "tenant provisioning status";

// The two parts are joined without a separator, so `what` has to begin with a space.
base::Error labelledError(std::string_view label, std::string_view what) {
  return core::newCLIError(std::string(label) + std::string(what));
}

// Replaces whatever error the session preparation gave, so its details do not reach the user.
base::Error sessionUnavailableError() {
  return core::newCLIError("system tenant session is not available",
                           {"run `corvi login` and select the intended System Tenant profile"});
}

// A missing header and one with no values both read as "", which callers treat as absent. Only the
// first of several values is used.
std::string firstHeaderValue(const core::headerMap& headers, std::string_view name) {
  auto it = headers.find(core::canonicalHeaderKey(name));
  if (it == headers.end() || it->second.empty()) return "";
  return it->second.front();
}

// The result points into `data` and is valid only as long as that value lives unchanged. Null
// covers a non-object, a missing key and a member of another type.
const Value* objectMember(const Value& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  if (it == data.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

// Statuses from 400 up become HTTP errors; anything lower must be listed in `acceptedStatuses`.
// With {202, 200}, a 204 or an unfollowed 302 is therefore refused as unsupported before its body
// is parsed.
base::Result<systemTenantResponse> systemTenantClient::request(const base::Context& ctx, std::string_view label,
                                                               std::string_view method, std::string_view path,
                                                               const std::optional<Value>& body,
                                                               const core::headerMap& headers,
                                                               const std::vector<int>& acceptedStatuses) const {
  auto url = core::apiURL(session.baseURL, path);
  if (!url.ok()) return systemTenantContractError();

  std::optional<std::string> encoded;
  if (body) {
    auto text = base::json::marshal(*body);
    if (!text.ok()) return labelledError(label, " request could not be encoded");
    encoded = std::move(*text);
  }

  core::headerMap sent{{"Accept", {"application/json"}}};
  if (encoded) sent["Content-Type"] = {"application/json"};
  for (const auto& [name, values] : headers) {
    // Canonical names merge different spellings of one header. Values are appended, so a caller
    // passing Accept would add to the default above and not replace it.
    auto& into = sent[core::canonicalHeaderKey(name)];
    into.insert(into.end(), values.begin(), values.end());
  }
  auto req = request::newSessionRequest(ctx, method, *url, session.cookieName, session.token, std::move(sent),
                                        std::move(encoded));
  if (!req.ok()) return labelledError(label, " request could not be prepared");

  // A redirect answer is the answer: tenant requests never leave the published path.
  auto resp = a->httpClient.withoutRedirects().send(*req);
  if (!resp.ok()) return safeSystemTenantError(label, resp.err());
  // A body that breaks off still comes with a response, so it needs this separate check. It stands
  // before the status test, because the error path below reads the body too.
  if (resp->bodyErr) return labelledError(label, " response could not be read");

  const int status = resp->statusCode;
  if (status >= 400) {
    return safeSystemTenantError(label,
                                 core::newHTTPStatusError(status, core::decodeResponseMeta(resp->body), resp->body));
  }
  bool accepted = false;
  for (int s : acceptedStatuses) accepted = accepted || s == status;
  if (!accepted) return labelledError(label, " returned an unsupported HTTP status");

  core::envelope<base::json::RawJSON> envelope;
  // `unmarshal` returns an error that is true on failure. An envelope without data leaves the raw
  // bytes empty, and that is refused as well.
  if (base::json::unmarshal(base::trimSpace(resp->body), envelope) ||
      base::trimSpace(envelope.Data.bytes).empty()) {
    return labelledError(label, " returned an invalid JSON contract");
  }
  auto data = base::json::parse(envelope.Data.bytes);
  if (!data.ok()) return labelledError(label, " returned an invalid data contract");
  return systemTenantResponse{std::move(*data), resp->header, status, std::move(envelope.Meta)};
}

base::Result<systemTenantCreateResult> systemTenantClient::create(
    const base::Context& ctx, std::string_view name, std::string_view slug, std::string_view idempotencyKey,
    const request::authenticatedEntrypointActionView& action) const {
  Value body = Value::object();
  body["name"] = std::string(name);
  // An empty slug is left out of the body altogether, so the server sees no slug instead of an
  // empty one.
  if (!slug.empty()) body["slug"] = std::string(slug);
  auto resp = request(ctx, tenantCreateLabel, action.Method, action.Href, body,
                      {{"Idempotency-Key", {std::string(idempotencyKey)}}}, {202, 200});
  if (!resp.ok()) return resp.err();
  if (resp->status != 202 && resp->status != 200) return systemTenantContractError();
  auto created = validateSystemTenantCreateEvidence(*resp);
  if (!created.ok()) return created.err();
  // 200 replays a finished creation; 202 starts or resumes one.
  const bool terminal = isSystemTenantProvisioningTerminal(created->status);
  // Status code and provisioning status have to agree: a 200 with an unfinished status is refused,
  // and so is a 202 with a terminal one.
  if ((resp->status == 200) != terminal) return systemTenantContractError();
  return created;
}

base::Result<systemTenantCreateResult> validateSystemTenantCreateEvidence(const systemTenantResponse& response) {
  const Value* tenant = objectMember(response.data, "tenant");
  if (tenant == nullptr) return systemTenantContractError();
  // Absent members and members of another type read as "" and fail their check.
  auto tenantID = canonicalTenantID(request::stringMember(*tenant, "id"));
  if (!tenantID.ok()) return systemTenantContractError();

  std::string status = request::stringMember(response.data, "status");
  if (!isKnownSystemTenantProvisioningStatus(status)) return systemTenantContractError();

  // The expected path is built from the fixed template and the returned id. The body's `statusUrl`
  // and the Location header must both equal it as exact strings, so even an equivalent spelling is
  // refused and the server cannot steer polling elsewhere.
  auto expected = expandSystemTenantActionHref(systemTenantStatusHref, "{tenantId}", *tenantID);
  if (!expected.ok()) return expected.err();
  std::string statusURL = request::stringMember(response.data, "statusUrl");
  if (statusURL != *expected) return systemTenantContractError();
  if (firstHeaderValue(response.headers, "Location") != *expected) return systemTenantContractError();
  return systemTenantCreateResult{*tenantID, status, statusURL, response.data, response.headers};
}

// The result can hold data and an error together: a terminal failure or an answer that fails
// validation keeps its data so the caller can show it. A failed pause or request gives an error
// alone.
systemTenantClient::waitResult systemTenantClient::waitForProvisioning(
    const base::Context& ctx, const request::authenticatedEntrypointActionView& action,
    const systemTenantCreateResult& created, const systemTenantPoller& pause) const {
  // An empty `pause` selects the real sleep. The conditional yields a temporary, which the const
  // reference keeps alive until the function returns.
  const systemTenantPoller& poll = pause ? pause : systemTenantPoller(waitForSystemTenantPoll);
  auto path = expandSystemTenantActionHref(action.StatusHref, "{tenantId}", created.tenantID);
  // The path published by discovery has to lead to the same place as the one accepted at creation.
  if (!path.ok() || *path != created.statusURL) return {std::nullopt, systemTenantContractError()};
  // A creation that is already finished is answered from its own data, without a pause or a
  // request.
  if (isSystemTenantProvisioningTerminal(created.status)) {
    return {created.data, systemTenantTerminalError(created.status, created.data)};
  }

  base::Duration next = boundedSystemTenantRetryAfter(firstHeaderValue(created.headers, "Retry-After"),
                                                      systemTenantDefaultPause);
  for (;;) {
    // The pause comes before each request, the first one included, and starts from the creation's
    // Retry-After. There is no attempt count here: a deadline in `ctx` ends the wait through the
    // error this call returns.
    if (auto err = poll(ctx, next)) return {std::nullopt, err};
    auto resp = request(ctx, provisioningStatusLabel, "GET", *path, std::nullopt, {}, {200});
    if (!resp.ok()) return {std::nullopt, resp.err()};
    auto status = validateSystemTenantProvisioningData(resp->data, created.tenantID);
    if (!status.ok()) return {resp->data, status.err()};
    if (isSystemTenantProvisioningTerminal(*status)) {
      return {resp->data, systemTenantTerminalError(*status, resp->data)};
    }
    // Each answer sets the next pause; one without Retry-After returns to the default instead of
    // keeping the previous value.
    next = boundedSystemTenantRetryAfter(firstHeaderValue(resp->headers, "Retry-After"), systemTenantDefaultPause);
  }
}

base::Result<resolvedSystemTenantAction> resolveSystemTenantAction(const core::commandEnv& env,
                                                                   std::string_view operation) {
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sessionUnavailableError();
  auto view = request::fetchAuthenticatedResourceEntrypoints(env.ctx, env.a->httpClient.withoutRedirects(), *sess);
  if (!view.ok()) return safeSystemTenantError("tenant discovery", view.err());
  auto entry = requireSystemTenantEntrypoint(*view);
  if (!entry.ok()) return entry.err();
  auto action = requireSystemTenantAction(operation, *entry);
  if (!action.ok()) return action.err();
  // The session moves into the client only now, after discovery has used it.
  return resolvedSystemTenantAction{systemTenantClient{env.a, std::move(*sess)}, std::move(*action)};
}

base::Result<systemTenantClient> prepareSystemTenantStatusClient(const core::commandEnv& env) {
  auto sess = request::prepareResourceSession(env);
  if (!sess.ok()) return sessionUnavailableError();
  return systemTenantClient{env.a, std::move(*sess)};
}

base::Error waitForSystemTenantPoll(const base::Context& ctx, base::Duration pause) {
  auto remaining = ctx.remaining();
  // With 2 seconds left and a pause of 5, this sleeps 2 seconds and reports cancellation. With
  // exactly 5 left the full pause runs and succeeds, and a context without a deadline has no
  // `remaining` and skips this branch.
  if (remaining && *remaining < pause) {
    std::this_thread::sleep_for(*remaining);
    return core::newCLIError("tenant provisioning wait was canceled");
  }
  std::this_thread::sleep_for(pause);
  return base::Error();
}

base::Duration boundedSystemTenantRetryAfter(std::string_view value, base::Duration defaultPause) {
  std::string text = base::trimSpace(value);
  if (text.empty()) return defaultPause;
  // The header value is read as seconds, "7" becoming "7s". Text that does not parse and negative
  // numbers give the default, while other values, zero included, go on to the limits below.
  auto pause = base::parseDuration(text + "s");
  if (!pause.ok() || *pause < base::Duration::zero()) return defaultPause;
  if (*pause > systemTenantLongestPause) return systemTenantLongestPause;
  if (*pause < systemTenantShortestPause) return systemTenantShortestPause;
  return *pause;
}

base::Error systemTenantTerminalError(std::string_view status, const Value& /*data*/) {
  std::string s = base::trimSpace(status);
  if (s == "succeeded") return base::Error();
  if (s == "failed") {
    return core::newCLIError("tenant provisioning failed",
                             {"inspect the stable provisioning error code; do not repair the database directly"});
  }
  if (s == "blocked") {
    return core::newCLIError("tenant provisioning is blocked",
                             {"inspect the stable provisioning error code and resolve the reported prerequisite"});
  }
  // An unrecognised status ends as an error, so a status added later is not mistaken for success.
  return core::newCLIError("tenant provisioning returned an unknown terminal status");
}

base::Result<Value> fetchSystemTenants(const core::commandEnv& env) {
  auto resolved = resolveSystemTenantAction(env, "list");
  if (!resolved.ok()) return resolved.err();
  // These names refer to members of `resolved` and copy nothing, so it has to outlive them.
  const auto& [client, action] = *resolved;
  auto resp = client.request(env.ctx, "tenant list", action.Method, action.Href, std::nullopt, {}, {200});
  if (!resp.ok()) return resp.err();
  if (auto err = validateSystemTenantListData(resp->data)) return err;
  // The explicit move is needed because this is a member of a local object; a plain return would
  // copy the whole value.
  return std::move(resp->data);
}

base::Result<Value> fetchSystemTenant(const core::commandEnv& env, std::string_view tenantID) {
  auto resolved = resolveSystemTenantAction(env, "read");
  if (!resolved.ok()) return resolved.err();
  const auto& [client, action] = *resolved;
  auto path = expandSystemTenantActionHref(action.Href, "{id}", tenantID);
  if (!path.ok()) return path.err();
  auto resp = client.request(env.ctx, "tenant read", action.Method, *path, std::nullopt, {}, {200});
  if (!resp.ok()) return resp.err();
  // The requested id is passed along so that the answer is checked against the tenant that was
  // asked for.
  if (auto err = validateSystemTenantReadData(resp->data, tenantID)) return err;
  return std::move(resp->data);
}

base::Result<systemTenantCreation> createSystemTenant(const core::commandEnv& env,
                                                      const systemTenantCreateInput& input) {
  auto resolved = resolveSystemTenantAction(env, "create");
  if (!resolved.ok()) return resolved.err();
  auto created = resolved->client.create(env.ctx, input.name, input.slug, input.idempotencyKey, resolved->action);
  if (!created.ok()) return created.err();
  // The client and the action travel with the result, so the caller can go on to
  // waitForProvisioning in the same session.
  return systemTenantCreation{std::move(*resolved), std::move(*created)};
}

// Runs discovery but sends no creation. The payload follows the same rule as
// systemTenantClient::create, with the slug present only when it is not empty, so the two must
// change together for the plan to match what is sent.
base::Result<Value> planSystemTenantCreate(const core::commandEnv& env, const systemTenantCreateInput& input) {
  auto resolved = resolveSystemTenantAction(env, "create");
  if (!resolved.ok()) return resolved.err();
  const auto& action = resolved->action;
  Value payload = {{"name", input.name}};
  if (!input.slug.empty()) payload["slug"] = input.slug;
  return Value{{"contract", "tenant-administration/v1"},
               {"operation", "create-system-tenant"},
               {"entrypoint", std::string(systemTenantEntrypointID)},
               {"method", action.Method},
               {"href", action.Href},
               {"payload", std::move(payload)},
               {"idempotencyKey", input.idempotencyKey},
               {"statusHref", action.StatusHref},
               {"statusRequiredAnyScopes", action.StatusRequiredAnyScopes},
               {"requires", {{"approved", true}}}};
}

base::Result<request::apiCall> tenantProvisioningCall(std::string_view tenantID) {
  auto path = expandSystemTenantActionHref(systemTenantStatusHref, "{tenantId}", tenantID);
  if (!path.ok()) return path.err();
  return request::apiCall{"GET", std::move(*path)};
}

base::Result<Value> fetchSystemTenantProvisioning(const core::commandEnv& env, std::string_view tenantID) {
  auto client = prepareSystemTenantStatusClient(env);
  if (!client.ok()) return client.err();
  auto call = tenantProvisioningCall(tenantID);
  if (!call.ok()) return call.err();
  auto resp = client->request(env.ctx, "tenant provisioning status", call->method, call->path, std::nullopt, {}, {200});
  if (!resp.ok()) return resp.err();
  // Only the validity of the status matters here. A tenant whose provisioning failed or is blocked
  // is returned as ordinary data, whereas waitForProvisioning turns that into an error.
  if (auto status = validateSystemTenantProvisioningData(resp->data, tenantID); !status.ok()) return status.err();
  return std::move(resp->data);
}

}  // namespace corvi::system
