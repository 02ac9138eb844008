/*
 * Builds the commerce command tree, whose two leaves read one order's lifecycle and post a dry-run
 * checkout, and turns their answers into line-based text. A leaf's run function first derives a
 * path or a body, so bad input is refused before a request is made. It then hands the request to
 * runCatalogJSONOrPrint with a lambda that calls the matching printer. The printers read server
 * data leniently: a member that is absent or of another type becomes empty text, false or zero, or
 * drops its section. Each printer collects its whole report in one string and writes it once at
 * the end.
 */
#include "cmd/corvi/catalog/commerce.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/jsonvalue.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::catalog {

namespace {

using base::cli::Command;
using base::json::Value;
using request::boolMember;
using request::numberMember;
using request::stringOf;
using request::stringMember;

constexpr const char* commerceSmokePath = "/api/v1/commerce/checkout/smoke";

// Shared by the two public lookups; the flag asks for an array when true and an object when false,
// so null and scalars give nullptr. The result points into the given object and is valid only
// while that object lives unchanged.
const Value* catalogMemberOfType(const Value& object, const char* key, bool list) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (list ? !it->is_array() : !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

const Value* catalogObjectMember(const Value& object, const char* key) {
  return catalogMemberOfType(object, key, false);
}
const Value* catalogListMember(const Value& object, const char* key) { return catalogMemberOfType(object, key, true); }

// The result of the write is dropped on purpose, so a failed write does not change the outcome of
// the command.
void writeCatalogText(core::app& a, const std::string& text) { (void)a.out->write(text); }

// The lambda holds print by reference, so the runner has to call it before this function returns.
// With json set the printer and its checks do not run.
base::Error runCatalogJSONOrPrint(const core::commandEnv& env, bool json, const request::apiRequestOptions& request,
                                  const objectPrinter& print) {
  return request::runJSONOrPrint(env, json, request, [&print](core::app& a, const Value& data) -> base::Error {
    // A null becomes an empty object, so printers need no null case of their own; the diagnosis
    // then refuses it for lack of a placement.
    if (data.is_null()) return print(a, Value::object());
    if (!data.is_object()) {
      // The map is thrown away. Decoding into it serves only to get the decoder's own error, such
      // as "cannot unmarshal array" for a data list.
      std::map<std::string, Value> object;
      if (auto err = base::json::unmarshalValue(data, object)) return err;
    }
    return print(a, data);
  });
}

// The canonical form goes into the path, not the typed text, so no further escaping is needed. For
// example " 0A1B2C3D4E5F60718293A4B5C6D7E8F9 " ends up as 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9.
base::Result<std::string> commerceOrderLifecyclePath(std::string_view orderID) {
  auto id = base::uuid::canonical(orderID);
  if (!id) return core::newCLIError("ORDER_ID must be a valid UUID");
  return "/api/v1/commerce/orders/" + *id + "/lifecycle";
}

// The first failing check decides the error, so a call with no flags at all reports just --site.
// Blank text counts as missing because the values are trimmed before they are tested.
base::Result<std::string> commerceCheckoutSmokeBody(const commerceCheckoutSmokeOptions& o) {
  const std::string site = base::trimSpace(o.site);
  const std::string sku = base::trimSpace(o.sku);
  const std::string quantity = base::trimSpace(o.quantity);
  if (site.empty()) return core::newCLIError("--site is required", {"pass the site UUID for the public storefront scope"});
  if (sku.empty()) return core::newCLIError("--sku is required", {"pass an exact product variant SKU"});
  // The flag defaults to "1", so this is reached only when a blank quantity is passed explicitly.
  if (quantity.empty()) return core::newCLIError("--quantity is required", {"pass a positive quantity"});
  // The flag is a consent, not a setting: the body below writes dryRun as a literal true, and
  // without the flag no body is made.
  if (!o.dryRun) return core::newCLIError("--dry-run is required", {"checkout smoke is intentionally non-mutating"});
  // The quantity stays text: the server judges it.
  return base::json::encode(Value{{"dryRun", true}, {"quantity", quantity}, {"siteId", site}, {"sku", sku}});
}

base::Error runCommerceOrderDiagnose(const commerceOrderDiagnoseOptions& o) {
  auto path = commerceOrderLifecyclePath(o.orderID);
  if (!path.ok()) return path.err();
  request::apiRequestOptions request;
  request.method = "GET";
  request.path = std::move(path.value());
  return runCatalogJSONOrPrint(o, o.json, request, [](core::app& a, const Value& data) -> base::Error {
    // The placement is looked up before anything is printed, so an answer without one leaves
    // standard output empty and ends in an error.
    const Value* placement = catalogObjectMember(data, "placement");
    if (placement == nullptr) {
      return core::newCLIError("server does not expose placement diagnostics",
                               {"use a Corvane version with the order lifecycle placement projection"});
    }
    printCommerceOrderDiagnosis(a, data, *placement);
    return base::Error();
  });
}

// The lambda returns success whatever the report says: a "blocked" status is printed as a result
// and does not fail the command.
base::Error runCommerceCheckoutSmoke(const commerceCheckoutSmokeOptions& o) {
  auto body = commerceCheckoutSmokeBody(o);
  if (!body.ok()) return body.err();
  request::apiRequestOptions request;
  request.method = "POST";
  request.path = commerceSmokePath;
  request.body = std::move(body.value());
  return runCatalogJSONOrPrint(o, o.json, request, [](core::app& a, const Value& data) {
    printCommerceCheckoutSmoke(a, data);
    return base::Error();
  });
}

// The first two lines are printed for any input; each later section depends on its member having
// the expected JSON type. The caller passes placement separately because it has already looked it
// up in data.
void printCommerceOrderDiagnosis(core::app& a, const Value& data, const Value& placement) {
  std::string text = base::format("order: %s | %s\n", stringMember(data, "orderId"), stringMember(data, "status"));
  text += base::format("placement: %s | retry-safe=%t | authority=%s\n", stringMember(placement, "status"),
                       boolMember(placement, "retrySafe"), stringMember(placement, "authority"));
  // The comparison is case-sensitive: "none" and an absent mode print nothing, while "None" gets
  // its line.
  const std::string compatibility = stringMember(placement, "compatibilityMode");
  if (!compatibility.empty() && compatibility != "none") text += "compatibility: " + compatibility + "\n";

  if (const Value* workflow = catalogObjectMember(placement, "workflow")) {
    text += base::format("workflow: %s | %s", stringMember(*workflow, "state"), stringMember(*workflow, "health"));
    const std::string lastAction = stringMember(*workflow, "lastAction");
    // The code is shown only together with an action. An empty code still leaves its separator, as
    // in "workflow: done | green | place | ".
    if (!lastAction.empty()) text += base::format(" | %s | %s", lastAction, stringMember(*workflow, "lastCode"));
    text += "\n";
    if (const Value* contract = catalogObjectMember(*workflow, "contract")) {
      text += base::format("contract: %s | %s | supported=%t\n", stringMember(*contract, "transition"),
                           stringMember(*contract, "action"), boolMember(*contract, "supported"));
    }
  }
  // List elements are not filtered, so the line count matches the list: ["reserve",7,"capture"]
  // gives three effect lines, the second with empty text. Effects come before reasons whatever
  // their order in the answer.
  for (const auto& [key, label] : {std::pair{"plannedEffects", "effect"}, std::pair{"reasonCodes", "reason"}}) {
    if (const Value* list = catalogListMember(placement, key)) {
      for (const Value& element : *list) text += base::format("%s: %s\n", label, stringOf(element));
    }
  }
  if (const Value* items = catalogListMember(placement, "items")) {
    for (const Value& item : *items) {
      if (!item.is_object()) continue;
      const std::string itemID = stringMember(item, "orderItemId");
      text += base::format("item: %s | snapshot=%s | current=%s | mismatch=%t | promotion=%s\n", itemID,
                           stringMember(item, "snapshotStrategy"), stringMember(item, "currentStrategy"),
                           boolMember(item, "strategyMismatch"), stringMember(item, "promotionState"));
      // The line repeats the id of the enclosing item, even when the follow-up carries an
      // orderItemId of its own.
      if (const Value* followUp = catalogObjectMember(item, "followUp")) {
        text += base::format("follow-up: %s | mode=%s | target=%s\n", itemID, stringMember(*followUp, "mode"),
                             stringMember(*followUp, "targetType"));
      }
    }
  }
  if (const Value* boundaries = catalogObjectMember(placement, "boundaries")) {
    // The format rounds to whole numbers, so 2.6 prints as 3. A count sent as text, such as "3",
    // is no JSON number and prints as 0.
    text += base::format("boundaries: invoices=%.0f payment-transactions=%.0f shipments=%.0f\n",
                         numberMember(*boundaries, "invoiceCount"),
                         numberMember(*boundaries, "paymentTransactionCount"),
                         numberMember(*boundaries, "shipmentCount"));
  }
  writeCatalogText(a, text);
}

// Entries of checks that are not objects are skipped, and a reason is added only when it is not
// empty. An empty object as data still gives the line "status: ".
void printCommerceCheckoutSmoke(core::app& a, const Value& data) {
  std::string text = "status: " + stringMember(data, "status") + "\n";
  const std::string reason = stringMember(data, "primaryReasonKey");
  if (!reason.empty()) text += "reason: " + reason + "\n";
  if (const Value* checks = catalogListMember(data, "checks")) {
    for (const Value& check : *checks) {
      if (!check.is_object()) continue;
      text += stringMember(check, "key") + " | " + stringMember(check, "status");
      const std::string reasonKey = stringMember(check, "reasonKey");
      if (!reasonKey.empty()) text += " | " + reasonKey;
      text += "\n";
    }
  }
  writeCatalogText(a, text);
}

std::unique_ptr<Command> newCommerceCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("commerce", "Operate commerce diagnostics");
  cmd->addCommand(newCommerceCheckoutCommand(env));
  cmd->addCommand(newCommerceOrderCommand(env));
  return cmd;
}

std::unique_ptr<Command> newCommerceCheckoutCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("checkout", "Inspect checkout readiness");
  cmd->addCommand(newCommerceCheckoutSmokeCommand(env));
  return cmd;
}

// The flags write straight into the bound options, and setRun hands the same options to the run
// function after parsing.
std::unique_ptr<Command> newCommerceCheckoutSmokeCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<commerceCheckoutSmokeOptions>(
      env, "smoke --site SITE_ID --sku SKU --quantity 1 --dry-run", "Run a dry-run checkout smoke for a SKU");
  cmd->args = base::cli::noArgs;
  auto& flags = cmd->flags();
  flags.stringVar(&o->site, "site", "", "site UUID");
  flags.stringVar(&o->sku, "sku", "", "variant SKU");
  flags.stringVar(&o->quantity, "quantity", "1", "positive quantity");
  flags.boolVar(&o->dryRun, "dry-run", false, "required; do not create orders or payments");
  flags.boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*cmd, o, runCommerceCheckoutSmoke);
  // The move is required: cmd is a structured binding, which a return statement does not move by
  // itself, and a unique_ptr cannot be copied.
  return std::move(cmd);
}

std::unique_ptr<Command> newCommerceOrderCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("order", "Inspect order state");
  cmd->addCommand(newCommerceOrderDiagnoseCommand(env));
  return cmd;
}

// Exactly one argument is demanded, so firstArgInto has a value to store in orderID before the run
// function reads it.
std::unique_ptr<Command> newCommerceOrderDiagnoseCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<commerceOrderDiagnoseOptions>(env, "diagnose ORDER_ID",
                                                                      "Diagnose order placement without changing it");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*cmd, o, runCommerceOrderDiagnose, core::firstArgInto(&commerceOrderDiagnoseOptions::orderID));
  return std::move(cmd);
}

}  // namespace corvi::catalog
