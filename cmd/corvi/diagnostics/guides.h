// Operation guides: server-declared procedures that an operator reads, has
// the server check against a context, or dry-runs. The client never runs a
// step. The session and request functions serve the agent tool server too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/request/session.h"

namespace corvi::base::cli {
class Command;
}

namespace corvi::diagnostics {

// Diagnostic answers are small documents; a body past this is refused
// instead of being held in memory.
inline constexpr std::int64_t maxDiagnosticsAnswerBytes = std::int64_t{16} << 20;

// One JSON request (body already encoded, or none) with the session cookie
// (blank name: "corvane-token") through the shared client, its answer bound
// as above; the status test is left to the caller.
core::jsonResult<base::json::RawJSON> sendDiagnosticsJSON(const base::Context& ctx, core::app& a,
                                                          std::string_view method, const std::string& url,
                                                          std::string_view cookieName, std::string_view token,
                                                          std::optional<std::string> body = std::nullopt);

// GET `url` as above, the envelope decoded before the status is looked at:
// a body that is no envelope of T fails as "<contract> contract decode
// failed: ..." whatever the status (an error page that is no JSON too);
// then 400 or above is an httpStatusError with the decoded meta.
template <class T>
base::Result<T> getDiagnosticsContract(const base::Context& ctx, core::app& a, const std::string& url,
                                       std::string_view cookieName, std::string_view token,
                                       std::string_view contract) {
  auto sent = sendDiagnosticsJSON(ctx, a, "GET", url, cookieName, token);
  if (sent.err) return sent.err;
  core::envelope<T> answer;
  if (!base::trimSpace(sent.body).empty()) {
    if (auto err = base::json::unmarshal(sent.body, answer)) {
      return base::errorf("%s contract decode failed: %w", contract, err);
    }
  }
  if (sent.status >= 400) return core::newHTTPStatusError(sent.status, answer.Meta, sent.body);
  return std::move(answer.Data);
}

// The steps the diagnostics resolvers share: local state, profile, base URL
// (the missing-host text of `commandKey`) and the session token; a missing
// token becomes the cliError of `missingToken`.
struct diagnosticsProfileSession {
  request::selectedProfile selected{};
  std::string token{};
};
base::Result<diagnosticsProfileSession> selectDiagnosticsProfile(const core::commandEnv& env,
                                                                 std::string_view commandKey,
                                                                 const base::Error& missingToken);

struct guideSummaryView {
  std::string ID{};
  std::string Title{};
  std::string Description{};
  std::string Domain{};
  std::string Version{};
  bool Mutating = false;
  std::vector<std::string> Tags{};
  std::vector<std::string> RequiredScopes{};
};

struct guideInputView {
  std::string Name{};
  std::string Description{};
  bool Required = false;
};

struct guideStepView {
  std::string ID{};
  std::string Title{};
  std::string Description{};
  std::string Kind{};
  std::string Method{};
  std::string Path{};
  std::string Entrypoint{};
  std::string Action{};
  bool Mutating = false;
};

struct guideEntrypointView {
  std::string ID{};
  std::string Method{};
  std::string Path{};
};

// The summary's members sit at the top level of the detail object.
struct guideDetailView : guideSummaryView {
  std::string Contract{};
  std::vector<guideInputView> Inputs{};
  std::vector<guideStepView> Steps{};
  std::vector<std::string> Guardrails{};
  std::vector<guideEntrypointView> RelatedEntrypoints{};
};

struct guideCheckView {
  std::string Code{};
  std::string Status{};
  std::string ReasonKey{};
  std::string DetailKey{};
};

struct guideCheckResponseView {
  guideSummaryView Guide{};
  std::string Status{};
  bool DryRunOnly = false;
  bool Executed = false;
  std::optional<std::vector<guideCheckView>> Checks{};  // null when the server sent none
  std::vector<guideStepView> Steps{};
};

CORVI_JSON_RECORD(guideSummaryView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Title, "title"),
                  CORVI_JSON_FIELD(Description, "description"), CORVI_JSON_FIELD(Domain, "domain"),
                  CORVI_JSON_FIELD(Version, "version"), CORVI_JSON_FIELD(Mutating, "mutating"),
                  CORVI_JSON_OMITEMPTY(Tags, "tags"), CORVI_JSON_OMITEMPTY(RequiredScopes, "requiredScopes"))
CORVI_JSON_RECORD(guideInputView, CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(Description, "description"),
                  CORVI_JSON_FIELD(Required, "required"))
CORVI_JSON_RECORD(guideStepView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Title, "title"),
                  CORVI_JSON_FIELD(Description, "description"), CORVI_JSON_FIELD(Kind, "kind"),
                  CORVI_JSON_OMITEMPTY(Method, "method"), CORVI_JSON_OMITEMPTY(Path, "path"),
                  CORVI_JSON_OMITEMPTY(Entrypoint, "entrypoint"), CORVI_JSON_OMITEMPTY(Action, "action"),
                  CORVI_JSON_FIELD(Mutating, "mutating"))
CORVI_JSON_RECORD(guideEntrypointView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Method, "method"),
                  CORVI_JSON_FIELD(Path, "path"))
// Inherited members are named through the derived record, so the binder
// reads and writes them as its own.
#define CORVI_GUIDE_BASE_FIELD(member, key) \
  ::corvi::base::json::field<Self, decltype(guideSummaryView::member)>(key, &Self::member)
#define CORVI_GUIDE_BASE_OMITEMPTY(member, key)                                            \
  ::corvi::base::json::field<Self, decltype(guideSummaryView::member)>(key, &Self::member, \
                                                                       ::corvi::base::json::omitEmpty)
CORVI_JSON_RECORD(guideDetailView, CORVI_GUIDE_BASE_FIELD(ID, "id"), CORVI_GUIDE_BASE_FIELD(Title, "title"),
                  CORVI_GUIDE_BASE_FIELD(Description, "description"), CORVI_GUIDE_BASE_FIELD(Domain, "domain"),
                  CORVI_GUIDE_BASE_FIELD(Version, "version"), CORVI_GUIDE_BASE_FIELD(Mutating, "mutating"),
                  CORVI_GUIDE_BASE_OMITEMPTY(Tags, "tags"),
                  CORVI_GUIDE_BASE_OMITEMPTY(RequiredScopes, "requiredScopes"), CORVI_JSON_FIELD(Contract, "contract"),
                  CORVI_JSON_OMITEMPTY(Inputs, "inputs"), CORVI_JSON_OMITEMPTY(Steps, "steps"),
                  CORVI_JSON_OMITEMPTY(Guardrails, "guardrails"),
                  CORVI_JSON_OMITEMPTY(RelatedEntrypoints, "relatedEntrypoints"))
#undef CORVI_GUIDE_BASE_FIELD
#undef CORVI_GUIDE_BASE_OMITEMPTY
CORVI_JSON_RECORD(guideCheckView, CORVI_JSON_FIELD(Code, "code"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_OMITEMPTY(ReasonKey, "reasonKey"), CORVI_JSON_OMITEMPTY(DetailKey, "detailKey"))
CORVI_JSON_RECORD(guideCheckResponseView, CORVI_JSON_FIELD(Guide, "guide"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(DryRunOnly, "dryRunOnly"), CORVI_JSON_FIELD(Executed, "executed"),
                  CORVI_JSON_FIELD(Checks, "checks"), CORVI_JSON_OMITEMPTY(Steps, "steps"))

// The tenant session of the guide requests.
struct guideSession {
  std::string baseURL{};
  std::string cookieName{};
  std::string token{};
};
base::Result<guideSession> prepareGuideSession(const core::commandEnv& env);

// One guide request: the path resolved on the base URL, the session cookie,
// an answer of 400 or above always an httpStatusError with its status.
// T is std::optional<std::vector<guideSummaryView>>, guideDetailView or
// guideCheckResponseView.
template <class T>
base::Result<T> doGuideRequest(const base::Context& ctx, core::app& a, std::string_view method, std::string_view path,
                               const guideSession& session, const std::optional<base::json::Value>& body);

// Absent or null data: nullopt (printed as null by --json).
base::Result<std::optional<std::vector<guideSummaryView>>> fetchGuides(const core::commandEnv& env);
base::Result<guideDetailView> fetchGuide(const core::commandEnv& env, std::string_view guideID);
// The POST of a guide check; `action` is "check" or "dry-run". The body is
// read once the session is found: the command's input file is read only
// then.
using guideBodyReader = std::function<base::Result<std::optional<base::json::Value>>()>;
base::Result<guideCheckResponseView> requestGuideCheck(const core::commandEnv& env, std::string_view guideID,
                                                       std::string_view action, const guideBodyReader& readBody);
// The same with the body readGuideRequest gives for `inputPath`.
base::Result<guideCheckResponseView> postGuideCheck(const core::commandEnv& env, std::string_view guideID,
                                                    std::string_view action, const std::string& inputPath);

// "/api/v1/operations/guides/" + the trimmed id as one segment (+ "/" +
// suffix); an id of "." or ".." is refused.
base::Result<std::string> guidePath(std::string_view guideID, std::string_view suffix = "");

// The guide context: none for a blank path, else a JSON object (or null)
// from the file or, for "-", standard input.
base::Result<std::optional<base::json::Value>> readGuideRequest(core::app& a, const std::string& inputPath);

core::apiErrorHints guideHints();
base::Error guideRequestError(const base::Error& err);

void printGuideList(core::app& a, const std::optional<std::vector<guideSummaryView>>& guides);
void printGuideDetail(core::app& a, const guideDetailView& detail);
void printGuideCheck(core::app& a, const guideCheckResponseView& check);

struct guidesOptions : core::commandEnv {
  std::string guideID{};
  std::string input{};
  bool json = false;
  bool dryRun = false;
};
base::Error runGuidesList(const guidesOptions& o);
base::Error runGuidesShow(const guidesOptions& o);
base::Error runGuidesCheck(const guidesOptions& o);
base::Error runGuidesRun(const guidesOptions& o);

std::unique_ptr<base::cli::Command> newGuidesCommand(const core::commandEnv& env);

}  // namespace corvi::diagnostics
