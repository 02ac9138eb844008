/*
 * Builds the shop command tree and runs its two leaves, catalog search and category inspection, as
 * GET requests. A leaf's flags fill an options struct; the path function checks them and encodes
 * the query, and only a good path reaches runCatalogJSONOrPrint, together with the json flag and a
 * printer for the text form. Both printers write the status, reason and total lines first and then
 * hand their product list to the same row printer.
 */
#include "cmd/corvi/catalog/shop.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/catalog/commerce.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/jsonvalue.h"

namespace corvi::catalog {

namespace {

using base::cli::Command;
using base::json::Value;
using request::numberMember;
using request::stringMember;

// A site of only spaces counts as missing. The default Error tests as false, which is what lets
// the callers' `if (auto err = ...)` carry on.
base::Error requireShopSite(const std::string& site) {
  if (base::trimSpace(site).empty()) return core::newCLIError("--site is required", {"pass the site UUID"});
  return base::Error();
}

// Adds the trimmed value when it is not blank.
void addOptionalShopQuery(base::url::Values& query, const char* key, const std::string& value) {
  // A blank value leaves the key out altogether instead of sending an empty "locale=". Assigning
  // to query[key] replaces what was there, so the key holds one value.
  std::string trimmed = base::trimSpace(value);
  if (!trimmed.empty()) query[key] = {std::move(trimmed)};
}

// "status: ..." and, when set, "reason: ...".
std::string shopStatusLines(const Value& data) {
  std::string text = "status: " + stringMember(data, "status") + "\n";
  const std::string reason = stringMember(data, "reasonKey");
  if (!reason.empty()) text += "reason: " + reason + "\n";
  return text;
}

// A total that is absent or not a JSON number prints as 0: "totalCount":"3" gives "total: 0".
std::string shopTotalLine(const Value& data) { return base::format("total: %.0f\n", numberMember(data, "totalCount")); }

// The fallback is static because the function returns a reference, and a local value would be gone
// by then. A missing list thus reaches printShopProducts as null, which it reports as no products.
const Value& shopMemberOrNull(const Value& data, const char* key) {
  static const Value null;
  if (!data.is_object()) return null;
  auto it = data.find(key);
  return it == data.end() ? null : *it;
}

request::apiRequestOptions shopGetRequest(std::string path) {
  request::apiRequestOptions request;
  request.method = "GET";
  request.path = std::move(path);
  return request;
}

}  // namespace

base::Result<std::string> shopCatalogSearchPath(const shopCatalogSearchOptions& o) {
  // The site is checked before the query, so with both blank the user sees the site error; the
  // tests rely on this order.
  if (auto err = requireShopSite(o.site)) return err;
  if (base::trimSpace(o.query).empty()) return core::newCLIError("--query is required", {"pass the search text"});
  // The options hold the flags as typed, so trimming happens here. encodeValues then sorts and
  // escapes: site " s 1 " and query "a/b&c" become query=a%2Fb%26c&siteId=s+1.
  base::url::Values query{{"siteId", {base::trimSpace(o.site)}}, {"query", {base::trimSpace(o.query)}}};
  addOptionalShopQuery(query, "locale", o.locale);
  // Zero, the flag's default, and negative numbers both mean that no limit is sent.
  if (o.limit > 0) query["limit"] = {std::to_string(o.limit)};
  return "/api/v1/shop/catalog/search?" + base::url::encodeValues(query);
}

base::Result<std::string> shopCategoryInspectPath(const shopCategoryInspectOptions& o) {
  if (auto err = requireShopSite(o.site)) return err;
  if (base::trimSpace(o.path).empty()) {
    return core::newCLIError("--path is required", {"pass the public category or landingpage path"});
  }
  // The category path travels as a query value, so its slashes are escaped: " /shoes/red " is sent
  // as path=%2Fshoes%2Fred.
  base::url::Values query{{"siteId", {base::trimSpace(o.site)}}, {"path", {base::trimSpace(o.path)}}};
  addOptionalShopQuery(query, "locale", o.locale);
  addOptionalShopQuery(query, "release", o.release);
  return "/api/v1/shop/categories/inspect?" + base::url::encodeValues(query);
}

base::Error runShopCatalogSearch(const shopCatalogSearchOptions& o) {
  // A flag error ends the command here, before any request is made.
  auto path = shopCatalogSearchPath(o);
  if (!path.ok()) return path.err();
  // The printers return nothing, so this callback reports success and errors can come only from
  // runCatalogJSONOrPrint itself.
  return runCatalogJSONOrPrint(o, o.json, shopGetRequest(std::move(path.value())), [](core::app& a, const Value& data) {
    printShopCatalogSearch(a, data);
    return base::Error();
  });
}

base::Error runShopCategoryInspect(const shopCategoryInspectOptions& o) {
  auto path = shopCategoryInspectPath(o);
  if (!path.ok()) return path.err();
  return runCatalogJSONOrPrint(o, o.json, shopGetRequest(std::move(path.value())), [](core::app& a, const Value& data) {
    printShopCategoryInspect(a, data);
    return base::Error();
  });
}

void printShopCatalogSearch(core::app& a, const Value& data) {
  writeCatalogText(a, shopStatusLines(data) + shopTotalLine(data));
  // Search rows come from "items", category rows from "products"; an "items" list in a category
  // answer is ignored.
  printShopProducts(a, shopMemberOrNull(data, "items"));
}

void printShopCategoryInspect(core::app& a, const Value& data) {
  std::string text = shopStatusLines(data);
  // A category that is not an object, such as the plain string "shoes", counts as absent and
  // prints no line.
  if (const Value* category = catalogObjectMember(data, "category")) {
    text += base::format("category: %s | %s\n", stringMember(*category, "slug"), stringMember(*category, "name"));
  }
  // An object route prints its line even when members are missing: {"status":404.4} gives empty
  // path and kind columns and 404. A status sent as the text "200" prints as 0.
  if (const Value* route = catalogObjectMember(data, "route")) {
    text += base::format("route: %s | %s | %.0f\n", stringMember(*route, "path"), stringMember(*route, "kind"),
                         numberMember(*route, "status"));
  }
  writeCatalogText(a, text + shopTotalLine(data));
  printShopProducts(a, shopMemberOrNull(data, "products"));
}

void printShopProducts(core::app& a, const Value& products) {
  // Null, a non-list and an empty list share this notice. A list holding only non-objects passes
  // the test and prints neither rows nor the notice.
  if (!products.is_array() || products.empty()) {
    (void)a.out->write("no products\n");
    return;
  }
  std::string text;
  for (const Value& product : products) {
    if (!product.is_object()) continue;
    text += stringMember(product, "sku") + " | " + stringMember(product, "name");
    // The route column is added only when set, so a row has two or three columns.
    const std::string route = stringMember(product, "routePath");
    if (!route.empty()) text += " | " + route;
    text += "\n";
  }
  writeCatalogText(a, text);
}

std::unique_ptr<Command> newShopCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("shop", "Inspect public shop diagnostics");
  cmd->addCommand(newShopCatalogCommand(env));
  cmd->addCommand(newShopCategoryCommand(env));
  return cmd;
}

std::unique_ptr<Command> newShopCatalogCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("catalog", "Inspect shop catalog diagnostics");
  cmd->addCommand(newShopCatalogSearchCommand(env));
  return cmd;
}

std::unique_ptr<Command> newShopCatalogSearchCommand(const core::commandEnv& env) {
  // The flags below write straight into the fields of o, and setRun ties the same o to the run
  // function, so runShopCatalogSearch reads the parsed values.
  auto [cmd, o] = core::newBoundCommand<shopCatalogSearchOptions>(env, "search --site SITE_ID --query TEXT",
                                                                  "Run server-side shop catalog search diagnostics");
  cmd->args = base::cli::noArgs;
  auto& flags = cmd->flags();
  flags.stringVar(&o->site, "site", "", "site UUID");
  flags.stringVar(&o->query, "query", "", "search text");
  flags.stringVar(&o->locale, "locale", "", "locale");
  flags.intVar(&o->limit, "limit", 0, "maximum number of products");
  flags.boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*cmd, o, runShopCatalogSearch);
  // cmd is a structured binding, which a return statement does not move from by itself, so the
  // unique_ptr needs the explicit move.
  return std::move(cmd);
}

std::unique_ptr<Command> newShopCategoryCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("category", "Inspect shop category diagnostics");
  cmd->addCommand(newShopCategoryInspectCommand(env));
  return cmd;
}

std::unique_ptr<Command> newShopCategoryInspectCommand(const core::commandEnv& env) {
  // Neither --site nor --path is marked as required here. shopCategoryInspectPath refuses them
  // when blank, which also catches a flag given as spaces.
  auto [cmd, o] = core::newBoundCommand<shopCategoryInspectOptions>(env, "inspect --site SITE_ID --path PATH",
                                                                    "Inspect server-side shop category diagnostics");
  cmd->args = base::cli::noArgs;
  auto& flags = cmd->flags();
  flags.stringVar(&o->site, "site", "", "site UUID");
  flags.stringVar(&o->path, "path", "", "public category or landingpage path");
  flags.stringVar(&o->locale, "locale", "", "locale");
  flags.stringVar(&o->release, "release", "", "release artifacts to inspect: live or numeric release version");
  flags.boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*cmd, o, runShopCategoryInspect);
  return std::move(cmd);
}

}  // namespace corvi::catalog
