// `staff-time` against the fake server: operation discovery and its
// refusals, then each self and manager command with what it sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/json.h"
#include "tests/support/process_fixture.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A `staff-time` command first reads the operation list from this path, finds its operation by id,
// and then sends to the method and href published there. The fixture stages a standard list and a
// general answer for other paths, and a test replaces the list to see how the command reacts. An
// accepted command therefore leaves two requests in the log, the list and the operation; a faulty
// list leaves one, and a refusal of the arguments leaves none. Loops clear the log before each run
// so that these counts hold.
constexpr const char* kOperationsPath = "/api/v1/staff/time/operations";

// The members are pasted into JSON text without escaping, so a value must not contain a quote or
// backslash unless it is meant as JSON.
struct publishedOperation {
  std::string id;
  std::string method;
  std::string href;
  std::string extra = "";  // more members, each with its leading comma
};

// The order matters: tests replace or check entries by index, with 0 for self.status, 1 for
// self.summary, 3 for self.punch and 8 for manager.approvals, and one test expects 11 in total.
// Add new entries at the end and adjust that number. Two hrefs carry an {absenceId} placeholder,
// and manager.summary carries a query of its own, which the options are merged into.
std::vector<publishedOperation> standardOperations() {
  return {
      {"staff-time.self.status", "GET", "/api/v1/staff/time/self/status"},
      {"staff-time.self.summary", "GET", "/api/v1/staff/time/self/summary"},
      {"staff-time.self.entries", "GET", "/api/v1/staff/time/self/entries"},
      {"staff-time.self.punch", "POST", "/api/v1/staff/time/self/punches", R"(,"idempotencyRequired":true)"},
      {"staff-time.corrections.period", "POST", "/api/v1/staff/time/corrections/period",
       R"(,"externalTimeRequired":true)"},
      {"staff-time.corrections.break", "POST", "/api/v1/staff/time/corrections/break"},
      {"staff-time.corrections.open-break-end", "POST", "/api/v1/staff/time/corrections/open-break-end"},
      {"staff-time.manager.summary", "GET", "/api/v1/staff/time/manager/summary?relationType=direct&limit=5"},
      {"staff-time.manager.approvals", "GET", "/api/v1/staff/time/manager/approvals"},
      {"staff-time.manager.approve", "POST", "/api/v1/staff/time/absences/{absenceId}/approve",
       R"(,"externalTimeAllowed":true)"},
      {"staff-time.manager.reject", "POST", "/api/v1/staff/time/absences/{absenceId}/reject"},
  };
}

std::string operationsJSON(const std::vector<publishedOperation>& ops, const std::string& apiMajor = "v1") {
  std::string list;
  for (const auto& op : ops) {
    // `list` is empty just for the first operation, so commas land between entries and not before
    // them.
    if (!list.empty()) list += ",";
    // `extra` goes last on purpose: a member repeated there comes after the built-in one. The "bad
    // kind elsewhere" case relies on this, adding a second "kind" whose value "link" is the one
    // the command reports.
    list += R"({"id":")" + op.id + R"(","kind":"operation","method":")" + op.method + R"(","href":")" + op.href +
            R"(","requiredPermission":"staff_time:)" + op.id + "\"" + op.extra + "}";
  }
  return R"({"apiMajor":")" + apiMajor + R"(","operations":[)" + list + "]}";
}

// A stored profile without an active tenant: staff time does not need one.
struct staffTimeFixture : corviProcessTest {
  // The cookie name comes from the stored profile and its value from useToken(), which together
  // give the header `crew-cookie=tok-7` that later tests expect. The profile points at the fake
  // server's address, so no --host is needed as long as the leading --profile is in place.
  staffTimeFixture() {
    writeConfig(R"({"activeProfile":"crew","profiles":{"crew":{"baseUrl":")" + server.url() +
                R"(","cookieName":"crew-cookie"}}})");
    leadingArgs = {"--profile", "crew"};
    useToken("tok-7");
    publish(standardOperations());
    // Operations that a test does not stage itself are answered with this, so a wrong path or
    // query shows in the recorded request and not as an error.
    server.setFallback([](const Request&) { return jsonResponse(200, R"({"ok":true})"); });
  }
  // Replaces the list for the runs that follow. Operations already sent are unaffected, but each
  // new command sees the change because it reads the list again.
  void publish(const std::vector<publishedOperation>& ops, const std::string& apiMajor = "v1") {
    server.on("GET", kOperationsPath, jsonResponse(200, operationsJSON(ops, apiMajor)));
  }
  // The requests after discovery.
  std::vector<Request> operationRequests() const {
    // Filters by path, so it also works after several runs, when the log holds more than one read
    // of the list.
    std::vector<Request> list;
    for (const auto& r : server.requests()) {
      if (r.path != kOperationsPath) list.push_back(r);
    }
    return list;
  }
};

TEST_F(staffTimeFixture, OperationsListsTagsAndKeepsTheServerValuesInJSON) {
  auto text = run({"staff-time", "operations"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("corvi staff-time operations\n  API            v1\n"));
  EXPECT_THAT(text.out, HasSubstr("  staff-time.self.status GET /api/v1/staff/time/self/status\n"));
  // The tags are derived from the published flags: punch requires an idempotency key and has no
  // external-time flag, which gives "idempotent, server-time". In the next check
  // externalTimeRequired gives "historical-time".
  EXPECT_THAT(text.out, HasSubstr("  staff-time.self.punch POST, idempotent, server-time /api/v1/staff/time/self/punches\n"));
  EXPECT_THAT(text.out, HasSubstr("  staff-time.corrections.period POST, historical-time "));
  EXPECT_THAT(text.out, HasSubstr("  staff-time.manager.approve POST /api/v1/staff/time/absences/{absenceId}/approve\n"))
      << "external time allowed: no time tag";
  // Index 0 is the request of the text run, the only one made so far.
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Cookie"), "crew-cookie=tok-7");
  EXPECT_EQ(req.header("Accept"), "application/json");

  auto json = run({"staff-time", "operations", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto doc = base::json::parse(json.out).value();
  EXPECT_EQ(doc["apiMajor"], "v1");
  EXPECT_EQ(doc["operations"].size(), 11u);
  // Entry 3 is punch, whose published flag is true; entry 0 is self.status, which has none.
  EXPECT_EQ(doc["operations"][3]["idempotencyRequired"], true);
  EXPECT_FALSE(doc["operations"][0].contains("idempotencyRequired")) << "false flags are left out";
  EXPECT_EQ(doc["operations"][0]["requiredPermission"], "staff_time:staff-time.self.status");
}

TEST_F(staffTimeFixture, TheBareDocumentAndTheEnvelopeGiveTheSameList) {
  // The two bodies hold the same list, once bare and once under "data", and must print the same
  // text. The blanks in " v1 " survive because listing shows the server's value as it came, and
  // the absent permission is written as an empty string.
  for (const auto& body : std::vector<std::string>{
           R"({"apiMajor":" v1 ","operations":[{"id":"a","kind":"operation","method":"GET","href":"/x"}]})",
           R"({"meta":{"status":200},"data":{"apiMajor":" v1 ","operations":[{"id":"a","kind":"operation","method":"GET","href":"/x"}]}})"}) {
    server.on("GET", kOperationsPath, Response{200, "application/json", body});
    auto r = run({"staff-time", "operations", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n  \"apiMajor\": \" v1 \",\n  \"operations\": [\n    {\n      \"id\": \"a\",\n      \"kind\": "
              "\"operation\",\n      \"method\": \"GET\",\n      \"href\": \"/x\",\n      \"requiredPermission\": "
              "\"\"\n    }\n  ]\n}\n");
  }
  // A list without an "operations" member is not an error here; it prints as an empty array.
  server.on("GET", kOperationsPath, jsonResponse(200, R"({"apiMajor":"v1"})"));
  auto empty = run({"staff-time", "operations", "--json"});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\n  \"apiMajor\": \"v1\",\n  \"operations\": []\n}\n");
}

TEST_F(staffTimeFixture, ABrokenOrMismatchedContractStopsBeforeTheOperation) {
  auto ops = standardOperations();
  // Gives the standard list with one entry swapped, as a finished document. It copies `ops` first,
  // so a case does not affect the others. The index has to point at the entry the new operation
  // stands for, or the old one would stay in the list beside it.
  auto with = [&](std::size_t index, publishedOperation op) {
    auto list = ops;
    list[index] = std::move(op);
    return operationsJSON(list);
  };
  struct testCase {
    std::string name;
    std::string document;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<std::string> punch = {"staff-time", "self", "punch", "clock-in", "--person-id", "p1",
                                          "--idempotency-key", "k1"};
  const std::vector<std::string> status = {"staff-time", "self", "status"};
  // The list is checked before the operation is used. A bad kind on manager.approvals stops even
  // `self status`, which does not use that entry, and "V1" is refused because the api major is
  // compared with case. The punch row declares GET for an operation that sends a body by POST. An
  // absolute href must name the configured host, and a placeholder the command has no value for
  // stops it too.
  for (const auto& c : std::vector<testCase>{
           {"method mismatch", with(3, {"staff-time.self.punch", "GET", "/p"}), punch,
            "fatal: Staff-Time operation `staff-time.self.punch` declared invalid method \"GET\"\nhint: the server "
            "Staff-Time operation contract is inconsistent; correct the server before using `corvi staff-time`\n"},
           {"other host", with(0, {"staff-time.self.status", "GET", "http://127.0.0.2:9/api/v1/staff/time/self/status"}),
            status, "fatal: api target must stay on configured host\n"},
           {"api major", operationsJSON(ops, "V1"), status,
            "fatal: Staff-Time operation discovery returned unsupported api major \"V1\"\nhint: `corvi staff-time` "
            "currently supports the `v1` Staff-Time operation contract only\n"},
           {"empty api major in envelope", jsonEnvelope(200, R"({"operations":[]})"), status,
            "fatal: Staff-Time operation discovery returned unsupported api major \"\"\nhint: `corvi staff-time` "
            "currently supports the `v1` Staff-Time operation contract only\n"},
           {"bad kind elsewhere", with(8, {"staff-time.manager.approvals", "GET", "/a", R"(,"kind":"link")"}), status,
            "fatal: Staff-Time operation `staff-time.manager.approvals` returned unsupported kind \"link\"\n"},
           {"missing operation", operationsJSON({}), status,
            "fatal: Staff-Time operation `staff-time.self.status` is not available for the selected session\nhint: "
            "use `corvi staff-time operations` to inspect the current operation set\nhint: effective tenant or "
            "permission changes can remove operations from this discovery response\n"},
           {"unfilled placeholder", with(0, {"staff-time.self.status", "GET", "/api/v1/staff/{personId}/status"}),
            status,
            "fatal: Staff-Time operation `staff-time.self.status` still contains unresolved path parameters\nhint: "
            "the server operation contract and corvi command arguments do not match\n"},
       }) {
    // The documents go out as they are, without jsonResponse(), because one row already brings its
    // own envelope.
    server.on("GET", kOperationsPath, Response{200, "application/json", c.document});
    server.clearRequests();
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(server.requestCount(), 1u) << c.name << ": only the operation list was read";
  }

  // A 404 on the list is read as a server that lacks the feature and gets its own hints. Another
  // failure status, such as the 500 in a later test, is reported as an HTTP error.
  server.on("GET", kOperationsPath, jsonResponse(404, "null"));
  auto missing = run(status);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err,
            "fatal: this Corvane server does not expose Staff-Time operation discovery\nhint: `corvi staff-time` "
            "requires `GET /api/v1/staff/time/operations` on the server\nhint: use `corvi api` directly against known "
            "Staff-Time server paths until the server is upgraded\n");
}

TEST_F(staffTimeFixture, EachCommandSendsItsOperationWithQueryKeyAndBody) {
  TempDir files;
  const std::string input = files / "period.json";
  // The blank after the comma is deliberate: parsing and writing the JSON again would be likely to
  // lose it, so the expected bodies show that the file is sent byte for byte.
  writeFile(input, R"({"from":"2026-01-01", "note":"as typed"})");
  auto ops = standardOperations();
  ops[1].method = "get";  // methods declared loosely are normalised
  ops[3].method = " post ";
  // The changed entries are self.summary and self.punch, which both run in the table below. They
  // must be published before the loop, as clearing the log there does not touch the staged
  // answers.
  publish(ops);

  struct testCase {
    std::vector<std::string> args;
    std::string method;
    // Path and query as sent. For manager.summary the published query is
    // relationType=direct&limit=5: the option replaces the first value, limit=5 stays, `to` is
    // added, and the keys come out sorted, as limit, relationType, to. The blank in "dotted line"
    // becomes a plus sign.
    std::string target;
    std::string key;  // X-Idempotency-Key; empty: none
    std::string body;
  };
  const std::string base = "/api/v1/staff/time/";
  // Arguments are trimmed before use: " key 1 " is sent as "key 1", keeping the inner blank, and "
  // late " as "late". Punch events are lowercased and "-" becomes "_", so " Clock-In " turns into
  // clock_in, while break_end is accepted as typed. The absence id " a/b c " fills its placeholder
  // as one escaped segment, a%2Fb%20c, so its slash cannot split the path.
  for (const auto& c : std::vector<testCase>{
           {{"self", "status"}, "GET", base + "self/status", "", ""},
           {{"self", "summary", "--from", " 2026-01-01 "}, "GET", base + "self/summary?from=2026-01-01", "", ""},
           {{"self", "entries"}, "GET", base + "self/entries", "", ""},
           {{"self", "punch", " Clock-In ", "--person-id", " p-1 ", "--idempotency-key", " key 1 "},
            "POST", base + "self/punches", "key 1", R"({"personId":"p-1","eventType":"clock_in"})"},
           {{"self", "punch", "break_end", "--person-id", "p-1", "--contract-id", "c<1>", "--idempotency-key", "k2"},
            "POST", base + "self/punches", "k2", R"({"personId":"p-1","contractId":"c\u003c1\u003e","eventType":"break_end"})"},
           {{"self", "corrections", "period", "-i", input, "--idempotency-key", "k3"},
            "POST", base + "corrections/period", "k3", R"({"from":"2026-01-01", "note":"as typed"})"},
           {{"self", "corrections", "open-break-end", "--input", input, "--idempotency-key", "k4"},
            "POST", base + "corrections/open-break-end", "k4", R"({"from":"2026-01-01", "note":"as typed"})"},
           {{"manager", "summary", "--to", "2026-02-01", "--relation-type", "dotted line"},
            "GET", base + "manager/summary?limit=5&relationType=dotted+line&to=2026-02-01", "", ""},
           {{"manager", "approvals"}, "GET", base + "manager/approvals", "", ""},
           {{"manager", "approve", " a/b c ", "--idempotency-key", "k5"},
            "POST", base + "absences/a%2Fb%20c/approve", "k5", R"({"note":"","reason":""})"},
           {{"manager", "reject", "abs-1", "--reason", " late ", "--note", "n&m", "--idempotency-key", "k6"},
            "POST", base + "absences/abs-1/reject", "k6", R"({"note":"n\u0026m","reason":"late"})"},
       }) {
    server.clearRequests();
    std::vector<std::string> args = {"staff-time"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << c.target << ": " << r.err;
    EXPECT_EQ(r.out, jsonEnvelope(200, R"({"ok":true})")) << "the answer byte for byte";
    auto all = server.requests();
    // One read of the list and one operation. The assertion also guards the access to all[1]
    // below.
    ASSERT_EQ(all.size(), 2u) << c.target;
    EXPECT_EQ(all[0].path, kOperationsPath) << "the list is read anew by every command";
    const Request& req = all[1];
    EXPECT_EQ(req.method, c.method) << c.target;
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.header("X-Idempotency-Key"), c.key) << c.target;
    EXPECT_EQ(req.body, c.body) << c.target;
    EXPECT_EQ(req.header("Cookie"), "crew-cookie=tok-7");
    EXPECT_EQ(req.header("Content-Type"), c.body.empty() ? "" : "application/json") << c.target;
    // The CSRF header goes with the POST operations; for GET it is expected to be absent, which
    // compares as an empty string.
    EXPECT_EQ(req.header("X-Corvane-CSRF"), c.method == "POST" ? "1" : "") << c.target;
  }

  // Standard input as the correction body, unchanged.
  server.clearRequests();
  // The text has blanks around it and a newline at the end, which trimming or re-encoding would
  // remove.
  auto fromStdin = run({"staff-time", "self", "corrections", "break", "-i", "-", "--idempotency-key", "k7"},
                       std::string(" {\"raw\": 1} \n"));
  ASSERT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_EQ(operationRequests().at(0).body, " {\"raw\": 1} \n");
}

// These arguments are checked before the operation list is read, so even discovery is not
// requested. The expected count is 0, not the 1 of a faulty list.
TEST_F(staffTimeFixture, LocalRefusalsSendNothing) {
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // A value of blanks alone counts as missing, for --person-id and --input as well as for the
  // absence id. "clock in" is refused because a blank is not treated like "-". CR and LF end a
  // header line, so a key containing them would add a second header to the request. The id " .. "
  // becomes ".." after trimming, which a URL reads as the parent path and which escaping does not
  // change.
  for (const auto& c : std::vector<testCase>{
           {{"self", "punch", "clock in", "--person-id", "p", "--idempotency-key", "k"},
            "fatal: unsupported staff-time punch event \"clock in\"\nhint: use one of: clock-in, clock-out, "
            "break-start, break-end\n"},
           {{"self", "punch", "clock-out", "--person-id", " ", "--idempotency-key", "k"},
            "fatal: staff-time punch requires --person-id\nhint: the server validates whether the selected session "
            "may punch for that person\n"},
           {{"self", "punch", "clock-out", "--person-id", "p"},
            "fatal: staff-time punch requires --idempotency-key\nhint: use a stable unique key for retries; live "
            "punch timestamps are still assigned by the server\n"},
           {{"self", "corrections", "period", "--input", "  ", "--idempotency-key", "k"},
            "fatal: staff-time correction requires --input\nhint: provide the canonical server request JSON; corvi "
            "does not build correction business payloads locally\n"},
           {{"self", "corrections", "break", "--input", "-"},
            "fatal: staff-time correction requires --idempotency-key\nhint: use a stable unique key for retries of "
            "the same correction request\n"},
           {{"manager", "approve", "a1"},
            "fatal: staff-time manager decision requires --idempotency-key\nhint: use a stable unique key for "
            "retries of the same absence decision\n"},
           {{"manager", "reject", "   ", "--idempotency-key", "k"},
            "fatal: Staff-Time operation `staff-time.manager.reject` requires absenceId\n"},
           {{"manager", "approve", "a1", "--idempotency-key", "k\r\nX-Evil: 1"},
            "fatal: --idempotency-key must not contain CR, LF or NUL characters\n"},
           {{"manager", "approve", " .. ", "--idempotency-key", "k"},
            "fatal: Staff-Time operation `staff-time.manager.approve` cannot use absenceId \"..\" as a path "
            "segment\n"},
       }) {
    server.clearRequests();
    std::vector<std::string> args = {"staff-time"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(server.requestCount(), 0u) << c.err;
  }
}

TEST_F(staffTimeFixture, OutputFlagsAndServerRefusals) {
  TempDir dir;
  // The test does not create the "out" directory itself; the command has to cope with a target
  // below it.
  const std::string saved = dir / "out/status.json";
  auto save = run({"staff-time", "self", "status", "--save", saved});
  ASSERT_EQ(save.exitCode, 0) << save.err;
  // The response goes to the file in place of stdout, and the file is readable and writable by its
  // owner alone, since it may hold personal data.
  EXPECT_EQ(save.out, "");
  EXPECT_EQ(fileMode(saved), 0600);

  auto summary = run({"staff-time", "manager", "approvals", "--summary"});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_THAT(summary.out, HasSubstr("Method: GET\n"));
  EXPECT_THAT(summary.out, HasSubstr("/api/v1/staff/time/manager/approvals\n"));

  // A specific route takes precedence over the fixture's fallback, so the list still succeeds and
  // just this operation is refused.
  server.on("GET", "/api/v1/staff/time/self/entries",
            Response{403, "application/json", R"({"meta":{"status":403,"errorCode":"FORBIDDEN"}})"});
  auto refused = run({"staff-time", "self", "entries"});
  EXPECT_EQ(refused.exitCode, 1);
  // The error body goes to stdout unchanged, with no newline added, so a caller can still parse
  // it; the message goes to stderr.
  EXPECT_EQ(refused.out, R"({"meta":{"status":403,"errorCode":"FORBIDDEN"}})") << "printed before the failure";
  EXPECT_THAT(refused.err, HasSubstr("fatal: "));

  // The log is cleared so that the count below belongs to this run. One request means that a
  // failed read of the list is not repeated.
  server.on("GET", kOperationsPath, jsonResponse(500, "null"));
  server.clearRequests();
  auto broken = run({"staff-time", "operations"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_THAT(broken.err, HasSubstr("HTTP status 500"));
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(staffTimeFixture, SessionNeedsAHostAndAToken) {
  // Replaces the fixture's profile with none. The leading --profile must go as well, since it
  // names the profile that was just removed. The token is still set, so the host is the one thing
  // missing in the first run.
  writeConfig(R"({"profiles":{}})");
  leadingArgs.clear();
  auto noHost = run({"staff-time", "operations"});
  EXPECT_EQ(noHost.exitCode, 1);
  EXPECT_THAT(noHost.err, HasSubstr("fatal: no Corvane host configured for staff time operations\n"));

  // Now the reverse: --host supplies the server and the token is taken away, so the second run
  // gets past the host check and stops at the token.
  useToken(std::nullopt);
  auto noToken = run({"staff-time", "operations", "--host", server.url()});
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_THAT(noToken.err, HasSubstr("fatal: session token not available for Staff-Time operations\n"));
  // Covers both runs: without a complete session, not even the operation list is requested.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
