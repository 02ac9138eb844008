#include "cmd/corvi/core/tokens.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <set>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/dynlib.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/savefile.h"
#include "base/tempfiles.h"
#include "base/text.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/root.h"

namespace corvi::core {

namespace {

constexpr auto secretToolTimeout = std::chrono::seconds(5);
constexpr std::size_t nonceSize = 12;

// AES-256-GCM under SHA-256(key), the profile name as additional data.
class aesGCM {
 public:
  aesGCM() = default;
  explicit aesGCM(std::string key) : key_(std::move(key)) {}

  base::Result<std::string> seal(const std::string& nonce, std::string_view plaintext,
                                 std::string_view aad) const {
    return base::crypto::aes256gcmSeal(key_, nonce, plaintext, aad);
  }
  base::Result<std::string> open(const std::string& nonce, std::string_view sealed,
                                 std::string_view aad) const {
    return base::crypto::aes256gcmOpen(key_, nonce, sealed, aad);
  }

 private:
  std::string key_;  // 32 bytes
};

base::Result<aesGCM> aead(const std::string& key) {
  if (base::trimSpace(key).empty()) {
    return base::newError("CORVI_STORE_KEY is required for encrypted file token storage");
  }
  auto digest = base::crypto::sha256(key);
  if (!digest.ok()) {
    if (base::cannotLoadLibrary(digest.err())) return digest.err();
    return base::newError("sha-256: digest failure");
  }
  return aesGCM(std::move(*digest));
}

// What a call does to the keyring's entries.
enum class keyringCall { reads, changes };

// With no session bus, libdbus in secret-tool starts one itself (X11's
// autolaunch): the `dbus-launch --autolaunch=ID` that then keeps the bus
// found on the display stays in the call's process group, for as long as
// the display lives. It is the bus's, not the call's: never waited for,
// never ended.
bool busLauncher(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char exe[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof exe)) return false;
  if (base::baseName(std::string_view(exe, static_cast<std::size_t>(n))) != "dbus-launch") return false;
  auto cmdline = base::readRegularFile(proc + "/cmdline", 4096);
  if (!cmdline.ok()) return false;
  const auto first = cmdline->find('\0');
  return first != std::string::npos && std::string_view(*cmdline).substr(first + 1).starts_with("--autolaunch");
}

base::ProcessSpec secretToolSpec(const std::string& binary, std::vector<std::string> args,
                                 keyringCall call = keyringCall::reads) {
  base::ProcessSpec spec;
  spec.program = binary;
  spec.args = std::move(args);
  static base::DiscardWriter discard;
  spec.err = &discard;
  // The call is its whole process group: a wrapper's background job that
  // still stores or clears is part of it, waited for within the limit and
  // ended with the rest at it, and ended with us should we end first. It
  // runs as a shell runs a foreground job: a terminal's Ctrl-C goes to its
  // foreground group, so it reaches us alone, unless the call needed the
  // terminal and was given it, when it reaches the call and is passed on
  // to us. Either way, while we hold it back (a store or clear and the
  // save that follows) it ends the run only once the session is saved or
  // revoked; at any other time it ends us, and the call with us.
  spec.wholeGroup = true;
  spec.staysBehind = busLauncher;
  // A signal we do not hold (SIGKILL, SIGUSR1 at its default) ends us at
  // once, and nothing would bound the call any more: it ends with us, so a
  // store or clear never lands after a later run's. Where a process of it
  // left its group (a wrapper's program in a session of its own), it holds
  // config.json.lock if it kept the descriptor, which every run that
  // changes an entry takes first: the next one waits for its end.
  spec.endsWithUs = true;
  if (call == keyringCall::changes) spec.sharedLock = heldConfigLock();
  // A lookup's or search's answer is what its group writes to standard
  // output until that output closes, as a credential helper's is read:
  // a wrapper's logger may still be passing it on once secret-tool has
  // exited. What is left then (an idle job) cannot change what it said. A
  // store or clear waits for its whole group, which may still be making it.
  spec.answerIsOutput = call == keyringCall::reads;
  return spec;
}

// How a keyring call ended, as far as its processes tell.
enum class callEnd { answered, failed, timedOut, needsTerminal, interrupted, cut };

callEnd howItEnded(const base::Error& err, const base::Context& limited) {
  if (!err) return callEnd::answered;
  if (base::as<base::TerminalStopError>(err)) return callEnd::needsTerminal;
  if (base::as<base::TerminalSignalError>(err)) return callEnd::interrupted;
  // secret-tool answered 0, but what it left in its group still ran at the
  // limit and was ended: whether that had done its part, only the keyring
  // can tell.
  if (base::as<base::GroupCutError>(err)) return callEnd::cut;
  // Only what the limit cut off timed out: an answer that came as it
  // passed is an answer.
  const auto* ended = base::as<base::ExitStatusError>(err);
  if (base::is(err, base::errDeadlineExceeded()) || (limited.err() && ended && ended->signal() == SIGKILL)) {
    return callEnd::timedOut;
  }
  return callEnd::failed;
}

// Where a call stopped for the terminal, which corvi cannot give it from
// the background.
constexpr std::string_view terminalStopText =
    "stopped to use the terminal, which corvi cannot give it from the background";

std::string inTheForeground(std::string_view retry) { return std::string(retry) + " in the foreground of the terminal"; }

// A name secret-tool would parse as one of its options (`--help` prints
// its usage and exits 0, which would pass for a token or a store).
bool optionLike(std::string_view name) { return name.starts_with("-"); }

base::Error optionLikeNameError(const std::string& name) {
  return newCLIError(base::format("profile name `%s` starts with \"-\", which secret-tool would read as an option",
                                  name),
                     {"choose a profile name that does not start with \"-\""});
}

// Tells whether a secret-tool search listed anything. The listing holds
// an unlocked item's secret: no byte of it is kept.
struct itemDetector final : base::Writer {
  bool found = false;
  base::Error write(std::string_view data) override {
    found = found || data.find_first_not_of(" \t\r\n") != std::string_view::npos;
    return base::Error();
  }
};

// Older than any write still in progress could be.
constexpr std::chrono::seconds staleTempFileAge{60};

// Best effort: only temp files of writes that never finished go. A token
// file is removed by logout of its profile alone: it is usable without a
// config.json entry (--profile p --host URL), and config.json may be
// missing, a dangling link or without profiles.
void removeStaleTokenFiles(const encryptedFileStore& store) {
  auto names = base::readDirNames(store.dir);
  if (!names.ok()) return;
  std::set<std::string> files;
  for (const auto& name : *names) {
    if (auto tmp = name.find(".json.tmp-"); name.starts_with(".") && tmp != std::string::npos) {
      files.insert(name.substr(1, tmp + 4));
    } else if (name.ends_with(".json")) {
      // A token file kept elsewhere through a link leaves its temp files beside its target.
      auto st = base::lstatPath(base::pathInDir(store.dir, name));
      if (st.ok() && S_ISLNK(st->st_mode)) files.insert(name);
    }
  }
  for (const auto& file : files) base::removeAtomicWriteLeftovers(base::pathInDir(store.dir, file), staleTempFileAge);
}

// A keyring lookup that gave no answer: cut off by its limit, or ended by
// a signal. For every reader but logout and use's of SOURCE it is the
// absence of a token, as any failed lookup.
const base::Error& errKeyringLookupUnanswered() {
  static const base::Error err = base::wrapError("secret-tool lookup gave no answer", errTokenNotFound());
  return err;
}

// One that stopped for the terminal, which corvi could not give it.
const base::Error& errKeyringLookupNeedsTerminal() {
  static const base::Error err =
      base::wrapError("secret-tool lookup needs the terminal", errKeyringLookupUnanswered());
  return err;
}

// Which readers a lookup asks.
struct lookupScope {
  bool env = true;
  bool keyring = true;
};

// The one lookup every reader of a token goes through. `bound` is the
// record's tokenSha256 (empty: none): a stored token with another digest
// is another record's and is passed over.
tokenLookup lookupIn(const std::vector<namedTokenReader>& readers, const base::Context& ctx,
                     std::string_view profile, lookupScope scope, const std::string& bound) {
  bool unbound = false;
  base::Error unanswered;
  for (const auto& named : readers) {
    if (!scope.env && named.name == "env") continue;
    if (!scope.keyring && named.name == "secret-tool") continue;
    auto token = named.reader->Get(ctx, profile);
    if (!token.ok()) {
      if (base::is(token.err(), errTokenNotFound())) {
        if (!unanswered && base::is(token.err(), errKeyringLookupUnanswered())) unanswered = token.err();
        continue;
      }
      return {"", named.name, token.err()};
    }
    std::string trimmed = base::trimSpace(*token);
    if (trimmed.empty()) continue;
    if (!bound.empty() && named.name != "env") {
      auto digest = tokenDigest(trimmed);
      if (!digest.ok()) return {"", named.name, digest.err()};
      if (*digest != bound) {
        unbound = true;
        continue;
      }
    }
    return {trimmed, named.name, base::Error()};
  }
  return {"", "", errTokenNotFound(), unbound, unanswered};
}

// Token files lie there but are not the store in use.
bool filesIdle(const tokenStoreBundle& tokens) {
  return !tokens.fileDir.empty() && tokens.writerName != "encrypted-file";
}

// Deleting needs no key.
base::Error deleteIdleFile(const tokenStoreBundle& tokens, const base::Context& ctx, std::string_view profile) {
  if (!filesIdle(tokens)) return base::Error();
  return encryptedFileStore(tokens.fileDir, "").Delete(ctx, profile);
}

// What to do where the keyring cannot be reached at all.
constexpr std::string_view keyringUnreachableHint =
    "the keyring cannot be reached (no D-Bus session or secret service); set CORVI_DISABLE_SECRET_TOOL=1 to work "
    "without it, with CORVI_STORE_KEY set to keep tokens in encrypted files";

// The hint of a keyring change that failed for `why`, with `retry`, what
// to run again; none where the cause is not known.
std::string changeHint(keyringChangeError::cause why, std::string_view retry) {
  using cause = keyringChangeError::cause;
  switch (why) {
    case cause::failed:
      return "";
    case cause::listed:
      return "unlock the keyring and " + std::string(retry);
    case cause::unreachable:
      return std::string(keyringUnreachableHint);
    case cause::timedOut:
      return "secret-tool gave no answer within its 5-second limit (an unlock prompt nobody answered, say); unlock "
             "the keyring and " +
             std::string(retry);
    case cause::needsTerminal:
      return "secret-tool " + std::string(terminalStopText) + "; " + inTheForeground(retry);
    case cause::interrupted:
      return std::string(retry);
  }
  return "";
}

}  // namespace

const base::Error& errTokenNotFound() {
  static const base::Error err = base::newError("token not found");
  return err;
}

base::Result<std::string> tokenDigest(std::string_view token) {
  auto digest = base::crypto::sha256(base::trimSpace(token));
  if (!digest.ok()) return digest.err();
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : *digest) text += {hex[c >> 4], hex[c & 0xf]};
  return text;
}

const std::string& noTokenDigest() {
  static const std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  return digest;
}

keyringChangeError::keyringChangeError(std::string verb, cause why) : verb_(std::move(verb)), why_(why) {
  if (std::string hint = changeHint(why, "run the command again"); !hint.empty()) {
    shown_ = newCLIError(message(), {std::move(hint)});
  }
}

std::string keyringChangeHint(const base::Error& err, std::string_view retry) {
  const auto* failed = base::as<keyringChangeError>(err);
  return changeHint(failed ? failed->why() : keyringChangeError::cause::listed, retry);
}

base::Error keyringLookupUnansweredError(const tokenLookup& lookup, std::string_view retry) {
  if (base::is(lookup.unanswered, errKeyringLookupNeedsTerminal())) {
    return newCLIError(lookup.unanswered.message(), {inTheForeground(retry)});
  }
  return newCLIError(lookup.unanswered.message(), {"unlock the keyring and " + std::string(retry)});
}

base::Result<std::string> envTokenStore::Get(const base::Context&, std::string_view) const {
  std::string token = base::trimSpace(env ? env("CORVI_TOKEN") : "");
  if (token.empty()) return errTokenNotFound();
  return token;
}

base::Result<std::string> secretToolStore::Get(const base::Context& ctx, std::string_view profile) const {
  std::string name = cleanProfileName(profile);
  if (optionLike(name)) return errTokenNotFound();
  base::Context limited = ctx.withTimeout(secretToolTimeout);
  auto out = base::captureOutput(limited, secretToolSpec(binary, {"lookup", "application", "corvi", "profile", name}));
  // A locked keyring, a missing entry, a hung helper, one a signal ended or
  // one that stopped for the terminal all read as no token; all but the
  // first two say so, for logout.
  if (!out.ok()) {
    switch (howItEnded(out.err(), limited)) {
      case callEnd::timedOut:
        return base::wrapError("secret-tool lookup timed out", errKeyringLookupUnanswered());
      case callEnd::needsTerminal:
        return base::wrapError("secret-tool lookup " + std::string(terminalStopText), errKeyringLookupNeedsTerminal());
      case callEnd::interrupted:
        return base::wrapError("secret-tool lookup was ended by " + out.err().message(), errKeyringLookupUnanswered());
      default:
        break;
    }
    const auto* ended = base::as<base::ExitStatusError>(out.err());
    if (ended && ended->signal()) {
      return base::wrapError("secret-tool lookup was ended by " + ended->message(), errKeyringLookupUnanswered());
    }
    return errTokenNotFound();
  }
  std::string token = base::trimSpace(*out);
  if (token.empty()) return errTokenNotFound();
  return token;
}

base::Error secretToolStore::Set(const base::Context& ctx, std::string_view profile,
                                 std::string_view token) const {
  std::string name = cleanProfileName(profile);
  if (optionLike(name)) return optionLikeNameError(name);
  // The token goes on standard input: argv is visible to every local user.
  auto spec = secretToolSpec(binary, {"store", "--label", "corvi " + name, "application", "corvi",
                                      "profile", name},
                             keyringCall::changes);
  spec.stdinData = std::string(token);
  base::Context limited = ctx.withTimeout(secretToolTimeout);
  using cause = keyringChangeError::cause;
  switch (howItEnded(base::runProcess(limited, spec), limited)) {
    case callEnd::answered:
      return base::Error();
    case callEnd::cut:
      // What the limit cut off had not stored: the call gave no answer in time.
      if (auto held = Get(ctx, profile); held.ok() && *held == base::trimSpace(token)) return base::Error();
      return base::makeError<keyringChangeError>("store", cause::timedOut);
    case callEnd::timedOut:
      return base::makeError<keyringChangeError>("store", cause::timedOut);
    case callEnd::needsTerminal:
      return base::makeError<keyringChangeError>("store", cause::needsTerminal);
    case callEnd::interrupted:
      return base::makeError<keyringChangeError>("store", cause::interrupted);
    case callEnd::failed:
      break;
  }
  return base::makeError<keyringChangeError>("store", cause::failed);
}

base::Error secretToolStore::Delete(const base::Context& ctx, std::string_view profile) const {
  std::string name = cleanProfileName(profile);
  if (optionLike(name)) return optionLikeNameError(name);
  using cause = keyringChangeError::cause;
  auto failed = [](cause why) { return base::makeError<keyringChangeError>("clear", why); };
  base::Context limited = ctx.withTimeout(secretToolTimeout);
  switch (howItEnded(base::runProcess(limited, secretToolSpec(binary, {"clear", "application", "corvi", "profile", name},
                                                              keyringCall::changes)),
                     limited)) {
    case callEnd::answered:
      return base::Error();
    case callEnd::needsTerminal:
      return failed(cause::needsTerminal);
    case callEnd::interrupted:
      return failed(cause::interrupted);
    default:
      break;
  }
  // secret-tool answers a clear of a missing entry and one of a locked
  // keyring alike: exit 1, nothing printed. Only a search tells them
  // apart, since it lists a locked item (without its secret); a search
  // that fails as well could not reach the keyring. It decides too where
  // the clear gave no answer in time, or secret-tool answered 0 but what it
  // left in its group was ended at the limit, as the processes cannot tell
  // whether it landed.
  itemDetector listed;
  auto search = secretToolSpec(binary, {"search", "application", "corvi", "profile", name});
  search.out = &listed;
  base::Context searchLimited = ctx.withTimeout(secretToolTimeout);
  switch (howItEnded(base::runProcess(searchLimited, search), searchLimited)) {
    case callEnd::answered:
      return listed.found ? failed(cause::listed) : base::Error();
    case callEnd::timedOut:
      return failed(cause::timedOut);
    case callEnd::needsTerminal:
      return failed(cause::needsTerminal);
    case callEnd::interrupted:
      return failed(cause::interrupted);
    default:
      return failed(cause::unreachable);
  }
}

std::string encryptedFileStore::path(std::string_view profile) const {
  return base::pathInDir(dir, base::base64::encodeRawURL(cleanProfileName(profile)) + ".json");
}

base::Result<std::string> encryptedFileStore::Get(const base::Context&, std::string_view profile) const {
  std::string file = path(profile);
  auto data = base::readRegularFile(file, maxStateFileBytes);
  if (!data.ok()) {
    if (base::isNotExist(data.err())) return errTokenNotFound();
    return data.err();
  }
  // A damaged file must fail here, not inside the cipher, and name itself:
  // only the user can remove it.
  auto damaged = [&file](const base::Error& cause) {
    return base::errorf("corvi token file `%s` is damaged: %w", file, cause);
  };
  encryptedTokenFile stored;
  if (auto err = base::json::unmarshal(*data, stored)) return damaged(err);
  auto nonce = base::base64::decodeStd(stored.Nonce);
  if (!nonce.ok()) return damaged(nonce.err());
  auto sealed = base::base64::decodeStd(stored.Ciphertext);
  if (!sealed.ok()) return damaged(sealed.err());
  if (nonce->size() != nonceSize) {
    return damaged(base::errorf("nonce has %d bytes, want %d", nonce->size(), nonceSize));
  }
  auto cipher = aead(key);
  if (!cipher.ok()) return cipher.err();
  auto token = cipher->open(*nonce, *sealed, cleanProfileName(profile));
  if (!token.ok()) {
    return base::errorf("cannot decrypt corvi token `%s` (wrong CORVI_STORE_KEY or damaged file): %w", file,
                        token.err());
  }
  std::string trimmed = base::trimSpace(*token);
  if (trimmed.empty()) return errTokenNotFound();
  return trimmed;
}

base::Error encryptedFileStore::Set(const base::Context&, std::string_view profile,
                                    std::string_view token) const {
  std::string plaintext = base::trimSpace(token);
  if (plaintext.empty()) return base::newError("empty token");
  if (auto err = base::mkdirAll(dir, 0700)) {
    return configPathAccessError("create encrypted corvi token directory", dir, err);
  }
  if (auto err = base::chmodPath(dir, 0700)) {
    return configPathAccessError("protect encrypted corvi token directory", dir, err);
  }
  auto cipher = aead(key);
  if (!cipher.ok()) return cipher.err();
  auto random = base::crypto::randomBytes(nonceSize);
  if (!random.ok()) {
    if (base::cannotLoadLibrary(random.err())) return random.err();
    return base::newError("read random nonce: random source failure");
  }
  const std::string& nonce = *random;
  auto sealed = cipher->seal(nonce, plaintext, cleanProfileName(profile));
  if (!sealed.ok()) return sealed.err();
  encryptedTokenFile stored{1, base::base64::encodeStd(nonce), base::base64::encodeStd(*sealed)};
  auto text = base::json::marshalIndent(stored, "  ");
  if (!text.ok()) return text.err();
  std::string file = path(profile);
  // Temp file and rename: a failed write never leaves half a token file.
  // Nor a copy of the token beside it: a login revokes a session it could
  // not store.
  if (auto err = base::writeFileAtomic(file, *text + "\n", 0600, base::FailedSave::KeepsNothing)) {
    return configPathAccessError("write encrypted corvi token", file, err);
  }
  removeStaleTokenFiles(*this);
  return base::Error();
}

base::Error encryptedFileStore::Delete(const base::Context&, std::string_view profile) const {
  auto err = base::removeFile(path(profile));
  if (err && !base::isNotExist(err)) return err;
  removeStaleTokenFiles(*this);
  return base::Error();
}

void removeTokenFileLeftovers(const std::string& configDir, std::string_view profile) {
  encryptedFileStore files(base::pathInDir(configDir, "tokens"), "");
  base::removeAtomicWriteLeftovers(files.path(profile), std::chrono::seconds(0));
}

void tokenStoreBundle::bind(const configFile& cfg) {
  bindings.clear();
  records.clear();
  for (const auto& [name, record] : cfg.Profiles) {
    records.insert(name);
    if (!record.TokenSha256.empty()) bindings[name] = record.TokenSha256;
  }
}

bool tokenStoreBundle::keyringTakes(std::string_view profile) const {
  return !keyringByRecord || records.contains(cleanProfileName(profile));
}

namespace {

const std::string& bindingOf(const tokenStoreBundle& tokens, std::string_view profile) {
  static const std::string none;
  auto it = tokens.bindings.find(cleanProfileName(profile));
  return it == tokens.bindings.end() ? none : it->second;
}

}  // namespace

tokenLookup tokenStoreBundle::get(const base::Context& ctx, std::string_view profile) const {
  return lookupIn(readers, ctx, profile, {.env = true, .keyring = keyringTakes(profile)}, bindingOf(*this, profile));
}

tokenLookup tokenStoreBundle::getPersistent(const base::Context& ctx, std::string_view profile) const {
  return lookupIn(readers, ctx, profile, {.env = false, .keyring = keyringTakes(profile)}, bindingOf(*this, profile));
}

base::Result<std::string> tokenStoreBundle::set(const base::Context& ctx, std::string_view profile,
                                                std::string_view token) const {
  if (!writer) {
    return base::newError("no secure persistent token store available; install secret-tool or set CORVI_STORE_KEY");
  }
  // Before the store: a token stored must never be revoked for the idle
  // file's sake.
  if (auto err = removeIdleFile(ctx, profile)) return err;
  // A store that failed (or outlived its limit) may have written: that
  // token is named by no record, so no command takes it, and a clear here
  // could only end a session a record does name.
  if (auto err = writer->Set(ctx, profile, token)) return err;
  return writerName;
}

base::Error tokenStoreBundle::remove(const base::Context& ctx, std::string_view profile) const {
  if (auto err = removeStored(ctx, profile)) return err;
  return removeIdleFile(ctx, profile);
}

base::Error tokenStoreBundle::removeStored(const base::Context& ctx, std::string_view profile) const {
  if (!writer || (keyringInUse() && !keyringTakes(profile))) return base::Error();
  return writer->Delete(ctx, profile);
}

base::Error tokenStoreBundle::removeIdleFile(const base::Context& ctx, std::string_view profile) const {
  auto err = deleteIdleFile(*this, ctx, profile);
  if (!err) return err;
  return newCLIError(base::format("the token file of profile `%s` behind the keyring could not be removed: %v",
                                  cleanProfileName(profile), err),
                     {"make the token directory writable and run the command again"});
}

tokenLookup tokenStoreBundle::idleFile(const base::Context& ctx, std::string_view profile) const {
  if (!filesIdle(*this) || fileKey.empty()) return {"", "", errTokenNotFound()};
  return lookupIn({{"encrypted-file", std::make_shared<encryptedFileStore>(fileDir, fileKey)}}, ctx, profile,
                  {.env = false}, bindingOf(*this, profile));
}

base::Error tokenStoreBundle::checkProfileName(std::string_view profile) const {
  std::string name = cleanProfileName(profile);
  if (writerName == "secret-tool" && optionLike(name)) return optionLikeNameError(name);
  return base::Error();
}

base::Error tokenStoreBundle::removeAfterFailedSave(const base::Context& ctx, std::string_view profile,
                                                    const base::Error& cause) const {
  std::string name = cleanProfileName(profile);
  // The idle token file went before the store (set): the writer alone
  // holds the new token, which this run stored whatever record takes it.
  base::Error err = writer ? writer->Delete(ctx, name) : base::Error();
  if (!err) return cause;
  std::string hint =
      writerName == "secret-tool"
          ? keyringChangeHint(err, base::format("run `secret-tool clear application corvi profile %s`", name))
          : base::format("remove `%s`", encryptedFileStore(fileDir, "").path(name));
  const auto* cli = base::as<cliError>(cause);
  std::vector<std::string> hints = cli ? cli->hints() : std::vector<std::string>{};
  hints.push_back(std::move(hint));
  return newCLIError(base::format("%s; the stored session of profile `%s` could not be removed: %v",
                                  cli ? cli->message() : cause.message(), name, err),
                     std::move(hints));
}

base::Error tokenStoreBundle::removeIfBound(const base::Context& ctx, std::string_view profile) const {
  tokenLookup stored = getPersistent(ctx, profile);
  if (stored.err && !base::is(stored.err, errTokenNotFound())) return stored.err;
  // secret-tool answers a lookup of a locked keyring as one of a missing
  // entry: only the clear, and the search after it, tells them apart. So
  // only another record's token stays; a lookup that gave no answer (its
  // limit, a signal) told nothing of whose it is, and the clear goes on.
  if (!stored.unbound) {
    if (auto err = removeStored(ctx, profile)) return err;
  }
  tokenLookup idle = idleFile(ctx, profile);
  if (idle.err && !base::is(idle.err, errTokenNotFound())) return idle.err;
  if (!idle.err) return removeIdleFile(ctx, profile);
  return base::Error();
}

std::optional<unreachableToken> tokenStoreBundle::unreachable(const base::Context&,
                                                             std::string_view profile) const {
  if (!filesIdle(*this) || !fileKey.empty()) return std::nullopt;
  encryptedFileStore files(fileDir, "");
  // Any entry under the name counts (a link or a damaged file may hold a
  // session too), and so does one that cannot be looked at.
  auto st = base::lstatPath(files.path(profile));
  if (st.ok() || (!base::isNotExist(st.err()) && base::errnoOf(st.err()) != ENOTDIR)) {
    return unreachableToken{"a token file", "without CORVI_STORE_KEY",
                            "set CORVI_STORE_KEY to the key it was stored with"};
  }
  return std::nullopt;
}

tokenStoreBundle defaultTokenStores(const std::string& configDir, const envLookup& env) {
  auto lookup = [&env](std::string_view name) { return env ? env(name) : std::string(); };
  tokenStoreBundle bundle;
  bundle.fileDir = base::pathInDir(configDir, "tokens");
  if (!base::trimSpace(lookup("CORVI_TOKEN")).empty()) {
    bundle.readers.push_back({"env", std::make_shared<envTokenStore>(env)});
  }
  if (base::trimSpace(lookup("CORVI_DISABLE_SECRET_TOOL")).empty()) {
    if (auto binary = base::lookPath("secret-tool", lookup); binary.ok()) {
      auto store = std::make_shared<secretToolStore>(*binary);
      bundle.readers.push_back({"secret-tool", store});
      bundle.writerName = "secret-tool";
      bundle.writer = store;
    }
  }
  bundle.fileKey = base::trimSpace(lookup("CORVI_STORE_KEY"));
  if (!bundle.writer && !bundle.fileKey.empty()) {
    auto store = std::make_shared<encryptedFileStore>(bundle.fileDir, bundle.fileKey);
    bundle.readers.push_back({"encrypted-file", store});
    bundle.writerName = "encrypted-file";
    bundle.writer = store;
  }
  return bundle;
}

namespace {

base::Result<std::string> chooseConfigDir(app& a, const rootOptions& opts) {
  if (!base::trimSpace(opts.configDir).empty()) a.configDir = opts.configDir;
  return a.effectiveConfigDir();
}

// After chooseConfigDir: the app holds the run's --config-dir.
localState stateOf(const app& a, const std::string& dir, configFile cfg) {
  localState state{dir, std::move(cfg), defaultTokenStores(dir, a.env)};
  state.tokens.keyringByRecord = !a.givenConfigDir().empty();
  state.tokens.bind(state.config);
  return state;
}

}  // namespace

base::Result<localState> prepare(app& a, const rootOptions& opts) {
  auto dir = chooseConfigDir(a, opts);
  if (!dir.ok()) return dir.err();
  auto cfg = loadConfig(*dir);
  if (!cfg.ok()) return cfg.err();
  return stateOf(a, *dir, std::move(cfg.value()));
}

base::Error hostErrorWithoutConfigDir(app& a, const rootOptions& opts, std::string_view commandKey) {
  auto dir = chooseConfigDir(a, opts);
  if (!dir.ok()) return dir.err();
  auto st = base::statPath(*dir);
  if (st.ok() || !base::isNotExist(st.err())) return base::Error();
  auto baseURL = commandBaseURL(commandKey, opts, configFile{}, opts.profileName());
  return baseURL.ok() ? base::Error() : baseURL.err();
}

base::Error updateLocalState(app& a, const rootOptions& opts, const std::function<base::Error(localState&)>& change,
                             configWrite order) {
  auto dir = chooseConfigDir(a, opts);
  if (!dir.ok()) return dir.err();
  return updateConfig(
      *dir,
      [&](configFile& cfg) {
        localState state = stateOf(a, *dir, std::move(cfg));
        base::Error err = change(state);
        cfg = std::move(state.config);
        return err;
      },
      order, {}, a.errOut);
}

}  // namespace corvi::core
