// The one tenant administration contract this client supports. Tenant
// operations are never sent to assumed paths: they are taken from the
// session's authenticated discovery and used only when every published
// detail matches. Also the rules around it: canonical tenant ids, href
// templates, create input, the shape of the server's answers and failure
// texts that leak neither server messages nor transport details.
//
// The agent tool server calls these directly; keep command-tree types out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/request/resourcediscovery.h"

namespace corvi::system {

inline constexpr std::string_view systemTenantEntrypointID = "system.tenants";
inline constexpr std::string_view systemTenantsHref = "/api/v1/system/tenants";
inline constexpr std::string_view systemTenantReadHref = "/api/v1/system/tenants/{id}";
inline constexpr std::string_view systemTenantStatusHref = "/api/v1/system/tenants/{tenantId}/provisioning";

// "authenticated tenant discovery does not match the supported system tenant contract".
base::Error systemTenantContractError();

// The one entry whose trimmed id is "system.tenants", matched against the contract.
base::Result<request::authenticatedEntrypointView> requireSystemTenantEntrypoint(
    const request::authenticatedEntrypointsView& view);
// The one action of the entry for "list", "read" or "create", matched
// exactly; returned as published.
base::Result<request::authenticatedEntrypointActionView> requireSystemTenantAction(
    std::string_view operation, const request::authenticatedEntrypointView& entry);
bool hasSystemTenantActionMetadata(const request::authenticatedEntrypointActionView& action);

// The template with its one `placeholder` replaced by `value` escaped as
// one path segment; any other shape is the contract error.
base::Result<std::string> expandSystemTenantActionHref(std::string_view href, std::string_view placeholder,
                                                       std::string_view value);

// The lower-case 36-character form of a trimmed UUID in any usual textual
// form (hyphenated, in braces, behind "urn:uuid:", 32 bare digits); the
// nil UUID passes. The error is the parser's.
base::Result<std::string> canonicalUUID(std::string_view text);
// canonicalUUID, refusing the nil UUID: "tenant ID must be a UUID".
base::Result<std::string> canonicalTenantID(std::string_view text);

struct systemTenantCreateInput {
  std::string name;            // trimmed
  std::string slug;            // trimmed; empty for none
  std::string idempotencyKey;  // unchanged
};
base::Result<systemTenantCreateInput> validateSystemTenantCreateInput(std::string_view name, std::string_view slug,
                                                                     std::string_view idempotencyKey);

// Shape checks of answer data; tenant ids are canonical.
base::Error validateSystemTenantListData(const base::json::Value& data);
base::Error validateSystemTenantReadData(const base::json::Value& data, std::string_view tenantID);
// The trimmed status, one of the six known ones.
base::Result<std::string> validateSystemTenantProvisioningData(const base::json::Value& data,
                                                               std::string_view tenantID);

std::string systemTenantProvisioningStatus(const base::json::Value& data);
bool isKnownSystemTenantProvisioningStatus(std::string_view status);
bool isSystemTenantProvisioningTerminal(std::string_view status);

// The failure of step `label` ("tenant list", ...) in words safe to show:
// an HTTP status and a well-formed error code at most.
base::Error safeSystemTenantError(std::string_view label, const base::Error& err);
// The trimmed code when it is 1 to 128 of A-Z, 0-9 and "_" led by a letter; else "".
std::string safeSystemTenantErrorCode(std::string_view code);

}  // namespace corvi::system
