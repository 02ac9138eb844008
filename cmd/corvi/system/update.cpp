/*
 * Judges whether a running source server can be updated to a target build, and turns the answer
 * into an exit code. Each poll reads the source's release status first and the target's preflight
 * report second, with the same credential, and the two are then compared by a fixed series of
 * rules in which the first broken one decides. The runner validates its input and prepares one
 * session before the loop, polls again only while watching a target held up by active release
 * work, and prints one report, the last. The judging functions do no I/O, and the time can be
 * passed in, so the rules can be tested alone.
 */
#include "cmd/corvi/system/update.h"

#include <limits>

#include "base/format.h"
#include "base/jsonstream.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/httpsend.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"

namespace corvi::system {

namespace {

using base::cli::Command;

// Shared by the three known statuses: it is used when the status word and the ready flag
// contradict each other.
constexpr const char* inconsistentReadiness = "target preflight returned inconsistent readiness evidence";
// Used both for a differing release or manifest and for a differing schema identity, so the
// message alone doesn't tell which comparison failed.
constexpr const char* differentReleaseState = "source server and target preflight observed different release state";

// Builds a verdict that carries a reason, which the runner reports as an error message. Verdicts
// without a reason are built directly where they are returned.
updateDoctorVerdict verdict(int code, std::string reason) { return {code, std::move(reason)}; }

// Accepts exactly 64 characters from 0-9 and a-f. A prefix such as "sha256:" fails on its colon,
// and upper-case digits fail as well, so the evidence digest is not normalised before the check.
bool isLowerHexDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Go's t.Sub(u) for instants that may lie past a 64-bit nanosecond count.
base::Duration timeBetween(base::Time from, base::Time to) {
  // The difference is built in 128 bits because seconds times 1000000000 can exceed 64 bits: a
  // signed 64-bit nanosecond count covers about 292 years, while RFC 3339 dates can lie thousands
  // of years apart.
  const __int128 nanos = (static_cast<__int128>(to.unixSeconds) - from.unixSeconds) * 1000000000 +
                         (static_cast<__int128>(to.nanos) - from.nanos);
  // Clamping to the longest duration keeps a huge window huge. A plain narrowing could wrap to a
  // small or negative value, which would then pass the 15 minute limit.
  if (nanos > std::numeric_limits<base::Duration::rep>::max()) return base::Duration::max();
  if (nanos < std::numeric_limits<base::Duration::rep>::min()) return base::Duration::min();
  return base::Duration(static_cast<base::Duration::rep>(nanos));
}

bool validUpdateEvidence(const updateDoctorEvidence& evidence, base::Time now) {
  // An absent time arrives as an empty string, fails to parse and makes the evidence invalid, so
  // missing and malformed times are treated alike.
  auto generated = base::parseRFC3339Time(evidence.GeneratedAt);
  auto expires = base::parseRFC3339Time(evidence.ExpiresAt);
  if (!generated.ok() || !expires.ok()) return false;
  if (!isLowerHexDigest(evidence.Digest)) return false;
  // Expiry exactly at now is still accepted, one nanosecond earlier is not. Expiry must also come
  // strictly after generation, so a window of zero length is refused.
  if (*expires < now || !(*expires > *generated)) return false;
  // The limit is inclusive: evidence from ten minutes ago to five minutes ahead spans 15 minutes
  // and passes, and one more second fails.
  return timeBetween(*generated, *expires) <= updateEvidenceLongestWindow;
}

// A target blocked only while release work it saw is still running.
bool transientlyBlocked(const updateDoctorResult& target) {
  // A missing list and an empty one both mean that there is no work to wait for. The optionals
  // have to be tested before they are dereferenced.
  if (target.Status != "blocked" || !target.ActiveWork || target.ActiveWork->empty() || !target.Actions) {
    return false;
  }
  // One matching action is enough, whatever other actions stand beside it. A blocked target
  // without this code is final and is reported at once, even under --watch.
  for (const auto& action : *target.Actions) {
    if (action.Code == "update_active_release_work") return true;
  }
  return false;
}

// Counts a list the answer left out as zero, so the text report shows 0 where the JSON output
// shows null.
template <class T>
std::size_t countOf(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// Formats the target's report alone; the "source:" line too is the source as the target sees it,
// not the status read from the source server. The fixed lines come first, then one line for each
// counted check and one for each action.
std::string updateDoctorText(const updateDoctorResult& t) {
  std::string text = base::format("update preflight: %s\nmode: %s\n", t.Status, t.UpdateMode);
  text += base::format("source: %s baseline=%d manifest=%s\n", t.Source.Release, t.Source.SchemaBaseline,
                       t.Source.ManifestDigest);
  text += base::format("target: %s baseline=%d artifact=%s\n", t.Target.Release, t.Target.SchemaBaseline,
                       t.Target.ArtifactDigest);
  text += base::format("schema transitions: %d\nnodes: %d active-work: %d\nevidence: %s expires=%s\n",
                       countOf(t.Path), countOf(t.Nodes), countOf(t.ActiveWork), t.Evidence.Digest,
                       t.Evidence.ExpiresAt);
  const auto& release = t.ProductRelease;
  text += base::format("product release: %s coverage=%d/%d failed=%d blockers=%d\n", release.Status,
                       release.Coverage.Evaluated, release.Coverage.Expected, release.Coverage.Failed,
                       release.BlockerCount);
  if (t.Checks) {
    for (const auto& check : *t.Checks) {
      // Tests whether a count was given, not whether it is above zero: a check with affectedCount
      // 0 still gets its line, one with no count or null is left out.
      if (!check.AffectedCount) continue;
      text += base::format("check: %s status=%s affected=%d\n", check.Code, check.Status, *check.AffectedCount);
    }
  }
  if (t.Actions) {
    for (const auto& action : *t.Actions) {
      text += base::format("action: %s blocking=%t reason=%s next=%s owner=%s\n", action.Code, action.Blocking,
                           action.ReasonKey, action.ActionKey, action.OwnerArea);
    }
  }
  return text;
}

// Wraps a failure that prevented a judgement in exit code 3, so scripts can tell it from code 2, a
// blocked or mismatched target. The wrapped error keeps its message.
base::Error updateDoctorFailure(base::Error err) { return core::newExitCodeError(3, std::move(err)); }

}  // namespace

base::Error requireUpdateTargetTransport(std::string_view targetURL) {
  // The input is trimmed here as well, so the check also works for callers that pass the flag
  // value as typed.
  auto parsed = base::url::parse(base::trimSpace(targetURL));
  if (parsed.ok()) {
    const std::string scheme = base::toLower(parsed->scheme);
    if (scheme == "https") return base::Error();
    if (scheme == "http" && core::isLoopbackHost(parsed->hostname())) return base::Error();
  }
  // Reached by an unparsable URL, a missing or different scheme, and plain http to another host.
  // All of them get the same refusal.
  return core::newCLIError("--target-url must use https unless it names a loopback host",
                           {"the update doctor sends the source server's credential to the target"});
}

base::Result<updateDoctorFetch> fetchUpdateDoctor(const core::commandEnv& env, bool tokenStdin,
                                                  std::string_view targetURL,
                                                  const request::resourceSessionContext& sess) {
  updateDoctorFetch fetched;
  // The source is asked first, and its failure returns before the target is contacted. The %w
  // wrapping keeps the HTTP status error in the chain, so callers can still find the status code.
  auto source = fetchSystemReleaseStatus(env, tokenStdin, sess);
  if (!source.ok()) return base::errorf("read source server status: %w", source.err());
  fetched.output.Source = std::move(source->status.Data);

  auto url = core::apiURL(base::trimSpace(targetURL), updatePreflightPath);
  if (!url.ok()) return url.err();
  auto req = core::newHTTPRequest(env.ctx, "GET", *url);
  if (!req.ok()) return req.err();
  req->header["Accept"] = {"application/json"};
  // Must run before the request is moved into the send call. With a token the header carries a
  // Bearer value, otherwise the session cookie.
  if (auto err = addSystemReleaseCredential(req->header, tokenStdin, sess)) return err;
  // Keeps at most the first 2097152 bytes of the answer. A longer one is cut and not refused here;
  // whether that matters shows when it is decoded.
  auto resp = core::sendKeepingPrefix(env.a->httpClient, std::move(*req), updatePreflightAnswerLimit);
  if (!resp.ok()) return base::errorf("read target preflight: %w", resp.err());
  if (resp->bodyErr) return resp->bodyErr;
  // Moved before the status check because the HTTP error is also built from these bytes.
  fetched.raw = std::move(resp->body);
  if (resp->statusCode >= 400) {
    return core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(fetched.raw), fetched.raw);
  }
  core::envelope<updateDoctorResult> preflight;
  // Decodes the first JSON value and ignores what follows it, so an answer cut in its trailing
  // padding still decodes, while one cut inside the value gives an unexpected EOF.
  if (auto err = base::json::unmarshalFirst(fetched.raw, preflight)) {
    return base::errorf("decode target preflight: %w", err);
  }
  fetched.output.Target = std::move(preflight.Data);
  return fetched;
}

// The order of the rules is part of the result, since only the first broken one is reported. The
// contract version is checked first because the meaning of the other fields depends on it.
updateDoctorVerdict evaluateUpdateDoctorAt(std::string_view expectedDigest, base::Time now,
                                           const updateDoctorOutput& output) {
  const systemReleaseStatusData& s = output.Source;
  const updateDoctorResult& t = output.Target;
  if (t.APIVersion != updatePreflightContract) {
    return verdict(3, "target preflight returned an unsupported contract version");
  }
  // An exact comparison: the runner lower-cases the expected digest but the target's is taken as
  // sent, so a target answering in upper case is a mismatch.
  if (t.Target.ArtifactDigest != expectedDigest) {
    return verdict(2, "target preflight artifact digest does not match --target-digest");
  }
  if (t.Tenant != "system") return verdict(3, "target preflight evidence is not bound to the system tenant");
  // The target must have looked at the very release the source reports now. A difference is a
  // mismatch, code 2, rather than faulty evidence, code 3.
  if (t.Source.Release != s.ReleaseVersion || t.Source.ManifestDigest != s.ManifestDigest) {
    return verdict(2, differentReleaseState);
  }
  // Contract version and schema baseline must both be present or both be absent. Contract 2 with
  // baseline 0 gives true != false and ends here.
  if ((s.ContractVersion > 0) != (s.SchemaBaseline > 0)) {
    return verdict(3, "source server returned an incomplete update identity");
  }
  // After the rule above this means that the source reported neither number, so there is nothing
  // to compare. The target must then supply both itself.
  if (s.ContractVersion <= 0) {
    if (t.Source.ContractVersion <= 0 || t.Source.SchemaBaseline <= 0) {
      return verdict(3, "target preflight did not project the legacy source schema identity");
    }
  } else if (t.Source.ContractVersion != s.ContractVersion || t.Source.SchemaBaseline != s.SchemaBaseline) {
    return verdict(2, differentReleaseState);
  }
  // Comes before the status rules, so an expired report is refused even when it says ready.
  if (!validUpdateEvidence(t.Evidence, now)) {
    return verdict(3, "target preflight evidence is missing, expired, or invalid");
  }
  // The status word and the ready flag must agree, here and in the two cases below. Only "ready"
  // goes with a true flag; a contradiction gives code 3 instead of trusting either one.
  if (t.Status == "ready") return t.Ready ? updateDoctorVerdict{0, std::nullopt} : verdict(3, inconsistentReadiness);
  if (t.Status == "action_required") {
    return t.Ready ? verdict(3, inconsistentReadiness) : updateDoctorVerdict{1, std::nullopt};
  }
  if (t.Status == "blocked") return t.Ready ? verdict(3, inconsistentReadiness) : updateDoctorVerdict{2, std::nullopt};
  return verdict(3, base::format("target preflight returned unknown status %q", t.Status));
}

// Evidence is timed against the system's wall clock, not the poll clock in the options, which
// measures the watch deadline.
updateDoctorVerdict evaluateUpdateDoctor(std::string_view expectedDigest, const updateDoctorOutput& output) {
  return evaluateUpdateDoctorAt(expectedDigest, base::Time::fromTimePoint(std::chrono::system_clock::now()), output);
}

// JSON output holds both sides, text only the target's report.
base::Error printUpdateDoctor(core::app& a, std::string_view /*raw*/, bool json, const updateDoctorOutput& output) {
  return core::writeJSONOr(*a.out, json, output, [&] { (void)a.out->write(updateDoctorText(output.Target)); });
}

base::Error runSystemUpdateDoctor(const systemUpdateDoctorOptions& o) {
  const std::string targetURL = base::trimSpace(o.targetURL);
  // Blank values count as missing, so "  " is refused like an absent flag.
  if (targetURL.empty() || base::trimSpace(o.targetDigest).empty()) {
    return updateDoctorFailure(core::newCLIError("update doctor requires --target-url and --target-digest"));
  }
  // Checked before the session is prepared and before the first request, so a refused URL never
  // receives the credential.
  if (auto err = requireUpdateTargetTransport(targetURL)) return updateDoctorFailure(err);
  // Prepared once, outside the loop, so repeated polls reuse the same credential.
  auto sess = prepareSystemReleaseSession(o, o.tokenStdin);
  if (!sess.ok()) return updateDoctorFailure(sess.err());
  // Zero and negative durations fall back to the flag defaults, which also keeps the loop from
  // polling without a pause.
  const base::Duration timeout = o.timeout > base::Duration::zero() ? o.timeout : std::chrono::minutes(15);
  const base::Duration interval = o.interval > base::Duration::zero() ? o.interval : std::chrono::seconds(2);
  const auto deadline = o.clock.deadlineAfter(timeout);
  const std::string expectedDigest = base::toLower(base::trimSpace(o.targetDigest));
  for (;;) {
    auto fetched = fetchUpdateDoctor(o, o.tokenStdin, targetURL, *sess);
    if (!fetched.ok()) return updateDoctorFailure(fetched.err());
    const updateDoctorVerdict v = evaluateUpdateDoctor(expectedDigest, fetched->output);
    // The deadline is tested between polls, so the watch can overrun it by up to one interval.
    // With a 10s timeout and a 3s interval, polls at 0, 3, 6 and 9 seconds are followed by a
    // pause, and the one at 12 is judged as it stands.
    if (o.watch && transientlyBlocked(fetched->output.Target) && !(o.clock.now() > deadline)) {
      if (auto err = o.clock.pause(o.ctx, interval)) return updateDoctorFailure(err);
      continue;
    }
    // The report is printed before the verdict is turned into an error, so a failing exit code
    // still comes with the evidence behind it.
    if (auto err = printUpdateDoctor(*o.a, fetched->raw, o.json, fetched->output)) return updateDoctorFailure(err);
    if (v.reason) return core::newExitCodeError(v.code, base::newError(*v.reason));
    // The report has already told the user what is wrong, so this exit is silent and carries just
    // the code.
    if (v.code != 0) return core::newExitCodeError(v.code, base::Error(), true);
    return base::Error();
  }
}

std::unique_ptr<Command> newSystemUpdateDoctorCommand(const core::commandEnv& env) {
  // The flags below write through pointers into the options record, and the same record is handed
  // to the runner at the end.
  auto [cmd, o] = core::newBoundCommand<systemUpdateDoctorOptions>(
      env, "doctor", "Verify source and target contracts without changing server state");
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.stringVar(&o->targetURL, "target-url", "", "base URL of the isolated target preflight process");
  f.stringVar(&o->targetDigest, "target-digest", "", "expected immutable target OCI digest");
  f.boolVar(&o->json, "json", false, "print source and target evidence as JSON");
  f.boolVar(&o->watch, "watch", false, "wait while target preflight reports transient active work");
  f.durationVar(&o->timeout, "timeout", std::chrono::minutes(15), "maximum watch time");
  f.durationVar(&o->interval, "interval", std::chrono::seconds(2), "watch polling interval");
  f.boolVar(&o->tokenStdin, "token-stdin", false, "read one system API token from stdin");
  core::setRun(*cmd, o, runSystemUpdateDoctor);
  // The explicit move is needed: a structured binding is not moved implicitly on return, and a
  // unique_ptr can't be copied.
  return std::move(cmd);
}

// The group does no work of its own and gives `doctor` its place under `update`.
std::unique_ptr<Command> newSystemUpdateCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("update", "Preflight a target Corvane binary before an update");
  group->addCommand(newSystemUpdateDoctorCommand(env));
  return group;
}

}  // namespace corvi::system
