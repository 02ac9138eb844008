/*
 * Implements the commands that list installable Sites, plan and apply an installation, show its
 * state, and resume or abort a run. Plan and apply share one path: flags fill
 * installRequestOptions, addInstallMembers turns them into a JSON body, and the body is posted
 * under the site's path. Apply also needs the digest that a plan returned, so plan comes first.
 * Flags are checked before files, and standard input is read last, all ahead of the request.
 * Status and recovery only build a path, plus a run ID in the body for recovery.
 */
#include "cmd/corvi/sitepackages/install.h"

#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/sitepath.h"

namespace corvi::sitepackages {
namespace {

using base::cli::Command;

// Counted in bytes of raw input, before trimming, so a trailing line end counts too.
constexpr std::size_t installTokenLimit = 4096;

// The members that plan and apply share: source, selection and delivery, in this order of checks.
base::Error addInstallMembers(const installRequestOptions& o, sitePackageRequestBody& body) {
  // The source comes first because the delivery check needs its type. Delivery comes last because
  // it consumes standard input, which should stay unread when a flag or file is refused.
  auto source = siteInstallSource(o.publisher, o.site, o.version, o.descriptorURL);
  if (!source.ok()) return source.err();
  // The source is a std::map, so its keys are encoded in alphabetical order: publisher, site,
  // type, version.
  body["source"] = {*base::json::marshal(*source)};
  if (auto err = addSitePackageThemeOptions(body, o.componentsFile, o.themeOptionsFile)) return err;
  auto delivery = readSiteInstallDelivery(*o.a, *source, o.purchaseID, o.deliveryTokenStdin);
  if (!delivery.ok()) return delivery.err();
  // Two layers are unwrapped: the Result was checked above, and an empty optional means no
  // commercial delivery, in which case the body gets no "delivery" key.
  if (*delivery) body["delivery"] = {*base::json::marshal(**delivery)};
  return base::Error();
}

// One binder serves plan and apply, so the flags of a plan can be repeated unchanged when it is
// applied.
void bindSiteInstallSourceFlags(Command& cmd, installRequestOptions& o) {
  auto& flags = cmd.flags();
  flags.stringVar(&o.publisher, "publisher", "", "Store publisher coordinate");
  flags.stringVar(&o.site, "site", "", "Store Site coordinate");
  flags.stringVar(&o.version, "version", "", "immutable Site version");
  flags.stringVar(&o.descriptorURL, "descriptor-url", "", "external HTTPS release descriptor URL, if allowed by the Tessary");
}

// The help texts are parameters because plan explains the files while apply asks for the same ones
// again.
void bindSiteInstallSelectionFlags(Command& cmd, installRequestOptions& o, const char* componentsHelp,
                                   const char* themeOptionsHelp) {
  auto& flags = cmd.flags();
  flags.stringVar(&o.componentsFile, "components-file", "", componentsHelp);
  flags.stringVar(&o.themeOptionsFile, "theme-options-file", "", themeOptionsHelp);
  (void)flags.markFilename("components-file");
  (void)flags.markFilename("theme-options-file");
  (void)cmd.markFlagsMutuallyExclusive({"components-file", "theme-options-file"});
}

void bindSiteInstallDeliveryFlags(Command& cmd, installRequestOptions& o) {
  auto& flags = cmd.flags();
  flags.stringVar(&o.purchaseID, "purchase-id", "", "digital purchase UUID for a commercial Store Site");
  flags.boolVar(&o.deliveryTokenStdin, "delivery-token-stdin", false,
                "read one short-lived Tessary installation token from stdin");
}

}  // namespace

// All four values are trimmed before any test, so blanks count as absent: a publisher of " "
// beside a descriptor URL is accepted and yields an external source.
base::Result<siteInstallSourceObject> siteInstallSource(const std::string& publisher, const std::string& site,
                                                        const std::string& version, const std::string& descriptorURL) {
  const std::string p = base::trimSpace(publisher);
  const std::string s = base::trimSpace(site);
  const std::string v = base::trimSpace(version);
  const std::string url = base::trimSpace(descriptorURL);
  if (!url.empty()) {
    // One non-blank coordinate is enough to refuse, since the two kinds of source cannot be mixed.
    if (!p.empty() || !s.empty() || !v.empty()) {
      return core::newCLIError("--descriptor-url cannot be combined with --publisher, --site or --version");
    }
    return siteInstallSourceObject{{"type", "external"}, {"descriptorUrl", url}};
  }
  // No descriptor URL was given, so this must be a Store Site, and a partial coordinate is refused
  // like an empty one.
  if (p.empty() || s.empty() || v.empty()) {
    return core::newCLIError("--publisher, --site and --version are required for a Store Site");
  }
  return siteInstallSourceObject{{"type", "store"}, {"publisher", p}, {"site", s}, {"version", v}};
}

base::Error addSitePackageThemeOptions(sitePackageRequestBody& body, const std::string& componentsFile,
                                       const std::string& themeOptionsFile) {
  const bool components = !base::trimSpace(componentsFile).empty();
  const bool themeOptions = !base::trimSpace(themeOptionsFile).empty();
  // Both files would fill the same "components" key. The flags are declared exclusive as well, but
  // this check also covers direct callers.
  if (components && themeOptions) {
    return core::newCLIError("--components-file and --theme-options-file are mutually exclusive");
  }
  // Same body key as the components file, but with a larger size limit.
  if (themeOptions) return addSitePackageJSONFileLimit(body, "components", themeOptionsFile, sitePackageProfileGraphLimit);
  // Also reached when neither file is named; a blank path then adds nothing and is no error.
  return addSitePackageJSONFileLimit(body, "components", componentsFile, sitePackageComponentsLimit);
}

// Works from the cheapest check to the one with a side effect: no flags gives none, then the
// combination, then the UUID, and only then is standard input read. A refused flag therefore
// leaves the input for others.
base::Result<std::optional<siteInstallDeliveryObject>> readSiteInstallDelivery(core::app& a,
                                                                               const siteInstallSourceObject& source,
                                                                               const std::string& purchaseID,
                                                                               bool tokenFromStdin) {
  const std::string purchase = base::trimSpace(purchaseID);
  if (purchase.empty() && !tokenFromStdin) return std::optional<siteInstallDeliveryObject>();
  auto type = source.find("type");
  // The map is const, so find is used in place of operator[]; a source without a "type" counts as
  // not Store.
  const bool store = type != source.end() && type->second == "store";
  // All three must hold together. A purchase ID without the token switch, the switch without an
  // ID, or either one with an external source ends here.
  if (!store || purchase.empty() || !tokenFromStdin) {
    return core::newCLIError("commercial Store installation requires --purchase-id and --delivery-token-stdin");
  }
  // Only validity is tested; the trimmed text is sent as typed, so upper case and the "urn:uuid:"
  // form are kept.
  if (!base::uuid::isValid(purchase)) return core::newCLIError("--purchase-id must be a UUID");
  // The token never appears in an error: only its shape is described.
  auto input = base::readAtMost(*a.in, installTokenLimit + 1);
  if (!input.ok()) return base::errorf("Tessary installation token could not be read from stdin: %w", input.err());
  // The read asked for one byte more than the limit, which separates a full input from one that is
  // too long: 4,096 bytes pass, while 4,097 or more arrive as 4,097 and are refused instead of
  // being cut short.
  if (input->size() > installTokenLimit) {
    return core::newCLIError("Tessary installation token could not be read from stdin");
  }
  std::string token = base::trimSpace(*input);
  // Trimming already removed the outer line ends, so one that is left lies inside the text:
  // "a\nb\n" becomes "a\nb" and is refused, while "  tok-1 \n" becomes "tok-1" and passes.
  if (token.empty() || base::containsAny(token, "\r\n")) {
    return core::newCLIError("Tessary installation token must contain exactly one non-empty line");
  }
  return std::optional<siteInstallDeliveryObject>(siteInstallDeliveryObject{{"purchaseId", purchase}, {"token", token}});
}

// Sends the same members as apply but no digest, and posts to the "plan" path below the
// installations.
base::Error runSitesInstallPlan(const installRequestOptions& o) {
  sitePackageRequestBody body;
  if (auto err = addInstallMembers(o, body)) return err;
  return postSitePackageRequest(o, o.siteID, "site-package-installations/plan", body);
}

base::Error runSitesInstallApply(const installRequestOptions& o) {
  // Checked before addInstallMembers, so a forgotten digest is reported before files are opened or
  // the token is consumed.
  const std::string digest = base::trimSpace(o.planDigest);
  if (digest.empty()) return core::newCLIError("--plan-digest is required; run sites install plan first");
  sitePackageRequestBody body;
  body["planDigest"] = {*base::json::marshal(digest)};
  if (auto err = addInstallMembers(o, body)) return err;
  return postSitePackageRequest(o, o.siteID, "site-package-installations", body);
}

base::Error runSitesInstallStatus(const installStatusOptions& o) {
  // The flag switches between two resources of the site: its installation record or its current
  // run.
  auto path = request::requireSitePath(o.siteID, o.run ? "site-package-run" : "site-package-installation");
  if (!path.ok()) return path.err();
  return request::runAPIRequest(o, request::runnerRequest({"GET", *path}));
}

// The action goes into the path and the run ID into the body.
base::Error runSitesInstallRecovery(const installRecoveryOptions& o) {
  auto path = request::requireSitePath(o.siteID, "site-package-run/" + o.action);
  if (!path.ok()) return path.err();
  // The ID is not trimmed, so " run 1 " is sent with its blanks.
  auto body = base::json::marshal(std::map<std::string, std::string>{{"runId", o.runID}});
  if (!body.ok()) return body.err();
  return request::runAPIRequest(o, request::runnerRequest({"POST", *path, std::move(*body)}));
}

// The catalog does not belong to one site, so its path is fixed and the callback ignores its
// arguments.
std::unique_ptr<Command> newSitesCatalogCommand(const core::commandEnv& env) {
  return request::newEndpointCommand(
      env, {.use = "catalog",
            .shortHelp = "List Sites available for installation",
            .call = [](const std::vector<std::string>&) -> base::Result<request::apiCall> {
              return request::apiCall{.path = "/api/v1/cms/site-packages/catalog"};
            },
            .summaryFlag = true});
}

std::unique_ptr<Command> newSitesInstallPlanCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<installRequestOptions>(env, "plan SITE_ID",
                                                               "Validate a Site installation without changing the target");
  cmd->args = base::cli::exactArgs(1);
  bindSiteInstallSourceFlags(*cmd, *o);
  bindSiteInstallSelectionFlags(*cmd, *o, "JSON component targets and keep/replace decisions",
                                "V3 component options, profile/footer targets and decisions (at most 512 KiB)");
  bindSiteInstallDeliveryFlags(*cmd, *o);
  // The positional SITE_ID is copied into the options, so the runner finds it beside the flag
  // values.
  core::setRun(*cmd, o, runSitesInstallPlan, core::firstArgInto(&installRequestOptions::siteID));
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesInstallApplyCommand(const core::commandEnv& env) {
  auto [cmd, o] =
      core::newBoundCommand<installRequestOptions>(env, "apply SITE_ID", "Install an unchanged plan into an empty Site");
  cmd->args = base::cli::exactArgs(1);
  bindSiteInstallSourceFlags(*cmd, *o);
  // Bound only here; the options struct is shared, so for plan this field stays empty.
  cmd->flags().stringVar(&o->planDigest, "plan-digest", "", "exact plan digest returned by sites install plan");
  bindSiteInstallSelectionFlags(*cmd, *o, "same JSON component targets and decisions used for the plan",
                                "same V3 JSON options used for the plan (at most 512 KiB)");
  bindSiteInstallDeliveryFlags(*cmd, *o);
  core::setRun(*cmd, o, runSitesInstallApply, core::firstArgInto(&installRequestOptions::siteID));
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesInstallStatusCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<installStatusOptions>(env, "status SITE_ID",
                                                              "Show Site installation provenance or current run");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().boolVar(&o->run, "run", false, "show persisted run state and recovery status");
  // The site ID is stored as given and first checked by requireSitePath in the runner.
  core::setRun(*cmd, o, runSitesInstallStatus, core::firstArgInto(&installStatusOptions::siteID));
  return std::move(cmd);
}

// One constructor serves both recovery commands; the action supplies the command name, the help
// text and, through the options, the request path.
std::unique_ptr<Command> newSitesInstallRecoveryCommand(const core::commandEnv& env, const std::string& action) {
  auto [cmd, o] = core::newBoundCommand<installRecoveryOptions>(env, action + " SITE_ID RUN_ID",
                                                                action + " a persisted package installation run");
  cmd->args = base::cli::exactArgs(2);
  // Set while the command is built because it comes from neither a flag nor an argument.
  o->action = action;
  core::setRun(*cmd, o, runSitesInstallRecovery,
               core::argsBinder<installRecoveryOptions>(
                   [](installRecoveryOptions& run, const std::vector<std::string>& args) {
                     // exactArgs(2) above guarantees that both positions exist; at() would throw
                     // otherwise.
                     run.siteID = args.at(0);
                     run.runID = args.at(1);
                     return base::Error();
                   }));
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesInstallCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("install", "Plan or install a Site into an empty development project");
  cmd->addCommand(newSitesInstallPlanCommand(env));
  cmd->addCommand(newSitesInstallApplyCommand(env));
  cmd->addCommand(newSitesInstallStatusCommand(env));
  cmd->addCommand(newSitesInstallRecoveryCommand(env, "resume"));
  cmd->addCommand(newSitesInstallRecoveryCommand(env, "abort"));
  // A plain local is moved implicitly on return, so no std::move is needed here.
  return cmd;
}

}  // namespace corvi::sitepackages
