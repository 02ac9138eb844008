/*
 * Provides the tools for system artifact releases and for tenant administration. A handler
 * receives the environment and the JSON arguments, checks the arguments it needs, and only then
 * makes the request, so bad input ends in an argument error before anything is sent. Artifact
 * requests all go through callSystemArtifact, which rewrites HTTP failures, while tenant requests
 * go to the functions of the system namespace. Both paths return a JSON value or an error, which
 * jsonResult turns into the tool's answer. The artifact tools are meant to be used in order: plan,
 * apply by plan id, then read the run.
 */
#include "cmd/corvi/mcp/systemtools.h"

#include "base/format.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/toolrow.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/system/init.h"
#include "cmd/corvi/system/tenantclient.h"
#include "cmd/corvi/system/tenantcontract.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

// ---- artifacts ----

base::Result<Value> systemArtifactPlan(const core::commandEnv& env, const Value& args) {
  auto artifact = requiredString(args, "artifact");
  if (!artifact.ok()) return artifact.err();
  // The call is built and handed over as a result, so a failure to build it comes back through
  // callSystemArtifact like any other error.
  return callSystemArtifact(env, system::systemInitPlanCall(*artifact));
}

base::Result<Value> systemArtifactApply(const core::commandEnv& env, const Value& args) {
  // The id goes into the request in its canonical form, not as the caller typed it.
  auto planID = requiredUUIDArgument(args, "planId");
  if (!planID.ok()) return planID.err();
  return callSystemArtifact(env, system::systemInitApplyCall(*planID));
}

base::Result<Value> systemArtifactRun(const core::commandEnv& env, const Value& args) {
  auto runID = requiredUUIDArgument(args, "runId");
  if (!runID.ok()) return runID.err();
  return callSystemArtifact(env, system::systemInitRunCall(*runID));
}

// ---- tenants ----

base::Result<Value> systemTenantRead(const core::commandEnv& env, const Value& args) {
  auto tenantID = requiredSystemTenantUUIDArgument(args, "tenantId");
  if (!tenantID.ok()) return tenantID.err();
  return system::fetchSystemTenant(env, *tenantID);
}

base::Result<Value> systemTenantCreatePlan(const core::commandEnv& env, const Value& args) {
  // Uses the same parser as the create itself, so input refused there is refused here with the
  // same message.
  auto input = systemTenantCreateInputFromMCP(args);
  if (!input.ok()) return input.err();
  return system::planSystemTenantCreate(env, *input);
}

base::Result<Value> systemTenantCreate(const core::commandEnv& env, const Value& args) {
  auto input = systemTenantCreateInputFromMCP(args);
  if (!input.ok()) return input.err();
  auto creation = system::createSystemTenant(env, *input);
  if (!creation.ok()) return creation.err();
  // Only the response data is passed on; the rest of the creation result is dropped. The explicit
  // move is needed because a member of a local is not moved implicitly on return.
  return std::move(creation->created.data);
}

base::Result<Value> systemTenantProvisioningStatus(const core::commandEnv& env, const Value& args) {
  auto tenantID = requiredSystemTenantUUIDArgument(args, "tenantId");
  if (!tenantID.ok()) return tenantID.err();
  return system::fetchSystemTenantProvisioning(env, *tenantID);
}

// The create input; the create itself adds the approval of the plan descriptor.
Value systemTenantCreateInputSchema(bool approval) {
  mcpcontract::schemaProperties required = {
      {"name", mcpcontract::stringSchema("Tenant name, required and at most 100 characters.")},
      {"idempotencyKey", mcpcontract::stringSchema("Stable caller-owned key for this exact create payload, at most "
                                                   "255 characters.")}};
  if (approval) {
    required.push_back(
        mcpcontract::approvedProperty("Must be true after explicit user approval of this exact plan descriptor."));
  }
  return mcpcontract::inputSchema(std::move(required),
                                  {{"slug", mcpcontract::stringSchema("Optional tenant slug.")}});
}

Value systemTenantIDSchema(std::string_view description) {
  return mcpcontract::inputSchema({{"tenantId", mcpcontract::stringSchema(description)}});
}

}  // namespace

// Reads a required string and returns its canonical UUID. A missing value keeps the error of
// requiredString, while a malformed one gets a message naming the argument, such as "planId must
// be a UUID", in place of the parser's own error.
base::Result<std::string> requiredUUIDArgument(const Value& args, std::string_view key) {
  auto value = requiredString(args, key);
  if (!value.ok()) return value;
  auto canonical = system::canonicalUUID(*value);
  if (!canonical.ok()) return mcpcontract::NewArgumentError(std::string(key) + " must be a UUID");
  return canonical;
}

// Same steps as requiredUUIDArgument, but the value must pass canonicalTenantID, the check for
// tenant ids. Tenant tools should use this one, even though both report a malformed value in the
// same words.
base::Result<std::string> requiredSystemTenantUUIDArgument(const Value& args, std::string_view key) {
  auto value = requiredString(args, key);
  if (!value.ok()) return value;
  auto canonical = system::canonicalTenantID(*value);
  if (!canonical.ok()) return mcpcontract::NewArgumentError(std::string(key) + " must be a UUID");
  return canonical;
}

// Turns tool arguments into a validated create input, for both planning and creating. The checks
// run in order: name, idempotencyKey, then the combined validation, and the first failure is the
// one reported.
base::Result<system::systemTenantCreateInput> systemTenantCreateInputFromMCP(const Value& args) {
  auto name = requiredString(args, "name");
  if (!name.ok()) return name.err();
  // Members are looked up only when args is an object; otherwise the end iterator stands in and
  // the next test reports the key as required.
  auto key = args.is_object() ? args.find("idempotencyKey") : args.end();
  if (!args.is_object() || key == args.end()) return mcpcontract::NewArgumentError("idempotencyKey is required");
  // A key that is present but unusable gets its own message: {"name":"Acme"} yields
  // "idempotencyKey is required", while adding "idempotencyKey":7 yields "must be a non-empty
  // string". The type test has to come first, because get_ref is valid only on a string.
  if (!key->is_string() || key->get_ref<const std::string&>().empty()) {
    return mcpcontract::NewArgumentError("idempotencyKey must be a non-empty string");
  }
  std::string slug = optionalString(args, "slug", "");
  auto valid = system::validateSystemTenantCreateInput(*name, slug, key->get_ref<const std::string&>());
  // The validator's message is kept but rewrapped as an argument error, so the caller sees it as a
  // fault in the input, like the checks above.
  if (!valid.ok()) return mcpcontract::NewArgumentError(valid.err().message());
  return valid;
}

// Sends an artifact request and returns its JSON answer. It accepts a result instead of a plain
// call so that the handlers can pass the output of a call builder directly; if building failed,
// that error is returned and nothing is sent.
base::Result<Value> callSystemArtifact(const core::commandEnv& env, const base::Result<request::apiCall>& call) {
  if (!call.ok()) return call.err();
  auto answer = callCorvane(env, *call);
  if (answer.ok()) return std::move(*answer);
  const auto* status = base::as<core::httpStatusError>(answer.err());
  // Only HTTP status errors are reworded below. Any other failure is returned unchanged.
  if (!status) return answer.err();
  // The server's code is shown only in the shape the tenant tools allow:
  // anything else could carry server text to the agent.
  std::string message = base::format("system artifact request failed with HTTP %d", status->StatusCode);
  std::string code = system::safeSystemTenantErrorCode(status->Meta.ErrorCode);
  // An empty code means there is none to show. A 409 whose code passes the filter as
  // "plan_expired" gives "system artifact request failed with HTTP 409: plan_expired"; without a
  // code the message ends after 409.
  if (!code.empty()) message += ": " + code;
  return core::newCLIError(std::move(message));
}

// Builds the artifact family: the runbook, status, plan, apply and run. Only plan and apply set a
// gate; the others keep the default of toolRow. The handlers capture nothing and get the
// environment on each call, so they hold no state between calls.
std::vector<Tool> systemArtifactTools(const corviMCPServer& server) {
  using mcpcontract::toolGate;
  std::vector<toolRow> rows;
  rows.push_back({.name = "corvane_system_artifacts_skill",
                  .title = "Corvane System Artifact Release Skill",
                  .description = "Return the agent-oriented workflow for safely planning, applying, and verifying "
                                 "global system artifact releases.",
                  .handler = skillTextHandler("system-artifacts")});
  rows.push_back({.name = "corvane_system_artifacts_status",
                  .title = "System Artifact Status",
                  .description = "Read the authoritative managed state of global system artifacts without mutation.",
                  .handler = [](const core::commandEnv& env, const Value&) {
                    return jsonResult(callSystemArtifact(env, system::systemInitStatusCall()));
                  }});
  rows.push_back({.name = "corvane_system_artifacts_plan",
                  .title = "Plan System Artifact Release",
                  .description = "Create an expiring server-side plan for exactly one global system artifact "
                                 "without activating it.",
                  .input = mcpcontract::inputSchema(
                      {{"artifact", mcpcontract::stringSchema("System artifact key returned by the status tool.")}}),
                  // The server stores the plan; only applying it needs approval.
                  .gate = toolGate::mutating,
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return jsonResult(systemArtifactPlan(env, args));
                  }});
  // The handler reads only planId and does not look at the approval itself. The approved property
  // in the schema and the approval gate therefore belong together, and neither should be removed
  // alone.
  rows.push_back({.name = "corvane_system_artifacts_apply",
                  .title = "Apply System Artifact Plan",
                  .description = "Apply exactly one persisted system artifact plan. Use only after explicit user "
                                 "approval of that plan.",
                  .input = mcpcontract::inputSchema(
                      {{"planId", mcpcontract::stringSchema("Persisted system artifact plan UUID.")},
                       mcpcontract::approvedProperty("Must be true after explicit user approval of this exact plan.")}),
                  .gate = toolGate::approval,
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return jsonResult(systemArtifactApply(env, args));
                  }});
  // Follows up an apply by its run id, which is a different id from the planId that apply takes.
  rows.push_back({.name = "corvane_system_artifacts_run",
                  .title = "Read System Artifact Run",
                  .description = "Read one system artifact apply run and its safe terminal status or error code.",
                  .input = mcpcontract::inputSchema(
                      {{"runId", mcpcontract::stringSchema("System artifact apply run UUID.")}}),
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return jsonResult(systemArtifactRun(env, args));
                  }});
  return toolsOf(server, std::move(rows));
}

// Builds the tenant family: the runbook, list, read, create plan, create and provisioning status.
// Create is the only row here that sets a gate.
std::vector<Tool> systemTenantTools(const corviMCPServer& server) {
  std::vector<toolRow> rows;
  rows.push_back({.name = "corvane_tenant_administration_skill",
                  .title = "Corvane Tenant Administration Skill",
                  .description = "Return the version-bound discovery-first tenant administration workflow.",
                  .handler = skillTextHandler("tenant-administration")});
  rows.push_back({.name = "corvane_system_tenants_list",
                  .title = "List System Tenants",
                  .description = "List tenants through the authenticated system.tenants discovery action.",
                  .handler = [](const core::commandEnv& env, const Value&) {
                    return jsonResult(system::fetchSystemTenants(env));
                  }});
  rows.push_back({.name = "corvane_system_tenant_read",
                  .title = "Read System Tenant",
                  .description = "Read one tenant through the authenticated system.tenants discovery action.",
                  .input = systemTenantIDSchema("Tenant UUID returned by the system tenant list."),
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return jsonResult(systemTenantRead(env, args));
                  }});
  // No gate is set, unlike the artifact plan, which is marked mutating because the server stores
  // it. This plan only returns a descriptor.
  rows.push_back({.name = "corvane_system_tenant_create_plan",
                  .title = "Plan System Tenant Creation",
                  .description = "Validate discovery and return the exact tenant create descriptor without mutation.",
                  .input = systemTenantCreateInputSchema(false),
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return jsonResult(systemTenantCreatePlan(env, args));
                  }});
  // Takes the same fields as the plan plus the approval, so the planned input can be sent again
  // unchanged. As with the artifact apply, the handler does not read the approval, which leaves it
  // to the schema and the gate.
  rows.push_back({.name = "corvane_system_tenant_create",
                  .title = "Create System Tenant",
                  .description = "Create a tenant only after explicit approval of the exact plan descriptor.",
                  .input = systemTenantCreateInputSchema(true),
                  .gate = mcpcontract::toolGate::approval,
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return jsonResult(systemTenantCreate(env, args));
                  }});
  // Takes the tenant id, not an id of the create request, so it works for a tenant found through
  // the list as well as for one just created.
  rows.push_back({.name = "corvane_system_tenant_provisioning_status",
                  .title = "Read Tenant Provisioning Status",
                  .description = "Read the authoritative status through the existing tenant provisioning contract.",
                  .input = systemTenantIDSchema("Tenant UUID returned by create or list."),
                  .handler = [](const core::commandEnv& env, const Value& args) {
                    return jsonResult(systemTenantProvisioningStatus(env, args));
                  }});
  return toolsOf(server, std::move(rows));
}

}  // namespace corvi::mcp
