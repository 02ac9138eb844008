/*
 * Builds the `web` and `cms` command trees and the API calls behind them. A command without flags
 * of its own is an endpoint command: a small function maps its positional arguments to an apiCall.
 * A command with its own flags binds an options struct, and a run function turns that into the
 * call. Both ways meet in shared call builders, so `web domains create` and `cms domains register`
 * send the same kind of body to the same path. An id that goes into a path is escaped first, and
 * the finished path is then checked for dot segments before a call is handed on.
 */
#include "cmd/corvi/system/domains.h"

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/system/webops.h"

namespace corvi::system {

namespace {

using base::cli::Command;
using argList = std::vector<std::string>;

// Neither collection path ends in a slash: list and create use them as they are, and the builders
// for single items add "/" and the escaped id.
constexpr std::string_view tenantDomainsPath = "/api/v1/tenant-domains";
constexpr std::string_view cmsDomainsPath = "/api/v1/cms/domains";
constexpr std::string_view cmsPublicSurface = "cms_public";
// A const char* and not a string_view: the conditional in tenantDomainActionCall then yields a
// std::string, while a string_view would not copy-initialise the body there.
constexpr const char* emptyActionBody = "{}";

// AppSurface arrives trimmed and never blank from tenantDomainCreateCall. DomainInput is what the
// user typed, so "Shop.Example.com" keeps its capitals.
struct tenantDomainCreateBody {
  std::string AppSurface;
  std::string DomainInput;
};
// The quoted names are the keys on the wire. The tests compare bodies as text, with appSurface
// before domainInput, so the order of the fields matters to them too.
CORVI_JSON_RECORD(tenantDomainCreateBody, CORVI_JSON_FIELD(AppSurface, "appSurface"),
                  CORVI_JSON_FIELD(DomainInput, "domainInput"))

struct tenantDomainVerifyBody {
  // Present for verify-dns; the other actions send {} instead of this record.
  std::string Token;
};
CORVI_JSON_RECORD(tenantDomainVerifyBody, CORVI_JSON_FIELD(Token, "token"))

struct siteDomainBindBody {
  // siteDomainBindCall fills this record by position: the flag, the site, the tenant domain. Both
  // ids are strings, so swapping those two members would still compile and would send each id
  // under the other's key.
  bool IsPrimary = true;
  std::string SiteID;
  std::string TenantDomainID;
};
CORVI_JSON_RECORD(siteDomainBindBody, CORVI_JSON_FIELD(IsPrimary, "isPrimary"), CORVI_JSON_FIELD(SiteID, "siteId"),
                  CORVI_JSON_FIELD(TenantDomainID, "tenantDomainId"))

// An id of "." or ".." would resolve to another endpoint than the one it names.
base::Result<request::apiCall> checkedDomainCall(std::string method, std::string path,
                                                 std::optional<std::string> body = std::nullopt) {
  // The check looks at the whole path after escaping, because escaping leaves dots alone. With the
  // id ".." a revoke would read /api/v1/tenant-domains/../revoke, which resolves to
  // /api/v1/revoke.
  if (auto err = request::requireNoDotSegments(path)) return err;
  return request::apiCall{std::move(method), std::move(path), std::move(body)};
}

// The lambda runs long after this function has returned, so it owns its copy of the action. It
// passes no token, which makes the body {}. The commands that use it set argCount to 1, which
// at(0) relies on.
auto tenantDomainAction(std::string action) {
  return [action = std::move(action)](const argList& args) { return tenantDomainActionCall(args.at(0), action); };
}

// Copies the collection into a string that the lambda owns, then adds the first argument as one
// escaped segment: "d 1" under tenantDomainsPath becomes /api/v1/tenant-domains/d%201. The call
// has no body.
auto itemUnder(std::string method, std::string_view collection) {
  return [method = std::move(method), collection = std::string(collection)](const argList& args) {
    return checkedDomainCall(method, collection + "/" + base::url::pathEscape(args.at(0)));
  };
}

// For paths that hold no user input. That is why this one skips checkedDomainCall and ignores its
// arguments.
auto fixedGet(std::string path) {
  return [path = std::move(path)](const argList&) -> base::Result<request::apiCall> {
    return request::apiCall{.method = "GET", .path = path};
  };
}

// One builder for the `web` and `cms` forms of verify-dns. They differ in their usage line, help
// text and hint, and the hint has to name the start-verification command of the same group.
std::unique_ptr<Command> newDomainVerifyDNSCommand(const core::commandEnv& env, std::string use,
                                                   std::string shortHelp, std::string hint) {
  auto [cmd, o] = core::newBoundCommand<tenantDomainVerifyDNSOptions>(env, std::move(use), std::move(shortHelp));
  cmd->args = base::cli::exactArgs(1);
  o->hint = std::move(hint);
  auto& f = cmd->flags();
  f.boolVar(&o->json, "json", false, request::rawJSONUsage);
  f.boolVar(&o->tokenStdin, "token-stdin", false, "read one verification token from stdin");
  f.stringVar(&o->token, "token", "", "verification token returned by start-verification");
  (void)f.markDeprecated("token", "use --token-stdin");
  // The text of the flag cannot tell `--token ""` from no --token, as both leave it empty. This
  // probe can, and it is copied into the binder to be asked there, when the arguments are known.
  core::flagGiven tokenGiven(*cmd, "token");
  core::setRun(*cmd, o, runTenantDomainVerifyDNS,
               core::argsBinder<tenantDomainVerifyDNSOptions>(
                   [tokenGiven](tenantDomainVerifyDNSOptions& run, const argList& args) {
                     run.domainID = args.at(0);
                     run.tokenGiven = tokenGiven();
                     return base::Error();
                   }));
  // cmd is a structured binding, so the move is written out: a unique_ptr cannot be copied.
  return std::move(cmd);
}

// Shared by `web bind-domain` and `cms domains bind`, which differ in their usage line alone and
// so send the same request.
std::unique_ptr<Command> newSiteDomainBindCommand(const core::commandEnv& env, std::string use) {
  auto [cmd, o] = core::newBoundCommand<siteDomainBindOptions>(env, std::move(use),
                                                               "Bind a verified cms_public tenant domain to a CMS site");
  cmd->args = base::cli::exactArgs(2);
  // On by default, so a binding that is not primary has to be asked for with --primary=false.
  cmd->flags().boolVar(&o->primary, "primary", true, "mark the domain as primary for the site");
  cmd->flags().boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*cmd, o, runSiteDomainBind,
               core::argsBinder<siteDomainBindOptions>([](siteDomainBindOptions& run, const argList& args) {
                 // The site comes first and the tenant domain second, as in both usage lines. The
                 // two fields are plain strings, so the compiler would not notice a swap.
                 run.siteID = args.at(0);
                 run.tenantDomainID = args.at(1);
                 return base::Error();
               }));
  return std::move(cmd);
}

// Takes the surface from a flag and therefore needs an options struct, where `cms domains
// register` fixes the surface and gets by with an endpoint command.
std::unique_ptr<Command> newWebDomainsCreateCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<tenantDomainCreateOptions>(env, "create DOMAIN", "Create a tenant domain");
  cmd->args = base::cli::exactArgs(1);
  // The default covers a missing flag. An explicit `--surface ""` replaces it with an empty
  // string, which tenantDomainCreateCall turns back into cms_public.
  cmd->flags().stringVar(&o->surface, "surface", std::string(cmsPublicSurface),
                         "domain surface, usually cms_public or backend_admin");
  cmd->flags().boolVar(&o->json, "json", false, request::rawJSONUsage);
  core::setRun(*cmd, o, runTenantDomainCreate, core::firstArgInto(&tenantDomainCreateOptions::domain));
  return std::move(cmd);
}

std::unique_ptr<Command> newCMSDomainsListCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(env, {.use = "list",
                                           .shortHelp = "List CMS site-domain bindings",
                                           .call = fixedGet(std::string(cmsDomainsPath))});
}

std::unique_ptr<Command> newCMSDomainsGetCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(env, {.use = "get BINDING_ID",
                                           .shortHelp = "Read one CMS site-domain binding",
                                           .argCount = 1,
                                           .call = itemUnder("GET", cmsDomainsPath)});
}

// Reads the tenant domain collection, not the bindings, and narrows it with a search term. The
// colon is escaped as part of the query value, which gives
// /api/v1/tenant-domains?q=appSurface%3Acms_public.
std::unique_ptr<Command> newCMSDomainsListRegisteredCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(
      env, {.use = "list-registered",
            .shortHelp = "List registered cms_public tenant domains",
            .call = fixedGet(std::string(tenantDomainsPath) + "?q=" +
                             base::url::queryEscape("appSurface:" + std::string(cmsPublicSurface)))});
}

std::unique_ptr<Command> newCMSDomainsRegisterCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(env, {.use = "register DOMAIN",
                                           .shortHelp = "Register a cms_public tenant domain",
                                           .argCount = 1,
                                           .call = [](const argList& args) -> base::Result<request::apiCall> {
                                             // Building this call cannot be refused, since the
                                             // domain travels in the body. The declared return
                                             // type wraps the plain apiCall in the Result that the
                                             // other call functions return.
                                             return tenantDomainCreateCall(args.at(0), cmsPublicSurface);
                                           }});
}

std::unique_ptr<Command> newCMSDomainsStartVerificationCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(
      env, {.use = "start-verification TENANT_DOMAIN_ID",
            .shortHelp = "Prepare DNS verification for a registered cms_public tenant domain",
            .argCount = 1,
            .call = tenantDomainAction("start-verification")});
}

std::unique_ptr<Command> newCMSDomainsVerifyDNSCommand(const core::commandEnv& env) {
  return newDomainVerifyDNSCommand(env, "verify-dns TENANT_DOMAIN_ID",
                                   "Verify the DNS TXT proof for a registered cms_public tenant domain",
                                   "use `corvi cms domains start-verification <tenant-domain-id>` first");
}

std::unique_ptr<Command> newCMSDomainsBindCommand(const core::commandEnv& env) {
  return newSiteDomainBindCommand(env, "bind SITE_ID TENANT_DOMAIN_ID");
}

// Takes the id of a binding, not of a tenant domain: "b-1" gives DELETE /api/v1/cms/domains/b-1.
std::unique_ptr<Command> newCMSDomainsUnbindCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(env, {.use = "unbind BINDING_ID",
                                           .shortHelp = "Remove a CMS site-domain binding",
                                           .argCount = 1,
                                           .call = itemUnder("DELETE", cmsDomainsPath)});
}

}  // namespace

// Escaping turns a slash in the id into %2F, so "a/b" stays one segment:
// /api/v1/tenant-domains/a%2Fb/verify-dns. Dot ids pass through here unchanged; checkedDomainCall
// is the step that refuses them.
std::string tenantDomainPath(std::string_view domainID, std::string_view action) {
  return std::string(tenantDomainsPath) + "/" + base::url::pathEscape(domainID) + "/" + base::trimLeft(action, "/");
}

request::apiCall tenantDomainCreateCall(std::string_view domain, std::string_view surface) {
  std::string chosen = base::trimSpace(surface);
  // The test comes after trimming, so a surface of spaces counts as blank, and " backend_admin "
  // is sent as "backend_admin".
  if (chosen.empty()) chosen = cmsPublicSurface;
  return {.method = "POST",
          .path = std::string(tenantDomainsPath),
          .body = base::json::marshal(tenantDomainCreateBody{std::move(chosen), std::string(domain)}).value()};
}

base::Result<request::apiCall> tenantDomainActionCall(std::string_view domainID, std::string_view action,
                                                      std::optional<std::string> token) {
  // The presence of the token decides, not its text: an empty string that is given would be sent
  // as {"token":""}.
  std::string body = token ? *base::json::marshal(tenantDomainVerifyBody{std::move(*token)}) : emptyActionBody;
  return checkedDomainCall("POST", tenantDomainPath(domainID, action), std::move(body));
}

// Returns a plain apiCall and not a Result because both ids travel in the JSON body, where a dot
// segment has no meaning.
request::apiCall siteDomainBindCall(std::string_view siteID, std::string_view tenantDomainID, bool primary) {
  return {.method = "POST",
          .path = std::string(cmsDomainsPath),
          .body = base::json::marshal(
              siteDomainBindBody{primary, std::string(siteID), std::string(tenantDomainID)})
                      .value()};
}

// The checks run from coarse to fine: size, line end, encoding, blank, then white space. Each
// later step relies on the earlier ones, and the order also decides which message an input gets.
base::Result<std::string> readTenantDomainVerificationToken(base::Reader* in) {
  const char* required = "verification token is required on stdin";
  if (in == nullptr) return core::newCLIError(required);
  // The one extra byte tells a full token from one that is too long: 16384 bytes pass, while 16385
  // show up as over the limit without reading the rest. The line end counts too, so 16384 bytes
  // plus a newline are refused.
  auto data = base::readAtMost(*in, tenantDomainTokenLimit + 1);
  if (!data.ok()) return base::errorf("verification token could not be read from stdin: %w", data.err());
  if (data->size() > tenantDomainTokenLimit) return core::newCLIError("verification token from stdin is too large");
  // Drops a single line end, as `echo` adds one: "tok-1\r\n" becomes "tok-1". Of "tok-1\n\n" one
  // newline stays and is refused below as white space.
  std::string text = base::trimOneLineEnd(*data);
  if (!base::isValidUTF8(text)) return core::newCLIError("verification token from stdin must be valid UTF-8");
  const std::string trimmed = base::trimSpace(text);
  // Blank input such as "   \n" is reported as missing. Without this step it would get the message
  // about exactly one token.
  if (trimmed.empty()) return core::newCLIError(required);
  bool inner = false;
  // Steps by whole characters and not by bytes, so white space of several bytes is found as well,
  // such as the no-break space U+00A0 (c2 a0). It relies on the UTF-8 check above.
  for (std::size_t i = 0; i < text.size() && !inner;) {
    base::DecodedRune r = base::decodeRune(text, i);
    inner = base::isSpace(r.rune);
    i += r.size;
  }
  if (trimmed != text || inner) {
    return core::newCLIError("verification token from stdin must contain exactly one token");
  }
  return text;
}

base::Result<std::string> resolveTenantDomainVerificationToken(base::Reader* in, std::string_view token,
                                                               bool tokenGiven, bool tokenStdin,
                                                               std::string_view hint) {
  if (tokenStdin) {
    // Looks at whether --token was given, not at its value, so `--token-stdin --token=` is refused
    // too. This happens before anything is read from the input.
    if (tokenGiven) return core::newCLIError("--token-stdin cannot be combined with deprecated --token");
    return readTenantDomainVerificationToken(in);
  }
  std::string trimmed = base::trimSpace(token);
  // The deprecated flag is more lenient than standard input about outer white space: " legacy "
  // becomes "legacy". A blank value counts as missing and falls through to the error that carries
  // the hint.
  if (tokenGiven && !trimmed.empty()) return trimmed;
  return core::newCLIError("--token-stdin is required for DNS verification", {std::string(hint)});
}

base::Error runTenantDomainCreate(const tenantDomainCreateOptions& o) {
  return request::runAPIRequestJSONOrSummary(o, o.json,
                                             request::runnerRequest(tenantDomainCreateCall(o.domain, o.surface)));
}

base::Error runTenantDomainVerifyDNS(const tenantDomainVerifyDNSOptions& o) {
  // The token first: a missing or malformed one sends nothing.
  auto token = resolveTenantDomainVerificationToken(o.a->in, o.token, o.tokenGiven, o.tokenStdin, o.hint);
  if (!token.ok()) return token.err();
  auto call = tenantDomainActionCall(o.domainID, "verify-dns", *token);
  // A dot id is found here, after the token has been read but still before a request is made.
  if (!call.ok()) return call.err();
  return request::runAPIRequestJSONOrSummary(o, o.json, request::runnerRequest(std::move(*call)));
}

base::Error runSiteDomainBind(const siteDomainBindOptions& o) {
  return request::runAPIRequestJSONOrSummary(
      o, o.json, request::runnerRequest(siteDomainBindCall(o.siteID, o.tenantDomainID, o.primary)));
}

// A help-only group: an unknown word after `web domains` prints the group's help and is no error.
std::unique_ptr<Command> newWebDomainsCommand(const core::commandEnv& env) {
  auto group = core::newHelpOnlyGroupCommand("domains", "Manage tenant domains through the server API");
  group->addCommand(request::newEndpointCommand(env, {.use = "list",
                                                      .shortHelp = "List tenant domains",
                                                      .call = fixedGet(std::string(tenantDomainsPath))}));
  group->addCommand(newWebDomainsCreateCommand(env));
  group->addCommand(request::newEndpointCommand(env, {.use = "start-verification DOMAIN_ID",
                                                      .shortHelp = "Prepare DNS verification for a tenant domain",
                                                      .argCount = 1,
                                                      .call = tenantDomainAction("start-verification")}));
  group->addCommand(newDomainVerifyDNSCommand(env, "verify-dns DOMAIN_ID",
                                              "Verify the DNS TXT proof for a tenant domain",
                                              "use `corvi web domains start-verification <domain-id>` first"));
  // Revoking is a POST of an action with the body {}, while the delete below is a DELETE on the
  // item itself, without a body.
  group->addCommand(request::newEndpointCommand(env, {.use = "revoke DOMAIN_ID",
                                                      .shortHelp = "Revoke a tenant domain",
                                                      .argCount = 1,
                                                      .call = tenantDomainAction("revoke")}));
  group->addCommand(request::newEndpointCommand(env, {.use = "delete DOMAIN_ID",
                                                      .shortHelp = "Delete an unverified or revoked tenant domain",
                                                      .argCount = 1,
                                                      .call = itemUnder("DELETE", tenantDomainsPath)}));
  return group;
}

std::unique_ptr<Command> newWebBindDomainCommand(const core::commandEnv& env) {
  return newSiteDomainBindCommand(env, "bind-domain SITE_ID TENANT_DOMAIN_ID");
}

std::unique_ptr<Command> newWebCommand(const core::commandEnv& env) {
  auto web = core::newGroupCommand("web", "Manage website domains, bindings, and operations readiness");
  web->addCommand(newWebDomainsCommand(env));
  web->addCommand(newWebBindDomainCommand(env));
  web->addCommand(newWebReadinessCommand(env));
  web->addCommand(newWebWaitCommand(env));
  return web;
}

// Mixes two collections. list, get, bind and unbind work on bindings under /api/v1/cms/domains;
// list-registered, register, start-verification and verify-dns work on /api/v1/tenant-domains. An
// id from one set does not fit the commands of the other.
std::unique_ptr<Command> newCMSDomainsCommand(const core::commandEnv& env) {
  auto domains =
      core::newGroupCommand("domains", "Manage CMS public domain registration and site bindings through the server API");
  domains->addCommand(newCMSDomainsListCommand(env));
  domains->addCommand(newCMSDomainsGetCommand(env));
  domains->addCommand(newCMSDomainsListRegisteredCommand(env));
  domains->addCommand(newCMSDomainsRegisterCommand(env));
  domains->addCommand(newCMSDomainsStartVerificationCommand(env));
  domains->addCommand(newCMSDomainsVerifyDNSCommand(env));
  domains->addCommand(newCMSDomainsBindCommand(env));
  domains->addCommand(newCMSDomainsUnbindCommand(env));
  return domains;
}

std::unique_ptr<Command> newCMSCommand(const core::commandEnv& env) {
  auto cms = core::newGroupCommand("cms", "Work with CMS sites and public domain bindings");
  cms->addCommand(newCMSDomainsCommand(env));
  return cms;
}

}  // namespace corvi::system
