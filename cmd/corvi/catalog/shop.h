// The `shop` command group: what a site's public shop would show, as the
// server computes it: catalog search and category inspection.
#pragma once

#include <memory>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"

namespace corvi::catalog {

struct shopCatalogSearchOptions : core::commandEnv {
  std::string site;
  std::string query;
  std::string locale;
  int limit = 0;
  bool json = false;
};

struct shopCategoryInspectOptions : core::commandEnv {
  std::string site;
  std::string path;
  std::string locale;
  std::string release;
  bool json = false;
};

std::unique_ptr<base::cli::Command> newShopCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newShopCatalogCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newShopCatalogSearchCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newShopCategoryCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newShopCategoryInspectCommand(const core::commandEnv& env);

base::Error runShopCatalogSearch(const shopCatalogSearchOptions& o);
base::Error runShopCategoryInspect(const shopCategoryInspectOptions& o);

// The request paths with their queries; they check the flags first.
base::Result<std::string> shopCatalogSearchPath(const shopCatalogSearchOptions& o);
base::Result<std::string> shopCategoryInspectPath(const shopCategoryInspectOptions& o);

void printShopCatalogSearch(core::app& a, const base::json::Value& data);
void printShopCategoryInspect(core::app& a, const base::json::Value& data);
void printShopProducts(core::app& a, const base::json::Value& products);

}  // namespace corvi::catalog
