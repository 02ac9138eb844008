#include "cmd/corvi/session/profiles.h"

#include "base/format.h"
#include "base/tempfiles.h"
#include "base/text.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/runcommands.h"
#include "cmd/corvi/request/session.h"

namespace corvi::session {

namespace {

constexpr std::string_view exampleHost = "https://corvane.example.com";
constexpr std::string_view exampleEmail = "you@example.com";

std::string sessionText(bool available, const std::string& source) {
  if (!available) return "not available";
  if (source.empty()) return "available";
  return "available (" + source + ")";
}

core::styledText paintedSession(const core::terminalUI& ui, bool available, const std::string& source) {
  return ui.paint(available ? core::styleGreen : core::styleYellow, sessionText(available, source));
}

std::string hostOrNotConfigured(const std::string& host) {
  std::string trimmed = base::trimSpace(host);
  return trimmed.empty() ? "not configured" : trimmed;
}

std::string loginHint(const core::app& a) {
  return core::forThisRun(a, base::format("run `corvi --host %s login --email %s`", exampleHost, exampleEmail));
}

base::Error notConfiguredError(const std::string& profile) {
  return core::newCLIError(base::format("profile `%s` is not configured", profile),
                           {"run `corvi profiles` to list configured tenant aliases and profiles"});
}

bool hasEnvReader(const core::tokenStoreBundle& tokens) {
  for (const auto& reader : tokens.readers) {
    if (reader.name == "env") return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<base::cli::Command> newProfilesCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<profilesOptions>(env, "profiles", "List configured corvi profiles");
  cmd->flags().boolVar(&o->json, "json", false, "print configured profiles as JSON");
  cmd->flags().boolVar(&o->web, "web", false, "open the selected profile host in a browser");
  cmd->args = base::cli::arbitraryArgs;
  core::setRun(*cmd, o, runProfiles);
  cmd->addCommand(newProfilesUseCommand(env));
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newProfilesUseCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<profilesUseOptions>(env, "use PROFILE",
                                                             "Copy a configured profile to default and make it active");
  cmd->args = base::cli::exactArgs(1);
  core::setRun(*cmd, o, runProfilesUse, core::firstArgInto(&profilesUseOptions::name));
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newStatusCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<statusOptions>(env, "status", "Show local corvi profile status");
  cmd->flags().boolVar(&o->json, "json", false, "print status as JSON");
  cmd->flags().boolVar(&o->web, "web", false, "open the selected profile host in a browser");
  cmd->args = base::cli::arbitraryArgs;
  core::setRun(*cmd, o, runStatus);
  return std::move(cmd);
}

base::Error runProfiles(const profilesOptions& o) {
  auto state = core::prepare(*o.a, *o.root);
  if (!state.ok()) return state.err();
  if (o.web) {
    auto target = profileWebTarget(*o.root, state->config);
    if (!target.ok()) return target.err();
    return core::openWebTarget(o.ctx, *o.a, *target);
  }
  auto views = collectProfileViews(o.ctx, state->config.ActiveProfile, state->config.Profiles, state->tokens);
  if (!views.ok()) return views.err();
  return core::writeJSONOr(*o.a->out, o.json, profileListView{*views}, [&] { printProfiles(*o.a, *views); });
}

base::Result<std::vector<profileView>> collectProfileViews(
    const base::Context& ctx, const std::string& activeProfile,
    const std::map<std::string, core::profileConfig>& profiles, const core::tokenStoreBundle& stores) {
  std::vector<profileView> views;
  // std::map keeps the names in byte order.
  for (const auto& [name, stored] : profiles) {
    auto found = stores.get(ctx, name);
    if (found.err && !base::is(found.err, core::errTokenNotFound())) return found.err;
    profileView view;
    view.Name = name;
    view.Active = name == activeProfile;
    view.Host = stored.BaseURL;
    view.SessionAvailable = !found.err;
    view.SessionSource = found.err ? "" : found.source;
    view.ActiveTenantID = stored.ActiveTenantID;
    view.IdentityID = stored.IdentityID;
    view.SessionExpires = stored.SessionExpires;
    view.UpdatedAt = stored.UpdatedAt;
    views.push_back(std::move(view));
  }
  return views;
}

base::Result<std::string> profileWebTarget(const core::rootOptions& opts, const core::configFile& cfg) {
  if (!base::trimSpace(opts.host).empty()) return core::normalizeBaseURL(opts.host);
  std::string name = opts.profileName();
  std::string selected = base::trimSpace(opts.profile);
  std::string active = base::trimSpace(cfg.ActiveProfile);
  // A plain `profiles --web` opens the profile that was made active last.
  if (base::trimSpace(opts.tenantProfile).empty() && (selected.empty() || selected == "default") &&
      !active.empty()) {
    name = active;
  }
  auto base = core::resolveBaseURL("", cfg, name);
  if (!base.ok() && base::is(base.err(), core::errHostRequired())) {
    return core::newCLIError(
        "no Corvane host configured for browser open",
        {base::format("pass the server URL with `corvi --host %s profiles --web`", exampleHost),
         base::format("or login once for profile `%s` so corvi can reuse its host", name)});
  }
  return base;
}

// `default` takes the source's record and token: the token is stored (or
// `default`'s own removed) and config.json saved under the config lock,
// with the terminating signals held back, so `default`'s record names the
// token stored for it. The new config.json is written (flushed, not yet
// renamed) before the token changes, so a full disk stops `use` while
// `default`'s session is still stored and named. The server is never
// asked: a copied token is the source's live session and is removed, never
// revoked.
base::Error runProfilesUse(const profilesUseOptions& o) {
  auto state = core::prepare(*o.a, *o.root);
  if (!state.ok()) return state.err();
  std::string source = core::cleanProfileName(o.name);
  core::tokenStoreBundle tokens = state->tokens;
  if (source == "default") {
    auto updated = core::updateConfig(
        state->configDir,
        [](core::configFile& cfg) {
          cfg.ActiveProfile = "default";
          return base::Error();
        },
        core::configWrite::writeFirst, {}, o.a->errOut);
    if (updated) return updated;
    printProfileUse(*o.a, source, "default", "unchanged");
    return base::Error();
  }
  if (auto err = tokens.checkProfileName(source)) return err;
  // Nothing to copy: no lock taken, so no directory or lock file made.
  if (!state->config.profile(source).second) return notConfiguredError(source);

  const std::string retry = core::runAgain(*o.root, "profiles use " + base::shellQuote(o.name));
  base::heldSignals held;
  // What happens to `default`'s token, chosen with the copy; none: nothing.
  std::function<base::Error()> tokenChange;
  bool stores = false;
  std::string label = hasEnvReader(tokens) ? "env (not persisted)" : "not available";
  auto copyRecord = [&](core::configFile& cfg) -> base::Error {
    // Both records are looked up as they are now: the source's token, and
    // what `default`'s record (before the copy replaces it) takes.
    tokens.bind(cfg);
    const std::string replaced = cfg.profile("default").first.TokenSha256;
    auto copy = cfg.copyProfile(source, "default", o.a->now());
    if (!copy.ok()) {
      if (base::is(copy.err(), core::errProfileNotFound())) return notConfiguredError(source);
      return copy.err();
    }
    // Only a token stored for the source itself is copied: a CORVI_TOKEN
    // value is not the source's token.
    core::tokenLookup copied = tokens.getPersistent(o.ctx, source);
    if (copied.err && !base::is(copied.err, core::errTokenNotFound())) return copied.err;
    // A keyring that gave no answer may hold the source's session: going
    // on would take it for none and end `default`'s own.
    if (copied.unanswered) {
      return core::keyringLookupUnansweredError(copied, retry);
    }
    // A logged-out `default` takes no token: without a copy to store,
    // nothing under its name is touched.
    const bool touchesNothing = copied.err && replaced == core::noTokenDigest();
    if (auto blocked = tokens.unreachable(o.ctx, "default"); blocked && !touchesNothing) {
      // Each hint, followed as written, gets somewhere. Where the keyring
      // holds no session of SOURCE but a token file may, the key alone would
      // copy none: this directory's token files are read with the keyring off.
      std::string remedy = blocked->remedy;
      if (tokens.keyringInUse() && copied.err && tokens.unreachable(o.ctx, source)) {
        remedy = "set CORVI_DISABLE_SECRET_TOOL=1, and CORVI_STORE_KEY to the key they were stored with (this "
                 "directory's token files are read only with the keyring off),";
      }
      return core::newCLIError(
          base::format("profile `default` holds a stored session in %s that cannot be removed %s; it must not "
                       "follow `default` to the host of `%s`",
                       blocked->place, blocked->blocker, source),
          {base::format("%s and %s", remedy, retry),
           "or, with CORVI_STORE_KEY set too, end that session first with `" +
               core::corviCommand("default", "logout") + "`"});
    }
    // The copy names the token stored for it, or none.
    core::profileConfig& target = cfg.Profiles["default"];
    target.TokenSha256 = core::noTokenDigest();
    if (copied.err) {
      if (touchesNothing) return base::Error();
      // A record without the member takes whatever is stored; one that
      // names a token takes only that, and another's stays.
      tokenChange = [&tokens, &o, clearAll = replaced.empty()] {
        return clearAll ? tokens.remove(o.ctx, "default") : tokens.removeIfBound(o.ctx, "default");
      };
      return base::Error();
    }
    auto digest = core::tokenDigest(copied.token);
    if (!digest.ok()) return digest.err();
    target.TokenSha256 = *digest;
    tokenChange = [&tokens, &o, token = copied.token] { return tokens.set(o.ctx, "default", token).err(); };
    stores = true;
    label = copied.source;
    return base::Error();
  };
  core::configEffect change{
      .apply = [&]() -> base::Error {
        if (!tokenChange) return base::Error();
        held.hold();
        return tokenChange();
      },
      // The rename failed after the store: `default`'s record still names
      // the token the copy replaced, so the copy goes again, on any host,
      // before the lock is released.
      .undo = [&](const base::Error& err) {
        return stores ? tokens.removeAfterFailedSave(o.ctx, "default", err) : err;
      },
  };
  if (auto err = core::updateConfig(state->configDir, copyRecord, core::configWrite::writeFirst, change,
                                    o.a->errOut)) {
    return err;
  }
  held.release();
  printProfileUse(*o.a, source, "default", label);
  return base::Error();
}

base::Error runStatus(const statusOptions& o) {
  auto state = core::prepare(*o.a, *o.root);
  if (!state.ok()) return state.err();
  std::string name = o.root->profileName();
  auto [stored, found] = state->config.profile(name);
  if (o.web) {
    auto base = core::commandBaseURL("status", *o.root, state->config, name);
    if (!base.ok()) return base.err();
    return core::openWebTarget(o.ctx, *o.a, *base);
  }
  auto token = state->tokens.get(o.ctx, name);
  if (token.err && !base::is(token.err, core::errTokenNotFound())) return token.err;
  statusView view;
  view.Profile = name;
  view.SessionAvailable = !token.err;
  view.SessionSource = token.err ? "" : token.source;
  view.ProfileFound = found;
  if (found && !stored.BaseURL.empty()) {
    view.Host = stored.BaseURL;
  } else if (!o.root->host.empty()) {
    view.Host = o.root->host;
  } else {
    view.Host = "not configured";
  }
  if (found) {
    view.IdentityID = stored.IdentityID;
    view.ActiveTenantID = stored.ActiveTenantID;
    view.CookieName = core::firstNonEmpty(stored.CookieName, request::defaultSessionCookieName);
    view.SessionExpires = stored.SessionExpires;
    view.UpdatedAt = stored.UpdatedAt;
  }
  return core::writeJSONOr(*o.a->out, o.json, view, [&] { printStatus(*o.a, view); });
}

void printProfiles(const core::app& a, const std::vector<profileView>& profiles) {
  core::terminalUI ui = core::newOutputUI(a);
  base::Writer& w = *a.out;
  if (profiles.empty()) {
    if (ui.color) {
      (void)ui.write(ui.warningIcon() + " No corvi profiles configured\n");
      (void)ui.write("  " + ui.paint(core::styleDim, core::padLabel("Next")) + " " + loginHint(a) + "\n");
    } else {
      (void)w.write("No corvi profiles configured\nNext: " + loginHint(a) + "\n");
    }
    return;
  }
  if (ui.color) {
    ui.printSection("corvi profiles", {});
    for (const auto& p : profiles) {
      (void)w.write("\n");
      ui.printSection(p.Active ? p.Name + " *" : p.Name,
                      {{"Host", hostOrNotConfigured(p.Host)},
                       {"Tenant", p.ActiveTenantID},
                       {"Session", paintedSession(ui, p.SessionAvailable, p.SessionSource)},
                       {"Identity", p.IdentityID},
                       {"Expires", p.SessionExpires},
                       {"Updated", p.UpdatedAt}});
    }
    return;
  }
  (void)w.write("corvi profiles\n");
  for (const auto& p : profiles) {
    (void)w.write("\n" + (p.Active ? p.Name + " *" : p.Name) + "\n");
    (void)w.write(base::format("Host: %s\n", hostOrNotConfigured(p.Host)));
    core::printIfSet(w, "Tenant", p.ActiveTenantID);
    (void)w.write(base::format("Session: %s\n", sessionText(p.SessionAvailable, p.SessionSource)));
    core::printIfSet(w, "Identity", p.IdentityID);
    core::printIfSet(w, "Session expires", p.SessionExpires);
    core::printIfSet(w, "Updated", p.UpdatedAt);
  }
}

void printProfileUse(const core::app& a, const std::string& source, const std::string& target,
                     const std::string& tokenLabel) {
  core::terminalUI ui = core::newOutputUI(a);
  if (ui.color) {
    ui.printSuccess("Default profile updated", {{"Source", source}, {"Target", target}, {"Token", tokenLabel}});
    return;
  }
  (void)a.out->write(base::format("Default profile updated from %s\nTarget: %s\nToken: %s\n", source, target,
                                  tokenLabel));
}

void printStatus(const core::app& a, const statusView& view) {
  core::terminalUI ui = core::newOutputUI(a);
  if (ui.color) {
    ui.printSection("corvi status", {{"Profile", view.Profile},
                                     {"Host", view.Host},
                                     {"Session", paintedSession(ui, view.SessionAvailable, view.SessionSource)},
                                     {"Identity", view.IdentityID},
                                     {"Active tenant", view.ActiveTenantID},
                                     {"Cookie", view.CookieName},
                                     {"Expires", view.SessionExpires},
                                     {"Updated", view.UpdatedAt}});
    return;
  }
  base::Writer& w = *a.out;
  (void)w.write(base::format("Profile: %s\nHost: %s\nSession: %s\n", view.Profile, view.Host,
                             sessionText(view.SessionAvailable, view.SessionSource)));
  core::printIfSet(w, "Identity", view.IdentityID);
  core::printIfSet(w, "Active tenant", view.ActiveTenantID);
  core::printIfSet(w, "Cookie", view.CookieName);
  core::printIfSet(w, "Session expires", view.SessionExpires);
  core::printIfSet(w, "Updated", view.UpdatedAt);
}

}  // namespace corvi::session
