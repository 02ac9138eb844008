// `system tenants` (list, read and idempotent create through the
// discovered tenant contract) and `system tenant-provisioning status`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/system/tenantclient.h"

namespace corvi::system {

// Builds the `system tenants` command from the shared environment.
std::unique_ptr<base::cli::Command> newSystemTenantsCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newTenantProvisioningCommand(const core::commandEnv& env);

// Options records extend commandEnv, so a runner gets its environment and its flag values through
// one const reference.
struct systemTenantsListOptions : core::commandEnv {
  bool json = false;
};
base::Error runSystemTenantsList(const systemTenantsListOptions& o);

struct systemTenantsGetOptions : core::commandEnv {
  std::string tenantID;
  bool json = false;
};
base::Error runSystemTenantsGet(const systemTenantsGetOptions& o);

struct systemTenantsCreateOptions : core::commandEnv {
  std::string name;
  std::string slug;
  std::string idempotencyKey;
  // Off by default, like json, so a caller has to ask for the wait.
  bool wait = false;
  bool json = false;
  // Lets a caller replace the pause between polls, for example with one that returns at once.
  systemTenantPoller pause;  // none: waitForSystemTenantPoll
};
base::Error runSystemTenantsCreate(const systemTenantsCreateOptions& o);

// Holds the same two fields as systemTenantsGetOptions but stays its own type, which keeps the two
// runners' arguments apart.
struct tenantProvisioningStatusOptions : core::commandEnv {
  std::string tenantID;
  bool json = false;
};
base::Error runTenantProvisioningStatus(const tenantProvisioningStatusOptions& o);

// The printers return nothing, so a caller learns of no output failure from them.
void printSystemTenantList(const core::app& a, const base::json::Value& data);
// The caller supplies the heading.
void printSystemTenant(const core::app& a, std::string_view title, const base::json::Value& data);
void printSystemTenantProvisioning(const core::app& a, const base::json::Value& data);

}  // namespace corvi::system
