#include "cmd/corvi/mcp/systemtools.h"

#include "base/format.h"
#include "base/url.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/skills.h"
#include "cmd/corvi/mcp/transport.h"
#include "cmd/corvi/system/tenantclient.h"
#include "cmd/corvi/system/tenantcontract.h"

namespace corvi::mcp {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

namespace {

constexpr std::string_view systemInitPath = "/api/v1/system/system-init";

Tool systemTool(std::string name, std::string title, std::string description, Value inputSchema,
                mcpcontract::Handler call) {
  Tool tool;
  tool.Name = std::move(name);
  tool.Title = std::move(title);
  tool.Description = std::move(description);
  tool.InputSchema = std::move(inputSchema);
  tool.Call = std::move(call);
  return tool;
}

Value systemNoArguments() {
  return Value::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
}

base::Result<toolValue> systemJSONResult(base::Result<Value> value) {
  if (!value.ok()) return value.err();
  return toolValue::json(*value);
}

// ---- artifacts ----

base::Result<Value> systemArtifactPlan(const core::commandEnv& env, const Value& args) {
  auto artifact = requiredString(args, "artifact");
  if (!artifact.ok()) return artifact.err();
  return callSystemArtifact(env, "POST", std::string(systemInitPath) + "/plans", Value{{"artifact", *artifact}});
}

base::Result<Value> systemArtifactApply(const core::commandEnv& env, const Value& args) {
  if (auto err = mcpcontract::RequireApproval(args)) return err;
  auto planID = requiredUUIDArgument(args, "planId");
  if (!planID.ok()) return planID.err();
  return callSystemArtifact(env, "POST",
                            std::string(systemInitPath) + "/plans/" + base::url::pathEscape(*planID) + "/apply");
}

base::Result<Value> systemArtifactRun(const core::commandEnv& env, const Value& args) {
  auto runID = requiredUUIDArgument(args, "runId");
  if (!runID.ok()) return runID.err();
  return callSystemArtifact(env, "GET", std::string(systemInitPath) + "/runs/" + base::url::pathEscape(*runID));
}

// ---- tenants ----

base::Result<Value> systemTenantsList(const core::commandEnv& env) {
  auto resolved = system::resolveSystemTenantAction(env, "list");
  if (!resolved.ok()) return resolved.err();
  auto resp = resolved->client.request(env.ctx, "tenant list", resolved->action.Method, resolved->action.Href,
                                       std::nullopt, {}, {200});
  if (!resp.ok()) return resp.err();
  if (auto err = system::validateSystemTenantListData(resp->data)) return err;
  return std::move(resp->data);
}

base::Result<Value> systemTenantRead(const core::commandEnv& env, const Value& args) {
  auto tenantID = requiredSystemTenantUUIDArgument(args, "tenantId");
  if (!tenantID.ok()) return tenantID.err();
  auto resolved = system::resolveSystemTenantAction(env, "read");
  if (!resolved.ok()) return resolved.err();
  auto path = system::expandSystemTenantActionHref(resolved->action.Href, "{id}", *tenantID);
  if (!path.ok()) return path.err();
  auto resp =
      resolved->client.request(env.ctx, "tenant read", resolved->action.Method, *path, std::nullopt, {}, {200});
  if (!resp.ok()) return resp.err();
  if (auto err = system::validateSystemTenantReadData(resp->data, *tenantID)) return err;
  return std::move(resp->data);
}

base::Result<Value> systemTenantCreatePlan(const core::commandEnv& env, const Value& args) {
  auto input = systemTenantCreateInputFromMCP(args);
  if (!input.ok()) return input.err();
  auto resolved = system::resolveSystemTenantAction(env, "create");
  if (!resolved.ok()) return resolved.err();
  const auto& action = resolved->action;
  Value payload = {{"name", input->name}};
  if (!input->slug.empty()) payload["slug"] = input->slug;
  return Value{{"contract", "tenant-administration/v1"},
               {"operation", "create-system-tenant"},
               {"entrypoint", std::string(system::systemTenantEntrypointID)},
               {"method", action.Method},
               {"href", action.Href},
               {"payload", std::move(payload)},
               {"idempotencyKey", input->idempotencyKey},
               {"statusHref", action.StatusHref},
               {"statusRequiredAnyScopes", action.StatusRequiredAnyScopes},
               {"requires", {{"approved", true}}}};
}

base::Result<Value> systemTenantCreate(const core::commandEnv& env, const Value& args) {
  if (auto err = mcpcontract::RequireApproval(args)) return err;
  auto input = systemTenantCreateInputFromMCP(args);
  if (!input.ok()) return input.err();
  auto resolved = system::resolveSystemTenantAction(env, "create");
  if (!resolved.ok()) return resolved.err();
  auto created =
      resolved->client.create(env.ctx, input->name, input->slug, input->idempotencyKey, resolved->action);
  if (!created.ok()) return created.err();
  return std::move(created->data);
}

base::Result<Value> systemTenantProvisioningStatus(const core::commandEnv& env, const Value& args) {
  auto tenantID = requiredSystemTenantUUIDArgument(args, "tenantId");
  if (!tenantID.ok()) return tenantID.err();
  auto client = system::prepareSystemTenantStatusClient(env);
  if (!client.ok()) return client.err();
  auto path = system::expandSystemTenantActionHref(system::systemTenantStatusHref, "{tenantId}", *tenantID);
  if (!path.ok()) return path.err();
  auto resp = client->request(env.ctx, "tenant provisioning status", "GET", *path, std::nullopt, {}, {200});
  if (!resp.ok()) return resp.err();
  auto status = system::validateSystemTenantProvisioningData(resp->data, *tenantID);
  if (!status.ok()) return status.err();
  return std::move(resp->data);
}

Value systemTenantCreateInputSchema(bool approval) {
  Value schema = Value::parse(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string", "description": "Tenant name, required and at most 100 characters."},
      "slug": {"type": "string", "description": "Optional tenant slug."},
      "idempotencyKey": {"type": "string",
                         "description": "Stable caller-owned key for this exact create payload, at most 255 characters."}
    },
    "additionalProperties": false,
    "required": ["name", "idempotencyKey"]
  })");
  if (approval) {
    schema["properties"]["approved"] = {
        {"type", "boolean"}, {"description", "Must be true after explicit user approval of this exact plan descriptor."}};
    schema["required"].push_back("approved");
  }
  return schema;
}

Value systemTenantIDSchema(std::string_view description) {
  Value schema = Value::parse(R"({"type":"object","additionalProperties":false,"required":["tenantId"]})");
  schema["properties"] = {{"tenantId", {{"type", "string"}, {"description", std::string(description)}}}};
  return schema;
}

}  // namespace

base::Result<std::string> requiredUUIDArgument(const Value& args, std::string_view key) {
  auto value = requiredString(args, key);
  if (!value.ok()) return value;
  auto canonical = system::canonicalUUID(*value);
  if (!canonical.ok()) return mcpcontract::NewArgumentError(std::string(key) + " must be a UUID");
  return canonical;
}

base::Result<std::string> requiredSystemTenantUUIDArgument(const Value& args, std::string_view key) {
  auto value = requiredString(args, key);
  if (!value.ok()) return value;
  auto canonical = system::canonicalTenantID(*value);
  if (!canonical.ok()) return mcpcontract::NewArgumentError(std::string(key) + " must be a UUID");
  return canonical;
}

base::Result<systemTenantCreateArguments> systemTenantCreateInputFromMCP(const Value& args) {
  auto name = requiredString(args, "name");
  if (!name.ok()) return name.err();
  auto key = args.is_object() ? args.find("idempotencyKey") : args.end();
  if (!args.is_object() || key == args.end()) return mcpcontract::NewArgumentError("idempotencyKey is required");
  if (!key->is_string() || key->get_ref<const std::string&>().empty()) {
    return mcpcontract::NewArgumentError("idempotencyKey must be a non-empty string");
  }
  std::string slug = optionalString(args, "slug", "");
  auto valid = system::validateSystemTenantCreateInput(*name, slug, key->get_ref<const std::string&>());
  if (!valid.ok()) return mcpcontract::NewArgumentError(valid.err().message());
  return systemTenantCreateArguments{std::move(valid->name), std::move(valid->slug),
                                     std::move(valid->idempotencyKey)};
}

base::Result<Value> callSystemArtifact(const core::commandEnv& env, std::string_view method, std::string_view path,
                                       const std::optional<Value>& body) {
  auto answer = callCorvaneWithHeaders(env, method, path, body);
  if (answer.ok()) return std::move(answer->value);
  const auto* status = base::as<core::httpStatusError>(answer.err());
  if (!status) return answer.err();
  // The server's code is shown only in the shape the tenant tools allow:
  // anything else could carry server text to the agent.
  std::string message = base::format("system artifact request failed with HTTP %d", status->StatusCode);
  std::string code = system::safeSystemTenantErrorCode(status->Meta.ErrorCode);
  if (!code.empty()) message += ": " + code;
  return core::newCLIError(std::move(message));
}

std::vector<Tool> systemArtifactTools(const corviMCPServer& server) {
  const corviMCPServer* s = &server;
  std::vector<Tool> tools;
  tools.push_back(skillTextTool(
      "corvane_system_artifacts_skill", "Corvane System Artifact Release Skill",
      "Return the agent-oriented workflow for safely planning, applying, and verifying global system artifact "
      "releases.",
      "system-artifacts"));
  tools.push_back(systemTool("corvane_system_artifacts_status", "System Artifact Status",
                             "Read the authoritative managed state of global system artifacts without mutation.",
                             systemNoArguments(), [s](const base::Context& ctx, const Value&) {
                               return systemJSONResult(callSystemArtifact(
                                   s->callEnv(ctx), "GET", std::string(systemInitPath) + "/status"));
                             }));
  Tool plan = systemTool(
      "corvane_system_artifacts_plan", "Plan System Artifact Release",
      "Create an expiring server-side plan for exactly one global system artifact without activating it.",
      Value::parse(R"({"type":"object","properties":{"artifact":{"type":"string",
          "description":"System artifact key returned by the status tool."}},
          "additionalProperties":false,"required":["artifact"]})"),
      [s](const base::Context& ctx, const Value& args) {
        return systemJSONResult(systemArtifactPlan(s->callEnv(ctx), args));
      });
  plan.Mutating = true;  // the server stores the plan; only applying it needs approval
  tools.push_back(std::move(plan));
  tools.push_back(systemTool(
      "corvane_system_artifacts_apply", "Apply System Artifact Plan",
      "Apply exactly one persisted system artifact plan. Use only after explicit user approval of that plan.",
      Value::parse(R"({"type":"object","properties":{
          "planId":{"type":"string","description":"Persisted system artifact plan UUID."},
          "approved":{"type":"boolean","description":"Must be true after explicit user approval of this exact plan."}},
          "additionalProperties":false,"required":["planId","approved"]})"),
      [s](const base::Context& ctx, const Value& args) {
        return systemJSONResult(systemArtifactApply(s->callEnv(ctx), args));
      }));
  tools.push_back(systemTool(
      "corvane_system_artifacts_run", "Read System Artifact Run",
      "Read one system artifact apply run and its safe terminal status or error code.",
      Value::parse(R"({"type":"object","properties":{"runId":{"type":"string","description":"System artifact apply run UUID."}},
          "additionalProperties":false,"required":["runId"]})"),
      [s](const base::Context& ctx, const Value& args) {
        return systemJSONResult(systemArtifactRun(s->callEnv(ctx), args));
      }));
  return tools;
}

std::vector<Tool> systemTenantTools(const corviMCPServer& server) {
  const corviMCPServer* s = &server;
  std::vector<Tool> tools;
  tools.push_back(skillTextTool("corvane_tenant_administration_skill", "Corvane Tenant Administration Skill",
                                "Return the version-bound discovery-first tenant administration workflow.",
                                "tenant-administration"));
  tools.push_back(systemTool("corvane_system_tenants_list", "List System Tenants",
                             "List tenants through the authenticated system.tenants discovery action.",
                             systemNoArguments(), [s](const base::Context& ctx, const Value&) {
                               return systemJSONResult(systemTenantsList(s->callEnv(ctx)));
                             }));
  tools.push_back(systemTool("corvane_system_tenant_read", "Read System Tenant",
                             "Read one tenant through the authenticated system.tenants discovery action.",
                             systemTenantIDSchema("Tenant UUID returned by the system tenant list."),
                             [s](const base::Context& ctx, const Value& args) {
                               return systemJSONResult(systemTenantRead(s->callEnv(ctx), args));
                             }));
  tools.push_back(systemTool("corvane_system_tenant_create_plan", "Plan System Tenant Creation",
                             "Validate discovery and return the exact tenant create descriptor without mutation.",
                             systemTenantCreateInputSchema(false),
                             [s](const base::Context& ctx, const Value& args) {
                               return systemJSONResult(systemTenantCreatePlan(s->callEnv(ctx), args));
                             }));
  tools.push_back(systemTool("corvane_system_tenant_create", "Create System Tenant",
                             "Create a tenant only after explicit approval of the exact plan descriptor.",
                             systemTenantCreateInputSchema(true),
                             [s](const base::Context& ctx, const Value& args) {
                               return systemJSONResult(systemTenantCreate(s->callEnv(ctx), args));
                             }));
  tools.push_back(systemTool("corvane_system_tenant_provisioning_status", "Read Tenant Provisioning Status",
                             "Read the authoritative status through the existing tenant provisioning contract.",
                             systemTenantIDSchema("Tenant UUID returned by create or list."),
                             [s](const base::Context& ctx, const Value& args) {
                               return systemJSONResult(systemTenantProvisioningStatus(s->callEnv(ctx), args));
                             }));
  return tools;
}

}  // namespace corvi::mcp
