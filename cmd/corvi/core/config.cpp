#include "cmd/corvi/core/config.h"

#include <cerrno>
#include <utility>

#include "base/format.h"
#include "base/savefile.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/gotime.h"
#include "base/text.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/root.h"

namespace corvi::core {

namespace {

constexpr std::string_view exampleHost = "https://corvane.example.com";
constexpr std::string_view exampleEmail = "you@example.com";
constexpr std::string_view exampleLoopbackHost = "http://127.0.0.1:8080";

std::string updateTime(std::chrono::system_clock::time_point now) { return base::formatRFC3339(now); }

struct missingHostText {
  std::string_view key;
  std::string_view message;
  std::string command;     // shown after `corvi --host EXAMPLE`
  std::string secondHint;  // empty: the profile hint
  std::string_view host = exampleHost;
};

const std::vector<missingHostText>& missingHostTexts() {
  static const std::vector<missingHostText> texts = {
      {"api", "no Corvane host configured for API request", "api --anonymous /api/v1/meta/discovery", ""},
      {"login", "no Corvane host configured for login", "login --email " + std::string(exampleEmail),
       "the host is stored in the selected profile after a successful login"},
      {"scopes", "no Corvane host configured for scope lookup", "scopes", ""},
      {"privacy", "no Corvane host configured for OpenAPI privacy lookup", "privacy",
       "or inspect a saved spec with `corvi privacy --file openapi.json`", exampleLoopbackHost},
      {"diagnose", "no Corvane host configured for diagnostics", "diagnose", ""},
      {"findings", "no Corvane host configured for operational findings", "findings list", ""},
      {"discovery", "no Corvane host configured for discovery", "discovery", ""},
      {"readiness", "no Corvane host configured for readiness", "--tenant system readiness summary", ""},
      {"resources", "no Corvane host configured for resource discovery", "resources list", ""},
      {"staff-time", "no Corvane host configured for staff time operations", "staff-time operations", ""},
  };
  return texts;
}

}  // namespace

const base::Error& errProfileNotFound() {
  static const base::Error err = base::newError("profile not found");
  return err;
}

std::string cleanProfileName(std::string_view name) {
  std::string trimmed = base::trimSpace(name);
  return trimmed.empty() ? "default" : trimmed;
}

std::pair<profileConfig, bool> configFile::profile(std::string_view name) const {
  auto it = Profiles.find(cleanProfileName(name));
  if (it == Profiles.end()) return {profileConfig{}, false};
  return {it->second, true};
}

void configFile::setProfile(std::string_view name, profileConfig record,
                            std::chrono::system_clock::time_point now) {
  std::string key = cleanProfileName(name);
  record.UpdatedAt = updateTime(now);
  ActiveProfile = key;
  Profiles[key] = std::move(record);
}

base::Result<profileConfig> configFile::copyProfile(std::string_view source, std::string_view target,
                                                    std::chrono::system_clock::time_point now) {
  auto it = Profiles.find(cleanProfileName(source));
  if (it == Profiles.end()) return errProfileNotFound();
  profileConfig copy = it->second;
  copy.UpdatedAt = updateTime(now);
  std::string key = cleanProfileName(target);
  Profiles[key] = copy;
  ActiveProfile = key;
  return copy;
}

void configFile::clearSessionMetadata(std::string_view name, std::chrono::system_clock::time_point now) {
  std::string key = cleanProfileName(name);
  profileConfig cleared;
  cleared.BaseURL = profile(key).first.BaseURL;
  cleared.UpdatedAt = updateTime(now);
  Profiles[key] = std::move(cleared);
}

base::Error configPathAccessError(std::string_view verb, const std::string& path, const base::Error& cause) {
  return newCLIError(base::format("cannot %s `%s`: %v", verb, path, cause), configPathHints());
}

namespace {

// config.json where the kernel finds it in `dir`: a link in --config-dir
// followed by ".." is the link target's parent, never cleaned away as text.
std::string configFilePath(const std::string& dir) { return base::pathInDir(dir, "config.json"); }

}  // namespace

base::Result<configFile> loadConfig(const std::string& dir) {
  std::string path = configFilePath(dir);
  auto data = base::readRegularFile(path, maxStateFileBytes);
  if (!data.ok()) {
    if (base::isNotExist(data.err())) return configFile{};
    return configPathAccessError("read corvi config", path, data.err());
  }
  configFile cfg;
  if (auto err = base::json::unmarshal(*data, cfg)) return err;
  return cfg;
}

namespace {

// config.json's save, opened: its directory made and protected, the temp
// file that replaces it created. A temp file renamed into place: a crash or
// a full disk never leaves a truncated config.json. It is created with
// exactly 0600.
base::Error openConfigSave(const std::string& dir, base::AtomicFileWriter& file) {
  if (auto err = base::mkdirAll(dir, 0700)) {
    return configPathAccessError("create corvi config directory", dir, err);
  }
  if (auto err = base::chmodPath(dir, 0700)) {
    return configPathAccessError("protect corvi config directory", dir, err);
  }
  const std::string path = configFilePath(dir);
  // A config.json kept after a failed rename holds no server's answer.
  file.describeKept("the new configuration");
  base::Error err = file.open(path, 0600);
  if (err) return configPathAccessError("write corvi config", path, err);
  return base::Error();
}

// The whole new config.json in the temp file, flushed: after this only the
// rename is left to fail. A config.json copied in place (a mount point) has
// its room reserved and its lock taken here too, so a full disk, a quota or
// the wait for another process's lock come before a token changes. Errors
// name config.json, never the temp file.
base::Error writeConfigSave(const std::string& dir, base::AtomicFileWriter& file, const configFile& cfg) {
  auto text = base::json::marshalIndent(cfg, "  ");
  if (!text.ok()) return text.err();
  base::Error err = file.write(*text + "\n");
  if (!err) err = file.sync();
  if (err) return configPathAccessError("write corvi config", configFilePath(dir), err);
  return base::Error();
}

base::Error commitConfigSave(const std::string& dir, base::AtomicFileWriter& file) {
  if (auto err = file.commit()) return configPathAccessError("write corvi config", configFilePath(dir), err);
  return base::Error();
}

}  // namespace

base::Error saveConfig(const std::string& dir, const configFile& cfg) {
  base::AtomicFileWriter file;
  if (auto err = openConfigSave(dir, file)) return err;
  if (auto err = writeConfigSave(dir, file, cfg)) return err;
  return commitConfigSave(dir, file);
}

namespace {

// A directory or file system that nothing may be created in.
bool readOnlyPlace(const base::Error& err) {
  int e = base::errnoOf(err);
  return e == EROFS || e == EACCES || e == EPERM;
}

// A process's name as the line that names a lock's holder shows it: any
// program may choose its name, so no control character of it (C0, a tab and
// line feed included, DEL and C1) reaches the line, on any stream, nor a
// byte that is no UTF-8, which an 8-bit reading takes for C1: U+FFFD
// instead of each.
std::string programName(std::string_view comm) {
  std::string name;
  for (std::size_t at = 0; at < comm.size();) {
    const auto [rune, size] = base::decodeRune(comm, at);
    const bool invalid = rune == 0xFFFD && size == 1;
    const bool control = rune < 0x20 || (rune >= 0x7f && rune <= 0x9f);
    name += invalid || control ? std::string_view("\xef\xbf\xbd") : comm.substr(at, size);
    at += size;
  }
  return name;
}

thread_local int configLockHeld = -1;

// Makes the lock heldConfigLock's for its scope.
class publishedLock {
 public:
  explicit publishedLock(int fd) : previous_(std::exchange(configLockHeld, fd)) {}
  ~publishedLock() { configLockHeld = previous_; }
  publishedLock(const publishedLock&) = delete;
  publishedLock& operator=(const publishedLock&) = delete;

 private:
  int previous_;
};

}  // namespace

int heldConfigLock() { return configLockHeld; }

base::Error updateConfig(const std::string& dir, const std::function<base::Error(configFile&)>& change,
                         configWrite order, const configEffect& effect, base::Writer* waitNote) {
  const bool saveLast = order == configWrite::saveLast;
  base::FileLock lock;
  base::Error made = base::mkdirAll(dir, 0700);
  if (made && !(saveLast && readOnlyPlace(made))) {
    return configPathAccessError("create corvi config directory", dir, made);
  }
  if (!made) {
    // Beside the file the save replaces (a link's target), so that runs whose
    // config.json links to the same file lock each other out.
    std::string lockPath = base::besideFile(base::savedFileOf(configFilePath(dir)), ".lock");
    base::LockWaitNote note;
    if (waitNote) {
      note = [&](const std::optional<base::LockHolder>& holder) {
        std::string held;
        if (holder) held = base::format(" (held by process %d, %s)", holder->pid, programName(holder->program));
        (void)waitNote->write(base::format("Waiting for the lock on %s%s...\n", lockPath, held));
      };
    }
    auto locked = base::lockFile(lockPath, 0600, note);
    if (locked.ok()) {
      lock = std::move(locked.value());
    } else if (!(saveLast && readOnlyPlace(locked.err()))) {
      return configPathAccessError("lock corvi config", lockPath, locked.err());
    }
  }
  const publishedLock published(lock.fd());
  auto cfg = loadConfig(dir);
  if (!cfg.ok()) return cfg.err();
  if (saveLast) {
    if (auto err = change(*cfg)) return err;
    return saveConfig(dir, *cfg);
  }
  // The effects (a token stored or removed) must not happen for a config
  // that cannot be written: the save is opened before the change and
  // written whole before them, so that a failed command leaves the earlier
  // token and the record that names it as they were.
  base::AtomicFileWriter file;
  if (auto err = openConfigSave(dir, file)) return err;
  if (auto err = change(*cfg)) return err;
  if (auto err = writeConfigSave(dir, file, *cfg)) return err;
  if (effect.apply) {
    if (auto err = effect.apply()) return err;
  }
  base::Error err = commitConfigSave(dir, file);
  if (err && effect.apply && effect.undo) err = effect.undo(err);
  return err;
}

base::Result<std::string> resolveBaseURL(std::string_view host, const configFile& cfg,
                                         std::string_view profile) {
  if (!base::trimSpace(host).empty()) return normalizeBaseURL(host);
  auto [stored, found] = cfg.profile(profile);
  if (found && !base::trimSpace(stored.BaseURL).empty()) return normalizeBaseURL(stored.BaseURL);
  return errHostRequired();
}

base::Result<std::string> commandBaseURL(std::string_view commandKey, const rootOptions& opts,
                                         const configFile& cfg, std::string_view profile) {
  auto base = resolveBaseURL(opts.host, cfg, profile);
  if (!base.ok() && base::is(base.err(), errHostRequired())) return missingHostError(commandKey, profile);
  return base;
}

base::Error missingHostError(std::string_view commandKey, std::string_view profile) {
  std::string profileHint =
      base::format("or login once for profile `%s` so corvi can reuse its host", profile);
  for (const auto& text : missingHostTexts()) {
    if (text.key != commandKey) continue;
    return newCLIError(
        std::string(text.message),
        {base::format("pass the server URL with `corvi --host %s %s`", text.host, text.command),
         text.secondHint.empty() ? profileHint : text.secondHint});
  }
  return newCLIError("no Corvane host configured",
                     {base::format("pass the server URL with `--host %s`", exampleHost), profileHint});
}

}  // namespace corvi::core
