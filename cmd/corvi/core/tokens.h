// Session tokens per profile name, in an ordered set of stores (environment,
// desktop keyring through secret-tool, AES-256-GCM files), and `prepare`,
// the local setup every command that needs local state starts with.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/config.h"

namespace corvi::core {

struct rootOptions;

// "token not found": the store holds no token for the profile.
const base::Error& errTokenNotFound();

class tokenReader {
 public:
  virtual ~tokenReader() = default;
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view profile) const = 0;
};

class tokenWriter {
 public:
  virtual ~tokenWriter() = default;
  virtual base::Error Delete(const base::Context& ctx, std::string_view profile) const = 0;
  virtual base::Error Set(const base::Context& ctx, std::string_view profile, std::string_view token) const = 0;
};

// CORVI_TOKEN, the same token for every profile; read only.
class envTokenStore final : public tokenReader {
 public:
  explicit envTokenStore(envLookup env) : env(std::move(env)) {}
  base::Result<std::string> Get(const base::Context& ctx, std::string_view profile) const override;

  envLookup env;
};

// The desktop keyring through the `secret-tool` program. A profile name
// starting with "-" never reaches it: Get finds no token, Set and Delete fail.
class secretToolStore final : public tokenReader, public tokenWriter {
 public:
  explicit secretToolStore(std::string binary) : binary(std::move(binary)) {}
  base::Result<std::string> Get(const base::Context& ctx, std::string_view profile) const override;
  base::Error Delete(const base::Context& ctx, std::string_view profile) const override;
  base::Error Set(const base::Context& ctx, std::string_view profile, std::string_view token) const override;

  std::string binary;
};

// One AES-256-GCM encrypted JSON file per profile under `dir`.
class encryptedFileStore final : public tokenReader, public tokenWriter {
 public:
  encryptedFileStore(std::string dir, std::string key) : dir(std::move(dir)), key(std::move(key)) {}
  base::Result<std::string> Get(const base::Context& ctx, std::string_view profile) const override;
  base::Error Delete(const base::Context& ctx, std::string_view profile) const override;
  base::Error Set(const base::Context& ctx, std::string_view profile, std::string_view token) const override;
  // dir / base64url(profile name, unpadded) + ".json".
  std::string path(std::string_view profile) const;

  std::string dir;
  std::string key;  // trimmed CORVI_STORE_KEY
};

// Removes the temp files that interrupted writes of the profile's token file
// left in the token directory, whatever their age. Best effort.
void removeTokenFileLeftovers(const std::string& configDir, std::string_view profile);

// The JSON content of one token file.
struct encryptedTokenFile {
  int Version = 0;
  std::string Nonce;       // standard Base64 of the 12-byte nonce
  std::string Ciphertext;  // standard Base64 of ciphertext and 16-byte tag
};
CORVI_JSON_RECORD(encryptedTokenFile, CORVI_JSON_FIELD(Version, "version"),
                  CORVI_JSON_FIELD(Nonce, "nonce"), CORVI_JSON_FIELD(Ciphertext, "ciphertext"))

struct namedTokenReader {
  std::string name;  // "env", "secret-tool" or "encrypted-file"
  std::shared_ptr<const tokenReader> reader;
};

// The outcome of a token lookup: the token and the store that gave it, or
// an error (errTokenNotFound when no store holds one) with the name of the
// store that failed.
struct tokenLookup {
  std::string token;
  std::string source;
  base::Error err;
  // A keyring or file token was there, but it is another record's (its
  // digest is not this record's tokenSha256): it reads as no token.
  bool unbound = false;
  // The keyring's lookup gave no answer (it outlived its limit, or a
  // signal ended it), why in its text: it reads as no token, though the
  // entry may hold one.
  base::Error unanswered{};
};

// The tokenSha256 a record keeps for its stored token: the lower-case hex
// SHA-256 of the token as the stores give it back (trimmed).
base::Result<std::string> tokenDigest(std::string_view token);

// The tokenSha256 of a record that holds no token, logged out: the digest
// of the empty token, which no stored token has (they are never blank), so
// a token stored later under its name by anything but a login of this
// record (another configuration directory, a keyring turned back on) is
// never taken for it.
const std::string& noTokenDigest();

// "secret-tool store failed" or "secret-tool clear failed", exactly, and
// why where it is known, in its hint: a search after the clear still
// listed the entry (a locked keyring); the search failed too, so the
// keyring could not be reached at all (no D-Bus session, no secret
// service); the call gave no answer within its limit (an unlock prompt
// nobody answered, say); it stopped to use the terminal, which corvi could
// not give it from the background; or the terminal's Ctrl-C reached it. A
// store that merely failed has no hint. keyringChangeHint words the hint
// for callers that word their own error.
class keyringChangeError final : public base::ErrorNode {
 public:
  enum class cause { failed, listed, unreachable, timedOut, needsTerminal, interrupted };
  keyringChangeError(std::string verb, cause why);
  std::string message() const override { return "secret-tool " + verb_ + " failed"; }
  const base::Error* unwrap() const override { return shown_ ? &shown_ : nullptr; }
  cause why() const { return why_; }

 private:
  std::string verb_;
  cause why_;
  base::Error shown_;  // the cliError with the hint, where there is one
};
// The hint of a failed keyring change, `retry` (what to run again, as "run
// `corvi logout` again") worded into it; empty where there is none.
std::string keyringChangeHint(const base::Error& err, std::string_view retry);

// A keyring lookup that gave no answer told nothing: the entry may hold
// the session a command would otherwise clear unread. Its text ("secret-tool
// lookup timed out", "secret-tool lookup was ended by signal: hangup"),
// with the hint "unlock the keyring and " + `retry`, or, for one that
// stopped to use the terminal, `retry` + " in the foreground of the
// terminal".
base::Error keyringLookupUnansweredError(const tokenLookup& lookup, std::string_view retry);

// A profile's persistent token that a command can neither read nor remove,
// and what would let it: `place` where it lies, `blocker` why it is out of
// reach, `remedy` what the user can do about it.
struct unreachableToken {
  std::string place;
  std::string blocker;
  std::string remedy;
};

// The token stores of one command; cheap to copy.
struct tokenStoreBundle {
  std::vector<namedTokenReader> readers;
  std::string writerName;  // empty when there is no writer
  std::shared_ptr<const tokenWriter> writer;
  // Where token files lie, read or not: their presence is seen without the key.
  std::string fileDir;
  // CORVI_STORE_KEY, trimmed; it opens the token files even while the
  // keyring is the store in use.
  std::string fileKey;
  // The tokenSha256 of each record of config.json that has one, by
  // profile name (bind). Every lookup below takes a keyring or file token
  // for such a profile only when its digest matches: profile names, and so
  // keyring entries, are shared by every configuration directory, and a
  // token outlives the record it was stored for. CORVI_TOKEN is never
  // checked; a record without the member reads any token.
  std::map<std::string, std::string> bindings;
  // The profiles that config.json holds a record for (bind).
  std::set<std::string> records;
  // In a configuration directory the run was given, the keyring's entry of
  // a name is this directory's only where one of its records takes it: the
  // entry is shared by every directory, and a directory without a record
  // for the name never stored it. Such a profile reads no keyring token
  // (secret-tool is not asked), and nothing clears its entry; a store still
  // replaces it. The default directory reads every entry, as before.
  bool keyringByRecord = false;

  // Takes the bindings and records of `cfg`.
  void bind(const configFile& cfg);
  // The keyring's entry of `profile` may be this directory's session.
  bool keyringTakes(std::string_view profile) const;
  // The first non-blank token of the readers in order, trimmed.
  tokenLookup get(const base::Context& ctx, std::string_view profile) const;
  // As get, but never from the environment.
  tokenLookup getPersistent(const base::Context& ctx, std::string_view profile) const;
  // Stores the token with the writer and returns the writer's name. The
  // idle token file goes first: its failure stores nothing. A store that
  // fails gives its error and nothing more: whatever it may have written
  // is a token no record names.
  base::Result<std::string> set(const base::Context& ctx, std::string_view profile, std::string_view token) const;
  // Removes the profile's token from the writer, then its idle token file
  // (`delete` is taken by the language); success without a writer.
  base::Error remove(const base::Context& ctx, std::string_view profile) const;
  // remove's two steps one by one, for a caller that leaves either token
  // where it is. A keyring entry this directory does not take stays.
  base::Error removeStored(const base::Context& ctx, std::string_view profile) const;
  base::Error removeIdleFile(const base::Context& ctx, std::string_view profile) const;
  // The profile's token file while the keyring is the store in use: no
  // run reads it until the keyring is turned off, when it would follow
  // the profile to whatever host it then names. store and remove delete
  // it with the keyring's change; a key opens it (else errTokenNotFound).
  tokenLookup idleFile(const base::Context& ctx, std::string_view profile) const;
  // A profile name that secret-tool would read as an option (one that
  // starts with "-") is refused while the keyring is the store in use,
  // before a command asks anything; readers take it for no token.
  base::Error checkProfileName(std::string_view profile) const;
  // Removes the token `set` stored once `cause` (the save of config.json)
  // failed after it: the record still names the token it replaced, so
  // the new one would never be used, nor ended by a logout. Gives
  // `cause`, and says so where the token could not be removed.
  base::Error removeAfterFailedSave(const base::Context& ctx, std::string_view profile,
                                    const base::Error& cause) const;
  // Removes the profile's token unless a lookup shows it is another
  // record's (see bind): for a caller whose record names a token, so that
  // another record's token under the same name stays where it is. A lookup
  // that reads nothing (a missing entry, a locked keyring) or gives no
  // answer (its limit, a signal) is followed by the clear, as remove's.
  base::Error removeIfBound(const base::Context& ctx, std::string_view profile) const;
  // The keyring is the store in use (and so read).
  bool keyringInUse() const { return writerName == "secret-tool"; }
  // A token file of the profile that this command can neither read nor
  // remove for want of CORVI_STORE_KEY; none when there is none. A
  // keyring turned off with CORVI_DISABLE_SECRET_TOOL is never asked.
  std::optional<unreachableToken> unreachable(const base::Context& ctx, std::string_view profile) const;
};

tokenStoreBundle defaultTokenStores(const std::string& configDir, const envLookup& env);

// What prepare gives a command.
struct localState {
  std::string configDir;
  configFile config;
  tokenStoreBundle tokens;
};

// Copies a non-blank --config-dir into the app, chooses the directory,
// loads config.json and builds the token stores, bound to its records.
// Writes nothing.
base::Result<localState> prepare(app& a, const rootOptions& opts);
// Where the configuration directory does not exist, and so holds no
// record, the error commandBaseURL gives `commandKey` (none with a usable
// --host); none where it exists. Writes nothing: for a command that would
// otherwise make the directory for its lock before it finds it has no host.
base::Error hostErrorWithoutConfigDir(app& a, const rootOptions& opts, std::string_view commandKey);
// prepare under config.json's lock, which is held until `change` has run
// and the config it leaves is saved (updateConfig, in `order`); nothing is
// saved when it fails.
base::Error updateLocalState(app& a, const rootOptions& opts, const std::function<base::Error(localState&)>& change,
                             configWrite order = configWrite::writeFirst);

}  // namespace corvi::core
