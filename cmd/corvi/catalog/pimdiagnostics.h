// Read-only PIM diagnostics: why a product variant is or is not visible on
// the public storefront (public readiness, inspect, snippet status,
// publication) and which product routes a list of storefront paths hits.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"

namespace corvi::core {
struct app;
}

namespace corvi::catalog {

inline constexpr const char* pimRawJSONUsage = "print raw server response as JSON";

// "/api/v1/pim/variants/" + the trimmed id as one escaped segment + suffix;
// a blank id, "." or ".." is refused before any request.
base::Result<std::string> pimVariantPath(std::string_view variant, std::string_view suffix);

// The lines of a path file: split at line feeds, one trailing carriage
// return removed, blank and "#" lines skipped, the rest kept as they stand.
std::vector<std::string> pimRoutePathsFromBytes(std::string_view bytes);

struct pimVariantsPublicReadinessOptions : core::commandEnv {
  std::string variant;
  std::string site;
  std::string snippets;
  bool json = false;
};
struct pimVariantsInspectOptions : core::commandEnv {
  std::string variant;
  std::string salesChannelID;
  std::string locale;
  std::string snippets;
  bool json = false;
};
using pimSnippetsStatusOptions = pimVariantsInspectOptions;
struct pimPublicationDiagnoseOptions : core::commandEnv {
  std::string variant;
  std::string salesChannelID;
  bool json = false;
};
struct pimRoutesTestOptions : core::commandEnv {
  std::string site;
  std::string locale;
  std::string input;
  bool json = false;
};

base::Error runPIMVariantsPublicReadiness(const pimVariantsPublicReadinessOptions& o);
base::Error runPIMVariantsInspect(const pimVariantsInspectOptions& o);
base::Error runPIMSnippetsStatus(const pimSnippetsStatusOptions& o);
base::Error runPIMPublicationDiagnose(const pimPublicationDiagnoseOptions& o);
base::Error runPIMRoutesTest(const pimRoutesTestOptions& o);

std::unique_ptr<base::cli::Command> newPIMVariantsPublicReadinessCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPIMVariantsInspectCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPIMSnippetsStatusCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPIMPublicationDiagnoseCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPIMRoutesTestCommand(const core::commandEnv& env);

// The text reports; each appends its lines to `out`.
void appendPIMVariantMediaReport(std::string& out, const base::json::Value& data);
void appendPIMVariantInspect(std::string& out, const base::json::Value& data);
void appendPIMSnippetsStatus(std::string& out, const base::json::Value& data);
void appendPIMRoutesTest(std::string& out, const base::json::Value& data);
// The identity of a product route, without a line end.
void appendPIMRouteIdentity(std::string& out, const base::json::Value& route);

}  // namespace corvi::catalog
