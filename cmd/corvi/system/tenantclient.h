// The system tenant client: tenant requests with fixed headers and the
// session cookie, never following a redirect, accepting only the statuses
// the caller names and insisting on the JSON envelope; the idempotent
// create with its evidence checks and the provisioning wait.
//
// The agent tool server calls these directly; keep command-tree types out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/headers.h"
#include "cmd/corvi/request/call.h"
#include "cmd/corvi/request/resourcediscovery.h"
#include "cmd/corvi/request/session.h"
#include "cmd/corvi/system/tenantcontract.h"

namespace corvi::system {

inline constexpr base::Duration systemTenantDefaultPause = std::chrono::seconds(2);
inline constexpr base::Duration systemTenantLongestPause = std::chrono::seconds(30);
// A server that keeps answering "running" with a tiny Retry-After must not
// drive a tight request loop.
inline constexpr base::Duration systemTenantShortestPause = std::chrono::seconds(1);

struct systemTenantResponse {
  base::json::Value data;  // the envelope's data member
  core::headerMap headers;
  int status = 0;
  core::responseMeta meta;
};

struct systemTenantCreateResult {
  std::string tenantID;   // canonical
  std::string status;     // as sent
  std::string statusURL;  // as sent
  base::json::Value data;
  core::headerMap headers;
};

// Pauses before a poll; an error ends the wait.
using systemTenantPoller = std::function<base::Error(const base::Context& ctx, base::Duration pause)>;

struct systemTenantClient {
  core::app* a = nullptr;
  request::resourceSessionContext session;

  // One request to `path` (relative to the session's base URL). `body`,
  // when given, is sent as JSON.
  base::Result<systemTenantResponse> request(const base::Context& ctx, std::string_view label,
                                             std::string_view method, std::string_view path,
                                             const std::optional<base::json::Value>& body,
                                             const core::headerMap& headers,
                                             const std::vector<int>& acceptedStatuses) const;

  // Creates a tenant with the outputs of validateSystemTenantCreateInput.
  base::Result<systemTenantCreateResult> create(const base::Context& ctx, std::string_view name,
                                                std::string_view slug, std::string_view idempotencyKey,
                                                const request::authenticatedEntrypointActionView& action) const;

  // Polls until provisioning ends. `data` is the last status data (the
  // create data when no poll was needed), none when the wait ended before
  // a status answer could be checked.
  struct waitResult {
    std::optional<base::json::Value> data;
    base::Error err;
  };
  waitResult waitForProvisioning(const base::Context& ctx, const request::authenticatedEntrypointActionView& action,
                                 const systemTenantCreateResult& created,
                                 const systemTenantPoller& pause = nullptr) const;
};

struct resolvedSystemTenantAction {
  systemTenantClient client;
  request::authenticatedEntrypointActionView action;  // as published
};

// Reads the session's authenticated discovery and resolves `operation`
// ("list", "read" or "create") against the supported contract.
base::Result<resolvedSystemTenantAction> resolveSystemTenantAction(const core::commandEnv& env,
                                                                   std::string_view operation);
// A client for the fixed provisioning status path, without discovery.
base::Result<systemTenantClient> prepareSystemTenantStatusClient(const core::commandEnv& env);

// The tenant operations of both front ends, each through the discovered
// action and with its answer checked; tenant ids are canonical. The list
// and read return the answer's data.
base::Result<base::json::Value> fetchSystemTenants(const core::commandEnv& env);
base::Result<base::json::Value> fetchSystemTenant(const core::commandEnv& env, std::string_view tenantID);

// The create with what the provisioning wait needs next.
struct systemTenantCreation {
  resolvedSystemTenantAction resolved;
  systemTenantCreateResult created;
};
base::Result<systemTenantCreation> createSystemTenant(const core::commandEnv& env,
                                                      const systemTenantCreateInput& input);
// The exact create request as a descriptor to approve; nothing is sent
// but discovery.
base::Result<base::json::Value> planSystemTenantCreate(const core::commandEnv& env,
                                                       const systemTenantCreateInput& input);

// The fixed provisioning status request of one tenant.
base::Result<request::apiCall> tenantProvisioningCall(std::string_view tenantID);
// That request through the status client, its data checked: the status
// must be a known one and name the tenant.
base::Result<base::json::Value> fetchSystemTenantProvisioning(const core::commandEnv& env,
                                                              std::string_view tenantID);

base::Result<systemTenantCreateResult> validateSystemTenantCreateEvidence(const systemTenantResponse& response);

// A pause for the wait: the context's deadline ends it with
// "tenant provisioning wait was canceled".
base::Error waitForSystemTenantPoll(const base::Context& ctx, base::Duration pause);
// The server's Retry-After in seconds, held between the shortest and the
// longest pause; the default when it is blank, unreadable or negative.
base::Duration boundedSystemTenantRetryAfter(std::string_view value, base::Duration defaultPause);
base::Error systemTenantTerminalError(std::string_view status, const base::json::Value& data);

}  // namespace corvi::system
