// The configuration matrix and reporting leaves of the `tax` group.
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/catalog/tax.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::catalog {

namespace {

using base::cli::Command;
using base::json::Value;

constexpr const char* taxMatrixPath = "/api/v1/commerce/tax-v3/configuration/matrix";
constexpr const char* taxReportingPath = "/api/v1/commerce/tax-v3/reporting";
constexpr const char* taxInputUsage = "local CSV input file; use - for stdin";
constexpr const char* taxEvidenceJSONUsage = "print the masked evidence result as JSON";
// Compared with input that has been converted to upper case, so this text must stay in upper case
// to match.
constexpr const char* transportProofType = "TRANSPORT_PROOF_CONFIRMED";

// Returns the short name, " V2 " becoming "v2"; the callers turn it into the longer schema name
// that the server is sent. Anything but the two known versions is an error, including a blank
// value.
base::Result<std::string> normalizedTaxSchemaVersion(const std::string& value) {
  std::string version = base::toLower(base::trimSpace(value));
  if (version != "v1" && version != "v2") return core::newCLIError("schema version must be v1 or v2");
  return version;
}

// Tests for blankness only. The callers go on using the original text, so blanks around a file
// name remain part of it.
base::Error requireTaxOutput(const std::string& output) {
  if (base::trimSpace(output).empty()) return core::newCLIError("--output is required");
  return base::Error();
}

// The answer goes to the output file only when the request succeeded, so a
// failed export leaves an earlier file as it was.
base::Error saveTaxExport(const core::commandEnv& env, std::string path, const std::string& output,
                          std::string_view savedLine) {
  request::apiRequestOptions request;
  request.method = "GET";
  request.path = std::move(path);
  // The runner writes the answer to this file itself; nothing of the body passes through this
  // function.
  request.save = output;
  request.saveOnlySuccess = true;
  // Returning here keeps the "saved" line below from being printed for a request that failed.
  if (auto err = request::runAPIRequest(env, std::move(request))) return err;
  (void)env.a->out->write(base::format("%s: %s\n", savedLine, output));
  return base::Error();
}

// Shared by the reporting leaves that post. They pass a JSON value, and it is encoded here; the
// matrix leaves get a finished body text from taxMatrixRequestBody and so build their request in
// sendTaxMatrix.
base::Error sendTaxPost(const core::commandEnv& env, bool json, std::string path, const Value& body) {
  request::apiRequestOptions request;
  request.method = "POST";
  request.path = std::move(path);
  request.body = base::json::encode(body);
  return request::runAPIRequestJSONOrSummary(env, json, std::move(request));
}

// An empty digest means a preview and leaves the key out of the body; apply passes one that has
// been checked. The body is complete before the request is set up, so an input that cannot be read
// ends the run without sending anything.
base::Error sendTaxMatrix(const taxMatrixOptions& o, const char* suffix, const std::string& digest) {
  auto body = taxMatrixRequestBody(*o.a, o.input, digest);
  if (!body.ok()) return body.err();
  request::apiRequestOptions request;
  request.method = "POST";
  request.path = std::string(taxMatrixPath) + suffix;
  // Moved, since the body holds the entire CSV text and a copy would double it in memory.
  request.body = std::move(body.value());
  return request::runAPIRequestJSONOrSummary(o, o.json, std::move(request));
}

// Preview and apply share this definition, so that the same --input value means the same source in
// both.
void addTaxInputFlag(Command& cmd, std::string* input) {
  requireTaxFlag(cmd, input, "input", taxInputUsage);
  (void)cmd.flags().markFilename("input");
}

}  // namespace

base::Result<std::string> taxMatrixRequestBody(core::app& a, const std::string& input, const std::string& digest) {
  // The blank test comes before the read, so that a forgotten value is reported by flag name and
  // not as a problem with a file.
  if (base::trimSpace(input).empty()) return core::newCLIError("--input is required");
  // The name is passed as typed, not trimmed, together with the size limit for text bodies. A read
  // error is returned unchanged.
  auto csv = core::readBodyFile(a, input, core::maxTextBodyBytes);
  if (!csv.ok()) return csv.err();
  // The CSV is not parsed here: the file text "k;v\n" travels as one JSON string, line breaks and
  // separators included.
  Value body{{"csv", std::move(csv.value())}};
  // Without a digest the key is absent, not an empty string, so a preview body has "csv" as its
  // only member.
  if (!digest.empty()) body["digest"] = digest;
  return base::json::encode(body);
}

// The id is trimmed and then escaped as one path segment: " a/b c " becomes "a%2Fb%20c". The
// suffix is added as it stands, so callers pass a fixed segment name without a slash.
base::Result<std::string> taxTransactionPath(std::string_view transactionID, std::string_view suffix) {
  const std::string id = base::trimSpace(transactionID);
  if (id.empty()) return core::newCLIError("TRANSACTION_ID is required", {"pass the Tax V3 transaction id"});
  std::string path = std::string(taxReportingPath) + "/transactions/" + base::url::pathEscape(id) + "/" +
                     std::string(suffix);
  // Escaping leaves dots alone, so an id of ".." would yield "/transactions/../evidence" and point
  // at another resource. Checking the finished path refuses that, while an id of "..." passes.
  if (auto err = request::requireNoDotSegments(path)) return err;
  return path;
}

// The version is checked before the output, so a command line wrong in both reports the version.
base::Error runTaxMatrixExport(const taxMatrixOptions& o) {
  auto version = normalizedTaxSchemaVersion(o.schemaVersion);
  if (!version.ok()) return version.err();
  if (auto err = requireTaxOutput(o.output)) return err;
  std::string path = taxMatrixPath;
  // For v1 the path carries no query at all; v2 adds schemaVersion=tax-v3-configuration-matrix.v2.
  if (*version == "v2") path += "?" + base::url::encodeValues({{"schemaVersion", {"tax-v3-configuration-matrix.v2"}}});
  return saveTaxExport(o, std::move(path), o.output, "Tax V3 configuration matrix saved");
}

// The empty digest is what marks the request as a preview for sendTaxMatrix.
base::Error runTaxMatrixPreview(const taxMatrixOptions& o) { return sendTaxMatrix(o, "/preview", ""); }

base::Error runTaxMatrixApply(const taxMatrixOptions& o) {
  // The digest first: a bad one fails before the input is read.
  auto digest = validateTaxDigest(o.digest);
  if (!digest.ok()) return digest.err();
  // Sends the normalized digest, not the typed one, so upper case or stray blanks do not reach the
  // server.
  return sendTaxMatrix(o, "/apply", *digest);
}

// Format, version and output are checked in that order, and the first failure is the one reported.
// Period and code are only normalized; whether they name a real reporting period is left to the
// server.
base::Error runTaxReportingExport(const taxReportingOptions& o) {
  const std::string format = base::toLower(base::trimSpace(o.format));
  if (format != "json" && format != "csv") return core::newCLIError("format must be json or csv");
  auto version = normalizedTaxSchemaVersion(o.schemaVersion);
  if (!version.ok()) return version.err();
  if (auto err = requireTaxOutput(o.output)) return err;
  // For period "2026-Q1", code "oss" and the default flags, the query asks for code OSS, format
  // csv, period 2026-Q1 and schemaVersion tax-reporting-export.v1. Unlike the matrix export, the
  // version is sent for v1 too.
  const base::url::Values query{{"code", {base::toUpper(base::trimSpace(o.code))}},
                                {"format", {format}},
                                {"period", {base::trimSpace(o.period)}},
                                {"schemaVersion", {"tax-reporting-export." + *version}}};
  return saveTaxExport(o, std::string(taxReportingPath) + "/export?" + base::url::encodeValues(query), o.output,
                       "Tax V3 reporting export saved");
}

// The reference is tested before the transaction id, so a blank reference is reported even when
// the id is bad as well.
base::Error runTaxReportingConfirmTransportEvidence(const taxReportingOptions& o) {
  const std::string reference = base::trimSpace(o.reference);
  if (reference.empty()) return core::newCLIError("transport evidence reference is required");
  auto path = taxTransactionPath(o.transactionID, "transport-evidence");
  if (!path.ok()) return path.err();
  return sendTaxPost(o, o.json, std::move(path.value()), Value{{"reference", reference}});
}

base::Error runTaxReportingConfirmEvidence(const taxReportingOptions& o) {
  const std::string reference = base::trimSpace(o.reference);
  const std::string type = base::toUpper(base::trimSpace(o.type));
  // One message covers both values. The test has to precede the comparison below, or a blank type
  // would be answered as an unsupported one.
  if (reference.empty() || type.empty()) return core::newCLIError("evidence type and reference are required");
  // The comparison uses the converted text, so "transport_proof_confirmed" is accepted, whereas
  // "EXPORT_PROOF" is refused here without a request.
  if (type != transportProofType) {
    return core::newCLIError(
        "confirm-evidence accepts only TRANSPORT_PROOF_CONFIRMED; export proof is shipment-authoritative");
  }
  auto path = taxTransactionPath(o.transactionID, "evidence");
  if (!path.ok()) return path.err();
  return sendTaxPost(o, o.json, std::move(path.value()), Value{{"evidenceType", type}, {"reference", reference}});
}

// Period and code are normalized exactly as in runTaxReportingExport, so the same two arguments
// name the same period in both commands. There is no local check in front of this request.
base::Error runTaxReportingClose(const taxReportingOptions& o) {
  return sendTaxPost(o, o.json, std::string(taxReportingPath) + "/close",
                     Value{{"code", base::toUpper(base::trimSpace(o.code))}, {"period", base::trimSpace(o.period)}});
}

std::unique_ptr<Command> newTaxConfigurationCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("configuration", "Manage portable tenant EU VAT configuration");
  cmd->addCommand(newTaxConfigurationMatrixCommand(env));
  return cmd;
}

std::unique_ptr<Command> newTaxConfigurationMatrixCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("matrix", "Export, preview and apply the portable EU VAT CSV matrix");

  // Each leaf in this group gets an options object of its own, so a flag value of one leaf cannot
  // show up in another.
  auto [exportCmd, e] =
      core::newBoundCommand<taxMatrixOptions>(env, "export", "Export the active tenant Tax V3 configuration matrix");
  exportCmd->args = base::cli::noArgs;
  requireTaxFlag(*exportCmd, &e->output, "output", "local CSV output file");
  (void)exportCmd->flags().markFilename("output");
  // The default is stated here and again in taxMatrixOptions. Keep the two equal, because the run
  // function may also be given options that no parser has filled.
  exportCmd->flags().stringVar(&e->schemaVersion, "schema-version", "v1", "matrix schema version: v1 or v2");
  core::setRun(*exportCmd, e, runTaxMatrixExport);
  // The move leaves exportCmd null, so its arguments, flags and run function have to be set before
  // this point.
  group->addCommand(std::move(exportCmd));

  auto [preview, p] =
      core::newBoundCommand<taxMatrixOptions>(env, "preview", "Preview an EU VAT configuration matrix without changes");
  preview->args = base::cli::noArgs;
  addTaxInputFlag(*preview, &p->input);
  preview->flags().boolVar(&p->json, "json", false, "print the full matrix diff as JSON");
  core::setRun(*preview, p, runTaxMatrixPreview);
  group->addCommand(std::move(preview));

  auto [apply, a] =
      core::newBoundCommand<taxMatrixOptions>(env, "apply", "Apply an unchanged, ready EU VAT configuration matrix");
  apply->args = base::cli::noArgs;
  addTaxInputFlag(*apply, &a->input);
  // Only apply has this flag. It is required, and runTaxMatrixApply checks its form, so an apply
  // request cannot go out without a digest.
  requireTaxFlag(*apply, &a->digest, "digest", "digest returned by matrix preview");
  apply->flags().boolVar(&a->json, "json", false, "print the full applied matrix diff as JSON");
  core::setRun(*apply, a, runTaxMatrixApply);
  group->addCommand(std::move(apply));
  return group;
}

std::unique_ptr<Command> newTaxReportingCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("reporting", "Manage Tax V3 reporting periods and evidence");
  // Shared by export and close, which both take PERIOD first and OBLIGATION_CODE second. It reads
  // two arguments, so a command that uses it also needs exactArgs(2). Its empty error means
  // success.
  const auto periodAndCode = core::argsBinder<taxReportingOptions>(
      [](taxReportingOptions& o, const std::vector<std::string>& args) {
        o.period = args.at(0);
        o.code = args.at(1);
        return base::Error();
      });

  auto [exportCmd, e] = core::newBoundCommand<taxReportingOptions>(env, "export PERIOD OBLIGATION_CODE",
                                                                   "Export a ready Tax V3 reporting period");
  exportCmd->args = base::cli::exactArgs(2);
  exportCmd->flags().stringVar(&e->format, "format", "csv", "export format: csv or json");
  exportCmd->flags().stringVar(&e->schemaVersion, "schema-version", "v1", "export schema version: v1 or v2");
  requireTaxFlag(*exportCmd, &e->output, "output", "local reporting output file");
  (void)exportCmd->flags().markFilename("output");
  core::setRun(*exportCmd, e, runTaxReportingExport, periodAndCode);
  group->addCommand(std::move(exportCmd));

  auto [transport, t] = core::newBoundCommand<taxReportingOptions>(
      env, "confirm-transport-evidence TRANSACTION_ID", "Confirm complete transport evidence for a Tax V3 transaction");
  transport->args = base::cli::exactArgs(1);
  requireTaxFlag(*transport, &t->reference, "reference", "external reference to the complete transport evidence");
  transport->flags().boolVar(&t->json, "json", false, taxEvidenceJSONUsage);
  // The id is stored as typed; taxTransactionPath trims, escapes and checks it when the command
  // runs.
  core::setRun(*transport, t, runTaxReportingConfirmTransportEvidence,
               core::firstArgInto(&taxReportingOptions::transactionID));
  group->addCommand(std::move(transport));

  auto [evidence, v] = core::newBoundCommand<taxReportingOptions>(env, "confirm-evidence TRANSACTION_ID",
                                                                  "Confirm required evidence for a Tax V3 transaction");
  evidence->args = base::cli::exactArgs(1);
  // The flag is required even though a single value is accepted, so the caller has to name the
  // evidence being confirmed.
  requireTaxFlag(*evidence, &v->type, "type", "required evidence type (TRANSPORT_PROOF_CONFIRMED)");
  requireTaxFlag(*evidence, &v->reference, "reference", "external evidence reference");
  evidence->flags().boolVar(&v->json, "json", false, taxEvidenceJSONUsage);
  core::setRun(*evidence, v, runTaxReportingConfirmEvidence, core::firstArgInto(&taxReportingOptions::transactionID));
  group->addCommand(std::move(evidence));

  auto [closeCmd, c] = core::newBoundCommand<taxReportingOptions>(env, "close PERIOD OBLIGATION_CODE",
                                                                  "Close a ready Tax V3 reporting period");
  closeCmd->args = base::cli::exactArgs(2);
  closeCmd->flags().boolVar(&c->json, "json", false, "print the period closure as JSON");
  core::setRun(*closeCmd, c, runTaxReportingClose, periodAndCode);
  group->addCommand(std::move(closeCmd));
  return group;
}

}  // namespace corvi::catalog
