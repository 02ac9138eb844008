/*
 * Implements the tenant commands: list, get and create under "tenants", and a plain status lookup
 * under "tenant-provisioning". Command builders bind flags and arguments to an option object, the
 * run functions check that input before requesting anything, and the answer is written as JSON or
 * handed to a text printer. The first group works through the discovered contract, while the
 * status command builds its call directly. The printers tolerate missing or oddly typed members,
 * so a partial answer still prints.
 */
#include "cmd/corvi/system/tenants.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/system/tenantcontract.h"

namespace corvi::system {

namespace {

using base::cli::Command;
using base::json::Value;

// A member as printed: texts trimmed, absent and null blank, other types
// in their plain JSON form.
std::string tenantMemberText(const Value& object, std::string_view key) {
  // Covers the null value that a create without answer data passes to the printers: each field
  // then prints blank.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return base::trimSpace(it->get_ref<const std::string&>());
  // Integers and fractions both pass through double, which is exact for integers up to 2^53.
  if (it->is_number()) return base::formatFloatV(it->get<double>());
  return base::trimSpace(base::json::encode(*it));
}

// For columns that must not vanish: a tenant without id and name is listed as "- -  -".
std::string orDash(std::string text) { return text.empty() ? "-" : text; }

// The member "tenant" when it is an object, else the data itself.
const Value& tenantObjectOf(const Value& data) {
  // Returns a reference into the argument, so the data must outlive it. A "tenant" member that is
  // only a string, say, does not count, and the caller gets the very object it passed in, which
  // can be tested by address.
  if (data.is_object()) {
    if (auto it = data.find("tenant"); it != data.end() && it->is_object()) return *it;
  }
  return data;
}

}  // namespace

void printSystemTenantList(const core::app& a, const Value& data) {
  // Anything but an array is reported like an empty list instead of being iterated.
  if (!data.is_array() || data.empty()) {
    (void)a.out->write("No tenants returned by the discovered system resource\n");
    return;
  }
  std::string text = "Tenants\n";
  for (const Value& tenant : data) {
    text += base::format("- %s  %s", orDash(tenantMemberText(tenant, "id")), orDash(tenantMemberText(tenant, "name")));
    // The slug is optional, so it is left out when blank and not shown as a dash: id 7, name Acme
    // and slug acme give "- 7  Acme  slug=acme".
    if (std::string slug = tenantMemberText(tenant, "slug"); !slug.empty()) text += "  slug=" + slug;
    text += "\n";
  }
  (void)a.out->write(text);
}

void printSystemTenant(const core::app& a, std::string_view title, const Value& data) {
  // Accepts a flat tenant as well as an object with the tenant nested. Id, name and slug come from
  // the nested part, but status and run are read from the outer data because they describe the
  // provisioning.
  const Value& tenant = tenantObjectOf(data);
  core::newOutputUI(a).printSection(title, {{"ID", tenantMemberText(tenant, "id")},
                                            {"Name", tenantMemberText(tenant, "name")},
                                            {"Slug", tenantMemberText(tenant, "slug")},
                                            {"Status", tenantMemberText(data, "status")},
                                            {"Run", tenantMemberText(data, "runId")}});
}

void printSystemTenantProvisioning(const core::app& a, const Value& data) {
  std::string tenant = tenantMemberText(data, "tenantId");
  // tenantId takes precedence; the nested id is only a fallback. The address comparison tells a
  // real nested tenant from tenantObjectOf returning the data itself, whose own "id" must not be
  // shown as the tenant. {"tenant":{"id":"7"}} prints 7, {"id":"7"} prints a blank.
  if (const Value& nested = tenantObjectOf(data); tenant.empty() && &nested != &data) {
    tenant = tenantMemberText(nested, "id");
  }
  core::newOutputUI(a).printSection("Tenant provisioning", {{"Tenant", tenant},
                                                           {"Status", tenantMemberText(data, "status")},
                                                           {"Run", tenantMemberText(data, "runId")},
                                                           {"Error code", tenantMemberText(data, "errorCode")}});
}

base::Error runSystemTenantsList(const systemTenantsListOptions& o) {
  auto data = fetchSystemTenants(o);
  if (!data.ok()) return data.err();
  return core::writeJSONOr(*o.a->out, o.json, *data, [&] { printSystemTenantList(*o.a, *data); });
}

base::Error runSystemTenantsGet(const systemTenantsGetOptions& o) {
  // Malformed and nil ids end here, before any request; the fetch receives the canonical spelling.
  auto tenantID = canonicalTenantID(o.tenantID);
  if (!tenantID.ok()) return tenantID.err();
  auto data = fetchSystemTenant(o, *tenantID);
  if (!data.ok()) return data.err();
  return core::writeJSONOr(*o.a->out, o.json, *data, [&] { printSystemTenant(*o.a, "Tenant", *data); });
}

base::Error runSystemTenantsCreate(const systemTenantsCreateOptions& o) {
  auto input = validateSystemTenantCreateInput(o.name, o.slug, o.idempotencyKey);
  if (!input.ok()) return input.err();
  auto creation = createSystemTenant(o, *input);
  if (!creation.ok()) return creation.err();
  // These names refer into creation, which therefore has to stay alive until the wait is over.
  const auto& [client, action] = creation->resolved;

  // Without --wait this initial value is the final outcome: the create response as received, and
  // no error.
  systemTenantClient::waitResult outcome{creation->created.data, base::Error()};
  // Replaces both data and error, so what is printed from here on is the wait's last result and no
  // longer the create response.
  if (o.wait) outcome = client.waitForProvisioning(o.ctx, action, creation->created, o.pause);
  // The output comes first, also when the wait failed: it is the evidence to inspect.
  const Value shown = outcome.data.value_or(Value());
  if (o.json) {
    // A failed write returns at once and takes precedence over an error from the wait.
    if (auto err = core::writeJSON(*o.a->out, shown)) return err;
  } else if (o.wait) {
    printSystemTenantProvisioning(*o.a, shown);
  } else {
    printSystemTenant(*o.a, "Tenant creation accepted", shown);
  }
  // A failed wait still makes the command fail, after its data has been shown.
  return outcome.err;
}

base::Error runTenantProvisioningStatus(const tenantProvisioningStatusOptions& o) {
  // The nil UUID is sent: the record is read as it is, without discovery or checks.
  auto tenantID = canonicalUUID(o.tenantID);
  // The parser's message is replaced by the same text the other tenant commands give for a bad id.
  if (!tenantID.ok()) return core::newCLIError("tenant ID must be a UUID");
  auto call = tenantProvisioningCall(*tenantID);
  if (!call.ok()) return call.err();
  return request::runAPIRequestJSONOrSummary(o, o.json, request::runnerRequest(std::move(*call)));
}

std::unique_ptr<Command> newSystemTenantsCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("tenants", "Administer tenants through authenticated discovery");

  auto [list, lo] = core::newBoundCommand<systemTenantsListOptions>(
      env, "list", "List tenants through the discovered system resource");
  list->args = base::cli::noArgs;
  // The flag writes into the option object that setRun receives below, so parsing fills exactly
  // what the run function reads.
  list->flags().boolVar(&lo->json, "json", false, "print tenants as JSON");
  core::setRun(*list, lo, runSystemTenantsList);
  group->addCommand(std::move(list));

  auto [get, go] = core::newBoundCommand<systemTenantsGetOptions>(
      env, "get TENANT_ID", "Read one tenant through the discovered system resource");
  get->args = base::cli::exactArgs(1);
  get->flags().boolVar(&go->json, "json", false, "print tenant as JSON");
  // exactArgs(1) guarantees the argument that firstArgInto copies into tenantID.
  core::setRun(*get, go, runSystemTenantsGet, core::firstArgInto(&systemTenantsGetOptions::tenantID));
  group->addCommand(std::move(get));

  auto [create, co] = core::newBoundCommand<systemTenantsCreateOptions>(
      env, "create NAME", "Create and provision a tenant through authenticated discovery");
  create->args = base::cli::exactArgs(1);
  create->flags().stringVar(&co->slug, "slug", "", "optional tenant slug");
  // The empty default is not a usable key: the flag is marked required below, and an empty value
  // given explicitly is refused by validateSystemTenantCreateInput.
  create->flags().stringVar(&co->idempotencyKey, "idempotency-key", "", "stable key for safe create replay");
  create->flags().boolVar(&co->wait, "wait", false, "wait for a terminal provisioning status");
  create->flags().boolVar(&co->json, "json", false, "print the create response or final status as JSON");
  (void)create->markFlagRequired("idempotency-key");
  core::setRun(*create, co, runSystemTenantsCreate, core::firstArgInto(&systemTenantsCreateOptions::name));
  group->addCommand(std::move(create));
  return group;
}

// Kept apart from "tenants create --wait": this makes a single read of the run and does not wait
// for it to finish.
std::unique_ptr<Command> newTenantProvisioningCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("tenant-provisioning", "Inspect durable tenant provisioning");
  auto [status, o] = core::newBoundCommand<tenantProvisioningStatusOptions>(
      env, "status TENANT_ID", "Show a tenant provisioning run and its checkpoints");
  status->args = base::cli::exactArgs(1);
  status->flags().boolVar(&o->json, "json", false, "print full provisioning evidence as JSON");
  core::setRun(*status, o, runTenantProvisioningStatus, core::firstArgInto(&tenantProvisioningStatusOptions::tenantID));
  group->addCommand(std::move(status));
  return group;
}

}  // namespace corvi::system
