/*
 * Builds the `tax` command tree and runs its cutover leaves. A leaf binds its flags and arguments
 * to one shared options object, which its run function reads later. Apply, suspend and resume
 * normalize and check that text, then post it as JSON below a common base path; status, plan and
 * verify send a fixed method and path instead. The checks return at the first error, so a refused
 * input never gets as far as the request runner.
 */
#include "cmd/corvi/catalog/tax.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::catalog {

namespace {

using base::cli::Command;
using base::json::Value;

constexpr const char* taxCutoverPath = "/api/v1/commerce/tax-v3/cutover";
constexpr const char* taxCutoverJSONUsage = "print full cutover evidence as JSON";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The suffix is glued straight onto the base path and must bring its own slash: "/apply" gives
// "/api/v1/commerce/tax-v3/cutover/apply". The options serve both as the command environment and
// as the source of the JSON switch.
base::Error sendTaxCutover(const taxCutoverOptions& o, std::string method, std::string suffix,
                           std::optional<std::string> body) {
  request::apiRequestOptions request;
  request.method = std::move(method);
  request.path = std::string(taxCutoverPath) + suffix;
  request.body = std::move(body);
  return request::runAPIRequestJSONOrSummary(o, o.json, std::move(request));
}

// Marking the flag as required only proves that it was given, so a value of blanks still arrives
// here and is refused. The trimmed text is what gets sent.
base::Result<std::string> requireEvidenceReference(const std::string& value) {
  std::string reference = base::trimSpace(value);
  if (reference.empty()) return core::newCLIError("evidence reference is required");
  return reference;
}

// The flag writes into the options through a raw pointer, so the object has to outlive parsing.
// Callers hand the same shared pointer to setRun, which is how the run function sees the parsed
// values.
std::pair<std::unique_ptr<Command>, std::shared_ptr<taxCutoverOptions>> newTaxCutoverLeaf(
    const core::commandEnv& env, std::string use, std::string shortHelp) {
  auto [cmd, o] = core::newBoundCommand<taxCutoverOptions>(env, std::move(use), std::move(shortHelp));
  cmd->flags().boolVar(&o->json, "json", false, taxCutoverJSONUsage);
  return {std::move(cmd), o};
}

}  // namespace

// Guarantees presence, not content: `suspend` without --reason fails in the parser, while
// `--reason "  "` passes it and is refused by runTaxCutoverSuspend.
void requireTaxFlag(Command& cmd, std::string* into, const char* name, const char* usage) {
  cmd.flags().stringVar(into, name, "", usage);
  (void)cmd.markFlagRequired(name);
}

// Trimming comes before the length test, so surrounding blanks are harmless but a missing digit is
// not. 62 digits followed by "0x" have the right length of 64 and still fail, on the "x".
base::Result<std::string> validateTaxDigest(std::string_view text) {
  std::string digest = base::toLower(base::trimSpace(text));
  bool hex = digest.size() == 64;
  for (char c : digest) hex = hex && isHexDigit(c);
  if (!hex) return core::newCLIError("plan digest must contain 64 hexadecimal characters");
  return digest;
}

// The order digest, target status, evidence reference decides which message a user with several
// mistakes sees, and the tests pin it.
base::Error runTaxCutoverApply(const taxCutoverOptions& o) {
  auto digest = validateTaxDigest(o.digest);
  if (!digest.ok()) return digest.err();
  // The normalized form is both compared and sent, so " b2c_active " is accepted and goes out as
  // B2C_ACTIVE.
  const std::string target = base::toUpper(base::trimSpace(o.targetStatus));
  if (target != "B2C_ACTIVE" && target != "B2C_B2B_ACTIVE") {
    return core::newCLIError("target status must be B2C_ACTIVE or B2C_B2B_ACTIVE");
  }
  auto reference = requireEvidenceReference(o.evidenceReference);
  if (!reference.ok()) return reference.err();
  return sendTaxCutover(
      o, "POST", "/apply",
      base::json::encode(Value{{"evidenceReference", *reference}, {"planDigest", *digest}, {"targetStatus", target}}));
}

base::Error runTaxCutoverSuspend(const taxCutoverOptions& o) {
  const std::string reason = base::trimSpace(o.reason);
  if (reason.empty()) return core::newCLIError("suspension reason is required");
  return sendTaxCutover(o, "POST", "/suspend", base::json::encode(Value{{"reason", reason}}));
}

// Takes no target status: the body names only the plan digest and the evidence.
base::Error runTaxCutoverResume(const taxCutoverOptions& o) {
  auto digest = validateTaxDigest(o.digest);
  if (!digest.ok()) return digest.err();
  auto reference = requireEvidenceReference(o.evidenceReference);
  if (!reference.ok()) return reference.err();
  return sendTaxCutover(o, "POST", "/resume",
                        base::json::encode(Value{{"evidenceReference", *reference}, {"planDigest", *digest}}));
}

std::unique_ptr<Command> newTaxCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("tax", "Manage tenant tax operations");
  cmd->addCommand(newTaxCutoverCommand(env));
  cmd->addCommand(newTaxConfigurationCommand(env));
  cmd->addCommand(newTaxReportingCommand(env));
  return cmd;
}

std::unique_ptr<Command> newTaxCutoverCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("cutover", "Plan and activate the tenant EU VAT cutover");
  const std::string path = taxCutoverPath;
  // Status reads the base path itself; plan and verify add a segment to it.
  cmd->addCommand(newTaxCutoverSimpleCommand(env, "status", "Show EU VAT cutover status", "GET", path));
  cmd->addCommand(newTaxCutoverSimpleCommand(env, "plan", "Create an EU VAT cutover plan", "POST", path + "/plan"));
  cmd->addCommand(newTaxCutoverApplyCommand(env));
  cmd->addCommand(newTaxCutoverSimpleCommand(env, "verify", "Verify the active EU VAT cutover", "GET", path + "/verify"));
  cmd->addCommand(newTaxCutoverSuspendCommand(env));
  cmd->addCommand(newTaxCutoverResumeCommand(env));
  return cmd;
}

std::unique_ptr<Command> newTaxCutoverSimpleCommand(const core::commandEnv& env, std::string use,
                                                    std::string shortHelp, std::string method, std::string path) {
  auto [cmd, o] = newTaxCutoverLeaf(env, std::move(use), std::move(shortHelp));
  cmd->args = base::cli::noArgs;
  // The lambda runs after this function has returned, so it owns its method and path. It copies
  // them into the request, which leaves the captured values intact.
  core::setRun(*cmd, o, [method = std::move(method), path = std::move(path)](const taxCutoverOptions& run) {
    request::apiRequestOptions request;
    request.method = method;
    request.path = path;
    if (method == "POST") request.body = "{}";
    return request::runAPIRequestJSONOrSummary(run, run.json, std::move(request));
  });
  // The explicit move is needed because cmd is a structured binding: returning it by name would
  // try to copy a unique_ptr.
  return std::move(cmd);
}

std::unique_ptr<Command> newTaxCutoverApplyCommand(const core::commandEnv& env) {
  auto [cmd, o] = newTaxCutoverLeaf(env, "apply PLAN_DIGEST", "Activate an unchanged, ready EU VAT cutover plan");
  cmd->args = base::cli::exactArgs(1);
  requireTaxFlag(*cmd, &o->targetStatus, "target-status", "target stage: B2C_ACTIVE or B2C_B2B_ACTIVE");
  requireTaxFlag(*cmd, &o->evidenceReference, "evidence-reference", "external advisor approval evidence reference");
  // The binder stores the positional argument in digest unchecked; runTaxCutoverApply validates
  // it. exactArgs(1) demands the one argument that the binder takes.
  core::setRun(*cmd, o, runTaxCutoverApply, core::firstArgInto(&taxCutoverOptions::digest));
  return std::move(cmd);
}

std::unique_ptr<Command> newTaxCutoverSuspendCommand(const core::commandEnv& env) {
  auto [cmd, o] = newTaxCutoverLeaf(env, "suspend", "Suspend EU VAT admission for the active tenant");
  cmd->args = base::cli::noArgs;
  requireTaxFlag(*cmd, &o->reason, "reason", "auditable reason for suspending EU VAT admission");
  core::setRun(*cmd, o, runTaxCutoverSuspend);
  return std::move(cmd);
}

std::unique_ptr<Command> newTaxCutoverResumeCommand(const core::commandEnv& env) {
  auto [cmd, o] =
      newTaxCutoverLeaf(env, "resume PLAN_DIGEST", "Resume a suspended EU VAT stage after readiness verification");
  cmd->args = base::cli::exactArgs(1);
  requireTaxFlag(*cmd, &o->evidenceReference, "evidence-reference", "external readiness evidence reference");
  core::setRun(*cmd, o, runTaxCutoverResume, core::firstArgInto(&taxCutoverOptions::digest));
  return std::move(cmd);
}

}  // namespace corvi::catalog
