// The local `profiles` (with `use`) and `status` commands: stored profiles
// and whether a session token for them is at hand, without asking the server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/context.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"

namespace corvi::session {

// One row of the profile listing. `name`, `active` and `sessionAvailable` are written for each
// row, so a script sees an explicit `false`; the other fields disappear from the JSON when they
// are empty.
struct profileView {
  std::string Name{};
  bool Active = false;
  std::string Host{};
  bool SessionAvailable = false;
  // Shown in brackets after the session state, as in "available (env)".
  std::string SessionSource{};
  std::string ActiveTenantID{};
  std::string IdentityID{};
  std::string SessionExpires{};
  std::string UpdatedAt{};
};
CORVI_JSON_RECORD(profileView, CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(Active, "active"),
                  CORVI_JSON_OMITEMPTY(Host, "host"),
                  CORVI_JSON_FIELD(SessionAvailable, "sessionAvailable"),
                  CORVI_JSON_OMITEMPTY(SessionSource, "sessionSource"),
                  CORVI_JSON_OMITEMPTY(ActiveTenantID, "activeTenantId"),
                  CORVI_JSON_OMITEMPTY(IdentityID, "identityId"),
                  CORVI_JSON_OMITEMPTY(SessionExpires, "sessionExpires"),
                  CORVI_JSON_OMITEMPTY(UpdatedAt, "updatedAt"))

struct profileListView {
  std::vector<profileView> Profiles;  // written as [] when empty
};
CORVI_JSON_RECORD(profileListView, CORVI_JSON_FIELD(Profiles, "profiles"))

struct statusView {
  // Unlike in `profileView`, profile and host stay in the JSON even when they are empty.
  std::string Profile{};
  std::string Host{};
  bool SessionAvailable = false;
  std::string SessionSource{};
  // Written even when false, so JSON output keeps this answer apart from `sessionAvailable`.
  bool ProfileFound = false;
  std::string IdentityID{};
  std::string ActiveTenantID{};
  std::string CookieName{};
  std::string SessionExpires{};
  std::string UpdatedAt{};
};
CORVI_JSON_RECORD(statusView, CORVI_JSON_FIELD(Profile, "profile"), CORVI_JSON_FIELD(Host, "host"),
                  CORVI_JSON_FIELD(SessionAvailable, "sessionAvailable"),
                  CORVI_JSON_OMITEMPTY(SessionSource, "sessionSource"),
                  CORVI_JSON_FIELD(ProfileFound, "profileFound"),
                  CORVI_JSON_OMITEMPTY(IdentityID, "identityId"),
                  CORVI_JSON_OMITEMPTY(ActiveTenantID, "activeTenantId"),
                  CORVI_JSON_OMITEMPTY(CookieName, "cookieName"),
                  CORVI_JSON_OMITEMPTY(SessionExpires, "sessionExpires"),
                  CORVI_JSON_OMITEMPTY(UpdatedAt, "updatedAt"))

struct profilesOptions : core::commandEnv {
  // The flags sit in the same record as the inherited command environment, so a run function needs
  // just this one argument.
  bool json = false;
  bool web = false;
};

// Carries no `json` or `web` switch, unlike its two neighbours.
struct profilesUseOptions : core::commandEnv {
  std::string name;
};

struct statusOptions : core::commandEnv {
  bool json = false;
  bool web = false;
};

// Each factory hands ownership of the new command to its caller, while `env` is only read.
std::unique_ptr<base::cli::Command> newProfilesCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newProfilesUseCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newStatusCommand(const core::commandEnv& env);

// The run functions take a filled options record, so they can be called without parsing a command
// line. Failures come back as the returned error.
base::Error runProfiles(const profilesOptions& o);
base::Error runProfilesUse(const profilesUseOptions& o);
base::Error runStatus(const statusOptions& o);

// One view per stored profile, names in byte order; a token store failing
// with anything but "not found" stops the listing.
base::Result<std::vector<profileView>> collectProfileViews(
    const base::Context& ctx, const std::string& activeProfile,
    const std::map<std::string, core::profileConfig>& profiles, const core::tokenStoreBundle& stores);

// The base URL `profiles --web` opens: --host, else the selected profile's
// host, where a plain selection means the active profile.
base::Result<std::string> profileWebTarget(const core::rootOptions& opts, const core::configFile& cfg);

// An active profile gets a star after its name, as in "ops *". Rows without a value are left out:
// in the coloured test a profile with no tenant, expiry or update time shows just host, session
// and identity.
void printProfiles(const core::app& a, const std::vector<profileView>& profiles);
void printProfileUse(const core::app& a, const std::string& source, const std::string& target,
                     const std::string& tokenLabel);
// Like the other printers it returns nothing, so a caller gets no error value for a failed write.
void printStatus(const core::app& a, const statusView& view);

}  // namespace corvi::session
