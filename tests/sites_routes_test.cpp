// Redirects, routes and route inspection against the fake server.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// The trailing slash lets the tests append the endpoint, as in "routes/inspect". The "s1" in it
// has to stay equal to the site argument of the runs below, or the fake server's routes no longer
// match.
const std::string routesSite = "/api/v1/cms/sites/s1/";

struct sitesRoutesProcess : sitesFixture {};

TEST_F(sitesRoutesProcess, GroupsAndHelp) {
  RunResult sites = run({"sites", "--help"});
  ASSERT_EQ(sites.exitCode, 0) << sites.err;
  for (const char* name : {"insight", "inspect", "redirects", "route", "routes"}) {
    // The line break, indent and closing space tie the match to a row of the command list.
    // Searching for "\n  route " therefore does not succeed on the row of "routes".
    EXPECT_NE(sites.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"sites", "redirects"}, {"sites", "routes"}, {"sites", "route"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // For {"sites", "redirects"} this looks for "corvi sites redirects [command]" on a line of its
    // own. A group without a subcommand prints its help and exits 0; it is not a usage error.
    EXPECT_NE(r.out.find("\n  corvi " + args[0] + " " + args[1] + " [command]\n"), std::string::npos) << r.out;
  }
  // The removed --host stays out of help; the redirect test's own --host is shown.
  RunResult inspect = run({"sites", "route", "inspect", "--help"});
  EXPECT_EQ(inspect.out.find("--host"), std::string::npos) << inspect.out;
  RunResult test = run({"sites", "redirects", "test", "--help"});
  EXPECT_NE(test.out.find("--host string    preview or live host label for the redirect test"), std::string::npos)
      << test.out;
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(sitesRoutesProcess, RouteInspectSendsTheScopeItIsGiven) {
  server.on("GET", routesSite + "routes/inspect", jsonResponse(200, R"({"path":"/p","kind":"static","status":200})"));
  struct testCase {
    std::vector<std::string> flags;
    std::string path;
    std::string query;
  };
  // Locale, jurisdiction and release are trimmed and left out when blank, so the second row sends
  // just "path=". The path is sent as typed, even when empty: " /p " becomes "+%2Fp+". Parameters
  // come out in alphabetical order whatever the order of the flags.
  for (const auto& c : std::vector<testCase>{
           {{}, "/p", "path=%2Fp"},
           {{"--locale", " ", "--jurisdiction", "", "--release", "\t"}, "", "path="},
           {{"--locale", " de-CH ", "--jurisdiction", "CH"}, "/p", "jurisdiction=CH&locale=de-CH&path=%2Fp"},
           {{"--jurisdiction", "EU", "--locale", "en"}, "/a b", "jurisdiction=EU&locale=en&path=%2Fa+b"},
           {{"--release", " 7 "}, " /p ", "path=+%2Fp+&release=7"},
           {{"--release", "live", "--locale", "fr", "--jurisdiction", "FR"},
            "/p",
            "jurisdiction=FR&locale=fr&path=%2Fp&release=live"},
       }) {
    // The server keeps its requests across runs; without this the count of one below would fail
    // from the second row on.
    server.clearRequests();
    std::vector<std::string> args{"sites", "route", "inspect", "s1", c.path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << c.query << ": " << r.err;
    // The printed path is taken from the answer, not from the argument: the row that asks for "/a
    // b" prints "/p" too.
    EXPECT_EQ(r.out, "primary:\n  path: /p\n  kind: static\n  status: 200\n");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, routesSite + "routes/inspect");
    // The raw query is compared, not decoded values, so this also fixes the encoding: a space as
    // "+", a slash as "%2F".
    EXPECT_EQ(reqs[0].rawQuery, c.query);
    EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
  }
}

TEST_F(sitesRoutesProcess, RouteInspectHostOnlyInTheGlobalPosition) {
  // The fixture puts the global --host before `sites`: it names the server.
  server.on("GET", routesSite + "routes/inspect", jsonResponse(200, R"({"kind":"dynamic"})"));
  RunResult global = run({"sites", "route", "inspect", "s1", "/p"});
  ASSERT_EQ(global.exitCode, 0) << global.err;
  EXPECT_EQ(server.requestCount(), 1u);

  // From here on the rows supply --host themselves. With the fixture's leading flag still in
  // place, the profile run at the end would prove nothing.
  leadingArgs.clear();
  // The flag is refused as a separate word, in the "=" form and between `sites` and `route`. The
  // last row shows that a valid global --host in front does not excuse a second one behind the
  // command.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sites", "route", "inspect", "s1", "/p", "--host", server.url()},
           {"sites", "route", "inspect", "s1", "/p", "--host=" + server.url()},
           {"sites", "--host", server.url(), "route", "inspect", "s1", "/p"},
           {"--host", server.url(), "sites", "route", "inspect", "s1", "/p", "--host=" + server.url()},
       }) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "fatal: sites route inspect no longer accepts --host\n"
              "hint: select the diagnostic scope with --locale, --jurisdiction and optional --release\n"
              "hint: to override the Tessary server, place the global flag before the command: "
              "`corvi --host <tessary-url> sites route inspect ...`\n");
  }
  EXPECT_EQ(server.requestCount(), 1u);

  // Without any --host the stored profile names the server.
  writeConfig(R"({"profiles":{"default":{"baseUrl":")" + server.url() + R"(","activeTenantId":"t-1"}}})");
  RunResult stored = run({"sites", "route", "inspect", "s1", "/p"});
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(sitesRoutesProcess, RouteInspectJSONIsTheRawAnswerAlsoOnFailure) {
  const std::string body = jsonEnvelope(200, R"({"path":"/p","warnings":[]})");
  server.on("GET", routesSite + "routes/inspect", Response{200, "application/json", body});
  RunResult ok = run({"sites", "route", "inspect", "s1", "/p", "--json"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, body);

  const std::string missing = jsonEnvelope(404, "null", "site not found", "SITE_NOT_FOUND");
  // Registering the same method and path again replaces the earlier answer, so the runs below get
  // the 404.
  server.on("GET", routesSite + "routes/inspect", Response{404, "application/json", missing});
  RunResult failed = run({"sites", "route", "inspect", "s1", "/p", "--json"});
  EXPECT_EQ(failed.exitCode, 1);
  // With --json a failed call still puts the server's body on stdout while stderr carries the
  // "fatal: " line, so a script can parse the error. Without the flag, stdout stays empty on
  // failure.
  EXPECT_EQ(failed.out, missing);
  EXPECT_NE(failed.err.find("fatal: "), std::string::npos);
  RunResult text = run({"sites", "route", "inspect", "s1", "/p"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.out, "");
}

TEST_F(sitesRoutesProcess, RoutesListWithAndWithoutRelease) {
  server.on("GET", routesSite + "routes", jsonResponse(200, R"({"mode":"release","release":"7","routes":[
                                  {"path":"/","kind":"static","locale":"en","sitemap":true}]})"));
  RunResult live = run({"sites", "routes", "list", "s1"});
  ASSERT_EQ(live.exitCode, 0) << live.err;
  EXPECT_EQ(live.out, "mode: release | release 7\n/ | static | en | sitemap true\n");
  // Trimming removes the outer spaces and keeps the inner one: " 7 beta " arrives as
  // "release=7+beta".
  RunResult release = run({"sites", "routes", "list", "s1", "--release", " 7 beta "});
  ASSERT_EQ(release.exitCode, 0) << release.err;
  RunResult blank = run({"sites", "routes", "list", "s1", "--release", "  "});
  ASSERT_EQ(blank.exitCode, 0) << blank.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].hasQuery("release"));
  EXPECT_EQ(reqs[1].rawQuery, "release=7+beta");
  // A blank --release counts as not given: the parameter is gone, not sent with an empty value.
  EXPECT_EQ(reqs[2].rawQuery, "");
}

TEST_F(sitesRoutesProcess, RedirectsList) {
  // The second redirect has neither type nor code. Its line then ends after the target, without
  // empty " | " columns.
  const std::string body = jsonEnvelope(
      200, R"({"redirects":[{"from":"/a","to":"/b","type":"permanent","code":301},{"from":"/c","to":"/d"}]})");
  server.on("GET", routesSite + "redirects", Response{200, "application/json", body});
  RunResult r = run({"sites", "redirects", "list", "s1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "/a -> /b | permanent | 301\n/c -> /d\n");
  RunResult raw = run({"sites", "redirects", "list", "s1", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, body);

  RunResult words = run({"sites", "redirects", "extra"});
  EXPECT_EQ(words.exitCode, 1);
  EXPECT_EQ(server.requestCount(), 2u);
}

// The redirect test's own --host is a report label; the server comes from
// the stored profile, so these runs put no --host in front.
struct redirectTestProcess : sitesFixture {
  // The base constructor has already set up the server, so its URL can go into the profile here.
  // Clearing the leading arguments matters: a --host in front can serve as the report label, and
  // the rows that expect a missing --host would then not fail as they should.
  redirectTestProcess() {
    leadingArgs.clear();
    writeConfig(R"({"profiles":{"default":{"baseUrl":")" + server.url() + R"(","activeTenantId":"t-1"}}})");
    server.on("POST", routesSite + "redirects/test",
              jsonResponse(200, R"({"results":[{"input":"/old","status":301,"finalStatus":200,"finalPath":"/new",
                                                "chainLength":1}]})"));
  }

  std::string writeURLFile(const std::string& content) {
    std::string path = sandbox.path("urls.txt");
    writeFile(path, content);
    return path;
  }
};

TEST_F(redirectTestProcess, URLFileWithCommentsBlankLinesAndCRLF) {
  // Lines are stripped of their CR and outer spaces before they are judged, so the indented "#"
  // line is a comment and "  /old  " is a URL. The last line has no line break and still counts.
  const std::string file =
      writeURLFile("# legacy URLs\r\n\r\n  /old  \r\nhttps://shop.test/a?b=1\r\n   # indented\r\n/old");
  // Here the flag stands before `sites`, yet it ends up trimmed in the body as the report label;
  // the request still reaches the server named by the profile.
  RunResult r = run({"--host", " preview.shop.test ", "sites", "redirects", "test", "s1", "--input", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "/old | status 301 | final 200 /new | hops 1\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Order and duplicates survive: "/old" is listed twice in the file and twice in the body.
  EXPECT_EQ(reqs[0].body, R"({"host":"preview.shop.test","urls":["/old","https://shop.test/a?b=1","/old"]})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
}

TEST_F(redirectTestProcess, StandardInputCommentsOnlyAndJSON) {
  RunResult stdinRun = run({"sites", "redirects", "test", "s1", "--host", "live", "--input", "-"}, "/x\n/y\n");
  ASSERT_EQ(stdinRun.exitCode, 0) << stdinRun.err;
  RunResult comments =
      run({"sites", "redirects", "test", "s1", "--host", "live", "--input", writeURLFile("# nothing yet\n\n")});
  ASSERT_EQ(comments.exitCode, 0) << comments.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"host":"live","urls":["/x","/y"]})");
  // With no URL left after the comments, the request is still sent and the "urls" key is left out
  // instead of being an empty array.
  EXPECT_EQ(reqs[1].body, R"({"host":"live"})");

  const std::string body = jsonEnvelope(200, R"({"results":[]})");
  server.on("POST", routesSite + "redirects/test", Response{200, "application/json", body});
  RunResult raw = run({"sites", "redirects", "test", "s1", "--host", "live", "--input", "-", "--json"}, "/x\n");
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, body);
}

TEST_F(redirectTestProcess, RefusedBeforeAnyRequest) {
  struct testCase {
    std::vector<std::string> flags;
    std::string err;
  };
  // The host is checked before the input: the second row leaves both blank and hears only about
  // --host. A blank value gets the same message as a missing flag.
  for (const auto& c : std::vector<testCase>{
           {{},
            "fatal: --host is required for redirect tests\n"
            "hint: pass the preview or live host used for reporting context\n"},
           {{"--host", " ", "--input", " "},
            "fatal: --host is required for redirect tests\n"
            "hint: pass the preview or live host used for reporting context\n"},
           {{"--host", "live"},
            "fatal: --input is required for redirect tests\n"
            "hint: pass a newline-separated URL file, or use - for stdin\n"},
           {{"--host", "live", "--input", sandbox.path("missing.txt")},
            "fatal: open " + sandbox.path("missing.txt") + ": no such file or directory\n"},
       }) {
    std::vector<std::string> args{"sites", "redirects", "test", "s1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(sitesRoutesProcess, ValuesWithLineBreaksOrNULAreNeverSent) {
  using namespace std::string_literals;
  // The `s` suffix builds the string with its full length. A plain literal converted to
  // std::string would stop at the \0, and the NUL case would vanish. The lone \r sits inside its
  // line, so it is not removed as part of a CRLF ending.
  writeFile(sandbox.path("urls.txt"), "/ok\n/a\rSet-Cookie: x\n/b\0c\n"s);
  // The NUL needs a file of its own: in urls.txt the line with \r comes first and is the one
  // reported.
  writeFile(sandbox.path("nul.txt"), "/ok\n/b\0c\n"s);
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // Input errors quote the value with escapes, \r and \x00, so the control byte itself does not
  // reach the terminal. The last row uses a file that is also bad, which shows that --host is
  // judged before the URLs.
  for (const auto& c : std::vector<testCase>{
           {{"sites", "route", "inspect", "s1", "/p\r\nX-Injected: 1"},
            "fatal: PATH must not contain CR, LF or NUL characters\n"},
           {{"sites", "route", "inspect", "s1", "/p", "--locale", "en\nX: y"},
            "fatal: --locale must not contain CR, LF or NUL characters\n"},
           {{"sites", "route", "inspect", "s1", "/p", "--release", "7\r8"},
            "fatal: --release must not contain CR, LF or NUL characters\n"},
           {{"sites", "routes", "list", "s1", "--release", "7\r\nX: y"},
            "fatal: --release must not contain CR, LF or NUL characters\n"},
           {{"sites", "redirects", "test", "s1", "--host", "live", "--input", sandbox.path("urls.txt")},
            "fatal: --input URL \"/a\\rSet-Cookie: x\" must not contain CR, LF or NUL characters\n"},
           {{"sites", "redirects", "test", "s1", "--host", "live", "--input", sandbox.path("nul.txt")},
            "fatal: --input URL \"/b\\x00c\" must not contain CR, LF or NUL characters\n"},
           {{"sites", "redirects", "test", "s1", "--host", "a\nb", "--input", sandbox.path("urls.txt")},
            "fatal: --host must not contain CR, LF or NUL characters\n"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // One bad line stops the whole list: the valid "/ok" in front of it is not sent either.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
