/*
 * Uploads site packages to a Store and carries out operator reviews of releases there, using a
 * bearer token piped in on standard input. Upload checks its options, token, archive and host in
 * that order, then posts the archive bytes. The review functions turn their options into a path
 * and an optional JSON body for runSitesStoreOperatorRequest, which reads the token, checks the
 * host and prints the answer. Both ways end in sendStoreRequest, and callers judge the status it
 * returns. Reading the token consumes standard input, so a command does it once, after its cheaper
 * checks.
 */
#include "cmd/corvi/sitepackages/store.h"

#include <cstddef>
#include <functional>
#include <utility>

#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/httpsend.h"
#include "cmd/corvi/core/progress.h"
#include "cmd/corvi/core/root.h"
#include "sitepackage/archive.h"
#include "sitepackage/local.h"

namespace corvi::sitepackages {
namespace {

using base::cli::Command;

constexpr std::size_t kStoreTokenReadLimit = 16'384;
// Bounds what is kept of an answer in memory: 1 MiB for an upload, where just the status is used,
// and 2 MiB for reviews, whose answers are printed.
constexpr std::size_t kStoreUploadAnswerLimit = 1'048'576;
constexpr std::size_t kStoreReviewAnswerLimit = 2'097'152;
constexpr std::string_view kOperatorReleasesPath = "/api/v1/operator/releases";

// The status is passed on without judgement: upload accepts 201 alone, while review requests
// accept the whole 2xx range.
struct storeAnswer {
  int status = 0;
  std::string body;  // at most the answer limit of the request
};

// One Store exchange: a bearer token, no Accept header, no cookie (so no
// CSRF header), and redirects followed only within the Store's origin, so
// neither the token nor a private draft ever reaches another server.
base::Result<storeAnswer> sendStoreRequest(const core::commandEnv& env, std::string_view method,
                                           const std::string& url, const std::string& token,
                                           std::optional<std::string> body, std::string_view contentType,
                                           std::size_t answerLimit, core::progressMeter* progress = nullptr) {
  auto req = core::newHTTPRequest(env.ctx, method, url, std::move(body));
  if (!req.ok()) return req.err();
  // Null for review requests, which show no progress.
  req->progress = progress;
  req->header["Authorization"] = {"Bearer " + token};
  // An empty type means the header is left out, as for review requests that carry no body.
  if (!contentType.empty()) req->header["Content-Type"] = {std::string(contentType)};
  auto resp = core::sendKeepingPrefix(env.a->httpClient.sameOriginRedirectsOnly(), std::move(*req), answerLimit);
  if (!resp.ok()) return resp.err();
  // A status may have arrived although reading the body failed. Such an answer counts as a
  // failure, so a partial body is not taken for a whole one.
  if (resp->bodyErr) return resp->bodyErr;
  return storeAnswer{resp->statusCode, std::move(resp->body)};
}

// Store tokens come from standard input only: the first 16 KiB, trimmed.
base::Result<std::string> readStoreToken(const core::commandEnv& env, std::string_view emptyMessage) {
  // Input past the limit is not read and raises no error here. The stream is used up by this call,
  // so a second one in the same command would not see the token again.
  auto data = base::readAtMost(*env.a->in, kStoreTokenReadLimit);
  if (!data.ok()) return data.err();
  // Piped text usually ends in a newline, which must not end up in the Authorization header. White
  // space inside the token is kept.
  std::string token = base::trimSpace(*data);
  if (token.empty()) return core::newCLIError(std::string(emptyMessage));
  return token;
}

// Puts the parsed UUID into the path, not the text as typed, so stray characters cannot change
// which path is requested. The suffix is either empty or starts with a slash, such as "/publish".
base::Result<std::string> requireReleasePath(const storeReviewOptions& o, std::string_view suffix) {
  auto id = base::uuid::canonical(o.releaseID);
  if (!id) return core::newCLIError("RELEASE_ID must be a UUID");
  return std::string(kOperatorReleasesPath) + "/" + *id + std::string(suffix);
}

bool isLowercaseSHA256(std::string_view digest) {
  // SHA-256 gives 32 bytes, written as two hex digits each. Uppercase digits are refused below,
  // not converted.
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Flags and arguments of the review leaves, which all take the operator token.
std::unique_ptr<Command> newStoreReviewLeaf(const core::commandEnv& env, std::string use, std::string shortHelp,
                                            base::Error (*run)(const storeReviewOptions&), bool takesRelease,
                                            const std::function<void(Command&, storeReviewOptions&)>& addFlags = {}) {
  auto [cmd, o] = core::newBoundCommand<storeReviewOptions>(env, std::move(use), std::move(shortHelp));
  cmd->flags().boolVar(&o->operatorTokenStdin, "operator-token-stdin", false,
                       "read the Store operator token from stdin");
  // An empty function tests false, so leaves without flags of their own pass nothing. The callback
  // gets the bound options too and may set a value that has no flag, as the decision leaf does
  // with publish.
  if (addFlags) addFlags(*cmd, *o);
  // Only leaves that name a release take an argument; the others refuse any, so a stray RELEASE_ID
  // after list is an error.
  if (takesRelease) {
    cmd->args = base::cli::exactArgs(1);
    core::setRun(*cmd, o, run, core::firstArgInto(&storeReviewOptions::releaseID));
  } else {
    cmd->args = base::cli::noArgs;
    core::setRun(*cmd, o, run);
  }
  return std::move(cmd);
}

}  // namespace

// The result has no slash at its end, because callers append paths that start with one. A host
// that cannot be normalized gets the same message as a missing one.
base::Result<std::string> normalizeStoreBaseURL(std::string_view host) {
  auto normalized = core::normalizeBaseURL(host);
  if (!normalized.ok()) return core::newCLIError("--host with the Sites Store URL is required");
  auto parsed = base::url::parse(*normalized);
  if (!parsed.ok()) return parsed.err();
  if (parsed->scheme != "https") {
    const std::string name = parsed->hostname();
    if (name != "localhost" && name != "127.0.0.1") return core::newCLIError("Sites Store uploads require HTTPS");
  }
  std::string base = std::move(normalized).value();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Everything that can be checked locally comes before the request, so a bad ID, an empty token, an
// invalid package or an unsuitable host sends nothing.
base::Error runSitesStoreUpload(const storeUploadOptions& o) {
  auto siteID = base::uuid::canonical(o.siteID);
  if (!siteID) return core::newCLIError("--site-id must be a Store Site UUID");
  // Checked before standard input is touched; otherwise a user who forgot the flag would face a
  // command waiting silently for input at the terminal.
  if (!o.tokenStdin) {
    return core::newCLIError("--token-stdin is required",
                             {"create a local upload token in the Publisher portal and pipe it to corvi"});
  }
  auto token = readStoreToken(o, "Store upload token is empty");
  if (!token.ok()) return token.err();
  // Bounded and non-blocking: a FIFO or device never hangs the command.
  auto archive = sitepackage::readArchiveFile(o.archive);
  if (!archive.ok()) return archive.err();
  std::string released, body;
  {
    // Parse keeps the bytes it checked; the files it read go with it.
    auto pkg = sitepackage::Parse(std::move(archive).value());
    // A package that does not parse ends here and is never sent.
    if (!pkg.ok()) return pkg.err();
    // Built inside the block because the manifest goes away with pkg. The text is
    // coordinate@version and is used in the final message.
    released = pkg->Manifest.Coordinate() + "@" + pkg->Manifest.Version;
    // Sends the very bytes that were checked. Reading the file again could pick up a change made
    // in between.
    body = std::move(pkg->Archive);
  }
  auto base = normalizeStoreBaseURL(o.root->host);
  if (!base.ok()) return base.err();
  // Created once the local checks have passed, so progress is shown only when there is something
  // to send. The meter it lends must stay alive until sendStoreRequest returns.
  core::progressScope view(*o.a, {.upload = o.archive});
  auto answer = sendStoreRequest(o, "POST", *base + "/api/v1/ci/sites/" + *siteID + "/releases", *token,
                                 std::move(body), "application/zip", kStoreUploadAnswerLimit, view.meter());
  // Ended before the result is looked at, so the progress display is finished before an error or
  // the success line appears.
  view.end();
  if (!answer.ok()) return answer.err();
  // Exactly 201 counts as success, so even a 200 or 202 is reported as a failure. The answer's
  // text is not shown, just the status.
  if (answer->status != 201) return base::errorf("Store upload failed with HTTP %d", answer->status);
  return o.a->out->write("Site Package uploaded as draft: " + released + "\n");
}

// The common end of the review commands. The path must start with a slash, since the base has none
// at its end; the body is JSON text, or nullopt when the action needs no data.
base::Error runSitesStoreOperatorRequest(const core::commandEnv& env, bool operatorTokenStdin, std::string_view method,
                                         std::string_view path, std::optional<std::string> body) {
  if (!operatorTokenStdin) return core::newCLIError("--operator-token-stdin is required");
  auto token = readStoreToken(env, "Store operator token is empty");
  if (!token.ok()) return token.err();
  auto base = normalizeStoreBaseURL(env.root->host);
  if (!base.ok()) return base.err();
  // Worked out before the call because the body is moved in that same argument list, where the
  // order of evaluation is not fixed. Without a body, or with an empty one, no content type is
  // sent.
  const bool hasBody = body && !body->empty();
  auto answer = sendStoreRequest(env, method, *base + std::string(path), *token, std::move(body),
                                 hasBody ? "application/json" : "", kStoreReviewAnswerLimit);
  if (!answer.ok()) return answer.err();
  if (answer->status < 200 || answer->status > 299) {
    return base::errorf("Store review request failed with HTTP %d", answer->status);
  }
  // An action may succeed with nothing to say; then nothing is printed. Otherwise the body is
  // written as received, with no newline added.
  if (answer->body.empty()) return base::Error();
  return env.a->out->write(answer->body);
}

base::Error runSitesStoreReviewList(const storeReviewOptions& o) {
  std::string path(kOperatorReleasesPath);
  // Blank means no filter at all. The flag defaults to in_review, so an explicit empty --state is
  // what asks for releases without naming a state.
  const std::string state = base::trimSpace(o.state);
  // Escaped so that characters such as & in the value stay part of it and do not start another
  // parameter.
  if (!state.empty()) path += "?state=" + base::url::queryEscape(state);
  return runSitesStoreOperatorRequest(o, o.operatorTokenStdin, "GET", path, std::nullopt);
}

base::Error runSitesStoreReviewShow(const storeReviewOptions& o) {
  // A bad RELEASE_ID is reported before the token is read. The other functions that take a release
  // begin the same way.
  auto path = requireReleasePath(o, "");
  if (!path.ok()) return path.err();
  return runSitesStoreOperatorRequest(o, o.operatorTokenStdin, "GET", *path, std::nullopt);
}

base::Error runSitesStoreReviewCommercialApproval(const storeReviewOptions& o) {
  // The path says everything about this action, so the POST goes out without a body or content
  // type.
  auto path = requireReleasePath(o, "/approve-commercial");
  if (!path.ok()) return path.err();
  return runSitesStoreOperatorRequest(o, o.operatorTokenStdin, "POST", *path, std::nullopt);
}

base::Error runSitesStoreReviewCommercialBinding(const storeReviewOptions& o) {
  auto path = requireReleasePath(o, "/bind-commercial-offer");
  if (!path.ok()) return path.err();
  const std::string digest = base::trimSpace(o.offerDigest);
  // Tested after trimming, so spaces around the digest do no harm, but 63 digits or a capital A
  // are refused before standard input is read.
  if (!isLowercaseSHA256(digest)) return core::newCLIError("--offer-digest must be a lowercase SHA-256 digest");
  return runSitesStoreOperatorRequest(o, o.operatorTokenStdin, "POST", *path,
                                      base::json::encode(base::json::Value{{"commerceOfferDigest", digest}}));
}

base::Error runSitesStoreReviewDecision(const storeReviewOptions& o) {
  // One function serves two commands, told apart by o.publish, which is set when the command is
  // built.
  auto path = requireReleasePath(o, o.publish ? "/publish" : "/changes-requested");
  if (!path.ok()) return path.err();
  if (o.publish) return runSitesStoreOperatorRequest(o, o.operatorTokenStdin, "POST", *path, std::nullopt);
  const std::string note = base::trimSpace(o.note);
  // The note is the whole content of this request, so a blank one is refused before the token is
  // read.
  if (note.empty()) return core::newCLIError("--note is required when requesting changes");
  return runSitesStoreOperatorRequest(o, o.operatorTokenStdin, "POST", *path,
                                      base::json::encode(base::json::Value{{"note", note}}));
}

std::unique_ptr<Command> newSitesStoreUploadCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<storeUploadOptions>(
      env, "upload ARCHIVE --host STORE --site-id SITE_ID --token-stdin",
      "Upload a validated Site Package as a private Store draft");
  cmd->args = base::cli::exactArgs(1);
  // Marks the positional argument as a file name, as markFilename does for flags elsewhere.
  cmd->argsAreFiles = true;
  cmd->flags().stringVar(&o->siteID, "site-id", "", "Store Site UUID shown in the Publisher portal");
  cmd->flags().boolVar(&o->tokenStdin, "token-stdin", false, "read the package-scoped upload token from stdin");
  // The single argument is the archive path. The Store site comes from --site-id, unlike the
  // export command, where the site is the argument.
  core::setRun(*cmd, o, runSitesStoreUpload, core::firstArgInto(&storeUploadOptions::archive));
  return std::move(cmd);
}

std::unique_ptr<Command> newSitesStoreReviewListCommand(const core::commandEnv& env) {
  return newStoreReviewLeaf(env, "list --host STORE --operator-token-stdin", "List releases in the moderation queue",
                            runSitesStoreReviewList, false, [](Command& cmd, storeReviewOptions& o) {
                              // With the default, a plain list shows the releases in review and
                              // not those in other states.
                              cmd.flags().stringVar(&o.state, "state", "in_review", "release state filter");
                            });
}

std::unique_ptr<Command> newSitesStoreReviewShowCommand(const core::commandEnv& env) {
  return newStoreReviewLeaf(env, "show RELEASE_ID --host STORE --operator-token-stdin",
                            "Show one submitted release and its review history", runSitesStoreReviewShow, true);
}

std::unique_ptr<Command> newSitesStoreReviewCommercialApprovalCommand(const core::commandEnv& env) {
  return newStoreReviewLeaf(env, "approve-commercial RELEASE_ID --host STORE --operator-token-stdin",
                            "Approve a commercial release for Commerce verification",
                            runSitesStoreReviewCommercialApproval, true);
}

std::unique_ptr<Command> newSitesStoreReviewCommercialBindingCommand(const core::commandEnv& env) {
  // Neither the digest flag nor the token flag is enforced while parsing. The run function checks
  // the digest first, so a missing one is reported even if the token flag is missing too.
  return newStoreReviewLeaf(
      env, "bind-commercial-offer RELEASE_ID --offer-digest SHA256 --host STORE --operator-token-stdin",
      "Bind an approved release to its activated Commerce offer revision", runSitesStoreReviewCommercialBinding, true,
      [](Command& cmd, storeReviewOptions& o) {
        cmd.flags().stringVar(&o.offerDigest, "offer-digest", "",
                              "immutable Commerce digital offer revision SHA-256 digest");
      });
}

std::unique_ptr<Command> newSitesStoreReviewDecisionCommand(const core::commandEnv& env, bool publish) {
  // The first word is the command's name, so the same builder yields either publish or
  // changes-requested.
  std::string use = std::string(publish ? "publish" : "changes-requested") +
                    " RELEASE_ID --host STORE --operator-token-stdin";
  return newStoreReviewLeaf(
      env, std::move(use), publish ? "Publish a submitted release" : "Request changes to a submitted release",
      runSitesStoreReviewDecision, true, [publish](Command& cmd, storeReviewOptions& o) {
        // Not a flag: the value is fixed here for the command being built and read later by
        // runSitesStoreReviewDecision. Without it, publish would take the default from
        // storeReviewOptions.
        o.publish = publish;
        // Only the request for changes sends a note, so publish does not declare the flag and
        // cannot silently drop a note the user typed.
        if (!publish) cmd.flags().stringVar(&o.note, "note", "", "review note returned to the publisher");
      });
}

std::unique_ptr<Command> newSitesStoreReviewCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("review", "Review submitted Site releases as a Store operator");
  cmd->addCommand(newSitesStoreReviewListCommand(env));
  cmd->addCommand(newSitesStoreReviewShowCommand(env));
  cmd->addCommand(newSitesStoreReviewCommercialApprovalCommand(env));
  cmd->addCommand(newSitesStoreReviewCommercialBindingCommand(env));
  // Registered twice with opposite values, giving two separate commands over one run function.
  cmd->addCommand(newSitesStoreReviewDecisionCommand(env, true));
  cmd->addCommand(newSitesStoreReviewDecisionCommand(env, false));
  return cmd;
}

// Forms the tree under store: upload sits directly below it, and the operator actions are one
// level deeper, under review.
std::unique_ptr<base::cli::Command> newSitesStoreCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("store", "Publish local Site Packages to Tessary Sites");
  cmd->addCommand(newSitesStoreUploadCommand(env));
  cmd->addCommand(newSitesStoreReviewCommand(env));
  return cmd;
}

}  // namespace corvi::sitepackages
