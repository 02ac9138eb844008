/*
 * Tests the mount helpers on their own with tables, then both commands end to end against a
 * stubbed server. The mountTest fixture replaces the terminal check, the program lookup and the
 * command runner, so no `sshfs` is started. Derived fixtures differ only in the line typed at the
 * prompt, which has to be set at construction. The flow tests compare the recorded requests as
 * well as the output, because the order of requests and refusals is part of the behaviour.
 */
#include "cmd/corvi/sites/mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/process.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::sites {
namespace {

using testsupport::stubResponse;

// Tied to site "s1", the default ID in options(). A flow that settled on another site would ask
// for a different path.
const std::string mountSitePrefix = "/api/v1/cms/sites/s1/";

TEST(SiteMountCommandLine, QuotesEachWord) {
  EXPECT_EQ(siteMountCommandLine("fusermount3", {"-u", "/m/a b"}), "fusermount3 -u '/m/a b'");
}

// Covers the blank default, both "~" forms, cleaning, and the dash rule. In the last row cleaning
// removes "./-o/..", which leaves a leading dash that must then get its "./" back.
TEST(ExpandSiteMountPoint, Table) {
  auto env = testsupport::envOf({{"HOME", "/home/dev"}});
  struct testCase {
    std::string text;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {"", "/home/dev/mnt/corvane-sites"},
           {"~", "/home/dev"},
           {" ~/a/../b/ ", "/home/dev/b"},
           {"rel//x/.", "rel/x"},
           {"~other/x", "~other/x"},
           {"/abs/./m", "/abs/m"},
           {"-x", "./-x"},  // never an option of sshfs or fusermount3
           {"./-o/../-oProxyCommand=x", "./-oProxyCommand=x"},
       }) {
    auto got = expandSiteMountPoint(env, c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Without HOME only the "~" forms fail; an absolute path still resolves.
  EXPECT_FALSE(expandSiteMountPoint(testsupport::envOf({}), "~/x").ok());
  EXPECT_EQ(*expandSiteMountPoint(testsupport::envOf({}), "/m"), "/m");
}

// The rows step through the fallback for the heading: name, then slug, then ID, then nothing. They
// also show that false for isDefault and an absent isActive both add no word.
TEST(FormatSiteDevMountChoice, Table) {
  struct testCase {
    std::string id, slug, name;
    std::optional<bool> isDefault, isActive;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {" s1 ", " shop ", " Shop ", true, true, "Shop | slug: shop | default | id: s1"},
           {"s1", "shop", "", false, false, "shop | slug: shop | inactive | id: s1"},
           {"s1", "", "", std::nullopt, std::nullopt, "s1 | id: s1"},
           {"", "", "", std::nullopt, std::nullopt, ""},
       }) {
    EXPECT_EQ(formatSiteDevMountChoice(c.id, c.slug, c.name, c.isDefault, c.isActive), c.want);
  }
}

// Host and profile are set so that their absence from the result means something. The tenant is
// given with spaces to show that it is trimmed.
TEST(SiteDevPreviewCommand, CarriesOnlyTheTenant) {
  core::rootOptions root;
  root.host = "https://corvane.test";
  root.profile = "p";
  EXPECT_EQ(siteDevPreviewCommand(root, "s 1"),
            "corvi sites preview link 's 1' --mode dev --path / --consumer authenticated --open");
  root.tenantProfile = " acme ";
  EXPECT_EQ(siteDevPreviewCommand(root, "s1"),
            "corvi --tenant acme sites preview link s1 --mode dev --path / --consumer authenticated --open");
}

TEST(SFTPUserNameAndTarget, Table) {
  for (const char* name : {"t1", "tenant.dev_1-x", "A"}) EXPECT_TRUE(isPlainSFTPUserName(name)) << name;
  // Each name breaks the rule in its own way: empty, a leading dash that would read as an option,
  // shell characters, target separators and a non-ASCII letter.
  for (const char* name : {"", "-oProxyCommand=x", "a b", "a;b", "a@b", "ü", "a/b", "$USER"}) {
    EXPECT_FALSE(isPlainSFTPUserName(name)) << name;
  }
  EXPECT_EQ(siteSSHFSTarget("t1", "corvane.test"), "t1@corvane.test:/");
  EXPECT_EQ(siteSSHFSTarget("t1", "::1"), "t1@[::1]:/");
}

// The mount flow with a stubbed server, terminal, sshfs lookup and runner.
struct mountTest : ::testing::Test {
  // `typed` is what the prompt will read. The callbacks capture `this` and look at the fixture's
  // fields when called, so a test can change terminal, sshfsInstalled or childResult after
  // construction.
  explicit mountTest(std::string typed = "") : t(std::move(typed)) {
    t.env["CORVI_TOKEN"] = "tok";
    t.env["HOME"] = t.dir / "home";
    // The port is here to be dropped: expected commands show the host without it and use 2222.
    t.root.host = "https://corvane.test:8443";
    t.a->isTTY = [this] { return terminal; };
    t.a->lookupExecutable = [this](std::string_view name) -> base::Result<std::string> {
      if (!sshfsInstalled) return base::newError("not found");
      return "/usr/bin/" + std::string(name);
    };
    // Records the program followed by its arguments instead of running anything, and returns
    // childResult as the outcome.
    t.a->runLocalCommand = [this](const base::Context&, const std::string& program,
                                  const std::vector<std::string>& args, base::Writer*, base::Writer*) {
      ran.push_back(program);
      ran.insert(ran.end(), args.begin(), args.end());
      return childResult;
    };
    // Defaults a test may not reach or may replace.
    serveTessary(R"({"devSession":{"active":false},"sftp":{"usernameHint":" t1 ","root":"//sites/shop"}})").optional();
    t.transport->on("POST", mountSitePrefix + "dev-session", stubResponse(200, R"({"data":{"active":true}})"))
        .optional();
  }
  // Wraps the given JSON in the "data" envelope. A later call takes the place of the earlier
  // route, which is how tests override the fixture's default reply.
  testsupport::stubTransport::route serveTessary(const std::string& data) {
    return t.transport->on("GET", mountSitePrefix + "tessary", stubResponse(200, R"({"data":)" + data + "}"));
  }
  // The assignment through the base class copies only the shared environment and leaves the mount
  // options at their defaults. The space in the mount point makes any missing quoting visible.
  siteDevMountOptions options(const std::string& siteID = "s1") {
    siteDevMountOptions o;
    static_cast<core::commandEnv&>(o) = t.commandEnv();
    o.siteID = siteID;
    o.mountPoint = "~/mnt/corvane sites";
    return o;
  }
  // What the mount point in options() expands to, given the fixture's HOME.
  std::string mountPoint() { return t.dir / "home/mnt/corvane sites"; }
  bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  testsupport::testApp t;
  bool terminal = true;
  bool sshfsInstalled = true;
  base::Error childResult;
  std::vector<std::string> ran;
};

// Each row trips one check, in the order in which runSitesDevMount makes them. The last has a
// valid ID and fails only for want of a terminal.
TEST_F(mountTest, RefusalsBeforeAnyRequest) {
  struct testCase {
    std::string siteID;
    bool dryRun, json, terminal;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {"", false, true, true, "--json requires --dry-run for site dev mount"},
           {" ", true, true, true, "--json requires an explicit SITE_ID for site dev mount"},
           {"", true, false, false, "SITE_ID is required for non-interactive site dev mount"},
           {"s1", false, false, false, "site dev mount requires an interactive terminal"},
       }) {
    terminal = c.terminal;
    auto o = options(c.siteID);
    o.dryRun = c.dryRun;
    o.jsonOutput = c.json;
    base::Error err = runSitesDevMount(o);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_NE(base::as<core::cliError>(err), nullptr);
  }
  // Holds across all rows, since the transport keeps its record for the whole test.
  EXPECT_TRUE(t.transport->requests().empty());
}

// Runs without a terminal and with a padded ID to show that a dry run accepts both. The second
// half repeats the plan as JSON with an active session and no SFTP hints, so the placeholders
// appear.
TEST_F(mountTest, DryRunPrintsThePlanWithoutTouchingAnything) {
  terminal = false;
  auto o = options(" s1 ");
  o.dryRun = true;
  ASSERT_FALSE(runSitesDevMount(o));
  const std::string mp = mountPoint();
  EXPECT_EQ(t.out.str(),
            "platform: Linux\n"
            "dev session: not active; dry run did not start or extend it\n"
            "mount point: " +
                mp +
                "\n"
                "site root: " +
                mp +
                "/sites/shop\n"
                "sshfs command: sshfs -p 2222 t1@corvane.test:/ '" +
                mp +
                "' -o auto_cache,reconnect\n"
                "dry run: sshfs was not executed\n");
  // The single GET proves that no start request was sent.
  EXPECT_EQ(t.transport->calls(), (std::vector<std::string>{"GET " + mountSitePrefix + "tessary"}));
  EXPECT_FALSE(exists(mp));

  t.out.clear();
  t.env["WSL_DISTRO_NAME"] = "Debian";
  o.jsonOutput = true;
  serveTessary(R"({"devSession":{"active":true}})");
  ASSERT_FALSE(runSitesDevMount(o));
  EXPECT_EQ(t.out.str(), "{\n  \"devSession\": \"active\",\n  \"dryRun\": true,\n  \"mountPoint\": \"" + mp +
                             "\",\n  \"platform\": \"WSL/Linux\",\n  \"siteRoot\": \"" + mp +
                             "/\\u003csite-slug\\u003e\",\n  \"sshfsCommand\": \"sshfs -p 2222 "
                             "'\\u003ctenant-slug\\u003e@corvane.test:/' '" +
                             mp + "' -o auto_cache,reconnect\"\n}\n");
}

// First an inactive session under noStart, then a missing `sshfs`. The second error arises after
// the state was fetched, so one GET is expected.
TEST_F(mountTest, DryRunFailures) {
  auto o = options();
  o.dryRun = true;
  o.noStart = true;
  base::Error err = runSitesDevMount(o);
  EXPECT_EQ(err.message(), "site dev session is not active");

  o.noStart = false;
  sshfsInstalled = false;
  // The first run has already recorded a GET, which would otherwise be counted with the second.
  t.transport->clearRequests();
  err = runSitesDevMount(o);
  EXPECT_EQ(err.message(), "`sshfs` is not installed or not on PATH");
  EXPECT_EQ(
      testsupport::hintsOf(err),
      (std::vector<std::string>{"install sshfs for your Linux distribution, for example `sudo apt install sshfs`"}));
  EXPECT_EQ(t.transport->calls(), (std::vector<std::string>{"GET " + mountSitePrefix + "tessary"}));
}

// Real runs are refused for a bad or blank name, and a dry run is refused for a bad one too. Only
// the dry run with no hint passes, with the placeholder.
TEST_F(mountTest, RefusesUnsafeOrMissingUserNames) {
  struct testCase {
    std::string sftp;
    bool dryRun;
    std::string want;  // empty: accepted
  };
  for (const auto& c : std::vector<testCase>{
           {R"({"usernameHint":"-oProxyCommand=touch x"})", true,
            "site dev mount refused the SFTP user name \"-oProxyCommand=touch x\" from the server"},
           {R"({"usernameHint":"a b"})", false, "site dev mount refused the SFTP user name \"a b\" from the server"},
           {R"({"usernameHint":" "})", false,
            "site dev mount refused: the server sent no SFTP user name for this site"},
           {R"({})", true, ""},
       }) {
    // No "devSession" is sent, so the session reads as inactive. That does not stop these runs, as
    // noStart is off.
    serveTessary(R"({"sftp":)" + c.sftp + "}");
    auto o = options();
    o.dryRun = c.dryRun;
    base::Error err = runSitesDevMount(o);
    EXPECT_EQ(err.message(), c.want) << c.sftp;
    if (!c.want.empty()) {
      EXPECT_NE(base::as<core::cliError>(err), nullptr);
    }
  }
  // A refusal has to come before both the runner and the creation of the directory.
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(exists(mountPoint()));
}

// Capitals and outer spaces show that the answer is normalised before it is compared.
struct confirmedMountTest : mountTest {
  confirmedMountTest() : mountTest(" YES \n") {}
};

TEST_F(confirmedMountTest, StartsTheSessionAsksAndRunsSSHFS) {
  auto o = options();
  // A blank review window has to reach the server as "7d", which the request body below confirms.
  o.reviewWindow = " ";
  ASSERT_FALSE(runSitesDevMount(o));
  // The start request must come first, as the state read afterwards supplies the status in the
  // plan.
  EXPECT_EQ(t.transport->calls(), (std::vector<std::string>{"POST " + mountSitePrefix + "dev-session",
                                                            "GET " + mountSitePrefix + "tessary"}));
  EXPECT_EQ(t.transport->requests()[0].body.value_or(""), R"({"action":"start","reviewWindow":"7d"})");
  const std::string mp = mountPoint();
  // The runner gets the resolved path and the mount point as a single unquoted argument, although
  // the printed command shows quotes.
  EXPECT_EQ(ran, (std::vector<std::string>{"/usr/bin/sshfs", "-p", "2222", "t1@corvane.test:/", mp, "-o",
                                           "auto_cache,reconnect"}));
  struct stat st {};
  ASSERT_EQ(::stat(mp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(t.errOut.str(), "Type yes to run sshfs: ");
  // Only the end is compared, because the plan shown before the prompt goes to the same writer.
  EXPECT_TRUE(t.out.str().ends_with("mounted: " + mp +
                                    "/sites/shop\n"
                                    "preview: corvi sites preview link s1 --mode dev --path / --consumer "
                                    "authenticated --open\n"
                                    "unmount: fusermount3 -u '" +
                                    mp + "'\n"))
      << t.out.str();
}

TEST_F(confirmedMountTest, TheChildsFailureKeepsItsExitStatus) {
  // A wait status holds the exit code in its second byte, so 3 << 8, or 768, means exit status 3.
  childResult = base::makeError<base::ExitStatusError>(3 << 8);
  base::Error err = runSitesDevMount(options());
  EXPECT_EQ(err.message(), "run sshfs: exit status 3");
  // The exit code must survive the "run sshfs" wrapping.
  EXPECT_EQ(core::exitCodeForError(err), 3);
}

// "y" is a likely short answer, which makes it a good check that only the full word is accepted.
struct refusedMountTest : mountTest {
  refusedMountTest() : mountTest("y\n") {}
};

TEST_F(refusedMountTest, AnythingButYesAbortsWithoutADirectory) {
  base::Error err = runSitesDevMount(options());
  EXPECT_EQ(err.message(), "site dev mount aborted");
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(exists(mountPoint()));
}

// The answer is deliberately ambiguous: it is the slug of the second site and the ID of the third.
struct chooserTest : mountTest {
  chooserTest() : mountTest("shop\n") {}
};

TEST_F(chooserTest, TheSitePromptPicksByNumberIDOrSlug) {
  t.transport->on("GET", "/api/v1/cms/sites",
                  stubResponse(200, R"({"data":[{"id":"s0","slug":"blog"},)"
                                    R"({"id":" s1 ","slug":"shop","name":"Shop","isDefault":true},)"
                                    R"({"id":"shop","slug":"other","isActive":false}]})"));
  auto o = options("");
  o.dryRun = true;
  ASSERT_FALSE(runSitesDevMount(o));
  // The padded ID is printed trimmed. The first site has neither flag and shows neither word; only
  // the explicit false gives "inactive".
  EXPECT_EQ(t.errOut.str(),
            "1) blog | slug: blog | id: s0\n"
            "2) Shop | slug: shop | default | id: s1\n"
            "3) other | slug: other | inactive | id: shop\n"
            "Site: ");
  // The second request is for "s1", so the earlier row won although a later one has "shop" as its
  // ID.
  EXPECT_EQ(t.transport->calls(),
            (std::vector<std::string>{"GET /api/v1/cms/sites", "GET " + mountSitePrefix + "tessary"}));
}

TEST_F(mountTest, MountInfo) {
  sitesMountInfoOptions o;
  static_cast<core::commandEnv&>(o) = t.commandEnv();
  o.siteID = "s1";
  // The string in "devSession" would not fit siteDevMountSession; the command must succeed because
  // it reads only "sftp". The name "t 1", which a mount would refuse, is merely quoted here.
  serveTessary(R"({"devSession":"not a record","sftp":{"usernameHint":"t 1","root":"//sites/shop"}})");
  ASSERT_FALSE(runSitesMountInfo(o));
  EXPECT_EQ(t.out.str(),
            "sshfs -p 2222 't 1'@corvane.test:/ ~/mnt/corvane-sites -o auto_cache,reconnect\n"
            "site root after mount: ~/mnt/corvane-sites//sites/shop\n");

  t.out.clear();
  o.json = true;
  // An IPv6 host appears bare in the "host" field but in brackets inside the command.
  t.root.host = "https://[::1]:8443";
  // With an empty reply both the user name and the root come out as placeholders.
  serveTessary("{}");
  ASSERT_FALSE(runSitesMountInfo(o));
  EXPECT_EQ(t.out.str(),
            "{\n  \"host\": \"::1\",\n  \"username\": \"\\u003ctenant-slug\\u003e\",\n"
            "  \"sftpRoot\": \"/\\u003csite-slug\\u003e\",\n  \"mountPoint\": \"~/mnt/corvane-sites\",\n"
            "  \"siteRoot\": \"~/mnt/corvane-sites/\\u003csite-slug\\u003e\",\n"
            "  \"sshfsCommand\": \"sshfs -p 2222 \\u003ctenant-slug\\u003e@[::1]:/ ~/mnt/corvane-sites "
            "-o auto_cache,reconnect\"\n}\n");
}

}  // namespace
}  // namespace corvi::sites
