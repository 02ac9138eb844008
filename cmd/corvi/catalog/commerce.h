// The `commerce` command group: read-only diagnostics of order placement
// and a dry-run checkout, printed as text or shown raw with --json.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::catalog {

// Prints the data object of a decoded answer; its error ends the command.
using objectPrinter = std::function<base::Error(core::app& a, const base::json::Value& data)>;

// With `json` the raw answer through the request runner; otherwise the
// tenant session, and the envelope's data read as a JSON object (null as an
// empty one; any other type fails as the decoder does) and printed.
base::Error runCatalogJSONOrPrint(const core::commandEnv& env, bool json, const request::apiRequestOptions& request,
                                  const objectPrinter& print);

// The member `key` of an object when it is an object (or a list); nullptr
// when it is absent or of another JSON type.
const base::json::Value* catalogObjectMember(const base::json::Value& object, const char* key);
const base::json::Value* catalogListMember(const base::json::Value& object, const char* key);

// Writes report text built from server values to standard output, made
// safe for a terminal.
void writeCatalogText(core::app& a, const std::string& text);

struct commerceOrderDiagnoseOptions : core::commandEnv {
  std::string orderID;
  bool json = false;
};

struct commerceCheckoutSmokeOptions : core::commandEnv {
  std::string site;
  std::string sku;
  std::string quantity = "1";
  bool dryRun = false;
  bool json = false;
};

std::unique_ptr<base::cli::Command> newCommerceCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newCommerceCheckoutCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newCommerceCheckoutSmokeCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newCommerceOrderCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newCommerceOrderDiagnoseCommand(const core::commandEnv& env);

base::Error runCommerceOrderDiagnose(const commerceOrderDiagnoseOptions& o);
base::Error runCommerceCheckoutSmoke(const commerceCheckoutSmokeOptions& o);

// "/api/v1/commerce/orders/<canonical uuid>/lifecycle"; refuses anything
// that is not a non-nil UUID in one of its accepted forms.
base::Result<std::string> commerceOrderLifecyclePath(std::string_view orderID);
// The compact smoke body, dry run always on; checks the flags first.
base::Result<std::string> commerceCheckoutSmokeBody(const commerceCheckoutSmokeOptions& o);

void printCommerceOrderDiagnosis(core::app& a, const base::json::Value& data, const base::json::Value& placement);
// The check report: status, reason, one line per check. The product
// readiness check report has the same layout.
void printCommerceCheckoutSmoke(core::app& a, const base::json::Value& data);

}  // namespace corvi::catalog
