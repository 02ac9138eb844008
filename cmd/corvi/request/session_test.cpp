/*
 * Exercises `prepareResourceSession` against a real config file in a test directory and an
 * environment map, without sending requests. The fixture stores profiles, builds root options and
 * runs the call; the tests then look at the resolved session or at the error and its hints. Three
 * situations are covered: no stored profile, stored profiles with blanks in their fields, and the
 * order in which failures are reported.
 */
#include "cmd/corvi/request/session.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "base/io.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/root.h"
#include "tests/support/test_app.h"

namespace corvi::request {
namespace {

// A config directory of its own and an environment that holds only what a
// case sets; the keyring is never asked.
struct tenantFixture : ::testing::Test {
  testsupport::testApp t;
  // A reference to the app's own map, so a value set here is what the code under test reads.
  std::map<std::string, std::string, std::less<>>& env = t.env;

  tenantFixture() { env["CORVI_DISABLE_SECRET_TOOL"] = "1"; }

  // Loads the config, changes one entry and saves it again, so profiles from earlier calls
  // survive. The ASSERT leaves only this helper on failure, and the calling test continues.
  void store(const std::string& name, core::profileConfig profile) {
    core::configFile cfg = core::loadConfig(t.configDir()).value();
    cfg.Profiles[name] = std::move(profile);
    ASSERT_FALSE(core::saveConfig(t.configDir(), cfg));
  }
  core::rootOptions options(std::string host = "", std::string tenantID = "") {
    core::rootOptions opts;
    opts.configDir = t.configDir();
    opts.host = std::move(host);
    opts.tenantID = std::move(tenantID);
    return opts;
  }
  // The command environment keeps a bare pointer to `opts`, so the options must outlive the call.
  base::Result<resourceSessionContext> resolve(core::rootOptions& opts) {
    core::commandEnv env = t.commandEnv();
    env.root = &opts;
    return prepareResourceSession(env);
  }
  // Inside the body `opts` is a named variable and thus an lvalue, so this calls the overload
  // above and not itself. The temporary lives until the caller's full expression ends, which
  // covers the call.
  base::Result<resourceSessionContext> resolve(core::rootOptions&& opts) { return resolve(opts); }
};

using testsupport::hintsOf;

TEST_F(tenantFixture, WithoutStoredProfileTheTenantIsNeverCompared) {
  env["CORVI_TOKEN"] = " tok-1 ";
  // Both rounds expect the same session: the requested tenant neither causes an error nor appears
  // in the result.
  for (std::string tenantID : {"", "any-tenant"}) {
    auto got = resolve(options("https://corvane.test/", tenantID));
    ASSERT_TRUE(got.ok()) << got.err().message();
    // The trailing slash of the host option is dropped, and the token comes back without its
    // surrounding blanks.
    EXPECT_EQ(got->baseURL, "https://corvane.test");
    EXPECT_EQ(got->profileName, "default");
    EXPECT_EQ(got->activeTenantID, "");
    EXPECT_EQ(got->token, "tok-1");
    EXPECT_EQ(got->cookieName, "corvane-token");
  }
}

TEST_F(tenantFixture, StoredProfileGivesTrimmedTenantAndCookieName) {
  env["CORVI_TOKEN"] = "tok";
  // A cookie name of blanks counts as unset and gives the default, while ` shop-session ` in the
  // next profile is trimmed and used.
  store("default", {.BaseURL = "https://stored.test", .CookieName = "  ", .ActiveTenantID = " t-1 "});
  store("shop", {.BaseURL = "https://shop.test", .CookieName = " shop-session ", .ActiveTenantID = "t-2"});

  auto plain = resolve(options());
  ASSERT_TRUE(plain.ok()) << plain.err().message();
  EXPECT_EQ(plain->baseURL, "https://stored.test");
  EXPECT_EQ(plain->activeTenantID, "t-1");
  EXPECT_EQ(plain->cookieName, "corvane-token");

  // --tenant selects its profile even when --profile names another.
  core::rootOptions opts = options("", "t-2");
  opts.profile = "default";
  // The alias is trimmed before the lookup, so ` shop ` finds the profile `shop`. The requested
  // tenant `t-2` equals the one stored there, so the comparison passes.
  opts.tenantProfile = " shop ";
  auto shop = resolve(opts);
  ASSERT_TRUE(shop.ok()) << shop.err().message();
  EXPECT_EQ(shop->profileName, "shop");
  EXPECT_EQ(shop->baseURL, "https://shop.test");
  EXPECT_EQ(shop->activeTenantID, "t-2");
  EXPECT_EQ(shop->cookieName, "shop-session");
}

// Failures in the order they are checked; each case sets up only its own cause.
TEST_F(tenantFixture, FailuresInOrder) {
  const std::vector<std::string> tokenHints{
      "run `corvi login`, select a configured tenant alias with `--tenant`, or set `CORVI_TOKEN` for this process",
      "use `corvi api` directly only when the server does not yet support authenticated resource discovery"};
  const std::vector<std::string> tenantHint{
      "run `corvi login`, select a tenant alias with `--tenant`, or pass `--tenant-id` to validate the expected "
      "session tenant"};
  // The profile `nobody` used below is deliberately not stored; these two differ only in whether a
  // tenant is present.
  store("notenant", {.BaseURL = "https://stored.test"});
  store("tenant", {.BaseURL = "https://stored.test", .ActiveTenantID = "t-1"});

  struct failCase {
    std::string name;
    std::string profile;
    std::string host;
    std::string token;
    std::string tenantID;
    std::string message;
    std::vector<std::string> hints;
  };
  // The third case would fail on its tenant as well, which shows that the token is checked first.
  // The `<plain: ...>` entries are what `hintsOf` gives for the tenant comparison errors, which
  // carry no hint list.
  const failCase cases[] = {
      {"no host reported before no token", "nobody", "", "", "", "no Corvane host configured for resource discovery",
       {}},
      {"no token", "nobody", "https://h.test", "", "", "session token not available for resource discovery",
       tokenHints},
      {"no token before the profile's tenant", "notenant", "", "", "x",
       "session token not available for resource discovery", tokenHints},
      {"stored profile without tenant", "notenant", "", "tok", "", "active tenant is not configured for this profile",
       tenantHint},
      {"requested tenant, none stored", "notenant", "", "tok", "t-9",
       "tenant t-9 requested but profile has no active tenant metadata; login with --tenant-id",
       {"<plain: tenant t-9 requested but profile has no active tenant metadata; login with --tenant-id>"}},
      {"tenant mismatch", "tenant", "", "tok", "t-9", "profile active tenant mismatch: expected t-9, got t-1",
       {"<plain: profile active tenant mismatch: expected t-9, got t-1>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token.empty()) {
      // The map outlives one round of the loop, so the variable has to be removed and not just
      // left alone.
      env.erase("CORVI_TOKEN");
    } else {
      env["CORVI_TOKEN"] = c.token;
    }
    core::rootOptions opts = options(c.host, c.tenantID);
    opts.profile = c.profile;
    auto got = resolve(opts);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().message(), c.message);
    // An empty list means the hints are not compared, which applies to the missing-host case.
    if (!c.hints.empty()) {
      EXPECT_EQ(hintsOf(got.err()), c.hints);
    }
  }
}

}  // namespace
}  // namespace corvi::request
