// `pim` and `pim-readiness` against the fake server: each diagnostic's text
// and raw form, the request bodies of the rebuilds and media jobs, and the
// local refusals that send nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A stored tenant profile with a cookie name of its own and a token from the environment.
struct pimFixture : corviProcessTest {
  pimFixture() {
    // The tenant is stored with blanks around it. The snippet rebuild bodies expect it as "t-1",
    // so the command has to trim it.
    writeConfig(R"({"activeProfile":"ops","profiles":{"ops":{"baseUrl":")" + server.url() +
                R"(","cookieName":"ops-cookie","activeTenantId":" t-1 "}}})");
    leadingArgs = {"--profile", "ops"};
    useToken("tok-1");
  }
  // Commands outside the `pim` group, such as pim-readiness, go through run() with all their
  // words.
  RunResult runPIM(std::vector<std::string> args, std::optional<std::string> stdinData = std::nullopt) {
    args.insert(args.begin(), "pim");
    return run(std::move(args), std::move(stdinData));
  }
};

TEST_F(pimFixture, DiagnosticsPrintTheirReportOrTheRawAnswer) {
  struct diagnosticCase {
    std::vector<std::string> args;
    std::string path;    // raw, as sent
    std::string query;   // raw, as sent
    std::string data;    // the answer's data member
    std::string text;    // the default report
  };
  // The fragment has no braces, so a case can put its own members before it. The media check has
  // no reasonKey, and its report line ends after the status.
  const std::string checks =
      R"("status":"blocked","primaryReasonKey":"no_route","checks":[{"key":"route","status":"fail","reasonKey":"no_route"},{"key":"media","status":"pass"}])";
  // An id is trimmed and then escaped as one path segment: " SKU A/B " becomes SKU%20A%2FB, so its
  // slash cannot add a segment. In the query a blank becomes + and an ampersand %26. Parameters
  // are sorted by name whatever the order of the flags, and a blank --snippets sends none.
  const diagnosticCase cases[] = {
      {{"variants", "public-readiness", " SKU A/B ", "--site", " s-1 ", "--snippets", " a,b "},
       "/api/v1/pim/variants/SKU%20A%2FB/public-readiness", "siteId=s-1&snippets=a%2Cb",
       R"({"media":{"status":"partial","productAssetCount":2,"releasedImageAssetCount":1,"releasedPublicImageAssetCount":0,"primaryPurposeAssigned":true,"purposeKeys":["primary","","gallery"]},)" +
           checks + "}",
       "media: partial\nmedia assets: total=2 releasedImages=1 releasedPublicImages=0 primary=true projected=false\n"
       "purposes: primary,gallery\nstatus: blocked\nreason: no_route\nroute | fail | no_route\nmedia | pass\n"},
      {{"variants", "inspect", "V1", "--sales-channel-id", "c-1", "--locale", "de-DE", "--snippets", " "},
       "/api/v1/pim/variants/V1/inspect", "locale=de-DE&salesChannelId=c-1",
       R"({"variant":{"sku":"S1","id":"V1"},"productRoute":{"path":"/de/p/s","routeId":"R1","variantId":"V1"},)" +
           checks + "}",
       "status: blocked\nreason: no_route\nvariant: S1 | V1\nroute: /de/p/s | route=R1 | variantId=V1 | canonical=-\n"
       "status: blocked\nreason: no_route\nroute | fail | no_route\nmedia | pass\n"},
      {{"snippets", "status", "V1", "--sales-channel-id", "c 1", "--locale", "de", "--snippets", "card"},
       "/api/v1/pim/variants/V1/snippets/status", "locale=de&salesChannelId=c+1&snippets=card",
       R"({"status":"stale","items":[{"name":"card","status":"stale","artifactState":"old","reasonKey":"r","publicUrl":"/s/c"}]})",
       "status: stale\ncard | stale | old | r | /s/c\n"},
      {{"publication", "diagnose", "V1", "--sales-channel-id", " c&1 "},
       "/api/v1/pim/variants/V1/publication-diagnostics", "salesChannelId=c%261", "{" + checks + "}",
       "status: blocked\nreason: no_route\nroute | fail | no_route\nmedia | pass\n"},
      {{"attributes", "matrix", "--attribute-set", " shirt set "}, "/api/v1/pim/attribute-sets/matrix",
       "attributeSet=shirt+set",
       R"({"attributeSet":{"key":"shirts"},"rows":[{"attributeKey":"size","groupKey":"fit","unitCode":"cm","dataType":"number","required":true,"variantAxis":false,"filterable":true,"searchable":false}]})",
       "attribute set: shirts\nsize | group fit | unit cm | type number | required true | axis false | filterable true | "
       "searchable false\n"},
  };
  for (const auto& c : cases) {
    const std::string body = jsonEnvelope(200, c.data);
    server.on("GET", c.path, Response{200, "application/json", body});
    // Clearing here lets the count below cover just the two runs of this case.
    server.clearRequests();
    auto text = runPIM(c.args);
    ASSERT_EQ(text.exitCode, 0) << c.path << ": " << text.err;
    // The reports fill gaps: an absent projected flag prints as false, an absent canonical path as
    // a dash, and the empty purpose key is dropped. Inspect prints status and reason twice, once
    // ahead of the variant and again above the checks.
    EXPECT_EQ(text.out, c.text) << c.path;
    std::vector<std::string> raw = c.args;
    raw.push_back("--json");
    auto json = runPIM(raw);
    ASSERT_EQ(json.exitCode, 0) << c.path << ": " << json.err;
    // The whole envelope is compared, so the raw form has to print the answer as it came.
    EXPECT_EQ(json.out, body) << c.path;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << c.path;
    // Both forms must ask for the same thing, with the cookie name taken from the profile and not
    // the default one.
    for (const auto& r : seen) {
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.rawQuery, c.query) << c.path;
      EXPECT_EQ(r.cookie("ops-cookie"), "tok-1");
      EXPECT_EQ(r.header("Accept"), "application/json");
    }
  }
}

TEST_F(pimFixture, RouteTestsSendThePathFileAsWritten) {
  // The fake answer does not depend on the paths sent, so the report and the request body are
  // checked separately.
  server.on("POST", "/api/v1/pim/routes/test",
            jsonResponse(200, R"({"results":[{"path":"/de/p/shirt","kind":"product","status":"matched",)"
                              R"("productRoute":{"routeId":"R1","variantId":"V1"}},)"
                              R"({"path":"/x","kind":"unknown","status":"missing","reasonKey":"no_route"}]})"));
  // Line ends are removed, a carriage return included, and blank lines and comments are dropped,
  // even an indented comment. Blanks around a path stay and a repeated path is kept, so these five
  // lines give three paths.
  writeFile(sandbox.path("paths.txt"), "/de/p/shirt\r\n  /spaced  \n\n   # comment\n/de/p/shirt\n");
  auto r = runPIM({"routes", "test", "--site", " s-1 ", "--input", sandbox.path("paths.txt"), "--locale", " de "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A result with a productRoute prints the parts of that route; the one without prints its
  // reasonKey.
  EXPECT_EQ(r.out, "/de/p/shirt | product | matched | route=R1 | variantId=V1 | canonical=-\n"
                   "/x | unknown | missing | no_route\n");
  auto req = server.requests().at(0);
  // Unlike the query values of the diagnostics, --site and --locale go out with their blanks. The
  // body is compared as text, so the alphabetical order of its members counts too.
  EXPECT_EQ(req.body, R"({"locale":" de ","paths":["/de/p/shirt","  /spaced  ","/de/p/shirt"],"siteId":" s-1 "})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-Corvane-CSRF"), "1");

  // Standard input, an empty list, no locale; the raw answer with --json.
  server.clearRequests();
  server.on("POST", "/api/v1/pim/routes/test", jsonResponse(200, R"({"results":[]})"));
  // A list that holds only comments is not refused: the request goes out with an empty array.
  // Without --locale the body has no locale member, rather than an empty one.
  auto empty = runPIM({"routes", "test", "--site", "s-1", "--input", "-"}, "# nothing\n\n");
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "no route test results\n");
  EXPECT_EQ(server.requests().at(0).body, R"({"paths":[],"siteId":"s-1"})");
  auto raw = runPIM({"routes", "test", "--site", "s-1", "--input", "-", "--json"}, "/a\n");
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, jsonEnvelope(200, R"({"results":[]})"));
}

// Bad input never reaches the server; the checks run before the session
// is read, except the ones that need the profile.
TEST_F(pimFixture, LocalRefusalsSendNothing) {
  struct refusalCase {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string inspect = "fatal: --sales-channel-id is required\nhint: pass the sales channel UUID\n";
  // A blank value counts as a missing one, and so does an --asset-id list of nothing but commas
  // and blanks. Adding --json does not change the message. `variants snippets rebuild` knows no
  // --resource-type; it sends "variant" by itself, as the test of the bodies shows.
  const refusalCase cases[] = {
      {{"variants", "public-readiness", "V1"},
       "fatal: --site is required\nhint: pass the site UUID for the public storefront scope\n"},
      {{"variants", "inspect", "V1", "--locale", "de"}, inspect},
      {{"variants", "inspect", "V1", "--sales-channel-id", "c", "--locale", " "},
       "fatal: --locale is required\nhint: pass the storefront locale, for example de-DE\n"},
      {{"snippets", "status", "V1", "--sales-channel-id", "c"},
       "fatal: --locale is required\nhint: pass the snippet locale, for example de-DE\n"},
      {{"publication", "diagnose", "V1", "--sales-channel-id", "  ", "--json"}, inspect},
      {{"routes", "test", "--input", "-"},
       "fatal: --site is required\nhint: pass the site UUID for the public storefront scope\n"},
      {{"routes", "test", "--site", "s"},
       "fatal: --input is required for route tests\nhint: pass a newline-separated path file, or use - for stdin\n"},
      {{"attributes", "matrix", "--attribute-set", " "},
       "fatal: --attribute-set is required\nhint: pass an attribute set key, slug, or UUID\n"},
      {{"assets", "public-media", "rebuild", "--asset-id", " , ", "--purpose", "primary"},
       "fatal: --variant or --asset-id is required\nhint: pass a product variant SKU/UUID or one or more product "
       "asset UUIDs\n"},
      {{"assets", "public-media", "publish", "--variant", " ", "--json"},
       "fatal: --variant or --asset-id is required\nhint: pass a product variant SKU/UUID or one or more product "
       "asset UUIDs\n"},
      {{"variants", "inspect", " ", "--sales-channel-id", "c", "--locale", "de"},
       "fatal: VARIANT_ID_OR_SKU must not be blank\nhint: pass the product variant UUID or SKU\n"},
      {{"snippets", "rebuild", "--resource-type", "catalog-product"},
       "fatal: --resource-type must be variant or catalog_product\n"},
      {{"snippets", "rebuild"}, "fatal: required flag(s) \"resource-type\" not set\n"},
      {{"variants", "snippets", "rebuild", "--json", "--summary"}, "fatal: --json cannot be combined with --summary\n"},
      {{"variants", "snippets", "rebuild", "--resource-type", "variant"}, "fatal: unknown flag: --resource-type\n"},
      {{"variants", "inspect"}, "fatal: accepts 1 arg(s), received 0\n"},
      {{"publication", "diagnose", "a", "b", "--sales-channel-id", "c"}, "fatal: accepts 1 arg(s), received 2\n"},
      {{"variants", "export", "--format", "yaml"},
       "fatal: unsupported export format\nhint: use --format table, --format json, or --format csv\n"},
  };
  for (const auto& c : cases) {
    auto r = runPIM(c.args);
    // The failure labels read args[0] and args[1], so each case needs at least two words.
    EXPECT_EQ(r.exitCode, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }
  // Ids that would leave the variant they name, on both output paths.
  for (const std::string id : {".", "..", " .. "}) {
    // Trimming turns " .. " into ".." as well. In a URL such a segment is resolved away:
    // /pim/variants/../public-readiness becomes /pim/public-readiness, which is no longer below a
    // variant.
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"variants", "public-readiness", id, "--site", "s"};
      if (json) args.push_back("--json");
      auto r = runPIM(args);
      EXPECT_EQ(r.exitCode, 1) << id;
      EXPECT_THAT(r.err, HasSubstr("segment, which would leave the resource it names")) << id;
    }
  }
  auto readiness = run({"pim-readiness", "rebuild", "--json", "--summary"});
  EXPECT_EQ(readiness.err, "fatal: --json cannot be combined with --summary\n");
  // Nothing clears the recorded requests in this test, so this one count covers all its runs.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(pimFixture, SnippetRebuildBodiesCarryTheStoredTenant) {
  const std::string path = "/api/v1/system/snippets/rebuild";
  // The token member is what the --redact run below has to mask.
  server.on("POST", path, jsonResponse(202, R"({"jobId":"j-1","token":"secret-value"})"));
  struct bodyCase {
    std::vector<std::string> args;
    std::string body;
  };
  const bodyCase cases[] = {
      {{"variants", "snippets", "rebuild"}, R"({"tenantId":"t-1","resourceType":"variant","scope":{}})"},
      {{"snippets", "rebuild", "--resource-type", " Catalog_Product ", "--locale", " de-DE ", "--sales-channel-id",
        "c<1>", "--force"},
       R"({"tenantId":"t-1","resourceType":"catalog_product","scope":{"locale":"de-DE","salesChannelId":"c\u003c1\u003e"},"force":true})"},
      {{"snippets", "rebuild", "--resource-type", "variant", "--locale", "de-DE"},
       R"({"tenantId":"t-1","resourceType":"variant","scope":{"locale":"de-DE"}})"},
  };
  for (const auto& c : cases) {
    server.clearRequests();
    auto r = runPIM(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // rfind from position 0 can match only at the very start, so this is a prefix test that leaves
    // the rest of the summary open.
    EXPECT_EQ(r.out.rfind("Method: POST\nURL: " + server.url(path) + "\nStatus: 202 Accepted\n", 0), 0u) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("j-1"))) << "the summary, not the body";
    auto req = server.requests().at(0);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.cookie("ops-cookie"), "tok-1");
    EXPECT_EQ(req.header("X-Corvane-CSRF"), "1");
  }

  // The raw answer, a saved one, a masked one.
  auto raw = runPIM({"variants", "snippets", "rebuild", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, jsonEnvelope(202, R"({"jobId":"j-1","token":"secret-value"})"));
  // With --save the answer goes to the file, whole and unmasked, and standard output stays empty.
  auto saved = runPIM({"variants", "snippets", "rebuild", "--json", "--save", sandbox.path("out/answer.json")});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_EQ(saved.out, "");
  EXPECT_EQ(readFile(sandbox.path("out/answer.json")), jsonEnvelope(202, R"({"jobId":"j-1","token":"secret-value"})"));
  // Even without --json, --redact prints the body in place of the summary: the job id, which the
  // summary runs must not show, appears here, while the token's value does not.
  auto masked = runPIM({"variants", "snippets", "rebuild", "--redact"});
  ASSERT_EQ(masked.exitCode, 0) << masked.err;
  EXPECT_THAT(masked.out, Not(HasSubstr("secret-value")));
  EXPECT_THAT(masked.out, HasSubstr("j-1"));
}

TEST_F(pimFixture, SnippetRebuildNeedsAStoredProfileWithItsTenant) {
  struct tenantCase {
    std::vector<std::string> args;
    std::string config;
    std::string err;
  };
  const std::string stored = R"({"profiles":{"ops":{"baseUrl":")" + server.url() + R"(","activeTenantId":"t-1"}}})";
  // The fixture puts --profile ops first, and a later --profile replaces it. A host given by flag
  // is not enough, since the tenant has to come from a stored profile. --tenant-id does not
  // override the stored tenant but must agree with it, and a blank stored tenant counts as none.
  const tenantCase cases[] = {
      {{"--profile", "other", "--host", server.url()}, stored,
       "fatal: profile not found\nhint: run `corvi login` or select a configured tenant alias with `--tenant`\n"},
      {{"--tenant-id", "t-2"}, stored, "fatal: profile active tenant mismatch: expected t-2, got t-1\n"},
      {{}, R"({"profiles":{"ops":{"baseUrl":")" + server.url() + R"(","activeTenantId":"  "}}})",
       "fatal: active tenant is not configured for this profile\nhint: run `corvi login` or select a tenant alias with "
       "`--tenant`\n"},
      // The resource type is judged first, the summary conflict after the tenant.
      {{"--resource-type", "x"}, R"({"profiles":{}})", "fatal: --resource-type must be variant or catalog_product\n"},
      {{"--json", "--summary", "--profile", "nobody"}, stored,
       "fatal: profile not found\nhint: run `corvi login` or select a configured tenant alias with `--tenant`\n"},
  };
  for (const auto& c : cases) {
    writeConfig(c.config);
    std::vector<std::string> args = {"snippets", "rebuild"};
    // The expected message decides whether a valid type is added. A case whose message names
    // resource-type has to bring its own flag.
    if (c.err.find("resource-type") == std::string::npos) args.insert(args.end(), {"--resource-type", "variant"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runPIM(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(pimFixture, PublicMediaAndReadinessBodies) {
  server.on("POST", "/api/v1/pim/product-assets/public-media/rebuild",
            jsonResponse(200, R"({"status":"accepted","queued":1,"alreadyRunning":0,)"
                              R"("jobs":[{"assetId":"a","status":"queued","jobId":"j"}],"skipped":[{"reasonKey":"none"}]})"));
  server.on("POST", "/api/v1/pim/product-assets/public-media/publish",
            jsonResponse(200, R"({"status":"ok","published":2,"alreadyPublic":0,"queued":0,"alreadyRunning":1})"));
  server.on("POST", "/api/v1/pim/readiness/rebuild", jsonResponse(202, R"({"queued":true})"));
  struct jobCase {
    std::vector<std::string> args;
    std::string path;
    std::string body;
    std::string out;  // empty: the request summary
  };
  // The ids of all --asset-id flags are split at commas, trimmed and freed of repeats in order of
  // first appearance: "a,b", " b " and "c" give a, b, c. --variant may be combined with them.
  // Flags that are not given leave no member behind, down to {} for a plain readiness rebuild.
  const jobCase cases[] = {
      {{"pim", "assets", "public-media", "rebuild", "--variant", " SKU-1 "},
       "/api/v1/pim/product-assets/public-media/rebuild", R"({"variantRef":"SKU-1"})",
       "status: accepted\nqueued: 1\njob: a | queued | j\nskipped: none\n"},
      {{"pim", "assets", "public-media", "rebuild", "--asset-id", "a,b", "--asset-id", " b ", "--asset-id", "c",
        "--purpose", " primary ", "--force"},
       "/api/v1/pim/product-assets/public-media/rebuild",
       R"({"assetIds":["a","b","c"],"purposeKey":"primary","force":true})",
       "status: accepted\nqueued: 1\njob: a | queued | j\nskipped: none\n"},
      {{"pim", "assets", "public-media", "publish", "--variant", "V", "--asset-id", "a"},
       "/api/v1/pim/product-assets/public-media/publish", R"({"variantRef":"V","assetIds":["a"]})",
       "status: ok\npublished: 2\nqueued: 0\nalreadyRunning: 1\n"},
      {{"pim-readiness", "rebuild"}, "/api/v1/pim/readiness/rebuild", "{}", ""},
      {{"pim-readiness", "rebuild", "--snapshot", "--snapshot-key", " weekly ", "--sales-channel-id", " c ",
        "--family-id", " f "},
       "/api/v1/pim/readiness/rebuild",
       R"({"snapshot":true,"snapshotKey":"weekly","salesChannelId":"c","familyId":"f"})", ""},
  };
  for (const auto& c : cases) {
    server.clearRequests();
    // The cases carry their full command words, because two top-level commands share this loop.
    auto r = run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out.rfind("Method: POST\nURL: " + server.url(c.path) + "\nStatus: 202 Accepted\n", 0), 0u) << r.out;
    } else {
      // The queued count is printed even when it is 0, as in the publish case, while an
      // alreadyRunning or alreadyPublic of 0 is left out.
      EXPECT_EQ(r.out, c.out);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().at(0).path, c.path);
    EXPECT_EQ(server.requests().at(0).body, c.body);
  }
  auto raw = run({"pim-readiness", "rebuild", "--json"});
  EXPECT_EQ(raw.out, jsonEnvelope(202, R"({"queued":true})"));
}

TEST_F(pimFixture, FailedAnswersExitOneOnBothPaths) {
  // "nope" and the error code reach the user only in the raw form; the text form prints a message
  // and hint of its own for a 403.
  const std::string body = jsonEnvelope(403, "null", "nope", "PIM_FORBIDDEN");
  server.on("GET", "/api/v1/pim/variants/V1/publication-diagnostics", Response{403, "application/json", body});
  auto text = runPIM({"publication", "diagnose", "V1", "--sales-channel-id", "c"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err,
            "fatal: API request is not allowed for the selected session\nhint: use a profile with the required "
            "permissions for this operation\n");
  // With --json the answer is printed although the run fails, so a caller can still read the error
  // code from it.
  auto raw = runPIM({"publication", "diagnose", "V1", "--sales-channel-id", "c", "--json"});
  EXPECT_EQ(raw.exitCode, 1);
  EXPECT_EQ(raw.out, body) << "the runner prints the answer first";

  // A blank answer prints the status line with nothing after it.
  server.on("GET", "/api/v1/pim/variants/V2/publication-diagnostics", Response{200, "application/json", " "});
  auto blank = runPIM({"publication", "diagnose", "V2", "--sales-channel-id", "c"});
  ASSERT_EQ(blank.exitCode, 0) << blank.err;
  // A body of one blank is not taken as a JSON error. The report is made from empty values, and
  // the line keeps the blank after its colon.
  EXPECT_EQ(blank.out, "status: \n");
}

// Server text cannot drive the terminal it is shown on; a pipe gets it as sent.
TEST_F(pimFixture, ReportsOnATerminalDefuseControlCharacters) {
  // The JSON escapes decode to real control bytes: ESC [2J clears a terminal's screen and 07 rings
  // its bell.
  server.on("GET", "/api/v1/pim/variants/V1/publication-diagnostics",
            jsonResponse(200, R"({"status":"ok\u001b[2J","checks":[{"key":"a\u0007","status":"pass"}]})"));
  // The list names `pim` itself because it goes to options() and run(), not to runPIM().
  const std::vector<std::string> args = {"pim", "publication", "diagnose", "V1", "--sales-channel-id", "c"};
  PtySession s(corviPtyOptions(sandbox, options(args, std::nullopt, {{"LANG", "C"}})));
  RunResult tty = s.wait();
  ASSERT_EQ(tty.exitCode, 0) << tty.terminal;
  // Each control byte becomes one question mark and the characters after it stay, so the clear
  // sequence reads ?[2J.
  EXPECT_THAT(tty.terminal, HasSubstr("status: ok?[2J"));
  EXPECT_THAT(tty.terminal, HasSubstr("a? | pass"));
  // The whole terminal output is searched, so the command may not write escape sequences of its
  // own in this run either.
  EXPECT_EQ(tty.terminal.find('\x1b'), std::string::npos);
  auto piped = run(args);
  // A hex escape in C++ takes every hex digit that follows it; here the bracket and the blank end
  // the two escapes.
  EXPECT_EQ(piped.out, "status: ok\x1b[2J\na\x07 | pass\n");
}

TEST_F(pimFixture, GroupsPrintTheirHelp) {
  // A group named without a subcommand prints its help and exits with 0; it is not treated as an
  // incomplete command.
  for (const auto& group : std::vector<std::vector<std::string>>{
           {"pim"}, {"pim", "variants"}, {"pim", "variants", "snippets"}, {"pim", "routes"}, {"pim", "snippets"},
           {"pim", "publication"}, {"pim", "attributes"}, {"pim", "assets"}, {"pim", "assets", "public-media"},
           {"pim-readiness"}}) {
    auto r = run(group);
    EXPECT_EQ(r.exitCode, 0) << group.back() << r.err;
    EXPECT_THAT(r.out, HasSubstr("Available Commands:")) << group.back();
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
