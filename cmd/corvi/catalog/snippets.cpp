/*
 * Queues a snippet rebuild: it settles the resource type, finds the active tenant, builds the JSON
 * body and posts it through runPIMRunnerPost. Two commands share one builder and one run function
 * and differ in whether the type is fixed or comes from a flag. pimSnippetRebuildCall only encodes
 * what it is given, so its callers must trim and check the values first.
 */
#include "cmd/corvi/catalog/snippets.h"

#include "base/text.h"
#include "cmd/corvi/catalog/pimdiagnostics.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/endpoint.h"

namespace corvi::catalog {

base::Result<std::string> activeTenantIDForCommand(const core::commandEnv& env) {
  auto local = core::prepare(*env.a, *env.root);
  if (!local.ok()) return local.err();
  auto [profile, found] = local->config.profile(env.root->profileName());
  // A profile that is not stored gets its own message, apart from one stored without a tenant, and
  // this test must come before the profile's tenant is read.
  if (!found) {
    return core::newCLIError("profile not found", {"run `corvi login` or select a configured tenant alias with `--tenant`"});
  }
  if (auto err = core::validateExpectedTenant(env.root->tenantID, profile.ActiveTenantID)) return err;
  // Trimming before the test makes a tenant of only spaces count as not configured and keeps
  // padding out of the request body.
  std::string tenant = base::trimSpace(profile.ActiveTenantID);
  if (tenant.empty()) {
    return core::newCLIError("active tenant is not configured for this profile",
                             {"run `corvi login` or select a tenant alias with `--tenant`"});
  }
  return tenant;
}

base::Result<request::apiCall> pimSnippetRebuildCall(const pimSnippetRebuildInput& input,
                                                     pimSnippetRebuildForm form) {
  std::string body;
  if (form == pimSnippetRebuildForm::command) {
    // The record omits empty filters and a false force but not the scope itself: tenant t1 with
    // type variant and nothing else gives {"tenantId":"t1","resourceType":"variant","scope":{}}.
    auto encoded = base::json::marshal(pimVariantSnippetsRebuildRequest{
        input.tenantID, input.resourceType, {input.locale, input.salesChannelID}, input.force});
    if (!encoded.ok()) return encoded.err();
    body = std::move(*encoded);
  } else {
    base::json::Value value = {{"tenantId", input.tenantID}, {"resourceType", input.resourceType}};
    // The scope is built apart so that it can be attached only when a filter was set; the same
    // input as above then gives {"resourceType":"variant","tenantId":"t1"}.
    base::json::Value scope = base::json::Value::object();
    if (!input.locale.empty()) scope["locale"] = input.locale;
    if (!input.salesChannelID.empty()) scope["salesChannelId"] = input.salesChannelID;
    if (!scope.empty()) value["scope"] = std::move(scope);
    if (input.force) value["force"] = true;
    body = base::json::encode(value);
  }
  return request::apiCall{"POST", pimSnippetRebuildPath, std::move(body)};
}

base::Error runPIMSnippetRebuild(const pimSnippetRebuildOptions& o) {
  // The shape, not the content of the flag, picks the source of the type. Lower-casing and
  // trimming let " Variant " pass as variant.
  std::string resourceType =
      base::trimSpace(base::toLower(o.withResourceTypeFlag ? o.resourceType : o.fixedResourceType));
  // The fixed type goes through this check too. It runs before the tenant lookup, so a wrong type
  // is refused without reading local state.
  if (resourceType != "variant" && resourceType != "catalog_product") {
    return core::newCLIError("--resource-type must be variant or catalog_product");
  }
  auto tenant = activeTenantIDForCommand(o);
  if (!tenant.ok()) return tenant.err();
  auto call = pimSnippetRebuildCall(
      {*tenant, resourceType, base::trimSpace(o.locale), base::trimSpace(o.salesChannelID), o.force},
      pimSnippetRebuildForm::command);
  if (!call.ok()) return call.err();
  // The call's body is optional while the runner takes a plain string, hence value_or;
  // pimSnippetRebuildCall sets a body in both forms.
  return runPIMRunnerPost(o, std::move(call->path), std::move(call->body).value_or(""), o.output);
}

std::unique_ptr<base::cli::Command> newPIMSnippetRebuildCommand(const core::commandEnv& env,
                                                                std::string fixedResourceType,
                                                                bool withResourceTypeFlag) {
  auto [cmd, o] = core::newBoundCommand<pimSnippetRebuildOptions>(env, "rebuild",
                                                                  "Queue a PIM snippet rebuild for the active tenant");
  cmd->args = base::cli::noArgs;
  // These two fields are not bound to flags; the builder sets them so that the run function knows
  // where to take the type from.
  o->fixedResourceType = std::move(fixedResourceType);
  o->withResourceTypeFlag = withResourceTypeFlag;
  auto& f = cmd->flags();
  // The flag exists only in this shape, so the variant command does not offer --resource-type and
  // its resourceType field is not read.
  if (withResourceTypeFlag) {
    f.stringVar(&o->resourceType, "resource-type", "", "projection resource type: variant or catalog_product");
    (void)cmd->markFlagRequired("resource-type");
  }
  f.stringVar(&o->locale, "locale", "", "limit rebuild to a locale");
  f.stringVar(&o->salesChannelID, "sales-channel-id", "", "limit rebuild to a sales channel UUID");
  f.boolVar(&o->force, "force", false, "queue a new job even when an active matching rebuild already exists");
  // Save, redact and summary land in o->output next to json, so runPIMRunnerPost receives all four
  // together and can check json against summary.
  request::addRunnerOutputFlags(*cmd, &o->output.save, &o->output.redact, &o->output.summary);
  f.boolVar(&o->output.json, "json", false, pimRawJSONUsage);
  core::setRun(*cmd, o, runPIMSnippetRebuild);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newPIMVariantSnippetsRebuildCommand(const core::commandEnv& env) {
  return newPIMSnippetRebuildCommand(env, "variant", false);
}

std::unique_ptr<base::cli::Command> newPIMSnippetsRebuildCommand(const core::commandEnv& env) {
  // With the flag shape switched on, the fixed type argument is not read.
  return newPIMSnippetRebuildCommand(env, "", true);
}

}  // namespace corvi::catalog
