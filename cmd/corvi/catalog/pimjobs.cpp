/*
 * Implements the PIM job commands and the attribute matrix command: option structs are trimmed and
 * checked, turned into a JSON body or query, and handed to a shared runner together with the
 * printer for the answer. Rebuild and publish of public media share one selection check and one
 * command builder, and differ in endpoint, printer and the force option. The readiness rebuild
 * goes through the runner output path and has no text printer here. Input errors are returned
 * before the runner is called, so a bad selection never reaches the server.
 */
#include "cmd/corvi/catalog/pimjobs.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/catalog/pimdiagnostics.h"
#include "cmd/corvi/catalog/report.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/request/endpoint.h"

namespace corvi::catalog {

namespace {

using base::json::Value;

// Doubles as the result of the shared selection check, which is why the publish path also receives
// one and copies what it needs.
struct pimPublicMediaRebuildRequest {
  std::string VariantRef;
  std::vector<std::string> AssetIDs;
  std::string PurposeKey;
  bool Force = false;
};
// Empty strings, empty lists and false are left out of the body, so a plain run for variant S1
// sends just {"variantRef":"S1"}.
CORVI_JSON_RECORD(pimPublicMediaRebuildRequest, CORVI_JSON_OMITEMPTY(VariantRef, "variantRef"),
                  CORVI_JSON_OMITEMPTY(AssetIDs, "assetIds"), CORVI_JSON_OMITEMPTY(PurposeKey, "purposeKey"),
                  CORVI_JSON_OMITEMPTY(Force, "force"))

struct pimPublicMediaPublishRequest {
  // Has no force field, so a publish body cannot carry one.
  std::string VariantRef;
  std::vector<std::string> AssetIDs;
  std::string PurposeKey;
};
CORVI_JSON_RECORD(pimPublicMediaPublishRequest, CORVI_JSON_OMITEMPTY(VariantRef, "variantRef"),
                  CORVI_JSON_OMITEMPTY(AssetIDs, "assetIds"), CORVI_JSON_OMITEMPTY(PurposeKey, "purposeKey"))

struct pimReadinessRebuildRequest {
  // The snapshot key is independent of this flag: it is sent whenever it is not blank, even if no
  // snapshot was asked for.
  bool Snapshot = false;
  std::string SnapshotKey;
  std::string SalesChannelID;
  std::string FamilyID;
};
// With no options set, nothing is left to write and the body is an empty object.
CORVI_JSON_RECORD(pimReadinessRebuildRequest, CORVI_JSON_OMITEMPTY(Snapshot, "snapshot"),
                  CORVI_JSON_OMITEMPTY(SnapshotKey, "snapshotKey"),
                  CORVI_JSON_OMITEMPTY(SalesChannelID, "salesChannelId"), CORVI_JSON_OMITEMPTY(FamilyID, "familyId"))

constexpr const char* pimReadinessRebuildPath = "/api/v1/pim/readiness/rebuild";

// The selection both public media leaves send: trimmed, with at least a
// variant or one asset id.
base::Result<pimPublicMediaRebuildRequest> pimPublicMediaSelection(const pimPublicMediaOptions& o) {
  // Positional initialisation: the values must follow the declaration order of the struct, where
  // two neighbouring swaps of strings would still compile.
  pimPublicMediaRebuildRequest request{base::trimSpace(o.variant), normalizeCLIStringList(o.assetIDs),
                                       base::trimSpace(o.purpose), o.force};
  // Checked after normalising, so a variant of "  " or an asset list of "," counts as missing. A
  // purpose or force alone does not qualify either, since they merely narrow or modify a
  // selection.
  if (request.VariantRef.empty() && request.AssetIDs.empty()) {
    return core::newCLIError("--variant or --asset-id is required",
                             {"pass a product variant SKU/UUID or one or more product asset UUIDs"});
  }
  return request;
}

// Shared tail of both media reports. Either list may be absent, and entries that are not objects
// are passed over without ending the loop.
void appendPIMMediaJobs(std::string& out, const Value& data) {
  if (const Value* jobs = pimList(data, "jobs")) {
    for (const Value& job : *jobs) {
      if (!job.is_object()) continue;
      out += "job: " + pimText(job, "assetId") + " | " + pimText(job, "status") + " | " + pimText(job, "jobId") + "\n";
    }
  }
  if (const Value* skipped = pimList(data, "skipped")) {
    for (const Value& entry : *skipped) {
      if (!entry.is_object()) continue;
      std::string asset = pimText(entry, "assetId");
      // The asset column disappears with its separator when there is no id: "skipped: A1 |
      // not_released" becomes "skipped: not_released".
      out += "skipped: " + (asset.empty() ? "" : asset + " | ") + pimText(entry, "reasonKey") + "\n";
    }
  }
}

// "label: N" when the count is above zero.
void appendPIMPositiveCount(std::string& out, const Value& data, std::string_view key) {
  // The JSON key itself serves as the printed label, so renaming the key changes the report too.
  double count = pimNumber(data, key);
  if (count > 0) out += std::string(key) + ": " + pimWhole(count) + "\n";
}

// The rebuild flag selects the command name, the force option and the run function together, which
// keeps these three in step.
std::unique_ptr<base::cli::Command> newPIMPublicMediaCommand(const core::commandEnv& env, std::string shortHelp,
                                                             std::string purposeUsage, bool rebuild) {
  auto [cmd, o] = core::newBoundCommand<pimPublicMediaOptions>(env, rebuild ? "rebuild" : "publish",
                                                               std::move(shortHelp));
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.stringVar(&o->variant, "variant", "", "product variant SKU or UUID");
  f.stringArrayVar(&o->assetIDs, "asset-id", {}, "product asset UUID; repeat for multiple assets");
  f.stringVar(&o->purpose, "purpose", "", std::move(purposeUsage));
  // Publish does not register this option, so its force value keeps the default false.
  if (rebuild) f.boolVar(&o->force, "force", false, "request a rebuild even when delivery artifacts already exist");
  f.boolVar(&o->json, "json", false, pimRawJSONUsage);
  // Both run functions have the same signature, which lets one conditional choose between them.
  core::setRun(*cmd, o, rebuild ? runPIMAssetsPublicMediaRebuild : runPIMAssetsPublicMediaPublish);
  // The command is a structured binding and not an ordinary local, so the move-only pointer is
  // moved out explicitly.
  return std::move(cmd);
}

}  // namespace

// Lets repeated options and comma lists be mixed: {"a, b", "b,,A", " a "} gives {"a", "b", "A"}.
// The linear search over the result is what preserves first appearance order.
std::vector<std::string> normalizeCLIStringList(const std::vector<std::string>& values) {
  std::vector<std::string> list;
  for (const std::string& value : values) {
    for (const std::string& piece : base::split(value, ",")) {
      std::string trimmed = base::trimSpace(piece);
      if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) continue;
      list.push_back(std::move(trimmed));
    }
  }
  return list;
}

// The queued count is printed even at zero, so that an empty run is visible, while the already
// running count appears only when positive.
void appendPIMPublicMediaRebuild(std::string& out, const Value& data) {
  out += "status: " + pimText(data, "status") + "\n";
  out += "queued: " + pimWhole(pimNumber(data, "queued")) + "\n";
  appendPIMPositiveCount(out, data, "alreadyRunning");
  appendPIMMediaJobs(out, data);
}

// Published and queued are separate counts, both printed even at zero; the two "already" counts
// between and after them show up only when positive.
void appendPIMPublicMediaPublish(std::string& out, const Value& data) {
  out += "status: " + pimText(data, "status") + "\n";
  out += "published: " + pimWhole(pimNumber(data, "published")) + "\n";
  appendPIMPositiveCount(out, data, "alreadyPublic");
  out += "queued: " + pimWhole(pimNumber(data, "queued")) + "\n";
  appendPIMPositiveCount(out, data, "alreadyRunning");
  appendPIMMediaJobs(out, data);
}

void appendPIMAttributeMatrix(std::string& out, const Value& data) {
  if (const Value* set = pimObject(data, "attributeSet")) {
    // The heading is dropped when the set has no key, and the rows still follow.
    if (std::string key = pimText(*set, "key"); !key.empty()) out += "attribute set: " + key + "\n";
  }
  const Value* rows = pimList(data, "rows");
  // Tests the list itself, not what it holds: a list made up solely of non-objects passes this
  // check and prints no rows and no fallback line.
  if (rows == nullptr || rows->empty()) {
    out += "no attributes\n";
    return;
  }
  for (const Value& row : *rows) {
    if (!row.is_object()) continue;
    // Columns are written in a fixed order with their labels even when a value is empty, so that
    // positions stay the same from row to row.
    out += pimText(row, "attributeKey") + " | group " + pimText(row, "groupKey") + " | unit " +
           pimText(row, "unitCode") + " | type " + pimText(row, "dataType") + " | required " +
           pimBool(pimFlag(row, "required")) + " | axis " + pimBool(pimFlag(row, "variantAxis")) +
           " | filterable " + pimBool(pimFlag(row, "filterable")) + " | searchable " +
           pimBool(pimFlag(row, "searchable")) + "\n";
  }
}

base::Error runPIMAssetsPublicMediaRebuild(const pimPublicMediaOptions& o) {
  // The selection is trimmed and checked before marshalling; its user-facing error is passed on
  // unchanged.
  auto request = pimPublicMediaSelection(o);
  if (!request.ok()) return request.err();
  auto body = base::json::marshal(*request);
  if (!body.ok()) return body.err();
  return runPIMReport(o, o.json, "POST", "/api/v1/pim/product-assets/public-media/rebuild", std::move(body.value()),
                      appendPIMPublicMediaRebuild);
}

base::Error runPIMAssetsPublicMediaPublish(const pimPublicMediaOptions& o) {
  auto selection = pimPublicMediaSelection(o);
  if (!selection.ok()) return selection.err();
  // Rebuilds the body from the checked selection, leaving the force value behind. The order again
  // follows the struct: variant, assets, purpose.
  auto body = base::json::marshal(
      pimPublicMediaPublishRequest{selection->VariantRef, selection->AssetIDs, selection->PurposeKey});
  if (!body.ok()) return body.err();
  return runPIMReport(o, o.json, "POST", "/api/v1/pim/product-assets/public-media/publish", std::move(body.value()),
                      appendPIMPublicMediaPublish);
}

base::Error runPIMReadinessRebuild(const pimReadinessRebuildOptions& o) {
  // None of these options is required, so there is no check here; blank ones become empty after
  // trimming and drop out of the body.
  auto body = base::json::marshal(pimReadinessRebuildRequest{
      o.snapshot, base::trimSpace(o.snapshotKey), base::trimSpace(o.salesChannelID), base::trimSpace(o.familyID)});
  if (!body.ok()) return body.err();
  // Passes the whole output group, in which the json flag sits next to save, redact and summary,
  // instead of a printer as the other commands do.
  return runPIMRunnerPost(o, pimReadinessRebuildPath, std::move(body.value()), o.output);
}

base::Error runPIMAttributesMatrix(const pimAttributesMatrixOptions& o) {
  // Trimmed before the check so that a blank value is refused like a missing one.
  std::string set = base::trimSpace(o.attributeSet);
  if (set.empty()) return core::newCLIError("--attribute-set is required", {"pass an attribute set key, slug, or UUID"});
  // Escaping keeps the key a single query value: "a&b" is sent as a%26b and cannot start a second
  // parameter. As a GET it passes no body.
  return runPIMReport(o, o.json, "GET", "/api/v1/pim/attribute-sets/matrix?attributeSet=" + base::url::queryEscape(set),
                      std::nullopt, appendPIMAttributeMatrix);
}

std::unique_ptr<base::cli::Command> newPIMAssetsPublicMediaRebuildCommand(const core::commandEnv& env) {
  return newPIMPublicMediaCommand(env, "Queue public media delivery rebuilds for released product assets",
                                  "limit rebuild to assets assigned to a media purpose, for example primary", true);
}

std::unique_ptr<base::cli::Command> newPIMAssetsPublicMediaPublishCommand(const core::commandEnv& env) {
  return newPIMPublicMediaCommand(env, "Publish public delivery for released product assets",
                                  "limit publish to assets assigned to a media purpose, for example datasheet", false);
}

std::unique_ptr<base::cli::Command> newPIMReadinessRebuildCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<pimReadinessRebuildOptions>(
      env, "rebuild", "Rebuild PIM readiness projections for the active tenant");
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.boolVar(&o->snapshot, "snapshot", false, "capture an aggregate readiness snapshot after rebuild");
  f.stringVar(&o->snapshotKey, "snapshot-key", "", "snapshot key for trend grouping");
  f.stringVar(&o->salesChannelID, "sales-channel-id", "",
              "rebuild readiness scoped to a sales channel UUID and limit snapshot context");
  f.stringVar(&o->familyID, "family-id", "", "limit snapshot context to a product family UUID");
  // The options are bound by address into the same object that is later given to the run function,
  // so parsed values arrive there without copying.
  request::addRunnerOutputFlags(*cmd, &o->output.save, &o->output.redact, &o->output.summary);
  f.boolVar(&o->output.json, "json", false, pimRawJSONUsage);
  core::setRun(*cmd, o, runPIMReadinessRebuild);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newPIMAttributesMatrixCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<pimAttributesMatrixOptions>(env, "matrix --attribute-set KEY",
                                                                    "Show a PIM attribute set matrix");
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.stringVar(&o->attributeSet, "attribute-set", "", "attribute set key, slug, or UUID");
  f.boolVar(&o->json, "json", false, pimRawJSONUsage);
  // The required attribute set is enforced in the run function, not by the option definition
  // above.
  core::setRun(*cmd, o, runPIMAttributesMatrix);
  return std::move(cmd);
}

}  // namespace corvi::catalog
