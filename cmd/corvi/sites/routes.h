// How the server handles the URLs of one site: its merged redirects and a
// redirect-chain simulation, its routes, and the diagnosis of one path in an
// explicit route scope. All read-only; the server computes every answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sites {

// The body of the redirect test; members left out when empty.
struct siteRedirectTestRequest {
  std::string Host{};
  std::vector<std::string> URLs{};
};
CORVI_JSON_RECORD(siteRedirectTestRequest, CORVI_JSON_OMITEMPTY(Host, "host"), CORVI_JSON_OMITEMPTY(URLs, "urls"))

std::unique_ptr<base::cli::Command> newSitesRedirectsCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesRoutesCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesRouteCommand(const core::commandEnv& env);

struct sitesRedirectsTestOptions : core::commandEnv {
  std::string siteID{};
  std::string host{};   // a label for the server's report, not the server to ask
  std::string input{};  // URL file, "-" for standard input
  bool json = false;
};
base::Error runSitesRedirectsTest(const sitesRedirectsTestOptions& o);

struct sitesRoutesListOptions : core::commandEnv {
  std::string siteID{};
  std::string release{};
  bool json = false;
};
base::Error runSitesRoutesList(const sitesRoutesListOptions& o);

struct sitesRouteInspectOptions : core::commandEnv {
  std::string siteID{};
  std::string path{};
  // The hidden --host takes every --host of the line; given before `sites`
  // it stands for the global flag.
  std::string host{};
  bool hostSet = false;
  std::string locale{};
  std::string jurisdiction{};
  std::string release{};
  bool json = false;
};
base::Error runSitesRouteInspect(const sitesRouteInspectOptions& o);

// Whether a --host stands after the word `sites` of `sites route inspect`
// (the program name left out).
bool siteRouteInspectUsesCommandLocalHost(const std::vector<std::string>& arguments);
// The greatest index below `limit` whose argument is exactly `word`, else -1.
int lastArgumentIndexBefore(const std::vector<std::string>& arguments, std::string_view word, std::size_t limit);
// The site path "routes/inspect" with the query of the scope: "path" always,
// the others trimmed and only when not blank, in sorted order.
std::string siteRouteInspectRequestPath(std::string_view siteID, std::string_view path, std::string_view locale,
                                        std::string_view jurisdiction, std::string_view release);

// The usable lines of a URL file: trimmed, neither blank nor "#" comments.
std::vector<std::string> linesFromBytes(std::string_view bytes);
// The non-empty texts of a JSON list; anything else gives none.
std::vector<std::string> siteStringListValue(const base::json::Value& value);

void printSiteRedirects(core::app& a, const base::json::Value& data);
void printSiteRedirectTest(core::app& a, const base::json::Value& data);
void printSiteRoutes(core::app& a, const base::json::Value& data);
void printSiteRouteInspect(core::app& a, const base::json::Value& data);

}  // namespace corvi::sites
