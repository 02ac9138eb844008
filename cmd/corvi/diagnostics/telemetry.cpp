/*
 * Downloads a telemetry snapshot whose rows the server deletes as it answers, so the order of
 * steps protects the only copy. runTelemetrySnapshot checks the flags, prepares session and URL
 * and opens the output before it sends the request. runTelemetrySnapshotRequest returns the
 * archive in memory, which is saved before its manifest is read. From the answer on, a failed save
 * is reported by snapshotNotSavedError, which says whether a copy survives.
 */
#include "cmd/corvi/diagnostics/telemetry.h"

#include <cerrno>

#include "base/cli.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"
#include "sitepackage/zipio.h"

namespace corvi::diagnostics {

namespace {

constexpr std::string_view telemetrySnapshotPath = "/api/v1/telemetry/errors/snapshot";

// The archive of one snapshot request; an answer of 400 or above is an httpStatusError.
base::Result<std::string> runTelemetrySnapshotRequest(const base::Context& ctx, core::app& a, const std::string& url,
                                                      const request::resourceSessionContext& sess, std::string body,
                                                      const std::string& target) {
  // A copy of the app's client, so the larger body limit set next holds for this request alone.
  core::httpClient client = a.httpClient;
  client.maxBodyBytes = maxTelemetrySnapshotBytes;
  core::headerMap headers{{"Accept", {"application/zip"}}, {"Content-Type", {"application/json"}}};
  // Must outlive the request, which reports its progress through the view's meter. It is ended
  // before the result is examined, so that neither an error nor the final report is printed while
  // it is still active.
  core::progressScope view(a, {.download = target});
  auto resp = request::sendSessionRequest(ctx, client, "POST", url, sess.cookieName, sess.token, std::move(headers),
                                          std::move(body), view.meter());
  view.end();
  if (!resp.ok()) return resp.err();
  // The content type is not checked: the manifest decides whether this is a snapshot.
  if (resp->statusCode >= 400) return request::httpStatusErrorOf(*resp);
  return std::move(resp->body);
}

// The server removed its rows when it answered: the user must learn where
// their only copy is, or that there is none, not just why the file failed.
base::Error snapshotNotSavedError(const base::Error& cause) {
  // Both facts go into the message itself, the removed rows and the cause; the hints then say what
  // is left to do.
  const std::string what =
      "the server already removed the captured telemetry rows, but their snapshot could not be saved: " +
      cause.message();
  const std::string next =
      "check free space and permissions at the output path before the next snapshot, which will hold only rows "
      "captured from now on";
  // Checked first because it is the one case where the data still exists, and the user needs its
  // location.
  if (auto* kept = base::as<base::AnswerKeptError>(cause)) {
    return core::newCLIError(what, {"the whole snapshot is kept in " + kept->kept() +
                                        ": it is the only copy of the removed rows, move it where it belongs",
                                    next});
  }
  // EPIPE means that the reader of a pipe closed it early. This gets its own text, since advice on
  // disk space alone would not explain the loss.
  if (auto* os = base::as<base::ErrnoError>(cause); os && os->errnum() == EPIPE) {
    return core::newCLIError(what, {"the snapshot is lost: the reader of the output left before it had the whole "
                                    "snapshot, and the removed rows cannot be downloaded again",
                                    next});
  }
  return core::newCLIError(what, {"the snapshot is lost: the removed rows cannot be downloaded again", next});
}

}  // namespace

// Takes the first entry whose name matches exactly. "snapshot/manifest.json" and "Manifest.json"
// do not count, and a second "manifest.json" is not looked at.
base::Result<telemetrySnapshotManifest> telemetrySnapshotManifestFromZIP(std::string_view archive) {
  auto reader = sitepackage::zipArchiveReader::open(archive);
  if (!reader.ok()) return reader.err();
  for (const auto& entry : (*reader)->entries()) {
    if (entry.name != "manifest.json") continue;
    // Tests the size the archive states for the entry, against 16 << 20 = 16777216 bytes. The read
    // below is given the same limit.
    if (entry.size > static_cast<std::uint64_t>(maxTelemetryManifestBytes)) {
      return base::errorf("telemetry snapshot manifest exceeds %d bytes", maxTelemetryManifestBytes);
    }
    auto bytes = (*reader)->read(entry, maxTelemetryManifestBytes);
    // Damaged data and other read failures share this one message; a manifest that reads well but
    // does not decode keeps the JSON error instead.
    if (!bytes.ok()) return base::newError("telemetry snapshot manifest cannot be read");
    telemetrySnapshotManifest manifest;
    if (auto err = base::json::unmarshal(*bytes, manifest)) return err;
    return manifest;
  }
  return base::newError("telemetry snapshot manifest missing");
}

core::apiErrorHints telemetrySnapshotHints() {
  return {.subject = "telemetry snapshot",
          .forbiddenMessage = "telemetry snapshot is not allowed for the selected session",
          .forbiddenHint =
              "use a tenant profile with telemetry_errors:list, telemetry_errors:read, and "
              "telemetry_errors:delete"};
}

// Each missing flag is refused before session, file or server is touched, so a mistyped command
// cannot remove rows.
base::Error runTelemetrySnapshot(const telemetrySnapshotOptions& o) {
  const std::string target = base::trimSpace(o.output);
  if (target.empty()) {
    return core::newCLIError("--output is required",
                             {"choose a local .zip path for the server-generated telemetry snapshot"});
  }
  // Not a choice between two modes: the request body states true in any case. The flag makes the
  // user say that the rows may go.
  if (!o.truncate) {
    return core::newCLIError("--truncate is required",
                             {"the server only supports the audited snapshot-and-truncate operation"});
  }
  // The trimmed text is what goes to the server, so a reason of blanks counts as missing.
  const std::string reason = base::trimSpace(o.reason);
  if (reason.empty()) {
    return core::newCLIError("--reason is required",
                             {"describe why this telemetry snapshot is being archived and truncated"});
  }
  // Encoded this early so that a failure here still costs nothing.
  auto body = base::json::marshal(telemetrySnapshotRequest{true, reason});
  if (!body.ok()) return body.err();

  const core::apiErrorHints hints = telemetrySnapshotHints();
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return core::apiRequestError(sess.err(), hints);
  auto url = core::apiURL(sess->baseURL, telemetrySnapshotPath);
  if (!url.ok()) return core::apiRequestError(url.err(), hints);

  // The server deletes its rows as it answers, so everything that could keep
  // the archive from being saved is settled before the request: the save is
  // opened, and its directories made. The file exists complete under its
  // final name or not at all: a target only a copy in place could fill is
  // refused. It is 0600, whatever file it replaces.
  core::saveFile file(*o.a);
  if (auto err = request::openSaveFile(file, target, base::ExistingFileMode::Replace,
                                       base::SpecialFileTarget::WriteInto, base::CopyInPlace::Refused)) {
    return err;
  }
  if (auto err = file.makeDirectories()) return err;

  // When the archive itself goes to the terminal, the progress view gets an empty target instead
  // of the file name.
  auto archive =
      runTelemetrySnapshotRequest(o.ctx, *o.a, *url, *sess, std::move(body.value()), file.toTerminal() ? "" : target);
  if (!archive.ok()) return core::apiRequestError(archive.err(), hints);
  // From here on the rows are gone from the server, so a plain write error would hide the loss; it
  // is wrapped to say what became of the snapshot.
  if (auto err = request::writeSaveFile(file, *archive)) return snapshotNotSavedError(err);

  // Read from the bytes in memory; an answer that is no snapshot stays saved.
  auto manifest = telemetrySnapshotManifestFromZIP(*archive);
  if (!manifest.ok()) return manifest.err();
  // `Bytes` is the size of the ZIP as received, not of its unpacked contents.
  telemetrySnapshotCLIResult result{o.output, static_cast<std::int64_t>(archive->size()), std::move(*manifest)};
  // The lambda prints the text form. Its group and instance counts are the manifest's own claims;
  // the archive's other entries are not read to confirm them.
  return core::writeJSONOr(*o.a->out, o.json, result, [&] {
    return o.a->out->write(base::format("telemetry snapshot saved: %s\ngroups: %d\ninstances: %d\n", o.output,
                                        result.ServerManifest.Counts.Groups, result.ServerManifest.Counts.Instances));
  });
}

std::unique_ptr<base::cli::Command> newTelemetrySnapshotCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<telemetrySnapshotOptions>(
      env, "snapshot --output FILE --truncate --reason TEXT",
      "Download a server-generated telemetry snapshot ZIP and truncate captured rows");
  cmd->args = base::cli::noArgs;
  cmd->flags().stringVar(&o->output, "output", "", "local ZIP file path for the server-generated telemetry snapshot");
  (void)cmd->flags().markFilename("output");
  // Defaults to false, so truncation has to be asked for on the command line each time.
  cmd->flags().boolVar(&o->truncate, "truncate", false,
                       "request audited server-side truncation after the snapshot is created");
  cmd->flags().stringVar(&o->reason, "reason", "", "audit reason for the snapshot-and-truncate operation");
  cmd->flags().boolVar(&o->json, "json", false, "print local save status and server manifest as JSON");
  core::setRun(*cmd, o, runTelemetrySnapshot);
  // `cmd` is a structured binding, so the return needs the explicit move.
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newTelemetryCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("telemetry", "Operate server-side telemetry data");
  group->addCommand(newTelemetrySnapshotCommand(env));
  return group;
}

}  // namespace corvi::diagnostics
