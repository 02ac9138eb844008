/*
 * Sets one new SMTP password on a mail config in each of several tenants and then has the server
 * test each connection. The work has two phases. First the targets are parsed and checked against
 * their servers, and the first problem stops the run before the password is read. Then each target
 * is patched and tested in turn, and a failure is recorded without stopping the others. The
 * prepared targets carry session and URLs from the first phase to the second, so nothing is
 * discovered again once changes begin. The outcome is printed before a partial failure becomes
 * exit code 1.
 */
#include "cmd/corvi/system/smtp.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::system {

namespace {

using base::cli::Command;

constexpr std::string_view mailConfigsEntrypoint = "mail-configs";
constexpr std::string_view targetHint = "repeat `--target tenant-alias=mail-config-id` for every tenant";

// Keeps the first `limit` bytes of an answer and drops the rest unread by anyone.
class smtpAnswerBuffer final : public base::Writer {
 public:
  explicit smtpAnswerBuffer(std::size_t limit) : limit_(limit) {}
  base::Error write(std::string_view data) override {
    // The stored size never passes the limit, so the subtraction cannot wrap around. With a limit
    // of 10 and 8 bytes held, a chunk of 5 adds only its first 2.
    if (text_.size() < limit_) text_.append(data.substr(0, limit_ - text_.size()));
    // Dropped bytes also count as written, so a long answer is cut short instead of failing the
    // request.
    return base::Error();
  }
  const std::string& str() const { return text_; }

 private:
  std::size_t limit_;
  std::string text_;
};

struct smtpPasswordBody {
  // The password is the only field sent, so the patch names no other setting of the mail config.
  std::string Password;
};
CORVI_JSON_RECORD(smtpPasswordBody, CORVI_JSON_FIELD(Password, "password"))

struct smtpConnectionTestBody {
  // The test action's URL is resolved without an item ID, so the body has to say which config to
  // test.
  std::string ID;
};
CORVI_JSON_RECORD(smtpConnectionTestBody, CORVI_JSON_FIELD(ID, "id"))

// A UUID that is not all zeros, in canonical form.
std::optional<std::string> canonicalNonNilUUID(std::string_view text) {
  auto id = base::uuid::parse(text);
  if (!id.ok() || id->isNil()) return std::nullopt;
  // The parsed value is rendered again instead of returning the input. Two spellings of one ID,
  // such as upper and lower case, then compare equal, which the check for repeated tenants relies
  // on.
  return id->string();
}

// Servers with immutable mail transport revisions answer the policy probe;
// only those without it (404, 405) still take a mutable password.
base::Result<bool> usesImmutableMailDeliveryContract(const base::Context& ctx, const core::httpClient& client,
                                                    const request::resourceSessionContext& sess) {
  auto url = core::apiURL(sess.baseURL, "/api/v1/mail-delivery-policy");
  if (!url.ok()) return url.err();
  // Only the outcome of the request matters here; the policy itself is not read.
  base::Error err = doSMTPRotationRequest(ctx, client, "GET", *url, std::nullopt, sess);
  if (!err) return true;
  if (const auto* status = base::as<core::httpStatusError>(err)) {
    // A refusal with 401, 403 or 410 still counts as having the policy route, so the caller blocks
    // the rotation. Only 404 and 405 say that the route is absent.
    switch (status->StatusCode) {
      case 401:
      case 403:
      case 410:
        return true;
      case 404:
      case 405:
        return false;
      default:
        break;
    }
  }
  // Anything else, such as a 500 or a broken connection, leaves the question open. It is passed on
  // as an error and not guessed either way.
  return err;
}

// The action must be declared with a URL and the expected method.
base::Result<std::string> requireSMTPRotationAction(const request::resourceMetaView& meta, std::string_view action,
                                                    std::string_view method) {
  // Points into the map held by meta, so it is valid only while meta lives. The URL is copied on
  // return.
  const request::resourceActionView* declared = nullptr;
  if (meta.Endpoints) {
    if (auto it = meta.Endpoints->find(std::string(action)); it != meta.Endpoints->end()) declared = &it->second;
  }
  if (declared == nullptr || base::trimSpace(declared->URL).empty()) {
    return core::newCLIError(base::format("resource `%s` does not expose the `%s` action for the current session",
                                          mailConfigsEntrypoint, action));
  }
  // Only the declared method is normalised, so callers must pass theirs in upper case. A declared
  // " post " matches "POST".
  if (base::toUpper(base::trimSpace(declared->Method)) != method) {
    return core::newCLIError(
        base::format("resource `%s` declared invalid method for `%s`", mailConfigsEntrypoint, action));
  }
  return declared->URL;
}

struct smtpRotationURLs {
  // Used only during preflight to prove that the config can be read; the other two URLs go on to
  // the apply phase.
  std::string readURL;
  std::string patchURL;
  std::string testConnectionURL;
};

base::Result<std::string> smtpActionURL(const request::resourceSessionContext& sess, std::string_view actionURL,
                                        std::string_view itemID) {
  // Fills the item ID into the path the server declared, then joins the result to the base URL of
  // this session.
  auto path = request::resolveResourceActionPath(actionURL, itemID, nullptr, nullptr);
  if (!path.ok()) return path.err();
  return core::apiURL(sess.baseURL, *path);
}

base::Result<smtpRotationURLs> discoverSMTPRotationTarget(const base::Context& ctx, const core::httpClient& client,
                                                          std::string_view mailConfigID,
                                                          const request::resourceSessionContext& sess) {
  // Each lookup feeds the next: the session's entrypoints give the mail-configs entry, that entry
  // gives the metadata address, and the metadata gives the action URLs. No path to a mail config
  // is built in.
  auto view = request::fetchAuthenticatedResourceEntrypoints(ctx, client, sess);
  if (!view.ok()) return view.err();
  auto entry = request::requireAuthenticatedResourceEntrypoint(*view, mailConfigsEntrypoint);
  if (!entry.ok()) return entry.err();
  auto metaURL = core::apiURL(sess.baseURL, entry->MetaHref);
  if (!metaURL.ok()) return metaURL.err();
  auto meta = request::fetchResourceMeta(ctx, client, *metaURL, sess);
  if (!meta.ok()) return meta.err();
  // All three actions are required up front. A session that may patch but not test is thus turned
  // away before its password changes, not after.
  auto read = request::requireResourceMetaAction(mailConfigsEntrypoint, *meta, "read");
  if (!read.ok()) return read.err();
  auto patch = request::requireResourceMetaAction(mailConfigsEntrypoint, *meta, "patch");
  if (!patch.ok()) return patch.err();
  auto test = requireSMTPRotationAction(*meta, "test_connection", "POST");
  if (!test.ok()) return test.err();

  smtpRotationURLs urls;
  auto readURL = smtpActionURL(sess, read->url, mailConfigID);
  if (!readURL.ok()) return readURL.err();
  auto patchURL = smtpActionURL(sess, patch->url, mailConfigID);
  if (!patchURL.ok()) return patchURL.err();
  // The empty item ID fits an action on the collection; the config is named in the request body
  // instead.
  auto testURL = smtpActionURL(sess, *test, "");
  if (!testURL.ok()) return testURL.err();
  return smtpRotationURLs{std::move(*readURL), std::move(*patchURL), std::move(*testURL)};
}

// Every check of one target, in the order the run promises.
base::Result<preparedSMTPRotationTarget> preflightSMTPRotationTarget(const base::Context& ctx,
                                                                     const core::httpClient& client,
                                                                     const core::localState& local,
                                                                     const smtpRotationTarget& target,
                                                                     std::map<std::string, std::string>& aliasByTenant) {
  auto sess = prepareSMTPRotationSession(ctx, local.config, target.profile, local.tokens);
  if (!sess.ok()) return sess.err();
  // The first alias to reach a tenant claims it. If aliases a and b both lead to tenant T, the
  // second insert fails and the entry found still holds a, so the message can name both. A run
  // therefore changes at most one mail config per tenant.
  auto [seen, fresh] = aliasByTenant.emplace(sess->activeTenantID, target.profile);
  if (!fresh) {
    return core::newCLIError(base::format("tenant aliases `%s` and `%s` resolve to the same active tenant",
                                          seen->second, target.profile));
  }
  // Asked before discovery, so a server with immutable revisions gets this specific refusal and
  // not a complaint about a missing action.
  auto immutable = usesImmutableMailDeliveryContract(ctx, client, *sess);
  if (!immutable.ok()) return immutable.err();
  if (*immutable) {
    return core::newCLIError(
        "the server uses immutable mail transport revisions; legacy SMTP credential rotation is disabled");
  }
  auto urls = discoverSMTPRotationTarget(ctx, client, target.mailConfigID, *sess);
  if (!urls.ok()) return urls.err();
  // The metadata only shows that reading is offered. This request shows that the given config
  // exists and that the session can read it.
  if (auto err = doSMTPRotationRequest(ctx, client, "GET", urls->readURL, std::nullopt, *sess)) return err;
  // The session is moved only here, after the last request that needs it.
  return preparedSMTPRotationTarget{target, std::move(*sess), std::move(urls->patchURL),
                                    std::move(urls->testConnectionURL)};
}

std::string smtpRotationMark(const core::terminalUI& ui, const smtpRotationTargetResult& r) {
  // Both steps must have succeeded, so a verification left at not_run also gets the warning mark.
  const bool ok = r.RotationStatus == "succeeded" && r.VerificationStatus == "succeeded";
  if (ui.unicode) return ok ? "✓" : "!";
  return ok ? "OK" : "WARN";
}

}  // namespace

base::Error validateSMTPRotationRootOptions(const core::rootOptions& root) {
  const std::string profile = base::trimSpace(root.profile);
  // An empty profile and the name default both count as no choice, so an explicit `--profile
  // default` passes as well. The other three must be blank, because each alias brings its own host
  // and tenant.
  if ((profile.empty() || profile == "default") && base::trimSpace(root.host).empty() &&
      base::trimSpace(root.tenantProfile).empty() && base::trimSpace(root.tenantID).empty()) {
    return base::Error();
  }
  return core::newCLIError(
      "SMTP multi-tenant rotation cannot use `--profile`, `--host`, `--tenant`, or `--tenant-id`",
      {"declare every target explicitly as `--target tenant-alias=mail-config-id`; each alias supplies its own host "
       "and active tenant"});
}

// Stops at the first bad value and keeps the given order, which is also the order of preflight and
// of the changes.
base::Result<std::vector<smtpRotationTarget>> parseSMTPRotationTargets(const std::vector<std::string>& values) {
  if (values.empty()) return core::newCLIError("at least one SMTP rotation target is required", {std::string(targetHint)});
  std::vector<smtpRotationTarget> targets;
  std::set<std::string> aliases;
  for (const auto& value : values) {
    base::CutResult cut = base::cut(base::trimSpace(value), "=");
    std::string alias = base::trimSpace(cut.before);
    auto id = canonicalNonNilUUID(base::trimSpace(cut.after));
    // A missing equals sign, a blank alias, a malformed ID and the nil UUID all give the same
    // error and hint.
    if (!cut.found || alias.empty() || !id) {
      return core::newCLIError("invalid SMTP rotation target",
                               {"use `--target tenant-alias=mail-config-id` with a non-empty alias and a valid "
                                "MailConfig UUID"});
    }
    // Catches only a repeated alias. Two different aliases for one tenant come to light in
    // preflight, once their profiles have been read.
    if (!aliases.insert(alias).second) {
      return core::newCLIError(base::format("duplicate SMTP rotation tenant alias `%s`", alias));
    }
    targets.push_back({std::move(alias), std::move(*id)});
  }
  return targets;
}

base::Error requireSMTPRotationTransport(std::string_view baseURL) {
  auto url = base::url::parse(baseURL);
  if (!url.ok()) return url.err();
  // The requests carry a session token and later the password, so plain http is accepted only for
  // a loopback host.
  if (url->scheme == "https" || core::isLoopbackHost(url->hostname())) return base::Error();
  return core::newCLIError("SMTP password rotation requires an https host unless the server is on this machine");
}

base::Result<request::resourceSessionContext> prepareSMTPRotationSession(const base::Context& ctx,
                                                                         const core::configFile& cfg,
                                                                         std::string_view alias,
                                                                         const core::tokenStoreBundle& tokens) {
  auto [profile, found] = cfg.profile(alias);
  if (!found) return core::errProfileNotFound();
  auto baseURL = core::resolveBaseURL("", cfg, alias);
  if (!baseURL.ok()) return baseURL.err();
  // Checked before the token lookup, so no token is fetched for a host that will be refused.
  if (auto err = requireSMTPRotationTransport(*baseURL)) return err;
  // The tenant ID becomes the key for spotting repeated tenants, so it must be valid and in
  // canonical form.
  auto tenant = canonicalNonNilUUID(base::trimSpace(profile.ActiveTenantID));
  // A plain error, not a CLI error, so the preflight message shows its general hint in place of
  // this text.
  if (!tenant) return base::newError("profile has no valid active tenant");
  core::tokenLookup token = tokens.getPersistent(ctx, alias);
  if (token.err) return token.err;
  return request::resourceSessionContext{
      .baseURL = std::move(*baseURL),
      .profileName = std::string(alias),
      .activeTenantID = std::move(*tenant),
      .token = std::move(token.token),
      .cookieName = core::firstNonEmpty(profile.CookieName, request::defaultSessionCookieName),
  };
}

core::httpClient smtpRotationHTTPClient(const core::app& a) {
  // A followed redirect could take the session token or the new password to an address that was
  // never checked, so any redirect ends the request with this error.
  return a.httpClient.refusingRedirects(base::newError("SMTP rotation redirects are not allowed"));
}

// Reports success or an error and nothing else; no caller sees the answer's body. Both phases use
// it, with a body only for the password change and the connection test.
base::Error doSMTPRotationRequest(const base::Context& ctx, const core::httpClient& client, std::string_view method,
                                  const std::string& url, const core::requestBody& body,
                                  const request::resourceSessionContext& sess) {
  core::headerMap headers{{"Accept", {"application/json"}}};
  if (body) headers["Content-Type"] = {"application/json"};
  auto req = request::newSessionRequest(ctx, method, url, sess.cookieName, sess.token, std::move(headers), body);
  if (!req.ok()) return req.err();
  smtpAnswerBuffer answer(smtpRotationAnswerLimit);
  // The sink holds a reference to the local buffer, so the buffer must be declared before the
  // request is sent and live until the body has been read.
  req->bodySink = [&answer](const core::httpResponse&) -> base::Result<base::Writer*> { return &answer; };
  auto resp = client.send(*req);
  if (!resp.ok()) return resp.err();
  // Tested before the status, so a 2xx answer whose body breaks off still counts as a failure.
  if (resp->bodyErr) return resp->bodyErr;
  // The body may have gone to the sink or been kept in the response, so the text is taken from
  // wherever it ended up.
  const std::string& received = resp->bodyStreamed ? answer.str() : resp->body;
  if (resp->statusCode >= 200 && resp->statusCode <= 299) return base::Error();
  // At this point only a status outside 200 to 299 is left. Its details are decoded from the
  // received text, which the buffer cuts at the limit when the body was streamed.
  return core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(received), "");
}

base::Error smtpRotationPreflightError(std::string_view alias, std::string_view mailConfigID, const base::Error& err) {
  std::string first = "profile, session, server discovery, permissions, and MailConfig existence must all be valid "
                      "before rotation";
  // Only CLI messages and HTTP status numbers are shown. Other error texts are replaced by the
  // general sentence, and so is a blank CLI message.
  if (const auto* cli = base::as<core::cliError>(err); cli != nullptr && !base::trimSpace(cli->message()).empty()) {
    first = cli->message();
  } else if (const auto* status = base::as<core::httpStatusError>(err)) {
    first = base::format("server returned HTTP %d", status->StatusCode);
  }
  // The second hint is true only while preflight runs before the password is read and before the
  // first PATCH. Keep that order in the run function.
  return core::newCLIError(base::format("SMTP rotation preflight failed for `%s=%s`", alias, mailConfigID),
                           {std::move(first), "no SMTP password was read and no MailConfig was changed"});
}

std::string smtpRotationErrorCode(const base::Error& err) {
  // A 503 becomes HTTP_503 and anything without a status gets one fixed code, so no raw error text
  // enters the result.
  if (const auto* status = base::as<core::httpStatusError>(err)) return base::format("HTTP_%d", status->StatusCode);
  return "ERR_REQUEST_FAILED";
}

base::Result<std::vector<preparedSMTPRotationTarget>> preflightSMTPRotation(
    const core::commandEnv& env, const std::vector<smtpRotationTarget>& targets) {
  auto local = core::prepare(*env.a, *env.root);
  // Returned without the preflight wording, since a failure here belongs to no single target.
  if (!local.ok()) return local.err();
  const core::httpClient client = smtpRotationHTTPClient(*env.a);
  // Shared by all targets of the run, because a repeated tenant can only be seen across them.
  std::map<std::string, std::string> aliasByTenant;
  std::vector<preparedSMTPRotationTarget> prepared;
  for (const auto& target : targets) {
    auto ready = preflightSMTPRotationTarget(env.ctx, client, *local, target, aliasByTenant);
    // One bad target ends the whole run, while no password has been changed yet.
    if (!ready.ok()) return smtpRotationPreflightError(target.profile, target.mailConfigID, ready.err());
    prepared.push_back(std::move(*ready));
  }
  return prepared;
}

base::Result<std::string> readSMTPPassword(base::Reader* in) {
  if (in == nullptr) return core::newCLIError("SMTP password input is unavailable");
  // Reading one byte past the limit is enough to tell a full input from one that is too long,
  // without taking in the rest.
  auto data = base::readAtMost(*in, smtpPasswordLimit + 1);
  if (!data.ok()) return base::errorf("SMTP password could not be read from standard input: %w", data.err());
  if (data->size() > smtpPasswordLimit) return core::newCLIError("SMTP password input exceeds the supported size");
  // Only a single line end is removed. Input of "pw" with two newlines keeps one of them and fails
  // the next check.
  std::string line = base::trimOneLineEnd(*data);
  if (base::containsAny(line, "\r\n")) return core::newCLIError("SMTP password input must contain exactly one line");
  if (!base::isValidUTF8(line)) return core::newCLIError("SMTP password input must be valid UTF-8");
  // Trimming serves only this test. Blanks at either end belong to the password and are returned
  // with it.
  if (base::trimSpace(line).empty()) return core::newCLIError("SMTP password input must not be empty");
  return line;
}

smtpRotationResult applySMTPRotation(const core::commandEnv& env,
                                     const std::vector<preparedSMTPRotationTarget>& targets,
                                     const std::string& password) {
  // Starts as success and turns to partial_failure at the first problem. It has no separate value
  // for a run in which all targets fail.
  smtpRotationResult result{"success", {}};
  const core::httpClient client = smtpRotationHTTPClient(*env.a);
  // One body serves all targets, since they receive the same password.
  const core::requestBody patchBody = base::json::marshal(smtpPasswordBody{password}).value();
  for (const auto& prepared : targets) {
    // Verification starts as not_run and stays so when the password change fails. The empty
    // rotation status is filled in by either branch below.
    smtpRotationTargetResult r{prepared.target.profile, prepared.session.activeTenantID,
                               prepared.target.mailConfigID, "", "not_run", ""};
    // A failure is noted and the loop goes on, so the remaining targets still get the new
    // password.
    if (auto err = doSMTPRotationRequest(env.ctx, client, "PATCH", prepared.patchURL, patchBody, prepared.session)) {
      r.RotationStatus = "failed";
      r.ErrorCode = smtpRotationErrorCode(err);
      result.Status = "partial_failure";
    } else {
      r.RotationStatus = "succeeded";
      const core::requestBody testBody =
          base::json::marshal(smtpConnectionTestBody{prepared.target.mailConfigID}).value();
      if (auto testErr =
              doSMTPRotationRequest(env.ctx, client, "POST", prepared.testConnectionURL, testBody, prepared.session)) {
        // The new password stays in place when the test fails, so rotation still reads succeeded.
        // The error code then belongs to the test, because this branch is reached only after a
        // successful change.
        r.VerificationStatus = "failed";
        r.ErrorCode = smtpRotationErrorCode(testErr);
        result.Status = "partial_failure";
      } else {
        r.VerificationStatus = "succeeded";
      }
    }
    result.Targets.push_back(std::move(r));
  }
  return result;
}

void printSMTPRotationResult(const core::app& a, const smtpRotationResult& result) {
  const core::terminalUI ui = core::newOutputUI(a);
  std::string text = "SMTP password rotation: " + result.Status + "\n";
  // Sorts a copy by alias for the text output alone; the result itself, which JSON mode prints,
  // keeps the order of the run.
  std::vector<smtpRotationTargetResult> sorted = result.Targets;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& x, const auto& y) { return x.TenantAlias < y.TenantAlias; });
  for (const auto& r : sorted) {
    // A target refused with 403 ends in "rotation=failed verification=not_run error=HTTP_403"; the
    // error part is left out when there is no code.
    text += base::format("%s %s tenant=%s mailConfig=%s rotation=%s verification=%s", smtpRotationMark(ui, r),
                         r.TenantAlias, r.ActiveTenantID, r.MailConfigID, r.RotationStatus, r.VerificationStatus);
    if (!r.ErrorCode.empty()) text += " error=" + r.ErrorCode;
    text += "\n";
  }
  (void)a.out->write(text);
}

base::Error runSMTPRotate(const smtpRotateOptions& o) {
  // The checks run from cheap to costly: options first, then the target list, then the servers.
  // Input is read last of all.
  if (auto err = validateSMTPRotationRootOptions(*o.root)) return err;
  if (!o.passwordStdin) return core::newCLIError("SMTP password input requires `--password-stdin`");
  auto targets = parseSMTPRotationTargets(o.targets);
  if (!targets.ok()) return targets.err();
  auto prepared = preflightSMTPRotation(o, *targets);
  if (!prepared.ok()) return prepared.err();
  // Stdin is touched only once all targets have passed, which is what the preflight hint promises.
  auto password = readSMTPPassword(o.a->in);
  if (!password.ok()) return password.err();

  const smtpRotationResult result = applySMTPRotation(o, *prepared, *password);
  // The result is written before the status is judged, so the user sees which targets failed. If
  // writing itself fails, that error is returned instead.
  if (auto err = core::writeJSONOr(*o.a->out, o.json, result, [&] { printSMTPRotationResult(*o.a, result); })) {
    return err;
  }
  if (result.Status == "success") return base::Error();
  // The hint rests on the same password being sent again: targets that already took it are simply
  // set to the same value on a rerun.
  return core::newExitCodeError(
      1, core::newCLIError("SMTP password rotation completed with failed targets",
                           {"keep the previous provider credential active, correct the reported target, and rerun "
                            "the same command with the same new password"}));
}

std::unique_ptr<Command> newCredentialsCommand(const core::commandEnv& env) {
  auto credentials = core::newGroupCommand("credentials", "Rotate supported tenant-bound credentials safely");
  auto smtp = core::newGroupCommand("smtp", "Manage tenant-bound outbound SMTP credentials");

  // The flags below write through pointers into the options, so the options must live as long as
  // the command. The same object is handed to the run function.
  auto [rotate, o] = core::newBoundCommand<smtpRotateOptions>(
      env, "rotate", "Rotate one legacy SMTP password across explicit tenant profiles");
  // Targets come in only through the flag, so stray positional arguments are refused.
  rotate->args = base::cli::noArgs;
  auto& f = rotate->flags();
  f.stringArrayVar(&o->targets, "target", {}, "rotation target as tenant-alias=mail-config-id; repeat for multiple tenants");
  f.boolVar(&o->passwordStdin, "password-stdin", false, "read the new SMTP password from standard input");
  f.boolVar(&o->json, "json", false, "print the secret-free rotation result as JSON");
  core::setRun(*rotate, o, runSMTPRotate);

  // Moving passes ownership to the parent, so the flags and the run function must be set before
  // this line.
  smtp->addCommand(std::move(rotate));
  credentials->addCommand(std::move(smtp));
  return credentials;
}

}  // namespace corvi::system
