// The snippet rebuild: queues a server-side rebuild of the tenant's public
// snippet artifacts for one resource type, optionally for one locale and
// one sales channel. The agent tool server posts to the same operation.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/catalog/report.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/call.h"

namespace corvi::catalog {

inline constexpr const char* pimSnippetRebuildPath = "/api/v1/system/snippets/rebuild";

struct pimVariantSnippetsRebuildRequestScope {
  std::string Locale;
  std::string SalesChannelID;
};
CORVI_JSON_RECORD(pimVariantSnippetsRebuildRequestScope, CORVI_JSON_OMITEMPTY(Locale, "locale"),
                  CORVI_JSON_OMITEMPTY(SalesChannelID, "salesChannelId"))

struct pimVariantSnippetsRebuildRequest {
  std::string TenantID;
  std::string ResourceType;
  pimVariantSnippetsRebuildRequestScope Scope;
  bool Force = false;
};
CORVI_JSON_RECORD(pimVariantSnippetsRebuildRequest, CORVI_JSON_FIELD(TenantID, "tenantId"),
                  CORVI_JSON_FIELD(ResourceType, "resourceType"), CORVI_JSON_FIELD(Scope, "scope"),
                  CORVI_JSON_OMITEMPTY(Force, "force"))

// The two forms of the rebuild body. The command always sends "scope" ({}
// when neither filter is given) and the members in record order; the agent
// tool leaves an empty scope out and sends the members sorted.
enum class pimSnippetRebuildForm { command, tool };

struct pimSnippetRebuildInput {
  std::string tenantID{};
  std::string resourceType{};    // "variant" or "catalog_product"
  std::string locale{};          // trimmed; empty for any
  std::string salesChannelID{};  // trimmed; empty for any
  bool force = false;
};
base::Result<request::apiCall> pimSnippetRebuildCall(const pimSnippetRebuildInput& input, pimSnippetRebuildForm form);

// The active tenant of the selected profile from local state only; a
// profile that is not stored, or stored without a tenant, is refused.
base::Result<std::string> activeTenantIDForCommand(const core::commandEnv& env);

struct pimSnippetRebuildOptions : core::commandEnv {
  std::string fixedResourceType;  // used unless the shape has the flag
  bool withResourceTypeFlag = false;
  std::string resourceType;
  std::string locale;
  std::string salesChannelID;
  bool force = false;
  pimRunnerOutput output;
};

base::Error runPIMSnippetRebuild(const pimSnippetRebuildOptions& o);

std::unique_ptr<base::cli::Command> newPIMSnippetRebuildCommand(const core::commandEnv& env,
                                                                std::string fixedResourceType,
                                                                bool withResourceTypeFlag);
// `pim variants snippets rebuild`: always variant snippets.
std::unique_ptr<base::cli::Command> newPIMVariantSnippetsRebuildCommand(const core::commandEnv& env);
// `pim snippets rebuild`: the type from the required --resource-type.
std::unique_ptr<base::cli::Command> newPIMSnippetsRebuildCommand(const core::commandEnv& env);

}  // namespace corvi::catalog
