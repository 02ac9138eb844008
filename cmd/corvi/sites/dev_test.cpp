/*
 * Exercises the dev-session, preview-link and preview-target commands at two levels. The table
 * tests call the helpers directly: target decoding, path normalising, the anonymous check, the
 * request body and the expiry decoding. The devTest cases run whole commands against a stubbed
 * transport and check the requests sent, the text printed and the URLs handed to the opener.
 * Within one test body this state piles up: stubs stay until the same route is registered again,
 * and output, recorded requests and opened URLs stay until cleared.
 */
#include "cmd/corvi/sites/dev.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/sites/preview.h"
#include "tests/support/test_app.h"

namespace corvi::sites {
namespace {

using testsupport::stubResponse;

// The stubs are registered under this prefix, so its "s1" must match the default site ID in
// devTest::options.
const std::string devSitePrefix = "/api/v1/cms/sites/s1/";

// Members that are not strings turn into text instead of failing the decode: null reads "<nil>",
// 12 reads "12" and 1500000 reads "1.5e+06". An element that is not an object is dropped, so the
// three elements here give two targets.
TEST(PreviewTargetsFromTessaryAnswer, ReadsTargetsAsPlainTextAndSkipsOtherShapes) {
  auto targets = previewTargetsFromTessaryAnswer(base::json::Value::parse(R"({"data":{"previewHandoff":{"publicTargets":[
      {"translationKey":"home","locale":"de","title":"Start","path":"/de"},
      "skipped",
      {"translationKey":null,"locale":12,"title":true,"path":1500000}]}}})"));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].TranslationKey, "home");
  EXPECT_EQ(targets[0].Path, "/de");
  EXPECT_EQ(targets[1].TranslationKey, "<nil>");
  EXPECT_EQ(targets[1].Locale, "12");
  EXPECT_EQ(targets[1].Title, "true");
  EXPECT_EQ(targets[1].Path, "1.5e+06");

  // Each shape has the wrong type at one step of the way down: the root, data, previewHandoff,
  // then publicTargets. All of them give an empty list rather than an error.
  for (const char* shape : {R"([])", R"({"data":[]})", R"({"data":{"previewHandoff":[]}})",
                            R"({"data":{"previewHandoff":{"publicTargets":{}}}})"}) {
    EXPECT_TRUE(previewTargetsFromTessaryAnswer(base::json::Value::parse(shape)).empty()) << shape;
  }
}

TEST(NormalizeSitePreviewPath, Table) {
  struct testCase {
    std::string path;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {"", "/"},
           {"   ", "/"},
           {"/", "/"},
           {" /about ", "/about"},
           {"about", "/about"},
           {"https://shop.example/x", "/"},
           {"http://shop.example", "/"},
           {"HTTPS://shop.example/x", "/HTTPS://shop.example/x"},
           {"//double", "//double"},
       }) {
    EXPECT_EQ(normalizeSitePreviewPath(c.path), c.want) << c.path;
  }
}

// Both sides are normalised before they are compared, so the target " about " accepts "about" as
// well as "/about". Case still counts: "/shop" does not match "/Shop". An empty target list has
// its own message, whatever the path is.
TEST(ValidateAnonymousPreviewTarget, Table) {
  const std::string none = "anonymous preview links require at least one public target from the site tessary";
  // Takes the path already quoted, so each row spells out the expected escaping. The message shows
  // the normalised path, which is why news"x is reported with a leading slash.
  auto notPublic = [](const std::string& quoted) {
    return "anonymous preview path " + quoted +
           " is not a public site target; choose one of the tessary previewHandoff.publicTargets paths";
  };
  const std::vector<siteTessaryPreviewTarget> targets{{.Path = " about "}, {.Path = "/Shop"}, {.Path = ""}};
  struct testCase {
    std::string path;
    std::vector<siteTessaryPreviewTarget> targets;
    std::string want;  // empty: accepted
  };
  for (const auto& c : std::vector<testCase>{
           {"/about", {}, none},
           {"/about", targets, ""},
           {"about", targets, ""},
           {"/shop", targets, notPublic(R"("/shop")")},
           {"/Shop", targets, ""},
           {"https://elsewhere.example/", targets, ""},  // the blank target stands for "/"
           {"/", {{.Path = "https://shop.example/"}}, ""},
           {"news\"x", {{.Path = "/about"}}, notPublic(R"("/news\"x")")},
       }) {
    EXPECT_EQ(validateAnonymousPreviewTarget(c.path, c.targets).message(), c.want) << c.path;
  }
}

TEST(SitePreviewLinkBody, Table) {
  struct testCase {
    sitePreviewLinkOptions options;
    std::string want;
  };
  for (
      const auto& c : std::vector<testCase>{
          {{}, R"({"consumer":"authenticated","mode":"dev","redirectPath":"/","reviewWindow":"7d"})"},
          {{.mode = " preview ",
          .consumer = " anonymous ",
          .host = "  ",
          .redirectPath = " a&b ",
          .reviewWindow = "21d"},
           R"({"consumer":"anonymous","mode":"preview","redirectPath":"a\u0026b","reviewWindow":"21d"})"},
          {{.host = " shop.example "},
           R"({"consumer":"authenticated","host":"shop.example","mode":"dev","redirectPath":"/","reviewWindow":"7d"})"},
      }) {
    EXPECT_EQ(sitePreviewLinkBody(c.options), c.want);
  }
}

// The expiry is parsed as a timestamp and formatted again, so its text can change slightly: the
// fraction .250 comes back as .25. The offset is kept and not converted to UTC. A missing or null
// value gives the zero time of year 1, while other text or a number fails the whole decode.
TEST(SitePreviewLinkResponse, ExpiresAtKeepsItsTextForm) {
  struct testCase {
    std::string data;
    std::string wantExpiresAt;  // empty: the decode fails
  };
  for (const auto& c : std::vector<testCase>{
           {R"({})", "0001-01-01T00:00:00Z"},
           {R"({"expiresAt":null})", "0001-01-01T00:00:00Z"},
           {R"({"expiresAt":"2026-03-01T10:00:00Z"})", "2026-03-01T10:00:00Z"},
           {R"({"expiresAt":"2026-03-01T10:00:00.250+02:00"})", "2026-03-01T10:00:00.25+02:00"},
           {R"({"expiresAt":"2026-03-01T10:00:00-05:30"})", "2026-03-01T10:00:00-05:30"},
           {R"({"expiresAt":"next week"})", ""},
           {R"({"expiresAt":17})", ""},
       }) {
    sitePreviewLinkResponse link;
    base::Error err = base::json::unmarshal(c.data, link);
    if (c.wantExpiresAt.empty()) {
      EXPECT_TRUE(err) << c.data;
      continue;
    }
    ASSERT_FALSE(err) << c.data << ": " << err.message();
    EXPECT_EQ(link.ExpiresAt.formatRFC3339Nano(), c.wantExpiresAt) << c.data;
  }
}

// Runs commands with a stubbed transport and an opener that only records, so a test can check what
// would reach the browser without starting one.
struct devTest : ::testing::Test {
  devTest() {
    t.env["CORVI_TOKEN"] = "tok";
    t.root.host = "https://corvane.test";
    // The lambda keeps a pointer to this fixture inside the app, so the fixture must stay where it
    // was built and must not be copied or moved.
    t.a->openURL = [this](const base::Context&, const std::string& url) {
      opened.push_back(url);
      return base::Error();
    };
  }
  // Options must derive from core::commandEnv and have a siteID. The cast assigns the base part
  // alone, so the derived defaults, such as a review window of "7d", stay in place for the test to
  // override.
  template <class Options>
  Options options(const std::string& siteID = "s1") {
    Options o;
    static_cast<core::commandEnv&>(o) = t.commandEnv();
    o.siteID = siteID;
    return o;
  }
  // The URL is pasted into the JSON unescaped, so it must hold no quote or backslash.
  void serveLink(const std::string& url) {
    t.transport->on("POST", devSitePrefix + "preview-handoff",
                    stubResponse(200, R"({"meta":{"status":200},"data":{"url":")" + url +
                                          R"(","expiresAt":"2026-03-01T10:00:00Z","consumer":"authenticated"}})"));
  }
  std::string bodyOf(std::size_t i) const { return t.transport->requests().at(i).body.value_or("<none>"); }

  testsupport::testApp t;
  std::vector<std::string> opened;
};

TEST_F(devTest, StartPrintsTheSummaryAndRequestsALinkOnlyWhenAsked) {
  t.transport->on("POST", devSitePrefix + "dev-session", stubResponse(200, R"({"data":{"active":true}})"));
  // The link route is stubbed even for the first run, so the single recorded call proves that the
  // command did not ask for a link, not that the stub was missing.
  serveLink("https://shop.example/handoff?t=1");

  auto o = options<sitesDevStartOptions>();
  ASSERT_FALSE(runSitesDevStart(o));
  EXPECT_EQ(t.transport->calls(), (std::vector<std::string>{"POST " + devSitePrefix + "dev-session"}));
  EXPECT_EQ(bodyOf(0), R"({"action":"start","reviewWindow":"7d"})");
  EXPECT_NE(t.out.str().find("Status: 200 OK\n"), std::string::npos) << t.out.str();

  // A host of one blank asks for a link but sends no "host".
  t.transport->clearRequests();
  t.out.clear();
  o.host = " ";
  // An empty review window goes into the session body as given, while the link body replaces it
  // with "7d". The two requests of one command can therefore differ here.
  o.reviewWindow = "";
  ASSERT_FALSE(runSitesDevStart(o));
  ASSERT_EQ(t.transport->requests().size(), 2u);
  EXPECT_EQ(bodyOf(0), R"({"action":"start","reviewWindow":""})");
  EXPECT_EQ(bodyOf(1), R"({"consumer":"authenticated","mode":"dev","redirectPath":"/","reviewWindow":"7d"})");
  // The session summary comes first, so the link is checked only as the last line. Without --open
  // nothing reaches the opener.
  EXPECT_TRUE(t.out.str().ends_with("\nhttps://shop.example/handoff?t=1\n")) << t.out.str();
  EXPECT_TRUE(opened.empty());

  // --open without --host asks for a link and opens it.
  t.transport->clearRequests();
  o.host = "";
  o.open = true;
  ASSERT_FALSE(runSitesDevStart(o));
  EXPECT_EQ(t.transport->requests().size(), 2u);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://shop.example/handoff?t=1"}));
}

TEST_F(devTest, StartAsJSON) {
  t.transport->on("POST", devSitePrefix + "dev-session", stubResponse(200, R"({"data":{"active":true,"b":"<"}})"));
  serveLink("https://shop.example/h");
  auto o = options<sitesDevStartOptions>();
  o.json = true;
  o.host = " ";  // blank after trimming: no link with --json
  ASSERT_FALSE(runSitesDevStart(o));
  EXPECT_EQ(t.out.str(), "{\n  \"devSession\": {\n    \"active\": true,\n    \"b\": \"\\u003c\"\n  }\n}\n");
  EXPECT_EQ(t.transport->requests().size(), 1u);

  t.out.clear();
  o.host = "shop.example";
  ASSERT_FALSE(runSitesDevStart(o));
  // Members the link answer lacks, here mode, targetHost and reviewWindow, are written as empty
  // strings and not left out.
  EXPECT_EQ(t.out.str(),
            "{\n  \"devSession\": {\n    \"active\": true,\n    \"b\": \"\\u003c\"\n  },\n  \"preview\": {\n"
            "    \"url\": \"https://shop.example/h\",\n    \"expiresAt\": \"2026-03-01T10:00:00Z\",\n"
            "    \"consumer\": \"authenticated\",\n    \"mode\": \"\",\n    \"targetHost\": \"\",\n"
            "    \"reviewWindow\": \"\"\n  }\n}\n");
  // The requests were not cleared between the runs: index 0 is the first run's session start, 1 is
  // the second run's, and 2 is its link request.
  EXPECT_EQ(bodyOf(2), R"({"consumer":"authenticated","host":"shop.example","mode":"dev","redirectPath":"/",)"
                       R"("reviewWindow":"7d"})");

  // A session answer without data is written as null.
  t.out.clear();
  t.transport->on("POST", devSitePrefix + "dev-session", stubResponse(200, R"({"meta":{"status":200}})"));
  o.host = "";
  ASSERT_FALSE(runSitesDevStart(o));
  EXPECT_EQ(t.out.str(), "{\n  \"devSession\": null\n}\n");
}

// The flag conflict has to be found before the session starts, because a later failure would leave
// a started session behind a command that reports an error.
TEST_F(devTest, JSONWithOpenFailsBeforeAnyRequest) {
  auto start = options<sitesDevStartOptions>();
  start.json = start.open = true;
  auto link = options<sitesPreviewLinkOptions>();
  link.json = link.open = true;
  // Both commands run while this list is being built, before the first pass through the loop body.
  for (base::Error err : {runSitesDevStart(start), runSitesPreviewLink(link)}) {
    EXPECT_EQ(err.message(), "--json cannot be combined with --open");
    EXPECT_NE(base::as<core::cliError>(err), nullptr);
  }
  EXPECT_TRUE(t.transport->requests().empty());
}

// The client reads the tessary only when the trimmed consumer is exactly "anonymous" in lower
// case. Any other spelling goes straight to the server, which the "Anonymous" row shows with its
// single POST.
TEST_F(devTest, AnonymousLinksMustUseAPublicTarget) {
  t.transport->on("GET", devSitePrefix + "tessary",
                  stubResponse(200, R"({"data":{"previewHandoff":{"publicTargets":[{"path":"/about"}]}}})"));
  serveLink("https://shop.example/h");
  struct testCase {
    std::string consumer;
    std::string path;
    std::vector<std::string> calls;
    std::string sentPath;  // empty: no link requested
  };
  const std::string tessary = "GET " + devSitePrefix + "tessary";
  const std::string handoff = "POST " + devSitePrefix + "preview-handoff";
  for (const auto& c : std::vector<testCase>{
           {" anonymous ", "about", {tessary, handoff}, "about"},
           {"anonymous", "/contact", {tessary}, ""},
           {"Anonymous", "/contact", {handoff}, "/contact"},  // not checked by the client
           {"authenticated", "/contact", {handoff}, "/contact"},
       }) {
    t.transport->clearRequests();
    auto o = options<sitesPreviewLinkOptions>();
    o.link.consumer = c.consumer;
    o.link.redirectPath = c.path;
    base::Error err = runSitesPreviewLink(o);
    // A refused path must stop after the GET, with no link requested.
    EXPECT_EQ(t.transport->calls(), c.calls) << c.consumer << c.path;
    if (c.sentPath.empty()) {
      EXPECT_EQ(err.message(),
                "anonymous preview path \"/contact\" is not a public site target; choose one of the tessary "
                "previewHandoff.publicTargets paths");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    auto body = base::json::parse(t.transport->last().body.value_or(""));
    ASSERT_TRUE(body.ok());
    // The check compares a normalised copy, but the path is sent as the user typed it: "about"
    // matches the target "/about" and still goes out as "about".
    EXPECT_EQ((*body)["redirectPath"], c.sentPath);
  }

  // Registering the route again replaces its earlier answer, so this run sees a tessary without
  // any targets.
  t.transport->on("GET", devSitePrefix + "tessary", stubResponse(200, R"({"data":{}})"));
  auto o = options<sitesPreviewLinkOptions>();
  o.link.consumer = "anonymous";
  EXPECT_EQ(runSitesPreviewLink(o).message(),
            "anonymous preview links require at least one public target from the site tessary");
}

TEST_F(devTest, PreviewLinkOutputForms) {
  serveLink("https://shop.example/h");
  auto o = options<sitesPreviewLinkOptions>();
  // Assigning the whole struct removes the command's defaults. The blank fields then show that
  // building the body puts them back: dev, authenticated, "/" and "7d".
  o.link = {.mode = " ", .consumer = "", .redirectPath = "   ", .reviewWindow = ""};
  ASSERT_FALSE(runSitesPreviewLink(o));
  EXPECT_EQ(t.out.str(), "https://shop.example/h\n");
  EXPECT_EQ(t.transport->last().body.value_or(""),
            R"({"consumer":"authenticated","mode":"dev","redirectPath":"/","reviewWindow":"7d"})");

  t.out.clear();
  o.json = true;
  ASSERT_FALSE(runSitesPreviewLink(o));
  EXPECT_NE(t.out.str().find("\"expiresAt\": \"2026-03-01T10:00:00Z\""), std::string::npos) << t.out.str();

  t.out.clear();
  o.json = false;
  o.open = true;
  ASSERT_FALSE(runSitesPreviewLink(o));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://shop.example/h"}));
  // With --open the URL is printed inside this sentence instead of alone on its line, so scripts
  // that read the bare URL must not pass --open.
  EXPECT_EQ(t.out.str(), "Opened in browser: https://shop.example/h\n");
}

TEST_F(devTest, OnlyAbsoluteWebURLsReachTheBrowser) {
  struct testCase {
    std::string url;
    bool opens;
  };
  for (const auto& c : std::vector<testCase>{
           {"https://shop.example/h", true},
           {"http://127.0.0.1:8080/h", true},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"/relative/handoff", false},
           {"--help", false},
           {"https:///no-host", false},
       }) {
    opened.clear();
    t.out.clear();
    base::Error err = openSitePreviewURL(t.commandEnv(), c.url);
    if (c.opens) {
      EXPECT_FALSE(err) << c.url;
      EXPECT_EQ(opened, (std::vector<std::string>{c.url}));
      continue;
    }
    // A refusal is a CLI error, and the URL is still printed so the user can see what the server
    // gave.
    EXPECT_NE(base::as<core::cliError>(err), nullptr) << c.url;
    EXPECT_TRUE(opened.empty()) << c.url;
    EXPECT_EQ(t.out.str(), c.url + "\n");
  }
}

// Columns are trimmed and blank ones are dropped together with their separator. The second target
// has an empty path, shown as "/", and a blank title, so its line is "/ | de". The translation key
// is not printed.
TEST_F(devTest, PreviewTargets) {
  t.transport->on("GET", devSitePrefix + "tessary",
                  stubResponse(200, R"({"data":{"previewHandoff":{"publicTargets":[)"
                                    R"({"path":" /about ","title":" About ","locale":"en","translationKey":"k"},)"
                                    R"({"path":"","title":" ","locale":" de "}]}}})"));
  auto o = options<sitesPreviewTargetsOptions>();
  ASSERT_FALSE(runSitesPreviewTargets(o));
  EXPECT_EQ(t.out.str(), "/about | About | en\n/ | de\n");

  t.transport->on("GET", devSitePrefix + "tessary", stubResponse(200, R"({"data":{"previewHandoff":{}}})"));
  t.out.clear();
  ASSERT_FALSE(runSitesPreviewTargets(o));
  EXPECT_EQ(t.out.str(), "no public preview targets\n");
  t.out.clear();
  o.json = true;
  ASSERT_FALSE(runSitesPreviewTargets(o));
  // With no targets the JSON form is null and not an empty array, so a reader of this output must
  // accept both.
  EXPECT_EQ(t.out.str(), "null\n");
}

// The expiry "tomorrow" cannot be decoded, so the link step fails after the session has started.
// Exactly two requests are expected: the command reports the error and sends nothing to end the
// session.
TEST_F(devTest, ALinkFailureAfterTheSessionStartedFailsTheCommand) {
  t.transport->on("POST", devSitePrefix + "dev-session", stubResponse(200, R"({"data":{"active":true}})"));
  t.transport->on("POST", devSitePrefix + "preview-handoff",
                  stubResponse(200, R"({"data":{"url":"https://x","expiresAt":"tomorrow"}})"));
  auto o = options<sitesDevStartOptions>();
  o.host = "shop.example";
  EXPECT_TRUE(runSitesDevStart(o));
  EXPECT_EQ(t.transport->requests().size(), 2u);
}

}  // namespace
}  // namespace corvi::sites
