/*
 * Builds the CLI commands for system artifact init, the public catalog search rebuild and
 * application invitations, and runs them as HTTP calls. The command builders bind flags and
 * arguments to an options object; the matching run function checks those values, builds a call and
 * sends it. The init steps chain through values the operator carries along: status gives an
 * artifact key, plan a plan ID, apply a run ID. Nothing is kept between commands here. Input is
 * checked before a request is sent, so a mistyped value fails locally.
 */
#include "cmd/corvi/system/init.h"

#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/system/tenantcontract.h"

namespace corvi::system {

namespace {

using base::cli::Command;

struct systemInitPlanBody {
  std::string Artifact;
};
CORVI_JSON_RECORD(systemInitPlanBody, CORVI_JSON_FIELD(Artifact, "artifact"))

struct systemInvitationBody {
  // Filled only after the checks in runSystemApplicationInvite: Email is trimmed, non-empty and on
  // one line, Locale is lower-case de or en.
  std::string Email;
  std::string Locale;
};
CORVI_JSON_RECORD(systemInvitationBody, CORVI_JSON_FIELD(Email, "email"), CORVI_JSON_FIELD(Locale, "locale"))

constexpr std::string_view systemInitPath = "/api/v1/system/system-init";

// Standard input up to `limit` bytes; more is refused rather than cut.
base::Result<std::string> readInvitationEmail(core::app& a) {
  std::string text;
  // A missing reader yields the empty text, which the caller refuses just like empty input.
  if (a.in == nullptr) return text;
  char buf[4096];
  for (;;) {
    auto n = a.in->read(buf, sizeof buf);
    if (!n.ok()) return n.err();
    // Zero bytes mean the end of input; a short read only means another round.
    if (*n == 0) return text;
    text.append(buf, *n);
    // Tested after each chunk, so endless input stops soon after the limit. Four full reads of
    // 4096 bytes give 16384, which passes; one byte more is refused. White space counts too, since
    // trimming comes later.
    if (text.size() > invitationEmailLimit) {
      return core::newCLIError(base::format("email input is longer than %d bytes", invitationEmailLimit),
                               {"pass exactly one address on standard input"});
    }
  }
}

// An init leaf with its --json flag; the caller adds the rest and the run.
core::boundCommand<systemInitOptions> newInitLeaf(const core::commandEnv& env, std::string use,
                                                  std::string shortHelp) {
  auto leaf = core::newBoundCommand<systemInitOptions>(env, std::move(use), std::move(shortHelp));
  // The default for these leaves; one that takes a positional argument replaces it afterwards, as
  // run does.
  leaf.cmd->args = base::cli::noArgs;
  leaf.cmd->flags().boolVar(&leaf.o->json, "json", false, "print full JSON response");
  return leaf;
}

}  // namespace

// No body is given, so only the method and path are set.
request::apiCall systemInitStatusCall() { return {"GET", std::string(systemInitPath) + "/status"}; }

// Marshalling can fail, hence the Result. It also escapes the key, so a quote in it stays data and
// cannot end the JSON string. The key is neither trimmed nor tested for emptiness here;
// runSystemInitPlan does both first.
base::Result<request::apiCall> systemInitPlanCall(std::string_view artifact) {
  auto body = base::json::marshal(systemInitPlanBody{std::string(artifact)});
  if (!body.ok()) return body.err();
  return request::apiCall{"POST", std::string(systemInitPath) + "/plans", std::move(*body)};
}

// Escaping keeps the ID a single path segment: a/b becomes plans/a%2Fb/apply and adds no level.
// The form of the ID is not checked here; runSystemInitApply passes a canonical UUID.
request::apiCall systemInitApplyCall(std::string_view planID) {
  return {"POST", std::string(systemInitPath) + "/plans/" + base::url::pathEscape(planID) + "/apply"};
}

request::apiCall systemInitRunCall(std::string_view runID) {
  return {"GET", std::string(systemInitPath) + "/runs/" + base::url::pathEscape(runID)};
}

base::Error runSystemInitStatus(const systemInitOptions& o) {
  return request::runAPIRequestJSONOrSummary(o, o.json, request::runnerRequest(systemInitStatusCall()));
}

base::Error runSystemInitPlan(const systemInitOptions& o) {
  // Trimmed before the test, so a value of blanks counts as missing and " storefront " is planned
  // as storefront.
  std::string artifact = base::trimSpace(o.artifact);
  if (artifact.empty()) {
    return core::newCLIError("--artifact is required",
                             {"use an artifact key returned by `corvi system init status`"});
  }
  auto call = systemInitPlanCall(artifact);
  if (!call.ok()) return call.err();
  return request::runAPIRequestJSONOrSummary(o, o.json, request::runnerRequest(std::move(*call)));
}

base::Error runSystemInitApply(const systemInitOptions& o) {
  // The canonical text, not the one typed, goes into the path. The helper's own error is replaced
  // by one that names the flag and tells where the ID comes from.
  auto planID = canonicalUUID(o.planID);
  if (!planID.ok()) {
    return core::newCLIError("--plan must be a UUID", {"pass the plan ID returned by `corvi system init plan`"});
  }
  return request::runAPIRequestJSONOrSummary(o, o.json, request::runnerRequest(systemInitApplyCall(*planID)));
}

base::Error runSystemInitRun(const systemInitOptions& o) {
  // This value comes from the positional argument, so the message speaks of the run ID and not of
  // a flag.
  auto runID = canonicalUUID(o.runID);
  if (!runID.ok()) {
    return core::newCLIError("run ID must be a UUID", {"pass the run ID returned by `corvi system init apply`"});
  }
  return request::runAPIRequestJSONOrSummary(o, o.json, request::runnerRequest(systemInitRunCall(*runID)));
}

// The tenant to rebuild travels in the body as tenantId, apart from the session that carries the
// request. Unlike the init steps, this prepares the session and decodes the answer itself, so that
// the text output can pick out three fields.
base::Error runSystemPublicCatalogSearchRebuild(const systemPublicCatalogSearchRebuildOptions& o) {
  auto tenantID = canonicalTenantID(o.targetTenantID);
  if (!tenantID.ok()) {
    return core::newCLIError("--target-tenant-id must be a valid non-zero UUID",
                             {"read the target tenant UUID with `corvi --tenant system system tenants list --json`"});
  }
  auto body = base::json::marshal(systemPublicCatalogSearchRebuildRequest{*tenantID});
  if (!body.ok()) return body.err();
  // Prepared only once the ID and the body are good, so bad input fails without touching a
  // session.
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  core::envelope<systemPublicCatalogSearchRebuildResponse> answer;
  if (auto err = request::sitesJSON(o.ctx, *o.a, "POST", "/api/v1/system/public-catalog-search/rebuild",
                                    std::move(*body), *sess, answer)) {
    return err;
  }
  // The callback supplies the short text; with --json the whole envelope is written instead.
  return core::writeJSONOr(*o.a->out, o.json, answer, [&] {
    return o.a->out->write(base::format("job: %s\nstatus: %s\nalready running: %t\n", answer.Data.JobID,
                                        answer.Data.Status, answer.Data.AlreadyRunning));
  });
}

base::Error runSystemApplicationInvite(const systemApplicationInviteOptions& o) {
  // Lower-cased first, so Storefront and storefront reach the same endpoint.
  std::string application = base::toLower(base::trimSpace(o.application));
  // "." and ".." would be resolved away and name another endpoint.
  if (application.empty() || base::containsAny(application, " /\\\t\r\n") || application == "." ||
      application == "..") {
    return core::newCLIError("APPLICATION must be a valid application key");
  }
  if (!o.emailStdin) return core::newCLIError("--email-stdin is required");
  std::string locale = base::toLower(base::trimSpace(o.locale));
  if (locale != "de" && locale != "en") return core::newCLIError("--locale must be de or en");
  // Read only after the other arguments pass, so a wrong --locale fails at once instead of waiting
  // for input.
  auto input = readInvitationEmail(*o.a);
  if (!input.ok()) return input.err();
  // Trimming removes the line end a pipe usually adds: one address and a newline pass, while a
  // line break left between two addresses is refused.
  std::string email = base::trimSpace(*input);
  if (email.empty() || base::containsAny(email, "\r\n")) {
    return core::newCLIError("email input must contain exactly one address");
  }
  auto body = base::json::marshal(systemInvitationBody{email, locale});
  if (!body.ok()) return body.err();
  return request::runAPIRequest(
      o, request::runnerRequest({"POST",
                                 "/api/v1/identity-provider/applications/" + base::url::pathEscape(application) +
                                     "/invitations",
                                 std::move(*body)}));
}

std::unique_ptr<Command> newSystemInitStatusCommand(const core::commandEnv& env) {
  auto [cmd, o] = newInitLeaf(env, "status", "Show global system artifact status");
  core::setRun(*cmd, o, runSystemInitStatus);
  // The move is required: a name from a structured binding is not moved implicitly on return, and
  // a unique_ptr cannot be copied.
  return std::move(cmd);
}

std::unique_ptr<Command> newSystemInitPlanCommand(const core::commandEnv& env) {
  auto [cmd, o] = newInitLeaf(env, "plan --artifact ARTIFACT", "Create an expiring system artifact plan");
  // The flag is not marked required; its empty default is what runSystemInitPlan reports as
  // missing.
  cmd->flags().stringVar(&o->artifact, "artifact", "", "system artifact key");
  core::setRun(*cmd, o, runSystemInitPlan);
  return std::move(cmd);
}

std::unique_ptr<Command> newSystemInitApplyCommand(const core::commandEnv& env) {
  auto [cmd, o] = newInitLeaf(env, "apply --plan PLAN_ID", "Apply one persisted system artifact plan");
  cmd->flags().stringVar(&o->planID, "plan", "", "persisted plan UUID");
  core::setRun(*cmd, o, runSystemInitApply);
  return std::move(cmd);
}

std::unique_ptr<Command> newSystemInitRunCommand(const core::commandEnv& env) {
  auto [cmd, o] = newInitLeaf(env, "run RUN_ID", "Show one system artifact run");
  // Replaces the no-argument rule set by newInitLeaf, so it must come after that call, or the run
  // ID would be turned away.
  cmd->args = base::cli::exactArgs(1);
  core::setRun(*cmd, o, runSystemInitRun, core::firstArgInto(&systemInitOptions::runID));
  return std::move(cmd);
}

std::unique_ptr<Command> newSystemInitCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("init", "Plan and inspect global system artifact releases");
  group->addCommand(newSystemInitStatusCommand(env));
  group->addCommand(newSystemInitPlanCommand(env));
  group->addCommand(newSystemInitApplyCommand(env));
  group->addCommand(newSystemInitRunCommand(env));
  return group;
}

std::unique_ptr<Command> newSystemPublicCatalogSearchCommand(const core::commandEnv& env) {
  auto group =
      core::newGroupCommand("public-catalog-search", "Operate the tenant public catalog search projection");
  auto [rebuild, o] = core::newBoundCommand<systemPublicCatalogSearchRebuildOptions>(
      env, "rebuild --target-tenant-id UUID", "Queue an atomic readiness and public catalog search rebuild");
  rebuild->args = base::cli::noArgs;
  // The required mark below concerns an absent flag; a malformed UUID is left to the run function.
  rebuild->flags().stringVar(&o->targetTenantID, "target-tenant-id", "", "target tenant UUID");
  rebuild->flags().boolVar(&o->json, "json", false, "print the complete server response as JSON");
  (void)rebuild->markFlagRequired("target-tenant-id");
  core::setRun(*rebuild, o, runSystemPublicCatalogSearchRebuild);
  // rebuild is empty after this move, so its flags, argument rule and run have to be set before.
  group->addCommand(std::move(rebuild));
  return group;
}

std::unique_ptr<Command> newSystemApplicationsCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("applications", "Manage application access");
  auto [invite, o] = core::newBoundCommand<systemApplicationInviteOptions>(
      env, "invite APPLICATION --email-stdin [--locale de|en]",
      "Invite an external user to an invite-only application");
  invite->args = base::cli::exactArgs(1);
  invite->flags().boolVar(&o->emailStdin, "email-stdin", false, "read the invitee email address from stdin");
  // Same default as in the options struct, so an invitation without --locale goes out as de.
  invite->flags().stringVar(&o->locale, "locale", "de", "invitation language: de or en");
  core::setRun(*invite, o, runSystemApplicationInvite, core::firstArgInto(&systemApplicationInviteOptions::application));
  group->addCommand(std::move(invite));
  return group;
}

}  // namespace corvi::system
