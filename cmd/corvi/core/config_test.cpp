/*
 * Checks the configuration store against real files in a scratch directory, and the profile and
 * base-URL functions against records held in memory. The file tests share a fixture whose `cfg`
 * directory does not exist until write() or saveConfig makes it, and they compare exact bytes,
 * mode bits and inode numbers. Calls that stamp a record get a fixed time, so the expected JSON
 * can be spelled out literally. The failure tests also check the error's kind: a cliError carries
 * hints, while parse and URL-scheme errors stay plain.
 */
#include "cmd/corvi/core/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/gotime.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/root.h"
#include "tests/support/temp_dir.h"

namespace corvi::core {


namespace {

// GoogleTest builds a new fixture object for each test, so no test sees a member changed by
// another.
class ConfigTest : public ::testing::Test {
 protected:

  std::string file() const { return dir_ + "/config.json"; }
  // A failed read yields a marker instead of stopping the test, so the comparison in the caller
  // fails and prints it.
  std::string read() const {
    auto data = base::readFile(file());
    return data.ok() ? *data : "<unreadable>";
  }
  // Puts arbitrary text in place without going through saveConfig. The mode is 0644 on purpose, so
  // that a later 0600 can only come from the save. A failed ASSERT here leaves this helper only;
  // the calling test runs on.
  void write(const std::string& text) {
    ASSERT_FALSE(base::mkdirAll(dir_, 0700));
    ASSERT_FALSE(base::writeFileAtomic(file(), text, 0644));
  }
  // The permission bits, set-id and sticky bits included. A path that cannot be examined gives -1,
  // which no real mode equals, so -1 also serves as the check for absence.
  static int mode(const std::string& path) {
    auto st = base::statPath(path);
    return st.ok() ? static_cast<int>(st->st_mode & 07777) : -1;
  }

  // Must stay declared before root_ and dir_: members are initialised in declaration order, and
  // both take their value from it.
  testsupport::TempDir scratch_{"corvi-config-test"};
  const std::string root_ = scratch_.path();
  const std::string dir_ = scratch_ / "cfg";
};

const auto fixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));  // 2024-05-06T07:08:09Z

TEST_F(ConfigTest, EmptyDirectoryLoadsAndSavesAnEmptyObject) {
  auto cfg = loadConfig(dir_);
  ASSERT_TRUE(cfg.ok()) << cfg.err().message();
  EXPECT_TRUE(cfg->Profiles.empty());
  // -1 here means the directory itself is still absent.
  EXPECT_EQ(mode(dir_), -1) << "loading must not create anything";

  ASSERT_FALSE(saveConfig(dir_, *cfg));
  // Both top-level fields are left out when empty, so nothing remains but the braces and the final
  // newline.
  EXPECT_EQ(read(), "{}\n");
  EXPECT_EQ(mode(dir_), 0700);
  EXPECT_EQ(mode(file()), 0600);
}

TEST_F(ConfigTest, SavedFileIsSortedIndentedAndHTMLSafe) {
  configFile cfg;
  // Stored in reverse order: the sorted output comes from the std::map, not from the order of
  // insertion. The second call also makes `alpha`, trimmed of its blanks, the active profile.
  cfg.setProfile("zeta", {.BaseURL = "https://z.example", .TokenSha256 = "ab12"}, fixedTime);
  cfg.setProfile(" alpha ", {.BaseURL = "https://a.example/?a<b&c>d", .CookieName = "sid"}, fixedTime);
  ASSERT_FALSE(saveConfig(dir_, cfg));
  EXPECT_EQ(read(),
            "{\n"
            "  \"activeProfile\": \"alpha\",\n"
            "  \"profiles\": {\n"
            "    \"alpha\": {\n"
            "      \"baseUrl\": \"https://a.example/?a\\u003cb\\u0026c\\u003ed\",\n"
            "      \"cookieName\": \"sid\",\n"
            "      \"updatedAt\": \"2024-05-06T07:08:09Z\"\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"baseUrl\": \"https://z.example\",\n"
            "      \"updatedAt\": \"2024-05-06T07:08:09Z\",\n"
            "      \"tokenSha256\": \"ab12\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  auto back = loadConfig(dir_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Profiles.at("alpha").CookieName, "sid");
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeAndTightensModes) {
  write("{\"profiles\":{\"old\":{\"baseUrl\":\"https://old.example\"}}}");
  // write() made the directory 0700, so it is loosened first; otherwise the mode check below would
  // prove nothing.
  ASSERT_FALSE(base::chmodPath(dir_, 0755));
  auto before = base::statPath(file());
  ASSERT_TRUE(before.ok());

  auto cfg = loadConfig(dir_);
  ASSERT_TRUE(cfg.ok());
  cfg->setProfile("new", {.BaseURL = "https://new.example"}, fixedTime);
  ASSERT_FALSE(saveConfig(dir_, *cfg));

  EXPECT_EQ(mode(file()), 0600);
  EXPECT_EQ(mode(dir_), 0700);
  // Renamed into place, never truncated and rewritten: a crash mid-save
  // leaves the old file whole.
  auto after = base::statPath(file());
  ASSERT_TRUE(after.ok());
  // The old file still exists while its replacement is being made, so the two cannot share an
  // inode number; an equal number would mean a rewrite in place.
  EXPECT_NE(before->st_ino, after->st_ino);
  // The listing also proves that no temp file is left behind, and that saveConfig by itself
  // creates no lock file.
  auto names = base::readDirNames(dir_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, LoadFailures) {
  // A file of zero bytes is not treated like a missing one: it is a parse error, not an empty
  // configuration.
  write("");
  auto empty = loadConfig(dir_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err().message(), "unexpected end of JSON input");
  EXPECT_EQ(base::as<cliError>(empty.err()), nullptr) << "a parse error carries no hints";

  // Three leniencies at once: null stands for an empty map, keys match whatever their case, and
  // unknown keys are ignored.
  write("{\"profiles\": null, \"ACTIVEPROFILE\": \"x\", \"extra\": 1}");
  auto lenient = loadConfig(dir_);
  ASSERT_TRUE(lenient.ok()) << lenient.err().message();
  EXPECT_EQ(lenient->ActiveProfile, "x");
  EXPECT_TRUE(lenient->Profiles.empty());

  // Leniency ends at the wrong JSON type: an array where the map of profiles belongs fails the
  // load.
  write("{\"profiles\": []}");
  EXPECT_FALSE(loadConfig(dir_).ok());
}

TEST_F(ConfigTest, UnreadableFileNamesVerbPathAndHints) {
  // Mode 0 does not stop root from reading, so the expected failure would never come.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write("{}");
  ASSERT_FALSE(base::chmodPath(file(), 0));
  auto cfg = loadConfig(dir_);
  ASSERT_FALSE(cfg.ok());
  auto* cli = base::as<cliError>(cfg.err());
  ASSERT_NE(cli, nullptr);
  // The path appears twice because the outer message names it and the wrapped cause from open
  // names it again.
  EXPECT_EQ(cli->message(), "cannot read corvi config `" + file() + "`: open " + file() + ": permission denied");
  EXPECT_EQ(cli->hints(), configPathHints());
}

TEST_F(ConfigTest, SaveIntoAFileInsteadOfADirectoryFails) {
  // Uses root_, which already exists, since dir_ has not been created at this point.
  ASSERT_FALSE(base::writeFileAtomic(root_ + "/plain", "x", 0600));
  auto err = saveConfig(root_ + "/plain", configFile{});
  ASSERT_TRUE(err);
  auto* cli = base::as<cliError>(err);
  ASSERT_NE(cli, nullptr);
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows `mkdir
  // ` is left open.
  EXPECT_EQ(cli->message().rfind("cannot create corvi config directory `" + root_ + "/plain`: mkdir ", 0), 0u)
      << cli->message();
}

// The new config.json is written whole and flushed before the change's
// other effects (a token stored), while config.json is still the old one;
// a rename that fails after them is undone before the lock is released,
// so a run waiting on it never loses what it stores.
TEST_F(ConfigTest, UpdateWritesBeforeItsEffectAndUndoesItUnderTheLock) {
  // Compact, unlike the indented text a save writes, so equality with it later proves the old file
  // was not touched.
  const std::string before = R"({"activeProfile":"old"})";
  write(before);
  // Probes the lock through a descriptor of its own: flock locks belong to the open file
  // description, so a second open conflicts even within the same process. Without O_CREAT a
  // missing lock file counts as not held. If the probe does get the lock, closing the descriptor
  // gives it back.
  auto lockHeld = [&] {
    int fd = ::open((file() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    return held;
  };
  std::vector<std::string> steps;
  configEffect effect{
      .apply =
          [&] {
            steps.push_back("apply");
            std::string written;
            auto names = base::readDirNames(dir_);
            EXPECT_TRUE(names.ok());
            // If no temp file is found, `written` stays empty and the check after the loop fails.
            for (const auto& name : names.ok() ? *names : std::vector<std::string>{}) {
              if (name.starts_with(".config.json.tmp-")) written = base::readFile(dir_ + "/" + name).value();
            }
            EXPECT_NE(written.find(R"("activeProfile": "new")"), std::string::npos) << written;
            EXPECT_EQ(read(), before);
            // A directory where config.json was: the rename fails.
            EXPECT_EQ(::rename(file().c_str(), (file() + ".kept").c_str()), 0);
            // A regular file cannot be renamed over a directory, so the save gets as far as its
            // last step and fails there, after apply has succeeded.
            EXPECT_FALSE(base::mkdirAll(file(), 0700));
            return base::Error();
          },
      .undo =
          [&](const base::Error& err) {
            // Recording the lock's state inside the step name lets one comparison check both the
            // order of calls and the lock.
            steps.push_back(lockHeld() ? "undo under the lock" : "undo without the lock");
            // The returned error wraps the save's, so the message checked below shows that undo
            // received the rename failure and that its result is what updateConfig returns.
            return base::errorf("undone: %w", err);
          },
  };
  auto err = updateConfig(
      dir_,
      [](configFile& cfg) {
        cfg.ActiveProfile = "new";
        return base::Error();
      },
      configWrite::writeFirst, effect);
  // What is kept is no server's answer: the error says what it holds.
  EXPECT_EQ(err.message(), "undone: cannot write corvi config `" + file() + "`: rename " + file() +
                               ": is a directory (the new configuration is kept in " + file() + ".saved)")
      << err.message();
  EXPECT_EQ(steps, (std::vector<std::string>{"apply", "undo under the lock"}));
  // The lock must be gone once updateConfig returns, on the failure path too.
  EXPECT_FALSE(lockHeld());
}

TEST(ConfigFile, ProfileNamesDefaultWhenBlank) {
  configFile cfg;
  cfg.Profiles["default"] = {.BaseURL = "https://d.example"};
  for (const char* name : {"", "  ", "default", " default "}) {
    auto [p, found] = cfg.profile(name);
    EXPECT_TRUE(found) << '"' << name << '"';
    EXPECT_EQ(p.BaseURL, "https://d.example");
  }
  // Names are trimmed but not case-folded: `Default` is a different profile.
  EXPECT_FALSE(cfg.profile("Default").second);
  EXPECT_EQ(cleanProfileName(" \t"), "default");
  EXPECT_EQ(cleanProfileName(" ops "), "ops");
}

TEST(ConfigFile, SetProfileStampsUTC) {
  // The local zone must not leak into the stored time.
  setenv("TZ", "America/New_York", 1);
  // The C library rereads TZ here. In New York this instant is 03:08:09, four hours behind, so a
  // local-time stamp would differ visibly from the expected 07:08:09Z.
  tzset();
  configFile cfg;
  // The caller's own UpdatedAt is overwritten, and the blank name lands under `default`.
  cfg.setProfile("", {.BaseURL = "https://d.example", .UpdatedAt = "stale"}, fixedTime);
  EXPECT_EQ(cfg.ActiveProfile, "default");
  EXPECT_EQ(cfg.Profiles.at("default").UpdatedAt, "2024-05-06T07:08:09Z");
  // The environment is shared by the whole process, so the zone is cleared for tests that run
  // afterwards.
  unsetenv("TZ");
  tzset();
}

TEST(ConfigFile, CopyProfile) {
  configFile cfg;
  cfg.Profiles["staging"] = {
      .BaseURL = "https://s.example", .ActiveTenantID = "t1", .UpdatedAt = "old", .TokenSha256 = "ab12"};
  // IdentityID is set only on the target, so a copy that merged fields instead of replacing the
  // record would leave `gone` behind.
  cfg.Profiles["default"] = {.BaseURL = "https://d.example", .IdentityID = "gone"};

  auto missing = cfg.copyProfile("nope", "default", fixedTime);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::is(missing.err(), errProfileNotFound()));
  EXPECT_EQ(cfg.Profiles.at("default").BaseURL, "https://d.example");
  // A failed copy must not switch the active profile either.
  EXPECT_EQ(cfg.ActiveProfile, "");

  // Both names are cleaned: the source loses its blanks and the empty target becomes `default`.
  auto copied = cfg.copyProfile(" staging ", "", fixedTime);
  ASSERT_TRUE(copied.ok());
  const auto& target = cfg.Profiles.at("default");
  EXPECT_EQ(target.BaseURL, "https://s.example");
  EXPECT_EQ(target.ActiveTenantID, "t1");
  EXPECT_EQ(target.IdentityID, "") << "the target record is replaced whole";
  EXPECT_EQ(target.UpdatedAt, "2024-05-06T07:08:09Z");
  EXPECT_EQ(target.TokenSha256, "ab12") << "the record is copied whole";
  // Only the copy gets the new stamp; the source keeps its old one.
  EXPECT_EQ(cfg.Profiles.at("staging").UpdatedAt, "old");
  EXPECT_EQ(cfg.ActiveProfile, "default");
}

TEST_F(ConfigTest, ClearSessionMetadataKeepsOnlyTheHost) {
  configFile cfg;
  cfg.ActiveProfile = "other";
  // Initialised by position in the order profileConfig declares its fields, so reordering them
  // there changes what this record means.
  cfg.Profiles["ops"] = {"https://o.example", "sid", "id-1", "t-1", "active", "2030-01-01T00:00:00Z", "old", "ab12"};
  cfg.clearSessionMetadata("ops", fixedTime);
  // Clearing a profile that is not stored creates a record holding just the stamp. Its baseUrl is
  // written even though empty, because that field is not omitted when blank. Neither call changes
  // the active profile.
  cfg.clearSessionMetadata("fresh", fixedTime);
  ASSERT_FALSE(saveConfig(dir_, cfg));
  EXPECT_EQ(read(),
            "{\n"
            "  \"activeProfile\": \"other\",\n"
            "  \"profiles\": {\n"
            "    \"fresh\": {\n"
            "      \"baseUrl\": \"\",\n"
            "      \"updatedAt\": \"2024-05-06T07:08:09Z\"\n"
            "    },\n"
            "    \"ops\": {\n"
            "      \"baseUrl\": \"https://o.example\",\n"
            "      \"updatedAt\": \"2024-05-06T07:08:09Z\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(ResolveBaseURL, Sources) {
  configFile cfg;
  cfg.Profiles["default"] = {.BaseURL = "https://stored.example/"};
  cfg.Profiles["blank"] = {.BaseURL = "   "};

  // A given host wins before the profile is looked at, so the unknown profile name does no harm.
  auto fromHost = resolveBaseURL(" https://flag.example/ ", cfg, "missing");
  ASSERT_TRUE(fromHost.ok());
  EXPECT_EQ(*fromHost, "https://flag.example");

  auto stored = resolveBaseURL("  ", cfg, "");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, "https://stored.example");

  // A stored URL of blanks counts as none, the same as a profile that does not exist.
  for (const char* profile : {"blank", "missing"}) {
    auto none = resolveBaseURL("", cfg, profile);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(base::is(none.err(), errHostRequired())) << profile;
  }

  // An invalid host is an error in itself; there is no falling back to the valid URL stored for
  // `default`.
  auto bad = resolveBaseURL("corvane.example", cfg, "default");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().message(), "host must use http or https");
}

TEST(CommandBaseURL, MissingHostMessagesByKey) {
  const std::string profileHint = "or login once for profile `ops` so corvi can reuse its host";
  struct keyCase {
    std::string key;
    std::string message;
    std::vector<std::string> hints;
  };
  // The last two rows take the generic message: `sites` has no text of its own, and `API` shows
  // that keys are matched case-sensitively.
  const keyCase cases[] = {
      {"api", "no Corvane host configured for API request",
       {"pass the server URL with `corvi --host https://corvane.example.com api --anonymous /api/v1/meta/discovery`",
        profileHint}},
      {"login", "no Corvane host configured for login",
       {"pass the server URL with `corvi --host https://corvane.example.com login --email you@example.com`",
        "the host is stored in the selected profile after a successful login"}},
      {"scopes", "no Corvane host configured for scope lookup",
       {"pass the server URL with `corvi --host https://corvane.example.com scopes`", profileHint}},
      {"privacy", "no Corvane host configured for OpenAPI privacy lookup",
       {"pass the server URL with `corvi --host http://127.0.0.1:8080 privacy`",
        "or inspect a saved spec with `corvi privacy --file openapi.json`"}},
      {"diagnose", "no Corvane host configured for diagnostics",
       {"pass the server URL with `corvi --host https://corvane.example.com diagnose`", profileHint}},
      {"findings", "no Corvane host configured for operational findings",
       {"pass the server URL with `corvi --host https://corvane.example.com findings list`", profileHint}},
      {"discovery", "no Corvane host configured for discovery",
       {"pass the server URL with `corvi --host https://corvane.example.com discovery`", profileHint}},
      {"readiness", "no Corvane host configured for readiness",
       {"pass the server URL with `corvi --host https://corvane.example.com --tenant system readiness summary`",
        profileHint}},
      {"resources", "no Corvane host configured for resource discovery",
       {"pass the server URL with `corvi --host https://corvane.example.com resources list`", profileHint}},
      {"staff-time", "no Corvane host configured for staff time operations",
       {"pass the server URL with `corvi --host https://corvane.example.com staff-time operations`", profileHint}},
      {"sites", "no Corvane host configured",
       {"pass the server URL with `--host https://corvane.example.com`", profileHint}},
      {"API", "no Corvane host configured",
       {"pass the server URL with `--host https://corvane.example.com`", profileHint}},
  };
  // Nothing is stored and no host is set, so each key ends in the missing-host error. The profile
  // `ops` need not exist to be named in a hint.
  configFile cfg;
  rootOptions opts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = commandBaseURL(c.key, opts, cfg, "ops");
    ASSERT_FALSE(got.ok());
    auto* cli = base::as<cliError>(got.err());
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->message(), c.message);
    EXPECT_EQ(cli->hints(), c.hints);
  }
}

TEST(CommandBaseURL, PassesOtherErrorsAndResults) {
  configFile cfg;
  rootOptions opts;
  opts.host = "ftp://x.example";
  auto bad = commandBaseURL("api", opts, cfg, "default");
  // Only errHostRequired is replaced by the command's message; a bad scheme passes through as the
  // plain error, without hints.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::as<cliError>(bad.err()), nullptr);
  EXPECT_EQ(bad.err().message(), "host must use http or https");

  opts.host = "https://x.example/";
  auto good = commandBaseURL("api", opts, cfg, "default");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "https://x.example");
}

}  // namespace
}  // namespace corvi::core
