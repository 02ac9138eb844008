// `printing` against the fake server: readiness, the lists (agent secrets
// never shown, numbers kept exactly), agent token files and station assignment.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These three IDs are in canonical form, lowercase and without braces. Tests pass them in upper
// case, in braces or with a leading space, and expect exactly this form in the request path or
// body.
constexpr const char* kAgent = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kStation = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kWarehouse = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Gives each printing test a config whose one profile, `ops`, points at the fake server. The
// cookie name set here and the token given to `useToken` meet again in the tests as the header
// `ops-cookie=tok-1`, so changing either one breaks those checks.
struct printingFixture : corviProcessTest {
  printingFixture() {
    // The raw string is cut in two because the server's address is known only at run time. The
    // base class is constructed first, so `server` can already be used here.
    writeConfig(R"({"activeProfile":"ops","profiles":{"ops":{"baseUrl":")" + server.url() +
                R"(","cookieName":"ops-cookie","activeTenantId":"t-1"}}})");
    leadingArgs = {"--profile", "ops"};
    useToken("tok-1");
  }
  // Sets a 200 answer for each of the six lists that `printing status` reads. A second call
  // replaces the earlier answers, which lets one test walk through several server states. A test
  // that wants a single list to fail calls this first and then overrides that one route.
  void lists(const std::string& formats, const std::string& templates, const std::string& policies,
             const std::string& agents, const std::string& stations, const std::string& jobs) {
    server.on("GET", "/api/v1/print/formats", jsonResponse(200, formats));
    server.on("GET", "/api/v1/print/templates", jsonResponse(200, templates));
    server.on("GET", "/api/v1/print/policies", jsonResponse(200, policies));
    server.on("GET", "/api/v1/print/agents", jsonResponse(200, agents));
    server.on("GET", "/api/v1/print/stations", jsonResponse(200, stations));
    server.on("GET", "/api/v1/print/jobs", jsonResponse(200, jobs));
  }
};

// Each list mixes entries that count with near misses. "Active" and "Online" differ from the
// counted words only in case, so one agent of two and one station of three count. The counted
// station s1 has an offline capability, and the online capabilities belong to s2 and s3, which do
// not count, so the online capability total is 0 and printing is not ready.
TEST_F(printingFixture, StatusCountsOnlyExactWordsAndListsNextSteps) {
  // The formats arrive as zpl, pdf, raw. The output must drop raw, which is not renderable, and
  // sort the rest into "pdf, zpl".
  lists(R"([{"key":"zpl","renderable":true},{"key":"pdf","renderable":true},{"key":"raw","renderable":false}])",
        R"([{"id":"t1","isActive":true},{"id":"t2","isActive":false}])", R"([{"id":"p1","isActive":true}])",
        R"([{"id":"a1","status":"Active"},{"id":"a2","status":"active","lastSeenAt":"2026-03-01T10:00:00+02:00"}])",
        R"([{"id":"s1","status":"online","capabilities":[{"online":false}]},
            {"id":"s2","status":"offline","capabilities":[{"online":true}]},
            {"id":"s3","status":"Online","capabilities":[{"online":true}]}])",
        R"([{"status":"queued"},{"status":"failed"},{"status":"queued"}])");
  auto text = run({"printing", "status"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "Printing: not ready\nRenderable formats: pdf, zpl\nTemplates: 1 active / 2 total\nPolicies: 1 active / 1 "
            "total\nAgents: 1 active / 2 total\nStations: 1 online / 3 total, 0 online capabilities\nNext: start the "
            "local agent and verify its station and target configuration\n");
  // Looking at the first request shows that the session cookie is sent from the start, not only
  // after a refusal.
  EXPECT_EQ(server.requests().at(0).header("Cookie"), "ops-cookie=tok-1");

  auto json = run({"printing", "status", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto v = base::json::parse(json.out).value();
  EXPECT_EQ(v["ready"], false);
  // Jobs are grouped by status: two queued and one failed become `{"failed":1,"queued":2}`.
  // Comparing parsed values leaves the layout out of this check.
  EXPECT_EQ(v["jobs"], base::json::parse(R"({"failed":1,"queued":2})").value());
  EXPECT_EQ(v["onlineStations"], 1);
  // Offset 4 is what follows the opening brace, the newline and two spaces of indent, so `ready`
  // has to be the very first member.
  EXPECT_EQ(json.out.find("\"ready\""), 4u) << "members in record order";

  // Nothing at all: every step, null formats, empty jobs.
  lists("[]", "[]", "[]", "[]", "[]", "[]");
  auto none = run({"printing", "status", "--json"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  auto n = base::json::parse(none.out).value();
  // The empty cases differ by member and scripts may depend on it: no renderable format gives
  // null, while no jobs gives an empty object.
  EXPECT_TRUE(n["renderableFormats"].is_null());
  EXPECT_EQ(n["jobs"], base::json::Value::object());
  EXPECT_EQ(n["nextSteps"].size(), 5u);
  auto noneText = run({"printing", "status"});
  // The label stays in the text form even with nothing to list, including the space after the
  // colon.
  EXPECT_THAT(noneText.out, HasSubstr("Renderable formats: \n"));
  EXPECT_THAT(noneText.out, HasSubstr("Next: upgrade Tessary to a version with a renderable print format\n"));

  // All conditions met.
  lists(R"([{"key":"pdf","renderable":true}])", R"([{"isActive":true}])", R"([{"isActive":true}])",
        R"([{"status":"active"}])", R"([{"status":"online","capabilities":[{"online":true}]}])", "[]");
  // One fitting entry in each of the first five lists is enough. The job list is empty here, so
  // having no jobs does not hold back readiness.
  auto ready = run({"printing", "status", "--json"});
  ASSERT_EQ(ready.exitCode, 0) << ready.err;
  EXPECT_THAT(ready.out, HasSubstr("\"ready\": true,"));
  // With nothing left to do the steps are an empty array, not null as `renderableFormats` is when
  // it is empty.
  EXPECT_THAT(ready.out, HasSubstr("\"nextSteps\": []"));
}

TEST_F(printingFixture, StatusStopsAtTheFirstRefusedList) {
  lists("[]", "[]", "[]", "[]", "[]", "[]");
  // This replaces the 200 answer that `lists` has just set. Policies is the third list asked for,
  // after formats and templates, which is where the request count of 3 below comes from.
  server.on("GET", "/api/v1/print/policies", jsonResponse(403, "null"));
  auto r = run({"printing", "status"});
  EXPECT_EQ(r.exitCode, 1);
  // The two lists that were read successfully must not lead to a partial report.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "fatal: printing status is not allowed for the selected tenant session\nhint: use a tenant profile with "
            "the required printing permissions\n");
  EXPECT_EQ(server.requestCount(), 3u) << "agents, stations and jobs are not requested";
}

TEST_F(printingFixture, ListsPrintOneLinePerItemAndNeverShowAgentTokens) {
  // The numbers are chosen to break a reader that goes through floating point. 9007199254740993 is
  // 2^53 + 1, which a double rounds to ...992, and the cursor is too large for 64 bits. 1.50 and
  // 2e3 would lose their spelling when printed again. The second agent has a capitalised `Token`
  // and a name that is not a string.
  const std::string agents =
      R"({"meta":{"status":200},"cursor":{"next":12345678901234567890123},)"
      R"("data":[{"id":"a1","name":"Dock","status":"active","token":"SECRET-1","tokenHash":"HASH-1",)"
      R"("lastSeenAt":"2026-03-01T10:00:00Z","seq":9007199254740993,"ratio":1.50,"nested":{"b":1,"a":2e3}},)"
      R"({"id":"a2","Token":"SECRET-2","name":7}]})";
  // The response is built directly because the body brings its own `meta` and a `cursor` beside
  // `data`, and the test follows both into the output.
  server.on("GET", "/api/v1/print/agents", Response{200, "application/json", agents});

  // The kind is trimmed and lowercased before use: " AGENTS " has to end up as the path
  // `/api/v1/print/agents`.
  auto text = run({"printing", "list", " AGENTS "});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // For a2 the numeric name and the missing status and time come out as empty columns. The
  // separators stay, so the column positions are the same on both lines.
  EXPECT_EQ(text.out, "a1 | Dock | active | last-seen=2026-03-01T10:00:00Z\na2 |  |  | last-seen=\n");
  EXPECT_EQ(server.requests().at(0).path, "/api/v1/print/agents");

  auto json = run({"printing", "list", "agents", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // Member names are searched for as well as values, in both spellings. "HASH" catches the value
  // of `tokenHash` and "token" catches its name, so blanking the values alone would not pass.
  for (const char* secret : {"SECRET", "HASH", "token", "Token"}) EXPECT_THAT(json.out, Not(HasSubstr(secret)));
  EXPECT_THAT(json.out, HasSubstr("\"seq\": 9007199254740993,")) << "a large integer keeps every digit";
  EXPECT_THAT(json.out, HasSubstr("\"ratio\": 1.50,"));
  EXPECT_THAT(json.out, HasSubstr("\"next\": 12345678901234567890123"));
  // The server sent `b` before `a`, so this order can only come from sorting. The value 2e3 must
  // keep its exponent form at this depth too.
  EXPECT_THAT(json.out, HasSubstr("\"nested\": {\n        \"a\": 2e3,\n        \"b\": 1\n      },"))
      << "members sorted, also inside nested objects";
  // The server's `meta` held only `status`, so the other three members are filled in by the
  // command. Finding the text at offset 0 proves that nothing comes before it.
  EXPECT_EQ(json.out.find("{\n  \"meta\": {\n    \"status\": 200,\n    \"message\": \"\",\n    \"errorCode\": \"\",\n    "
                          "\"validationErrors\": "),
            0u)
      << "meta first, with its four members";
  EXPECT_THAT(json.out, HasSubstr("  ],\n  \"cursor\": {\n    \"next\": 12345678901234567890123\n  }\n}\n"))
      << "members outside meta and data are kept, after them";
}

TEST_F(printingFixture, ListKindsTextsAndRefusals) {
  // One list answer and the exact text it must produce. `kind` is passed to the command as it
  // stands, which lets a row test the padding too.
  struct testCase {
    std::string kind;
    std::string data;
    std::string out;
  };
  // Besides the column layout of each kind, the rows pin some edge cases: "yes" is not the boolean
  // true and prints `renderable=false`, a null warehouse prints as empty, and an empty list prints
  // a sentence instead of no output.
  for (const auto& c : std::vector<testCase>{
           {"formats", R"([{"key":"pdf","kind":"document","renderable":true},{"key":"zpl","renderable":"yes"}])",
            "pdf | document | renderable=true\nzpl |  | renderable=false\n"},
           {"templates", R"([{"id":"t1","key":"label","isActive":true}])", "t1 | label | active=true\n"},
           {"policies", R"([{"id":"p1","key":"k","sourceType":"order","targetKey":"dock","isActive":false}])",
            "p1 | k | order -> dock | active=false\n"},
           {"stations", R"([{"id":"s1","stationKey":"dock-1","status":"online","warehouseId":null}])",
            "s1 | dock-1 | online | warehouse=\n"},
           {" jobs ", R"([{"id":"j1","policyKey":"k","status":"queued","stationKey":"dock-1"}])",
            "j1 | k | queued | station=dock-1\n"},
           {"stations", "[]", "No stations found.\n"},
       }) {
    // The route needs the clean name while the command still gets the padded one, so this row
    // passes only if the command trims its argument.
    std::string kind = c.kind == " jobs " ? "jobs" : c.kind;
    server.on("GET", "/api/v1/print/" + kind, jsonResponse(200, c.data));
    auto r = run({"printing", "list", c.kind});
    ASSERT_EQ(r.exitCode, 0) << c.kind << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  server.on("GET", "/api/v1/print/stations", jsonResponse(200, "[]"));
  auto empty = run({"printing", "list", "stations", "--json"});
  // In JSON an empty list stays `[]`, without the sentence used in the text form. `data` closes
  // the document here because the answer has no further members such as a cursor.
  EXPECT_THAT(empty.out, HasSubstr("\"data\": []\n}\n"));

  // Forgets the requests of the rows above, so the zero below speaks only for the unknown kind,
  // which must be refused before anything is sent.
  server.clearRequests();
  auto unknown = run({"printing", "list", "printers"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err,
            "fatal: unknown printing list kind\nhint: use formats, templates, policies, agents, stations, or jobs\n");
  EXPECT_EQ(server.requestCount(), 0u);

  // Replaces the jobs answer set in the loop. A 404 is reported as an endpoint this server lacks,
  // not as an empty list.
  server.on("GET", "/api/v1/print/jobs", jsonResponse(404, "null"));
  auto missing = run({"printing", "list", "jobs"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err,
            "fatal: printing jobs list endpoint is not available on this Corvane server\nhint: verify the print "
            "resource ID and use a Tessary version with the Corvane printing platform\nhint: verify that the selected "
            "`--host` and `--tenant` point to the expected Corvane server\nhint: the server may be older than this "
            "corvi command; deploy a server build that exposes the endpoint\n");
}

TEST_F(printingFixture, RegisterWritesTheTokenOnlyToANewPrivateFile) {
  // The answer has an empty name and a padded token. The text output then falls back to the ID
  // ("Agent a1 registered."), and the file must hold the trimmed token followed by one newline.
  server.on("POST", "/api/v1/print/agents",
            jsonResponse(201, R"({"id":"a1","name":"","status":"active","token":"  tok-secret-9  "})"));
  // Neither `keys` nor `keys/new` exists yet. The command has to create both, each with mode 0700,
  // as checked below.
  const std::string out = sandbox.path("keys/new/agent.token");
  // The name and the output path are padded to show that both are trimmed. The expiry has an
  // offset and a fraction: 14:00:00.75 at +02:00 has to be sent as 12:00:00Z, in UTC and whole
  // seconds.
  auto r = run({"printing", "agent", "register", "--name", " Dock ", "--expires-at", "2027-08-23T14:00:00.75+02:00",
                "--token-output", " " + out + " "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Agent a1 registered.\nAgent ID: a1\nToken file: " + out +
                       " (mode 0600)\nThe token is shown only through this file. Move it to the agent host before "
                       "continuing.\n");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("tok-secret")));
  EXPECT_EQ(readFile(out).value_or(""), "tok-secret-9\n");
  EXPECT_EQ(fileMode(out), 0600);
  EXPECT_EQ(fileMode(sandbox.path("keys/new")), 0700);
  EXPECT_EQ(fileMode(sandbox.path("keys")), 0700);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.body, R"({"expiresAt":"2027-08-23T12:00:00Z","name":"Dock"})");
  EXPECT_EQ(req.header("Cookie"), "ops-cookie=tok-1");

  // An existing file is never overwritten, and nothing is sent.
  server.clearRequests();
  // The output file is claimed before the request goes out. If the order were reversed, this run
  // would make the server issue a token that then has no place to go.
  auto again = run({"printing", "agent", "register", "--name", "Dock", "--token-output", out});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "fatal: could not prepare the token output file\nhint: open " + out +
                           ": file exists\nhint: choose a new path; existing files are never overwritten\n");
  EXPECT_EQ(readFile(out).value_or(""), "tok-secret-9\n");
  EXPECT_EQ(server.requestCount(), 0u);

  // --json: the sanitised result only.
  const std::string second = sandbox.path("keys/second.token");
  auto json = run({"printing", "agent", "register", "--name", "Dock", "--token-output", second, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // The server's `token` is left out and `tokenFile` is added. The empty name stays empty here,
  // while the text form puts the ID in its place.
  EXPECT_EQ(json.out, "{\n  \"id\": \"a1\",\n  \"name\": \"\",\n  \"status\": \"active\",\n  \"tokenFile\": \"" +
                          second + "\"\n}\n");
}

TEST_F(printingFixture, ATokenFileIsRemovedOnEveryFailure) {
  // An answer that makes registration fail after the token file was created. An empty `err` means
  // that the message is not compared; the exit code and the cleanup still are.
  struct testCase {
    std::string name;
    Response answer;
    std::string err;
  };
  for (const auto& c : std::vector<testCase>{
           {"refused", jsonResponse(403, "null"),
            "fatal: print-agent registration is not allowed for the selected tenant session\nhint: use a tenant "
            "profile with the required printing permissions\n"},
           {"blank token", jsonResponse(201, R"({"id":"a1","token":"   "})"),
            "fatal: server did not return the one-time agent token\nhint: the agent was not configured locally; "
            "inspect the agent list before retrying\n"},
           {"not JSON", Response{200, "application/json", "<html>"}, ""},
       }) {
    server.on("POST", "/api/v1/print/agents", c.answer);
    // The directories made for the file go with it; the one that was there stays.
    makeDirs(sandbox.path("fail"), 0700);
    // `new` and `deeper` do not exist, so the command creates them along with the file. `fail` was
    // made by the test and must survive.
    const std::string out = sandbox.path("fail/new/deeper/" + c.name + ".token");
    auto r = run({"printing", "agent", "register", "--name", "Dock", "--token-output", out});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_FALSE(fileExists(out)) << c.name;
    // Listing the parent directory also catches a leftover `new`, which checking for the token
    // file alone would miss.
    EXPECT_EQ(entryNames(sandbox.path("fail")), std::vector<std::string>{}) << c.name;
  }

  // Refused before any file or request.
  server.clearRequests();
  // The rows are a missing output path, a blank name, an expiry that is not a timestamp and an
  // all-zero agent ID. Each must be caught while the arguments are checked.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"printing", "agent", "register", "--name", "Dock"},
           {"printing", "agent", "register", "--name", " ", "--token-output", sandbox.path("x.token")},
           {"printing", "agent", "register", "--name", "D", "--expires-at", "tomorrow", "--token-output",
            sandbox.path("x.token")},
           {"printing", "agent", "rotate-token", "00000000-0000-0000-0000-000000000000", "--token-output",
            sandbox.path("x.token")},
       }) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    // That wording belongs to the step that opens the output file, so its absence shows that the
    // command stopped earlier.
    EXPECT_THAT(r.err, Not(HasSubstr("could not prepare")));
  }
  EXPECT_FALSE(fileExists(sandbox.path("x.token")));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(run({"printing", "agent", "register", "--name", "Dock"}).err,
            "fatal: --token-output is required\nhint: the one-time agent token is never printed to the terminal\n");
}

TEST_F(printingFixture, RotateTokenUsesTheCanonicalID) {
  // The route is registered with the lowercase ID, while the command below gets it in upper case
  // and braces. The request reaches this answer only if the ID is normalised first.
  const std::string path = std::string("/api/v1/print/agents/") + kAgent + "/rotate-token";
  server.on("POST", path, jsonResponse(200, R"({"id":"a1","name":"Dock","status":"active","token":"t2"})"));
  const std::string out = sandbox.path("rotated.token");
  auto r = run({"printing", "agent", "rotate-token", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", "--token-output", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The answer has a name this time, so the text uses it instead of the ID. The success wording is
  // the same as for `register`.
  EXPECT_THAT(r.out, HasSubstr("Agent Dock registered.\n"));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.path, path);
  // Rotation sends no body, so no content type is expected either.
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.header("Content-Type"), "");
  EXPECT_EQ(readFile(out).value_or(""), "t2\n");

  // The all-zero ID is well formed as a UUID but is still refused as an agent ID.
  auto zero = run({"printing", "agent", "rotate-token", "00000000-0000-0000-0000-000000000000", "--token-output",
                   sandbox.path("zero.token")});
  EXPECT_EQ(zero.err, "fatal: AGENT_ID must be a valid UUID\n");
}

// The server issued a token that could not be saved: the error says so,
// names the agent to rotate, and never shows the token.
TEST_F(printingFixture, ATokenThatCannotBeSavedSaysTheServerAlreadyIssuedIt) {
  // The directory does not exist at the start of a round. The command creates it for the token
  // file, and the handler below then deletes it.
  const std::string dir = sandbox.path("vanishing");
  const std::string answer = std::string(R"({"id":")") + kAgent + R"(","name":"Dock","token":"tok-secret-9"})";
  // The two commands share the whole error text except for one hint, which is kept in `issued`.
  struct testCase {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    std::string issued;
  };
  // The hints differ because the damage does: after a rotation the old token has stopped working
  // as well, so a running agent is affected, while a new registration has no earlier token.
  const testCase cases[] = {
      {"register", "/api/v1/print/agents", {"register", "--name", "Dock"},
       "the server already registered agent " + std::string(kAgent) + " and issued its token, which nobody holds now"},
      {"rotate", std::string("/api/v1/print/agents/") + kAgent + "/rotate-token", {"rotate-token", kAgent},
       "the server already issued a new token for agent " + std::string(kAgent) +
           ", which nobody holds now; the previous token no longer works"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token file's directory disappears while the server answers.
    server.on("POST", c.path, [dir, answer](const Request&) {
      // The handler runs after the file was created and before the answer arrives, so the failure
      // falls on the write, after the token was issued. `dir` and `answer` are captured by value,
      // so the handler does not depend on this test's locals.
      removeAll(dir);
      return jsonResponse(200, answer);
    });
    std::vector<std::string> args{"printing", "agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--token-output", dir + "/agent.token"});
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The first line is the same for both commands. The cause, a path that no longer exists, comes
    // last, after the hints on how to recover.
    EXPECT_EQ(r.err, "fatal: agent was registered but its token could not be written\n"
                     "hint: rotate the agent token to a new output file before starting the agent\n"
                     "hint: " + c.issued + "\n"
                     "hint: for example: corvi printing agent rotate-token " + kAgent + " --token-output NEW_FILE\n"
                     "hint: write " + dir + "/agent.token: no such file or directory\n");
    EXPECT_THAT(r.err, Not(HasSubstr("tok-secret")));
    EXPECT_FALSE(fileExists(dir + "/agent.token"));
  }
}

// Ctrl-C, SIGTERM, a closed terminal or SIGQUIT while the server holds the
// request removes the token file as every save's temp file is removed, so
// the same path works next time; the process ends by that signal.
TEST_F(printingFixture, AnInterruptedRegistrationLeavesNoTokenFile) {
  // The 60-second delay is far longer than the 10 seconds allowed for the process to end, so only
  // the signal can end it in time.
  server.on("POST", "/api/v1/print/agents",
            Response{200, "application/json", jsonEnvelope(200, R"({"id":"a1","token":"t"})"), {},
                     std::chrono::seconds(60)});
  const std::string out = sandbox.path("keys/agent.token");
  const std::pair<int, const char*> signals[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
  // All rounds use the same output path. Because an existing file is refused, a token file left by
  // one signal would also stop the next round before its request.
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    server.clearRequests();
    // The session runs beside the test and exposes its process ID, which is needed to send a
    // signal while the request is still open.
    PtySession session(corviPtyOptions(
        sandbox, options({"printing", "agent", "register", "--name", "Dock", "--token-output", out})));
    // This wait fixes the order of events. A signal sent earlier could arrive before the token
    // file exists, and the test would then pass without any cleanup having happened.
    ASSERT_TRUE(server.waitForRequests(1)) << "the request never came";
    ASSERT_TRUE(fileExists(out)) << "made before the request";
    ASSERT_EQ(::kill(session.pid(), sig), 0);
    RunResult r = session.wait(std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut);
    // The process must be seen to die from the signal itself, not to exit with a code after
    // cleaning up, so that its parent can tell it was interrupted.
    EXPECT_EQ(r.termSignal, sig);
    EXPECT_FALSE(fileExists(out));
  }
}

// A file put in the token file's place while the request runs is not
// corvi's: a signal then removes nothing.
TEST_F(printingFixture, AnInterruptedRegistrationKeepsAFileThatTookTheTokenFilesPlace) {
  // The answer is held back as in the test above, which leaves time to swap the file and send the
  // signal.
  server.on("POST", "/api/v1/print/agents",
            Response{200, "application/json", jsonEnvelope(200, R"({"id":"a1","token":"t"})"), {},
                     std::chrono::seconds(60)});
  const std::string out = sandbox.path("agent.token");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The previous round leaves the other file at this path. It has to be removed first, or the
    // command would refuse the path and never send its request.
    server.clearRequests();
    ::unlink(out.c_str());
    PtySession session(corviPtyOptions(
        sandbox, options({"printing", "agent", "register", "--name", "Dock", "--token-output", out})));
    ASSERT_TRUE(server.waitForRequests(1)) << "the request never came";
    // Unlinking first matters: writing straight to the path would reuse the file that the command
    // made, and it would still be the command's own. The assertion also proves that the file was
    // there.
    ASSERT_EQ(::unlink(out.c_str()), 0);
    writeFile(out, "someone else's\n", 0644);
    ASSERT_EQ(::kill(session.pid(), sig), 0);
    RunResult r = session.wait(std::chrono::seconds(10));
    EXPECT_EQ(r.termSignal, sig);
    EXPECT_EQ(readFile(out), "someone else's\n");
  }
}

// A link put in place of the token file while the request runs is never
// followed: the file it points at keeps its content and mode, and the
// token is written nowhere.
TEST_F(printingFixture, ALinkSwappedInForTheTokenFileIsNeverFollowed) {
  const std::string out = sandbox.path("agent.token");
  const std::string victim = sandbox.path("victim.txt");
  writeFile(victim, "precious\n", 0644);
  // The swap happens inside the handler, after the token file was created and before the command
  // has the token to write. Capturing by reference works because `run` returns before these locals
  // go away.
  server.on("POST", "/api/v1/print/agents", [&](const Request&) {
    ::unlink(out.c_str());
    EXPECT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
    return jsonResponse(201, std::string(R"({"id":")") + kAgent + R"(","token":"tok-secret-9"})");
  });
  auto r = run({"printing", "agent", "register", "--name", "Dock", "--token-output", out});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("fatal: agent was registered but its token could not be written\n"));
  // This cause differs from the "no such file or directory" of a vanished path: something is
  // there, but it is not the file that the command created.
  EXPECT_THAT(r.err, HasSubstr("hint: write " + out + ": the file was replaced while the request ran\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("tok-secret")));
  EXPECT_EQ(readFile(victim), "precious\n");
  // The mode is checked too, since setting 0600 through the link would change the victim even if
  // nothing were written to it.
  EXPECT_EQ(fileMode(victim), 0644);
  // The link is not the command's to remove.
  struct stat st{};
  // `lstat` looks at the link itself. `stat` would follow it to the victim, and the check for a
  // link below could not succeed.
  EXPECT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The path is taken as the kernel resolves it, never cleaned as text: ".."
// after a link leads to the link target's parent, and the file named in
// "Token file:" is the one that holds the token.
TEST_F(printingFixture, TheTokenFileIsWhereItsPathLeads) {
  server.on("POST", "/api/v1/print/agents",
            jsonResponse(201, std::string(R"({"id":")") + kAgent + R"(","token":"tok-secret-9"})"));
  makeDirs(sandbox.path("vault/keys"), 0700);
  ASSERT_EQ(::symlink(sandbox.path("vault/keys").c_str(), sandbox.path("keys").c_str()), 0);
  // `keys` links to `vault/keys`, so `keys/..` is `vault` and the file belongs in `vault/new`.
  // Cleaning the path as text would cancel `keys/..` and give `new` in the sandbox root, which the
  // last check rules out.
  const std::string out = sandbox.path("keys/../new/agent.token");
  auto r = run({"printing", "agent", "register", "--name", "Dock", "--token-output", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The path is printed as it was given, with the `..` still in it, and reading that same path
  // must find the token.
  EXPECT_THAT(r.out, HasSubstr("Token file: " + out + " (mode 0600)\n"));
  EXPECT_EQ(readFile(out), "tok-secret-9\n");
  EXPECT_EQ(readFile(sandbox.path("vault/new/agent.token")), "tok-secret-9\n");
  EXPECT_FALSE(fileExists(sandbox.path("new")));
}

TEST_F(printingFixture, StationAssignSetsOrClearsTheWarehouse) {
  const std::string path = std::string("/api/v1/print/stations/") + kStation;
  server.on("PUT", path, jsonResponse(200, R"({"id":"s1","stationKey":"dock-1","status":"online"})"));

  // The station ID has a leading space and the warehouse ID is in upper case. The message repeats
  // the warehouse as typed, while the body sent carries the lowercase form.
  auto assign = run({"printing", "station", "assign", std::string(" ") + kStation, "--warehouse",
                     "16FD2706-8BAF-433B-82EB-8C7FADA847DA"});
  ASSERT_EQ(assign.exitCode, 0) << assign.err;
  EXPECT_EQ(assign.out, "Station dock-1 is assigned to warehouse 16FD2706-8BAF-433B-82EB-8C7FADA847DA.\n");
  EXPECT_EQ(server.requests().back().body, std::string(R"({"warehouseId":")") + kWarehouse + "\"}");
  EXPECT_EQ(server.requests().back().header("X-Corvane-CSRF"), "1");

  auto clear = run({"printing", "station", "assign", kStation, "--clear"});
  ASSERT_EQ(clear.exitCode, 0) << clear.err;
  EXPECT_EQ(clear.out, "Station dock-1 is no longer assigned to a warehouse.\n");
  // Clearing sends an explicit null; the member is not left out.
  EXPECT_EQ(server.requests().back().body, R"({"warehouseId":null})");

  // --json: the answer unchanged, also an error answer.
  const std::string refusal = R"({"meta":{"status":409,"errorCode":"STATION_BUSY"},"data":null})";
  // The refusal's `meta` is incomplete on purpose. The output must equal these bytes, so no
  // members are filled in, nothing is laid out again and no newline is added, yet the exit code is
  // still 1.
  server.on("PUT", path, Response{409, "application/json", refusal});
  auto raw = run({"printing", "station", "assign", kStation, "--clear", "--json"});
  EXPECT_EQ(raw.exitCode, 1);
  EXPECT_EQ(raw.out, refusal);

  server.clearRequests();
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // With neither flag the command reports an invalid warehouse ID, so leaving both out does not
  // count as clearing.
  for (const auto& c : std::vector<testCase>{
           {{kStation, "--clear", "--warehouse", kWarehouse}, "fatal: use either --warehouse or --clear, not both\n"},
           {{kStation}, "fatal: WAREHOUSE_ID must be a valid UUID\n"},
           {{"station-1", "--clear"}, "fatal: STATION_ID must be a valid UUID\n"},
       }) {
    std::vector<std::string> args = {"printing", "station", "assign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
