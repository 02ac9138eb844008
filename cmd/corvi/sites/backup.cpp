#include "cmd/corvi/sites/backup.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/sitepath.h"
#include "cmd/corvi/sites/calls.h"

namespace corvi::sites {

base::Error runSitesBackup(const sitesBackupOptions& o) {
  if (base::trimSpace(o.output).empty()) {
    return core::newCLIError("--output is required for site backup",
                             {"choose a local .zip path for the server-generated backup"});
  }
  auto call = siteBackupCall(o.siteID);
  if (!call.ok()) return call.err();
  // Streamed into a temporary file that replaces the target only when the
  // whole archive arrived: a broken download never costs an earlier backup.
  request::siteBinaryAnswer answer =
      request::saveSiteBinaryResponse(o, call->method, call->path, siteArchiveAccept, o.output,
                                      base::ExistingFileMode::Keep);
  if (answer.err) return answer.err;
  return o.a->out->write(base::format("backup saved: %s\n", o.output));
}

base::Error runSitesRestore(const sitesRestoreOptions& o) {
  core::app& a = *o.a;
  if (base::trimSpace(o.input).empty()) {
    return core::newCLIError("--input is required for site restore", {"pass the backup ZIP file, or use - for stdin"});
  }
  auto archive = core::readBodyFile(a, o.input, core::maxBinaryBodyBytes);
  if (!archive.ok()) return archive.err();
  auto call = siteRestoreCall(o.siteID, o.apply);
  if (!call.ok()) return call.err();
  request::siteBinaryAnswer answer =
      request::runSiteBinaryRequestWithHeaders(o, call->method, call->path, siteArchiveAccept,
                                               std::move(archive.value()), {.upload = request::uploadProgressName(o.input)});
  if (answer.err) return answer.err;
  if (o.json) return a.out->write(answer.body);
  request::printAPISummary(a, {.method = call->method,
                               .url = call->path,
                               .status = "200 OK",
                               .contentType = "application/json",
                               .bytes = static_cast<std::int64_t>(answer.body.size())});
  return base::Error();
}

std::unique_ptr<base::cli::Command> newSitesBackupCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesBackupOptions>(env, "backup SITE_ID --output FILE",
                                                            "Download a server-generated site project backup ZIP");
  cmd->args = base::cli::exactArgs(1);
  cmd->flags().stringVar(&o->output, "output", "", "local ZIP file path for the backup");
  (void)cmd->flags().markFilename("output");
  core::setRun(*cmd, o, runSitesBackup, core::firstArgInto(&sitesBackupOptions::siteID));
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newSitesRestoreCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<sitesRestoreOptions>(
      env, "restore SITE_ID --input FILE [--apply]", "Validate or restore a server-side site project backup ZIP");
  cmd->args = base::cli::exactArgs(1);
  auto& flags = cmd->flags();
  flags.stringVar(&o->input, "input", "", "backup ZIP file; use - for stdin");
  (void)flags.markFilename("input");
  flags.boolVar(&o->apply, "apply", false, "apply the restore; without this flag the server returns a dry-run plan");
  flags.boolVar(&o->json, "json", false, "print raw server response as JSON");
  core::setRun(*cmd, o, runSitesRestore, core::firstArgInto(&sitesRestoreOptions::siteID));
  return std::move(cmd);
}

}  // namespace corvi::sites
