/*
 * Tests the install helpers one by one and then the commands as a user would run them. The first
 * tests call the source, delivery and selection helpers directly with tables of accepted and
 * refused input. The fixture tests pass whole argument lists through a test app whose transport
 * answers with a stub, then compare the recorded requests. In most tables an empty expected error
 * marks a row that must succeed.
 */
#include "cmd/corvi/sitepackages/install.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_app.h"

namespace corvi::sitepackages {
namespace {

using testsupport::stubResponse;

// Covers trimming as well as the choice between the two kinds of source: blank coordinates beside
// a URL are accepted, while a single real one is refused.
TEST(SiteInstallSource, StoreCoordinateOrDescriptorURL) {
  const std::string both = "--descriptor-url cannot be combined with --publisher, --site or --version";
  const std::string store = "--publisher, --site and --version are required for a Store Site";
  struct testCase {
    std::vector<std::string> flags;  // publisher, site, version, descriptor URL
    // Keys are expected in alphabetical order, because the source is a std::map.
    std::string source;              // encoded, or empty when refused
    // The default lets accepted rows leave the error out.
    std::string err{};
  };
  for (const auto& c : std::vector<testCase>{
           {{" acme ", "shop", " 1.0.0", ""}, R"({"publisher":"acme","site":"shop","type":"store","version":"1.0.0"})"},
           {{" ", "", "\t", " https://x.test/d.json "}, R"({"descriptorUrl":"https://x.test/d.json","type":"external"})"},
           {{"", "", "1.0.0", "https://x.test/d.json"}, "", both},
           {{"acme", "shop", "1.0.0", "http://x.test"}, "", both},
           {{"", "", "", ""}, "", store},
           {{"acme", " ", "1.0.0", " "}, "", store},
       }) {
    auto source = siteInstallSource(c.flags[0], c.flags[1], c.flags[2], c.flags[3]);
    if (c.err.empty()) {
      ASSERT_TRUE(source.ok()) << source.err().message();
      EXPECT_EQ(*base::json::marshal(*source), c.source);
    } else {
      ASSERT_FALSE(source.ok());
      EXPECT_EQ(source.err().message(), c.err);
      // Checks the kind of error too, since equal text alone would not show that it is a cliError.
      EXPECT_NE(base::as<core::cliError>(source.err()), nullptr);
    }
  }
}

// The rows follow the order of checks in readSiteInstallDelivery: combination of flags, UUID,
// size, then shape of the token.
TEST(SiteInstallDelivery, FlagsPurchaseIDAndToken) {
  const siteInstallSourceObject store{{"type", "store"}, {"publisher", "p"}, {"site", "s"}, {"version", "1"}};
  const siteInstallSourceObject external{{"type", "external"}, {"descriptorUrl", "https://x.test"}};
  // Upper case on purpose, to show that the ID is sent as typed and not normalized.
  const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string needsBoth = "commercial Store installation requires --purchase-id and --delivery-token-stdin";
  const std::string unreadable = "Tessary installation token could not be read from stdin";
  const std::string oneLine = "Tessary installation token must contain exactly one non-empty line";
  struct testCase {
    std::string name;
    // Points at one of the two sources above, which outlive the table.
    const siteInstallSourceObject* source;
    std::string purchaseID;
    bool tokenSwitch;
    std::string stdinText;
    // "none" differs from empty: the call succeeded but returned no delivery.
    std::string delivery;  // encoded; "none" for no delivery; empty when refused
    std::string err;
  };
  // Two rows sit on either side of the size limit: 4,096 bytes pass, and the same text plus a line
  // end makes 4,097 and is refused, although trimming would have brought it back to 4,096.
  for (const auto& c : std::vector<testCase>{
           {"no flags", &store, "  ", false, "tok\n", "none", ""},
           {"upper-case id kept", &store, " " + id + " ", true, "  tok-1 \n",
            R"({"purchaseId":")" + id + R"(","token":"tok-1"})", ""},
           {"nil uuid", &store, "00000000-0000-0000-0000-000000000000", true, "t",
            R"({"purchaseId":"00000000-0000-0000-0000-000000000000","token":"t"})", ""},
           {"urn form", &store, "urn:uuid:" + id, true, "t", R"({"purchaseId":"urn:uuid:)" + id + R"(","token":"t"})",
            ""},
           {"4096 bytes", &store, id, true, std::string(4096, 'a'),
            R"({"purchaseId":")" + id + R"(","token":")" + std::string(4096, 'a') + "\"}", ""},
           {"id without switch", &store, id, false, "t", "", needsBoth},
           {"switch without id", &store, "", true, "t", "", needsBoth},
           {"external source", &external, id, true, "t", "", needsBoth},
           {"external source, switch only", &external, "", true, "t", "", needsBoth},
           {"not a uuid", &store, "purchase-1", true, "t", "", "--purchase-id must be a UUID"},
           {"over 4096 bytes", &store, id, true, std::string(4096, 'a') + "\n", "", unreadable},
           {"two lines", &store, id, true, "a\nb\n", "", oneLine},
           {"carriage return", &store, id, true, "a\rb", "", oneLine},
           {"blanks", &store, id, true, " \n\t\n", "", oneLine},
           {"nothing", &store, id, true, "", "", oneLine},
       }) {
    // A fresh app for each row, because a successful call consumes its standard input.
    testsupport::testApp t(c.stdinText);
    auto delivery = readSiteInstallDelivery(*t.a, *c.source, c.purchaseID, c.tokenSwitch);
    // The expected error decides the branch, so a row that wrongly succeeds or fails stops at the
    // ASSERT, before the result or error is accessed.
    if (c.err.empty()) {
      ASSERT_TRUE(delivery.ok()) << c.name << ": " << delivery.err().message();
      EXPECT_EQ(*delivery ? *base::json::marshal(**delivery) : "none", c.delivery) << c.name;
    } else {
      ASSERT_FALSE(delivery.ok()) << c.name;
      EXPECT_EQ(delivery.err().message(), c.err) << c.name;
      EXPECT_NE(base::as<core::cliError>(delivery.err()), nullptr) << c.name;
    }
  }
}

// Guards the order of checks: reading before the flags are accepted would swallow input the caller
// may still need.
TEST(SiteInstallDelivery, RefusedFlagsLeaveStandardInputUnread) {
  testsupport::testApp t("tok\n");
  // A valid ID without the token switch, so the refusal comes from the combination check.
  auto delivery = readSiteInstallDelivery(*t.a, {{"type", "store"}}, "6f9619ff-8b86-d011-b42d-00c04fc964ff", false);
  ASSERT_FALSE(delivery.ok());
  // Getting the whole text back shows that not even one byte was taken.
  auto rest = base::readAll(*t.a->in);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "tok\n");
}

// The same file can pass under one flag and fail under the other, which shows that each flag
// applies its own limit.
TEST(SiteInstallSelection, BoundsDifferByFile) {
  testsupport::TempDir scratch{"install-selection"};
  const std::string kib100 = scratch / "100k.json";
  const std::string kib600 = scratch / "600k.json";
  // The quotes make the file one valid JSON string, so only its size matters. With them it holds
  // 102,402 bytes, above 64 KiB (65,536) and below 512 KiB (524,288).
  testsupport::writeFile(kib100, "\"" + std::string(100 * 1024, 'x') + "\"");
  // 614,402 bytes, above both limits.
  testsupport::writeFile(kib600, "\"" + std::string(600 * 1024, 'x') + "\"");
  struct testCase {
    std::string components;
    std::string themeOptions;
    std::string err;  // empty: "components" added
  };
  for (const auto& c : std::vector<testCase>{
           {"", kib100, ""},
           {kib100, " ", "component selection must be a regular JSON file of at most 64 KiB"},
           {"", kib600, "component selection must be a regular JSON file of at most 512 KiB"},
           {kib100, kib100, "--components-file and --theme-options-file are mutually exclusive"},
       }) {
    sitePackageRequestBody body;
    base::Error err = addSitePackageThemeOptions(body, c.components, c.themeOptions);
    // An accepted row compares the message of an empty error with an empty string.
    EXPECT_EQ(err.message(), c.err) << c.components << " | " << c.themeOptions;
    // A refused file must not leave a "components" key behind.
    EXPECT_EQ(body.count("components"), c.err.empty() ? 1u : 0u);
  }
  // Blank paths count as not given: no error, and the body stays empty.
  sitePackageRequestBody none;
  EXPECT_FALSE(addSitePackageThemeOptions(none, " ", ""));
  EXPECT_TRUE(none.empty());
}

// Runs real command lines against a stubbed transport. Standard input holds a single token, so
// only one command per fixture can read it.
struct installCommand : ::testing::Test {
  testsupport::testApp t{"install-token\n"};

  installCommand() {
    t.groups = {testsupport::groupOf("sites", {newSitesCatalogCommand, newSitesInstallCommand})};
    // The session token comes from the environment, so no stored login is needed.
    t.env["CORVI_TOKEN"] = "tok";
    // Answers every request alike, so a test tells commands apart by what they sent.
    t.transport->setFallback(stubResponse(200, R"({"ok":true})"));
  }
  base::Error run(std::vector<std::string> args) {
    // Puts the shared start before the row's arguments, so a row lists only what follows "sites".
    args.insert(args.begin(), {"--host", "https://corvane.test", "sites"});
    return t.run(args);
  }
};

// Ties each command line to one exact method, path and body. The rows also show what is trimmed
// and what is not: the digest loses its blanks, the run ID keeps them.
TEST_F(installCommand, RequestsAndBodies) {
  const std::string site = "/api/v1/cms/sites/s1/";
  const std::string store = R"("source":{"publisher":"acme","site":"shop","type":"store","version":"1.0.0"})";
  const std::vector<std::string> coordinate = {"--publisher", "acme", "--site", "shop", "--version", "1.0.0"};
  // The head is taken by value, so it can be extended and returned while the shared coordinate
  // list stays unchanged.
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct testCase {
    std::vector<std::string> args;
    std::string call;
    std::string body;  // empty: none
  };
  // Just one row uses --delivery-token-stdin; a second would find the input already consumed, as
  // all rows share one app.
  for (const auto& c : std::vector<testCase>{
           {{"catalog", "--json"}, "GET /api/v1/cms/site-packages/catalog", ""},
           {with({"install", "plan", "s1"}, coordinate), "POST " + site + "site-package-installations/plan",
            "{" + store + "}"},
           {{"install", "plan", "s1", "--descriptor-url", "https://x.test/r.json", "--publisher", " "},
            "POST " + site + "site-package-installations/plan",
            R"({"source":{"descriptorUrl":"https://x.test/r.json","type":"external"}})"},
           {with({"install", "apply", "s1", "--plan-digest", " sha256:ab "}, coordinate),
            "POST " + site + "site-package-installations", R"({"planDigest":"sha256:ab",)" + store + "}"},
           {with({"install", "apply", "s1", "--plan-digest", "d", "--purchase-id", "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                  "--delivery-token-stdin"},
                 coordinate),
            "POST " + site + "site-package-installations",
            R"({"delivery":{"purchaseId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","token":"install-token"},)"
            R"("planDigest":"d",)" +
                store + "}"},
           {{"install", "status", "s1"}, "GET " + site + "site-package-installation", ""},
           {{"install", "status", "s1", "--run"}, "GET " + site + "site-package-run", ""},
           {{"install", "resume", "s1", " run 1 "}, "POST " + site + "site-package-run/resume", R"({"runId":" run 1 "})"},
           {{"install", "abort", "s1", "r<&>"}, "POST " + site + "site-package-run/abort",
            R"({"runId":"r\u003c\u0026\u003e"})"},
       }) {
    // Requests and output pile up in the shared app, so both are cleared before each row.
    t.transport->clearRequests();
    t.out.clear();
    base::Error err = run(c.args);
    ASSERT_FALSE(err) << c.args[1] << ": " << err.message();
    // Compares the whole list, so an extra request fails the test as well.
    ASSERT_EQ(t.transport->calls(), std::vector<std::string>{c.call});
    const auto& req = t.transport->last();
    EXPECT_EQ(req.body.value_or(""), c.body) << c.call;
    // A request without a body must not carry a content type.
    EXPECT_EQ(testsupport::headerOf(req.header, "Content-Type"), c.body.empty() ? "" : "application/json");
    EXPECT_EQ(testsupport::headerOf(req.header, "Accept"), "application/json");
    // The response body has to come out byte for byte, with no line end added.
    EXPECT_EQ(t.out.str(), R"({"ok":true})") << c.call;
  }
}

// Each row must fail on local checks alone; a request that slipped through would get the stub's
// success answer.
TEST_F(installCommand, LocalChecksComeBeforeAnyRequest) {
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // The row with ".." as the site ID leaves its message open and only requires an error, so the
  // wording of the path check can change freely.
  for (const auto& c : std::vector<testCase>{
           {{"catalog", "--json", "--summary"}, "--json cannot be combined with --summary"},
           {{"install", "plan", "s1"}, "--publisher, --site and --version are required for a Store Site"},
           // The digest is checked before the source flags.
           {{"install", "apply", "s1", "--plan-digest", "  "}, "--plan-digest is required; run sites install plan first"},
           {{"install", "plan", "s1", "--descriptor-url", "https://x.test", "--delivery-token-stdin"},
            "commercial Store installation requires --purchase-id and --delivery-token-stdin"},
           {{"install", "plan", "..", "--descriptor-url", "https://x.test"}, ""},
       }) {
    base::Error err = run(c.args);
    ASSERT_TRUE(err) << c.args[1];
    if (!c.err.empty()) {
      EXPECT_EQ(err.message(), c.err);
    }
  }
  // Checked once after the loop, so it covers all rows together.
  EXPECT_TRUE(t.transport->requests().empty());
}

}  // namespace
}  // namespace corvi::sitepackages
