/*
 * Builds and runs two commands that report the selected profile, host and tenant, and the scopes
 * the server grants the session. Both runners load the local context, compare the expected tenant,
 * ask the server for the scopes, fill a view and pass it to writeJSONOr together with a callback
 * that prints text. They part ways on a missing token: whoami reports it as a state unless scopes
 * were requested, while scopes fails. Both text forms go through printContext, which picks a
 * styled or a plain layout.
 */
#include "cmd/corvi/session/whoami.h"

#include <algorithm>
#include <tuple>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/endpoint.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/tokens.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"

namespace corvi::session {

namespace {

// Shared by runScopes and by runWhoami with --scopes, so a missing token reads the same from both.
base::Error noScopeSessionError() {
  return core::newCLIError(
      "session token not available for scope lookup",
      {"run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for this "
       "process"});
}

// Trimming turns an alias of blanks into an empty string, which then counts as not set.
std::string tenantAlias(const core::rootOptions& opts) { return base::trimSpace(opts.tenantProfile); }

}  // namespace

std::unique_ptr<base::cli::Command> newWhoamiCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<whoamiOptions>(
      env, "whoami", "Show the selected corvi context without person or token metadata");
  cmd->flags().boolVar(&o->json, "json", false, "print selected context as JSON");
  cmd->flags().boolVar(&o->scopes, "scopes", false, "include effective scopes for the selected session");
  cmd->args = base::cli::noArgs;
  core::setRun(*cmd, o, runWhoami);
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newScopesCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<scopesOptions>(env, "scopes", "Show effective scopes for the selected corvi session");
  cmd->flags().boolVar(&o->json, "json", false, "print effective scopes as JSON");
  // On by default; --expand=false reaches fetchEffectiveScopes as its last argument.
  cmd->flags().boolVar(&o->expand, "expand", true, "expand wildcard scopes before printing");
  cmd->args = base::cli::noArgs;
  core::setRun(*cmd, o, runScopes);
  return std::move(cmd);
}

namespace {

// What both commands start from: the selected profile, its host and the
// session token lookup (its error left to the caller).
struct selectedContext {
  std::string profileName;
  core::profileConfig stored;
  // False when the config has no entry under profileName; callers test it before they use the
  // stored tenant.
  bool found = false;
  std::string host;
  // Check token.err before using token.token.
  core::tokenLookup token;
  std::string cookieName;
};

// The profile has to be resolved first, because the stored settings and the token are both looked
// up by its name. Only a failed selection makes this function fail.
base::Result<selectedContext> loadSelectedContext(const core::commandEnv& env, std::string_view commandKey) {
  auto selected = request::selectProfile(env, commandKey);
  if (!selected.ok()) return selected.err();
  selectedContext sel;
  sel.profileName = selected->name;
  // std::tie assigns into the existing members, which a structured binding cannot do.
  std::tie(sel.stored, sel.found) = selected->local.config.profile(sel.profileName);
  sel.host = selected->baseURL;
  sel.token = selected->local.tokens.get(env.ctx, sel.profileName);
  sel.cookieName = core::firstNonEmpty(sel.stored.CookieName, request::defaultSessionCookieName);
  return sel;
}

}  // namespace

base::Error runWhoami(const whoamiOptions& o) {
  core::app& a = *o.a;
  const core::rootOptions& root = *o.root;
  auto loaded = loadSelectedContext(o, "whoami");
  if (!loaded.ok()) return loaded.err();
  // Binding goes by position: a new field order in selectedContext must be repeated here and in
  // runScopes, or the strings could swap without a compile error.
  auto& [profileName, stored, found, host, token, cookieName] = *loaded;
  // A missing token is a valid answer for whoami; other lookup errors end the command.
  if (token.err && !base::is(token.err, core::errTokenNotFound())) return token.err;
  const bool sessionAvailable = !token.err;

  whoamiView view;
  view.Profile = profileName;
  view.Host = host;
  view.ProfileFound = found;
  view.SessionAvailable = sessionAvailable;
  view.TenantAlias = tenantAlias(root);
  if (found) view.ActiveTenantID = stored.ActiveTenantID;

  // Stays none unless scopes were requested, so the text form can tell "not requested" from
  // "requested but empty".
  std::optional<std::vector<std::string>> scopes;
  if (sessionAvailable) {
    if (found) {
      // Comes before the request, so with a tenant mismatch the token is not sent.
      if (auto err = core::validateExpectedTenant(root.tenantID, stored.ActiveTenantID)) return err;
    }
    // The request also proves that the server still accepts the session.
    auto fetched = request::fetchEffectiveScopes(o.ctx, a, host, cookieName, token.token, o.scopes);
    // The failure is reworded for this command, with a login hint for an unauthorized answer and
    // its own text for a forbidden one.
    if (!fetched.ok()) {
      return core::apiStatusCLIErrorFromError(
          fetched.err(),
          {.subject = "whoami",
           .unauthorizedHint = "run `corvi login` for the selected profile or provide a valid `CORVI_TOKEN`",
           .forbiddenMessage = "whoami is not allowed for the selected session"});
    }
    // The fetch above ran either way; without --scopes its list is dropped and only its success
    // counts.
    if (o.scopes) {
      scopes = *fetched;
      view.Scopes = *fetched;
    }
  } else if (o.scopes) {
    // Without a token there are no scopes to fetch, so the explicit request for them fails instead
    // of printing a partial context.
    return noScopeSessionError();
  }

  return core::writeJSONOr(*a.out, o.json, view, [&] {
    printWhoami(a, view.Profile, view.Host, view.TenantAlias, view.ActiveTenantID, sessionAvailable, scopes);
  });
}

base::Error runScopes(const scopesOptions& o) {
  core::app& a = *o.a;
  const core::rootOptions& root = *o.root;
  auto loaded = loadSelectedContext(o, "scopes");
  if (!loaded.ok()) return loaded.err();
  auto& [profileName, stored, found, host, token, cookieName] = *loaded;
  // Unlike runWhoami, this command has nothing to show without a token, so every lookup error ends
  // it.
  if (token.err) {
    if (base::is(token.err, core::errTokenNotFound())) return noScopeSessionError();
    return token.err;
  }

  std::string activeTenant;
  if (found) {
    if (auto err = core::validateExpectedTenant(root.tenantID, stored.ActiveTenantID)) return err;
    activeTenant = stored.ActiveTenantID;
  }
  auto fetched = request::fetchEffectiveScopes(o.ctx, a, host, cookieName, token.token, o.expand);
  // Returned as it came, without the rewording runWhoami does.
  if (!fetched.ok()) return fetched.err();

  scopesView view;
  view.Profile = profileName;
  view.Host = host;
  view.ActiveTenantID = activeTenant;
  view.TenantAlias = tenantAlias(root);
  // An empty list leaves the optional unset for JSON, while the text callback gets the list itself
  // and prints "none".
  if (!fetched->empty()) view.Scopes = *fetched;

  return core::writeJSONOr(*a.out, o.json, view, [&] {
    printScopes(a, view.Profile, view.Host, view.TenantAlias, view.ActiveTenantID, *fetched);
  });
}

namespace {

// The shared head of both printers; `session` is none for `scopes`.
void printContext(const core::app& a, std::string_view title, const std::string& profile, const std::string& host,
                  const std::string& tenantAlias, const std::string& activeTenant,
                  const std::optional<bool>& session, const std::optional<std::vector<std::string>>& scopes) {
  core::terminalUI ui = core::newOutputUI(a);
  // The color setting chooses the layout, not only the colors: a titled section here, bare "Name:
  // value" lines below.
  if (ui.color) {
    std::vector<core::outputField> fields{{"Profile", profile},
                                          {"Host", ui.paint(core::styleCyan, host)},
                                          {"Tenant alias", tenantAlias},
                                          {"Active tenant", activeTenant}};
    // Three states: none adds no line, true gives "accepted", false gives "not available".
    if (session) {
      fields.push_back({"Session", *session ? ui.paint(core::styleGreen, "accepted")
                                            : ui.paint(core::styleYellow, "not available")});
    }
    ui.printSection(title, fields);
    // The color argument is fixed to true because this branch runs only with color on.
    if (scopes) printScopeList(*a.out, true, ui.unicode, *scopes);
    return;
  }
  base::Writer& w = *a.out;
  (void)w.write(base::format("Profile: %s\n", profile));
  (void)w.write(base::format("Host: %s\n", host));
  // These two lines appear only when there is a value.
  core::printIfSet(w, "Tenant alias", tenantAlias);
  core::printIfSet(w, "Active tenant", activeTenant);
  if (session) (void)w.write(base::format("Session: %s\n", *session ? "accepted" : "not available"));
  if (scopes) printPlainScopeList(w, *scopes);
}

}  // namespace

void printWhoami(const core::app& a, const std::string& profile, const std::string& host,
                 const std::string& tenantAlias, const std::string& activeTenant, bool sessionAvailable,
                 const std::optional<std::vector<std::string>>& scopes) {
  // The plain bool becomes a filled optional, so the session line is printed even when it is
  // false.
  printContext(a, "corvi whoami", profile, host, tenantAlias, activeTenant, sessionAvailable, scopes);
}

void printScopes(const core::app& a, const std::string& profile, const std::string& host,
                 const std::string& tenantAlias, const std::string& activeTenant,
                 const std::vector<std::string>& scopes) {
  // The vector becomes a filled optional, so an empty list still prints a "none" line.
  printContext(a, "corvi scopes", profile, host, tenantAlias, activeTenant, std::nullopt, scopes);
}

void printScopeList(base::Writer& w, bool color, bool unicode, const std::vector<std::string>& scopes) {
  // Assembled from the arguments, so the list can go to a given writer without an app.
  core::terminalUI ui{&w, color, unicode};
  core::styledText label = ui.paint(core::styleDim, core::padLabel("Scopes"));
  if (scopes.empty()) {
    (void)ui.write("  " + label + " none\n");
    return;
  }
  (void)ui.write("  " + label + base::format(" %d\n", scopes.size()));
  // Falls back to an ASCII dash when the output cannot show the bullet.
  core::styledText bullet = ui.paint(core::styleCyan, unicode ? "•" : "-");
  for (const auto& scope : scopes) (void)ui.write("    " + bullet + " " + scope + "\n");
}

// Two scopes "a" and "b" give the lines "Scopes: 2", "- a" and "- b".
void printPlainScopeList(base::Writer& w, const std::vector<std::string>& scopes) {
  if (scopes.empty()) {
    (void)w.write("Scopes: none\n");
    return;
  }
  (void)w.write(base::format("Scopes: %d\n", scopes.size()));
  for (const auto& scope : scopes) (void)w.write(base::format("- %s\n", scope));
}

}  // namespace corvi::session
