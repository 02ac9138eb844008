// The `web` and `cms` groups: tenant domains of any surface, their DNS
// verification, CMS site-domain bindings and the registered cms_public
// domains. Each leaf sends one request through the shared runner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "base/io.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/call.h"

namespace corvi::system {

inline constexpr std::size_t tenantDomainTokenLimit = 16384;

// "/api/v1/tenant-domains/" + the id as one escaped segment + "/" + the
// action without its leading slashes. Nothing is trimmed or refused.
std::string tenantDomainPath(std::string_view domainID, std::string_view action);

// The requests that commands and agent tools share.
// Creates a tenant domain; a blank surface is cms_public.
request::apiCall tenantDomainCreateCall(std::string_view domain, std::string_view surface);
// POST of an action on one tenant domain (an id of "." or ".." is
// refused): {"token":...} when a token is given, else {}.
base::Result<request::apiCall> tenantDomainActionCall(std::string_view domainID, std::string_view action,
                                                      std::optional<std::string> token = std::nullopt);
// Binds a verified tenant domain to a CMS site.
request::apiCall siteDomainBindCall(std::string_view siteID, std::string_view tenantDomainID, bool primary);

// The token of a verify-dns run: from standard input with --token-stdin,
// else from the deprecated --token; `hint` names the step that gives one.
base::Result<std::string> resolveTenantDomainVerificationToken(base::Reader* in, std::string_view token,
                                                               bool tokenGiven, bool tokenStdin,
                                                               std::string_view hint);
// One token without white space; at most tenantDomainTokenLimit bytes.
base::Result<std::string> readTenantDomainVerificationToken(base::Reader* in);

struct tenantDomainCreateOptions : core::commandEnv {
  std::string domain;
  std::string surface;
  bool json = false;
};
base::Error runTenantDomainCreate(const tenantDomainCreateOptions& o);

struct tenantDomainVerifyDNSOptions : core::commandEnv {
  std::string domainID;
  std::string token;
  bool tokenGiven = false;  // --token was on the command line, even empty
  bool tokenStdin = false;
  bool json = false;
  std::string hint;  // where a missing token comes from
};
base::Error runTenantDomainVerifyDNS(const tenantDomainVerifyDNSOptions& o);

struct siteDomainBindOptions : core::commandEnv {
  std::string siteID;
  std::string tenantDomainID;
  bool primary = true;
  bool json = false;
};
base::Error runSiteDomainBind(const siteDomainBindOptions& o);

std::unique_ptr<base::cli::Command> newWebCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newWebDomainsCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newWebBindDomainCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newCMSCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newCMSDomainsCommand(const core::commandEnv& env);

}  // namespace corvi::system
