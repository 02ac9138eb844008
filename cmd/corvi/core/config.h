// The configuration directory's profiles file `config.json` and the base
// URL a command talks to.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace corvi::core {

struct rootOptions;

// One stored server connection; tokens are never kept here.
struct profileConfig {
  std::string BaseURL{};
  std::string CookieName{};  // empty means "corvane-token"
  std::string IdentityID{};
  std::string ActiveTenantID{};
  std::string SessionState{};
  std::string SessionExpires{};
  std::string UpdatedAt{};  // RFC 3339, UTC
  // The lower-case hex SHA-256 of the token stored for this record (see
  // tokenDigest): a token of another record under the same name is never
  // taken for this one. Empty: stored by hand or by an older version.
  std::string TokenSha256{};
};
CORVI_JSON_RECORD(profileConfig, CORVI_JSON_FIELD(BaseURL, "baseUrl"),
                  CORVI_JSON_OMITEMPTY(CookieName, "cookieName"),
                  CORVI_JSON_OMITEMPTY(IdentityID, "identityId"),
                  CORVI_JSON_OMITEMPTY(ActiveTenantID, "activeTenantId"),
                  CORVI_JSON_OMITEMPTY(SessionState, "sessionState"),
                  CORVI_JSON_OMITEMPTY(SessionExpires, "sessionExpires"),
                  CORVI_JSON_OMITEMPTY(UpdatedAt, "updatedAt"),
                  CORVI_JSON_OMITEMPTY(TokenSha256, "tokenSha256"))

// The content of config.json.
struct configFile {
  std::string ActiveProfile;
  std::map<std::string, profileConfig> Profiles;

  // The stored profile of the trimmed name ("default" when blank); an empty
  // record and false when there is none.
  std::pair<profileConfig, bool> profile(std::string_view name) const;
  // Stores the record under the name and makes it the active profile.
  void setProfile(std::string_view name, profileConfig record, std::chrono::system_clock::time_point now);
  // Copies source's record to target and makes target active;
  // errProfileNotFound (nothing changed) when source is not stored.
  base::Result<profileConfig> copyProfile(std::string_view source, std::string_view target,
                                          std::chrono::system_clock::time_point now);
  // Forgets the session metadata of a profile (its tokenSha256 too),
  // keeping its base URL.
  void clearSessionMetadata(std::string_view name, std::chrono::system_clock::time_point now);
};
CORVI_JSON_RECORD(configFile, CORVI_JSON_OMITEMPTY(ActiveProfile, "activeProfile"),
                  CORVI_JSON_OMITEMPTY(Profiles, "profiles"))

// "profile not found".
const base::Error& errProfileNotFound();

// The largest config.json or token file read; anything bigger is damaged
// or not ours.
inline constexpr std::size_t maxStateFileBytes = 1 << 20;

// A missing config.json is an empty configuration. Only a regular file of
// at most maxStateFileBytes is read.
base::Result<configFile> loadConfig(const std::string& dir);
// Writes config.json (0600) in the directory (0700), replacing it whole.
base::Error saveConfig(const std::string& dir, const configFile& cfg);
// When updateConfig writes config.json.
enum class configWrite {
  // Before the change's other effects (configEffect): the save is opened
  // before `change`, so a config.json that cannot be replaced stops it
  // first, and the new config.json is written to its temp file and flushed
  // before `apply`, so a full disk does too; only the rename follows.
  writeFirst,
  // After `change` (logout: revoke and remove, then save). Where the lock
  // file cannot be made because the directory or its file system is
  // read-only, no lock is taken: no run can save config.json there either.
  saveLast,
};

// What a change does beyond config.json (a token stored or removed), in
// configWrite::writeFirst order. Where the rename fails after `apply`
// succeeded, `undo` gets the save's error and gives the one returned; it
// runs under the lock, so a run waiting on it never loses what it stores
// to this run's clean-up. Either may be empty.
struct configEffect {
  std::function<base::Error()> apply{};
  std::function<base::Error(const base::Error&)> undo{};
};

// Loads config.json, lets `change` edit it and saves it, all under an
// exclusive lock on config.json.lock, so parallel runs never lose each
// other's profiles. Nothing is saved when `change` fails, and nothing of
// `effect` is done when the new config.json cannot be written. A wait for
// the lock that lasts about a second says on `waitNote` (the run's
// standard error) what it waits for: a process left holding it is then
// seen, with the pid to end.
base::Error updateConfig(const std::string& dir, const std::function<base::Error(configFile&)>& change,
                         configWrite order = configWrite::writeFirst, const configEffect& effect = {},
                         base::Writer* waitNote = nullptr);

// The descriptor of config.json.lock while updateConfig holds the lock on
// the calling thread, else -1. A keyring call that changes an entry shares
// it (ProcessSpec::sharedLock): a run that takes the lock after ours waits
// until that call has ended, also where it outlived the run that made it.
int heldConfigLock();

// Trimmed; "default" when blank.
std::string cleanProfileName(std::string_view name);

// A non-blank --host, else the profile's stored base URL, normalised;
// errHostRequired when neither exists.
base::Result<std::string> resolveBaseURL(std::string_view host, const configFile& cfg,
                                         std::string_view profile);

// resolveBaseURL with errHostRequired replaced by the missing-host message
// of the command family named by `commandKey`.
base::Result<std::string> commandBaseURL(std::string_view commandKey, const rootOptions& opts,
                                         const configFile& cfg, std::string_view profile);

// The cliError for a command without a host (always two hints).
base::Error missingHostError(std::string_view commandKey, std::string_view profile);

// "cannot VERB `PATH`: CAUSE" with the hints on choosing another directory.
base::Error configPathAccessError(std::string_view verb, const std::string& path, const base::Error& cause);

}  // namespace corvi::core
