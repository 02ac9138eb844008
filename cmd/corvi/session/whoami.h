// `whoami` and `scopes`: the selected context and the session's effective
// permission scopes, without any person or token data.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/request/permissions.h"

namespace corvi::session {

// The result of runWhoami, filled in steps and written only when no step failed.
struct whoamiView {
  std::string Profile;
  std::string Host;
  std::string TenantAlias;
  // Left empty when the profile is not stored.
  std::string ActiveTenantID;
  // Set from the token lookup alone, but runWhoami returns early if the server refuses the token,
  // so a printed true also means it was accepted.
  bool SessionAvailable = false;
  bool ProfileFound = false;
  // Filled only with --scopes.
  std::vector<std::string> Scopes;
};
// An empty scope list is left out, so in JSON it looks the same as one that was not requested; the
// text form shows "none".
CORVI_JSON_RECORD(whoamiView, CORVI_JSON_FIELD(Profile, "profile"), CORVI_JSON_FIELD(Host, "host"),
                  CORVI_JSON_OMITEMPTY(TenantAlias, "tenantAlias"),
                  CORVI_JSON_OMITEMPTY(ActiveTenantID, "activeTenantId"),
                  CORVI_JSON_FIELD(SessionAvailable, "sessionAvailable"),
                  CORVI_JSON_FIELD(ProfileFound, "profileFound"), CORVI_JSON_OMITEMPTY(Scopes, "scopes"))

struct scopesView {
  std::string Profile;
  std::string Host;
  std::string TenantAlias;
  std::string ActiveTenantID;
  std::optional<std::vector<std::string>> Scopes;  // null when the server returned none
};
// Scopes is a plain field here, unlike in whoamiView, so the key stays in the output even without
// a value.
CORVI_JSON_RECORD(scopesView, CORVI_JSON_FIELD(Profile, "profile"), CORVI_JSON_FIELD(Host, "host"),
                  CORVI_JSON_OMITEMPTY(TenantAlias, "tenantAlias"),
                  CORVI_JSON_OMITEMPTY(ActiveTenantID, "activeTenantId"), CORVI_JSON_FIELD(Scopes, "scopes"))

struct whoamiOptions : core::commandEnv {
  bool json = false;
  // Controls what is shown: with a token the server is asked in either case.
  bool scopes = false;
};

struct scopesOptions : core::commandEnv {
  bool json = false;
  // Matches the default given to the flag in newScopesCommand; change both together.
  bool expand = true;
};

std::unique_ptr<base::cli::Command> newWhoamiCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newScopesCommand(const core::commandEnv& env);
// Can succeed without a token, as long as scopes is false.
base::Error runWhoami(const whoamiOptions& o);
base::Error runScopes(const scopesOptions& o);

// `scopes` is none when they were not asked for.
void printWhoami(const core::app& a, const std::string& profile, const std::string& host,
                 const std::string& tenantAlias, const std::string& activeTenant, bool sessionAvailable,
                 const std::optional<std::vector<std::string>>& scopes);
// Takes a plain list because this command has always fetched one by the time it prints.
void printScopes(const core::app& a, const std::string& profile, const std::string& host,
                 const std::string& tenantAlias, const std::string& activeTenant,
                 const std::vector<std::string>& scopes);
// The styled counterpart of printPlainScopeList.
void printScopeList(base::Writer& w, bool color, bool unicode, const std::vector<std::string>& scopes);
void printPlainScopeList(base::Writer& w, const std::vector<std::string>& scopes);

}  // namespace corvi::session
