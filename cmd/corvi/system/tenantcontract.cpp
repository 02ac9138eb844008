/*
 * Decides whether what the server publishes and answers fits the one tenant contract this client
 * supports. Discovery is narrowed in two steps, first to the tenant entry and then to one of its
 * actions, whose path template is then expanded. Caller input is checked before a create, and
 * answer data is checked against the tenant it should describe. The functions keep no state; ids
 * are compared in canonical form, and most mismatches end in the same contract error.
 */
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/system/tenantcontract.h"

#include <array>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::system {

namespace {

using base::json::Value;
using request::authenticatedEntrypointActionView;
using request::authenticatedEntrypointView;

// The two lists must stay disjoint and together make up the known statuses. A word in neither is
// refused as unknown, so a new server status has to be added to one of them: "retry_wait" keeps a
// wait going, "blocked" ends it.
constexpr std::array<std::string_view, 3> inProgressStatuses{"pending", "running", "retry_wait"};
constexpr std::array<std::string_view, 3> terminalStatuses{"succeeded", "failed", "blocked"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

bool isBlank(std::string_view s) { return base::trimSpace(s).empty(); }

// True when the text member `key` is a tenant id whose canonical form is
// `tenantID`; an absent member or one of another type reads as "" and fails.
bool memberMatchesTenantID(const Value& data, std::string_view key, std::string_view tenantID) {
  auto id = canonicalTenantID(request::stringMember(data, key));
  // Only the member is made canonical here, so the caller must pass `tenantID` in canonical form
  // already; an upper-case argument would never match.
  return id.ok() && *id == tenantID;
}

// The one item whose trimmed id is `id`; none when there is none or several.
template <class Items>
const typename Items::value_type* onlyItemWithID(const Items& items, std::string_view id) {
  // Points into `items`, so the result is valid only as long as the view it came from; the callers
  // here return a copy.
  const typename Items::value_type* found = nullptr;
  for (const auto& item : items) {
    if (base::trimSpace(item.ID) != id) continue;
    // A duplicate is treated like an absence, since picking the first could follow the wrong one
    // of two differing items.
    if (found != nullptr) return nullptr;
    found = &item;
  }
  return found;
}

// Every field must equal the supported contract; an operation other than these three never
// matches.
bool matchesContractAction(std::string_view operation, const authenticatedEntrypointActionView& action) {
  if (operation == "list" || operation == "read") {
    std::string_view href = operation == "list" ? systemTenantsHref : systemTenantReadHref;
    // Metadata on a plain read would signal requirements the client does not implement, so its
    // mere presence fails the match.
    return action.Method == "GET" && action.Href == href && !hasSystemTenantActionMetadata(action);
  }
  if (operation == "create") {
    return action.Method == "POST" && action.Href == systemTenantsHref &&
           action.RequiredHeaders == std::vector<std::string>{"Idempotency-Key"} && action.AcceptedStatus == 202 &&
           action.ResponseHeaders == std::vector<std::string>{"Location", "Retry-After"} &&
           action.StatusHref == systemTenantStatusHref &&
           action.StatusRequiredAnyScopes == std::vector<std::string>{"tenants:read", "system_diagnostics:read"};
  }
  return false;
}

}  // namespace

base::Error systemTenantContractError() {
  return core::newCLIError("authenticated tenant discovery does not match the supported system tenant contract",
                           {"upgrade corvi and the server to compatible versions",
                            "stop instead of calling a guessed tenant administration path"});
}

base::Result<authenticatedEntrypointView> requireSystemTenantEntrypoint(
    const request::authenticatedEntrypointsView& view) {
  const authenticatedEntrypointView* found = onlyItemWithID(view.Entrypoints, systemTenantEntrypointID);
  // A missing or ambiguous entry is reported as unavailable to this session, while an entry that
  // is present but different is a version mismatch and gets the contract error below.
  if (found == nullptr) {
    return core::newCLIError(
        "system tenant administration is not available for the selected session",
        {"select an authenticated System Tenant profile with the required tenant scope",
         "do not infer a system path when the `system.tenants` discovery entry is absent"});
  }
  // Method and MetaHref must be blank on the entry itself; the methods are taken from its actions.
  if (found->Kind != "system-resource" || found->Href != systemTenantsHref || !isBlank(found->Method) ||
      !isBlank(found->MetaHref)) {
    return systemTenantContractError();
  }
  return *found;
}

base::Result<authenticatedEntrypointActionView> requireSystemTenantAction(std::string_view operation,
                                                                          const authenticatedEntrypointView& entry) {
  const authenticatedEntrypointActionView* found = onlyItemWithID(entry.Actions, operation);
  if (found == nullptr) {
    return core::newCLIError(
        base::format("system tenant `%s` action is not available for the selected session", operation),
        {"verify the effective System Tenant scopes and inspect authenticated discovery"});
  }
  if (!matchesContractAction(operation, *found)) return systemTenantContractError();
  return *found;
}

// These are the fields that only the create contract fills. An AcceptedStatus of 0 stands for none
// published.
bool hasSystemTenantActionMetadata(const authenticatedEntrypointActionView& action) {
  return !action.RequiredHeaders.empty() || action.AcceptedStatus != 0 || !action.ResponseHeaders.empty() ||
         !isBlank(action.StatusHref) || !action.StatusRequiredAnyScopes.empty();
}

base::Result<std::string> expandSystemTenantActionHref(std::string_view href, std::string_view placeholder,
                                                       std::string_view value) {
  // The empty placeholder is ruled out first. Exactly one occurrence is required, so that the
  // value lands in one known place.
  if (placeholder.empty() || base::count(href, placeholder) != 1) return systemTenantContractError();
  const std::size_t at = href.find(placeholder);
  // The template without its placeholder must hold no further brace: "/t/{id}/{part}" with "{id}"
  // leaves "/t//{part}" and is refused. The value is not part of this check.
  std::string rest = std::string(href.substr(0, at)) + std::string(href.substr(at + placeholder.size()));
  if (base::containsAny(rest, "{}")) return systemTenantContractError();
  // A "." or ".." segment would be resolved away and name another endpoint.
  if (value == "." || value == "..") return systemTenantContractError();
  return std::string(href.substr(0, at)) + base::url::pathEscape(value) +
         std::string(href.substr(at + placeholder.size()));
}

base::Result<std::string> canonicalUUID(std::string_view text) {
  auto id = base::uuid::parse(base::trimSpace(text));
  if (!id.ok()) return id.err();
  return id->string();
}

// Replaces the parser's own error with a fixed message, unlike canonicalUUID, which passes it on.
base::Result<std::string> canonicalTenantID(std::string_view text) {
  auto id = base::uuid::canonical(text);
  if (!id) return core::newCLIError("tenant ID must be a UUID");
  return *id;
}

base::Result<systemTenantCreateInput> validateSystemTenantCreateInput(std::string_view name, std::string_view slug,
                                                                     std::string_view idempotencyKey) {
  // Name and slug are trimmed, but the key is kept exactly as given: it is refused below when it
  // has outer blanks, because trimming it silently would send a key other than the one the caller
  // holds.
  systemTenantCreateInput input{base::trimSpace(name), base::trimSpace(slug), std::string(idempotencyKey)};
  // Counts characters, not bytes, so a name of 100 two-byte letters is still accepted.
  const std::size_t nameLength = base::runeCount(input.name);
  if (nameLength < 1 || nameLength > 100) {
    return core::newCLIError("tenant name is required and must be at most 100 characters");
  }
  const std::string& key = input.idempotencyKey;
  // Inner spaces are allowed, so "a b" passes, while "a\nb" fails: the key is sent as a header
  // value, which cannot hold a line break.
  if (isBlank(key) || base::trimSpace(key) != key || base::runeCount(key) > 255 || base::containsAny(key, "\r\n")) {
    return core::newCLIError(
        "idempotency key must contain 1 to 255 characters without surrounding whitespace or line breaks");
  }
  return input;
}

// An empty list passes; null does not.
base::Error validateSystemTenantListData(const Value& data) {
  return data.is_array() ? base::Error() : systemTenantContractError();
}

base::Error validateSystemTenantReadData(const Value& data, std::string_view tenantID) {
  return memberMatchesTenantID(data, "id", tenantID) ? base::Error() : systemTenantContractError();
}

base::Result<std::string> validateSystemTenantProvisioningData(const Value& data, std::string_view tenantID) {
  // The tenant is checked before the status, so the status of another tenant is never returned as
  // this one's.
  if (!memberMatchesTenantID(data, "tenantId", tenantID)) return systemTenantContractError();
  std::string status = systemTenantProvisioningStatus(data);
  if (!isKnownSystemTenantProvisioningStatus(status)) {
    return core::newCLIError("tenant provisioning returned an unknown status");
  }
  return status;
}

// A missing or non-text status gives "", which the known-status check then refuses.
std::string systemTenantProvisioningStatus(const Value& data) {
  return base::trimSpace(request::stringMember(data, "status"));
}

bool isKnownSystemTenantProvisioningStatus(std::string_view status) {
  std::string s = base::trimSpace(status);
  return oneOf(inProgressStatuses, s) || oneOf(terminalStatuses, s);
}

// Also false for an unknown status, so "not terminal" does not by itself mean that provisioning is
// still running.
bool isSystemTenantProvisioningTerminal(std::string_view status) {
  return oneOf(terminalStatuses, base::trimSpace(status));
}

// Builds a new message instead of wrapping `err`. Only the HTTP status and a filtered code
// survive; any error that is not an HTTP status error becomes the single connection message, its
// own text dropped.
base::Error safeSystemTenantError(std::string_view label, const base::Error& err) {
  if (const auto* status = base::as<core::httpStatusError>(err)) {
    std::string code = safeSystemTenantErrorCode(status->Meta.ErrorCode);
    if (code.empty()) return core::newCLIError(base::format("%s did not complete (HTTP %d)", label, status->StatusCode));
    return core::newCLIError(
        base::format("%s did not complete (HTTP %d, error code %s)", label, status->StatusCode, code));
  }
  return core::newCLIError(
      std::string(label) + " could not reach the configured Corvane server",
      {"verify the selected host, TLS trust and authenticated profile without exposing transport details"});
}

std::string safeSystemTenantErrorCode(std::string_view code) {
  std::string c = base::trimSpace(code);
  // The emptiness test must come before c[0]. The first character has to be a capital letter, so
  // "SCOPE_MISSING" is kept while "db_down" and "4XX" give "".
  if (c.empty() || c.size() > 128 || c[0] < 'A' || c[0] > 'Z') return "";
  for (char ch : c) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return "";
  }
  return c;
}

}  // namespace corvi::system
