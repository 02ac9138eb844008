/*
 * Pins down three behaviours of the profile commands without a server or a real token store. The
 * first test feeds root options and a hand-built configuration to the choice of browser URL. The
 * second drives the listing through a stub token reader, and the third compares coloured terminal
 * output byte for byte.
 */
#include "cmd/corvi/session/profiles.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::session {
namespace {

// Takes the selection in the order profile, tenant profile, host; what is not given stays empty,
// as if the flag had not been passed.
core::rootOptions options(std::string profile, std::string tenant = "", std::string host = "") {
  core::rootOptions opts;
  opts.profile = std::move(profile);
  opts.tenantProfile = std::move(tenant);
  opts.host = std::move(host);
  return opts;
}

TEST(ProfileWebTarget, ChoosesHostThenSelectionThenActiveProfile) {
  core::configFile cfg;
  // The blanks are deliberate test input: the lookup must still find the key "staging".
  cfg.ActiveProfile = " staging ";
  cfg.Profiles["default"] = {.BaseURL = "https://default.example/"};
  cfg.Profiles["staging"] = {.BaseURL = "https://staging.example"};
  cfg.Profiles["ops"] = {.BaseURL = "https://ops.example"};
  struct webCase {
    std::string name;
    core::rootOptions opts;
    std::string want;
  };
  // The second row shows that naming "default" explicitly counts as a plain selection, so it also
  // leads to staging. The last row shows that the host flag keeps its path but loses the final
  // slash.
  const webCase cases[] = {
      {"plain opens the active profile", options("default"), "https://staging.example"},
      {"--profile default still the active one", options(" default "), "https://staging.example"},
      {"--profile names another", options("ops"), "https://ops.example"},
      {"--tenant wins", options("default", "ops"), "https://ops.example"},
      {"--host wins", options("default", "", "http://flag.example/x/"), "http://flag.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = profileWebTarget(c.opts, cfg);
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(*got, c.want);
  }

  // With no active profile, an empty selection falls back to "default", whose stored final slash
  // is dropped too.
  cfg.ActiveProfile.clear();
  auto plain = profileWebTarget(options(""), cfg);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "https://default.example");

  // "nope" is not in the map, so there is no host to open, and the hint must repeat the requested
  // name.
  auto missing = profileWebTarget(options("nope"), cfg);
  ASSERT_FALSE(missing.ok());
  auto* cli = base::as<core::cliError>(missing.err());
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->message(), "no Corvane host configured for browser open");
  EXPECT_EQ(cli->hints(), (std::vector<std::string>{
                              "pass the server URL with `corvi --host https://corvane.example.com profiles --web`",
                              "or login once for profile `nope` so corvi can reuse its host"}));

  // A host flag without a scheme is an error; it must not fall back to the host stored for
  // "default".
  auto bad = profileWebTarget(options("default", "", "corvane.example"), cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().message(), "host must use http or https");
}

// Gives both kinds of failure: "broken" gets a real store error, while any other name gets the
// ordinary "not found".
class failingReader final : public core::tokenReader {
 public:
  base::Result<std::string> Get(const base::Context&, std::string_view profile) const override {
    if (profile == "broken") return base::newError("keyring exploded");
    return core::errTokenNotFound();
  }
};

TEST(CollectProfileViews, StoreFailureStopsTheListing) {
  core::tokenStoreBundle stores;
  stores.readers.push_back({"encrypted-file", std::make_shared<failingReader>()});
  // The map visits "a" before "broken", so the failure comes after one profile has already been
  // handled, and the result must still be an error.
  std::map<std::string, core::profileConfig> profiles{{"a", {}}, {"broken", {}}};
  auto got = collectProfileViews(base::Context::background(), "a", profiles, stores);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().message(), "keyring exploded");

  // With only "a" left, "not found" becomes a row without a session instead of an error.
  profiles.erase("broken");
  auto ok = collectProfileViews(base::Context::background(), "a", profiles, stores);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_TRUE(ok->at(0).Active);
  EXPECT_FALSE(ok->at(0).SessionAvailable);
}

TEST(PrintProfiles, ColouredLayout) {
  testsupport::testApp t;
  t.env["LANG"] = "C.UTF-8";
  auto& a = t.a;
  auto& out = t.out;
  // The output is a string buffer, so the terminal check is overridden to get the coloured layout.
  a->outIsTTY = [] { return true; };
  printProfiles(*a, {{.Name = "ops", .Active = true, .Host = " https://o.example ", .SessionAvailable = true,
                      .SessionSource = "env", .IdentityID = "id-1"}});
  // Labels are padded to 14 columns inside the dim style, then come a reset, one space and the
  // value. "Host" thus gets ten blanks and "Session" seven.
  EXPECT_EQ(out.str(),
            "\x1b[1mcorvi profiles\x1b[0m\n"
            "\n"
            "\x1b[1mops *\x1b[0m\n"
            "  \x1b[2mHost          \x1b[0m https://o.example\n"
            "  \x1b[2mSession       \x1b[0m \x1b[32mavailable (env)\x1b[0m\n"
            "  \x1b[2mIdentity      \x1b[0m id-1\n");
}

}  // namespace
}  // namespace corvi::session
