// The `system` tenant, init, catalog search and invitation commands against
// the fake server, as a system operator's stored profile uses them.
#include <gtest/gtest.h>

#include <chrono>

#include "cmd/corvi/system/system_testing.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport::systemprocess {
namespace {

using corvi::system::testing::tenant;
// This is `tenant` in capitals. Commands given this form must send the lower-case one, since the
// routes and expected bodies use that.
const std::string tenantUpper = "0B6E0A5E-6D0A-4F43-9A55-3C1F2B7D9E10";
// The nil UUID is well formed, but commands treat it differently: `tenants get` and the catalog
// rebuild refuse it, while `init apply` and `tenant-provisioning status` send it to the server.
const std::string nilUUID = "00000000-0000-0000-0000-000000000000";
const std::string tenantsPath = "/api/v1/system/tenants";
// Objects at namespace scope are initialized from top to bottom within a file, so this must stay
// below `tenantsPath`.
const std::string statusPath = tenantsPath + "/" + tenant + "/provisioning";

// `extra` is pasted in just before the closing brace, so it has to start with a comma, as in
// `,"errorCode":"TENANT_SCHEMA_FAILED"`. Without it the object ends after `status`.
std::string statusData(std::string_view status, std::string_view extra = "") {
  return R"({"tenantId":")" + tenant + R"(","status":")" + std::string(status) + "\"" + std::string(extra) + "}";
}

// `status` is used both as the HTTP status and inside the envelope, so the two agree. `statusUrl`
// and the `Location` header name the same path, the one that `--wait` polls.
Response createdResponse(int status, std::string_view provisioning) {
  return Response{status, "application/json",
                  jsonEnvelope(status, R"({"tenant":{"id":")" + tenant + R"(","name":"Acme","slug":"acme"},"status":")" +
                                           std::string(provisioning) + R"(","statusUrl":")" + statusPath +
                                           R"(","runId":"run-1"})"),
                  {{"Location", statusPath}, {"Retry-After", "0"}}};
}

// A stored system profile with its own cookie name; the token comes from the environment.
struct systemProcess : corviProcessTest {
  systemProcess() {
    // The profile's own tenant ID differs from `tenant`, which the session test relies on to
    // provoke a mismatch.
    writeConfig(R"({"activeProfile":"system","profiles":{"system":{"baseUrl":")" + server.url() +
                R"(","cookieName":"sys-session","activeTenantId":"11111111-1111-4111-8111-111111111111"}}})");
    useToken("tok-sys");
    leadingArgs = {"--tenant", "system"};
    // The tenant commands look up their paths here before the real request. The init, catalog,
    // invitation and provisioning status commands do not, as their request counts show.
    server.on("GET", "/api/v1/profile/entrypoints", jsonResponse(200, corvi::system::testing::tenantContractDiscovery));
  }

  // Method and target are joined in order of arrival, so one comparison checks the number, the
  // order and the addresses of the requests.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(systemProcess, ListInTextAndJSON) {
  // The three items are a full record, one with just an ID, and a string in place of an object.
  // Text output puts `-` for what is missing, so `"odd"` becomes `- -  -`, and trims the slug.
  server.on("GET", tenantsPath,
            jsonResponse(200, R"([{"id":")" + tenant + R"(","name":"Acme","slug":" acme "},{"id":"t-2"},"odd"])"));
  RunResult text = run({"system", "tenants", "list"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "Tenants\n- " + tenant + "  Acme  slug=acme\n- t-2  -\n- -  -\n");
  auto reqs = server.requests();
  // The two requests are the discovery and the list itself; both must carry the session.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/profile/entrypoints");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.cookie("sys-session").value_or(""), "tok-sys");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }

  RunResult json = run({"system", "tenants", "list", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // JSON output is indented anew but its values stay as sent: the slug keeps its spaces and the
  // odd string stays in the list.
  EXPECT_EQ(json.out, "[\n  {\n    \"id\": \"" + tenant +
                          "\",\n    \"name\": \"Acme\",\n    \"slug\": \" acme \"\n  },\n"
                          "  {\n    \"id\": \"t-2\"\n  },\n  \"odd\"\n]\n");

  server.on("GET", tenantsPath, jsonResponse(200, "[]"));
  RunResult empty = run({"system", "tenants", "list"});
  EXPECT_EQ(empty.out, "No tenants returned by the discovered system resource\n");

  // An object that wraps the list is refused as a contract mismatch, not read as an empty list, so
  // the user is not told that there are no tenants.
  server.on("GET", tenantsPath, jsonResponse(200, R"({"items":[]})"));
  RunResult notList = run({"system", "tenants", "list"});
  EXPECT_EQ(notList.exitCode, 1);
  EXPECT_EQ(notList.out, "");
  EXPECT_EQ(notList.err,
            "fatal: authenticated tenant discovery does not match the supported system tenant contract\n"
            "hint: upgrade corvi and the server to compatible versions\n"
            "hint: stop instead of calling a guessed tenant administration path\n");
}

TEST_F(systemProcess, GetInTextAndJSON) {
  // The number in `runId` checks that the text output accepts a value that is not a string, and
  // the blank slug checks that such a field gets no line.
  const std::string data = R"({"id":")" + tenantUpper + R"(","name":"Acme","slug":"","status":"active","runId":7})";
  server.on("GET", tenantsPath + "/" + tenant, jsonResponse(200, data));
  // The argument has a leading space and capitals, but the route is registered in lower case, so
  // the ID must be trimmed and lowered before it enters the path.
  RunResult text = run({"system", "tenants", "get", " " + tenantUpper});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "Tenant\n  ID             " + tenantUpper +
                          "\n  Name           Acme\n  Status         active\n  Run            7\n");

  RunResult json = run({"system", "tenants", "get", tenant, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // Keys come out sorted by name: `runId` was last in the answer and is printed before `slug`.
  EXPECT_EQ(json.out, "{\n  \"id\": \"" + tenantUpper +
                          "\",\n  \"name\": \"Acme\",\n  \"runId\": 7,\n  \"slug\": \"\",\n  \"status\": \"active\"\n}\n");

  // An answer about a different tenant is refused and not printed. The comparison ignores case,
  // since the earlier answer in capitals was accepted for the lower-case ID.
  server.on("GET", tenantsPath + "/" + tenant, jsonResponse(200, R"({"id":")" + corvi::system::testing::otherTenant + "\"}"));
  RunResult other = run({"system", "tenants", "get", tenant});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.out, "");
}

TEST_F(systemProcess, BadTenantIDsAreRefusedBeforeAnyRequest) {
  // The last value would climb out of the tenant path if it were pasted into the address
  // unchecked.
  for (const std::string& id : {std::string("acme"), nilUUID, std::string("../x")}) {
    RunResult r = run({"system", "tenants", "get", id});
    EXPECT_EQ(r.exitCode, 1) << id;
    EXPECT_EQ(r.err, "fatal: tenant ID must be a UUID\n") << id;
  }
  RunResult status = run({"system", "tenant-provisioning", "status", "not-a-uuid"});
  EXPECT_EQ(status.err, "fatal: tenant ID must be a UUID\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(systemProcess, SessionFailuresHideTheirCause) {
  // Both causes below must give exactly this text, so the message does not tell a wrong tenant
  // from a missing token.
  const std::string want =
      "fatal: system tenant session is not available\n"
      "hint: run `corvi login` and select the intended System Tenant profile\n";
  RunResult mismatch = run({"--tenant-id", tenant, "system", "tenants", "list"});
  EXPECT_EQ(mismatch.exitCode, 1);
  EXPECT_EQ(mismatch.err, want);
  useToken(std::nullopt);
  // The name and key are valid here, which leaves the missing token as the reason for the failure.
  RunResult noToken = run({"system", "tenants", "create", "Acme", "--idempotency-key", "k"});
  EXPECT_EQ(noToken.err, want);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(systemProcess, RedirectsAreAnswersNotFollowed) {
  // The redirect target holds a valid empty list. A client that followed the redirect would
  // therefore exit with 0, and the test would notice.
  server.on("GET", "/elsewhere", jsonResponse(200, "[]"));
  server.redirect("GET", tenantsPath, server.url("/elsewhere"));
  RunResult list = run({"system", "tenants", "list"});
  EXPECT_EQ(list.exitCode, 1);
  EXPECT_EQ(list.err, "fatal: tenant list returned an unsupported HTTP status\n");

  // A redirected discovery has its own message: it is reported as a server that could not be
  // reached, not as an unsupported status.
  server.redirect("GET", "/api/v1/profile/entrypoints", server.url("/elsewhere"));
  RunResult discoveryRedirect = run({"system", "tenants", "list"});
  EXPECT_EQ(discoveryRedirect.exitCode, 1);
  EXPECT_EQ(discoveryRedirect.err,
            "fatal: tenant discovery could not reach the configured Corvane server\n"
            "hint: verify the selected host, TLS trust and authenticated profile without exposing transport details\n");
  EXPECT_TRUE(server.requests("GET", "/elsewhere").empty());
}

TEST_F(systemProcess, ServerMessagesNeverReachTheUser) {
  // The server's message carries internal details. The exact comparison below lets through the
  // HTTP status and the error code but none of that text.
  server.on("GET", tenantsPath,
            jsonResponse(409, "null", "tenant db on 10.0.0.7 refused: password=hunter2", "TENANT_LIST_LOCKED"));
  RunResult r = run({"system", "tenants", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: tenant list did not complete (HTTP 409, error code TENANT_LIST_LOCKED)\n");
}

TEST_F(systemProcess, CreateWaitsThroughPendingToSucceeded) {
  server.on("POST", tenantsPath, createdResponse(202, "pending"));
  // The sequence gives `running` and then `succeeded`, so together with the `pending` from the
  // create the wait passes through two unfinished states.
  server.onSequence("GET", statusPath,
                    {Response{200, "application/json", jsonEnvelope(200, statusData("running")), {{"Retry-After", "0"}}},
                     jsonResponse(200, statusData("succeeded", R"(,"runId":"run-1","errorCode":"")"))});
  // A steady clock is used because a change of the system time during the test must not alter the
  // measured wait.
  auto start = std::chrono::steady_clock::now();
  RunResult r = run({"system", "tenants", "create", " Acme ", "--slug", " acme ", "--idempotency-key", "k-1", "--wait"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Tenant provisioning\n  Tenant         " + tenant +
                       "\n  Status         succeeded\n  Run            run-1\n");
  // Retry-After: 0 on the create and the first status answer still pauses a second each time.
  EXPECT_GE(elapsed, std::chrono::seconds(2));

  // The create must appear once: waiting repeats the status request and not the POST.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/v1/profile/entrypoints", "POST " + tenantsPath,
                                               "GET " + statusPath, "GET " + statusPath}));
  auto create = server.requests("POST", tenantsPath).at(0);
  // The spaces around the name and slug are trimmed before sending.
  EXPECT_EQ(create.body, R"({"name":"Acme","slug":"acme"})");
  EXPECT_EQ(create.header("Idempotency-Key"), "k-1");
  EXPECT_EQ(create.header("Content-Type"), "application/json");
  EXPECT_EQ(create.header("Accept"), "application/json");
  EXPECT_EQ(create.header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(create.cookie("sys-session").value_or(""), "tok-sys");
  // A poll has no body and creates nothing, so the headers that belong to the create must not be
  // carried over.
  auto poll = server.requests("GET", statusPath).at(0);
  EXPECT_FALSE(poll.hasHeader("Idempotency-Key"));
  EXPECT_FALSE(poll.hasHeader("Content-Type"));
}

TEST_F(systemProcess, CreateOutputsAndEndings) {
  const std::string failedErr =
      "fatal: tenant provisioning failed\n"
      "hint: inspect the stable provisioning error code; do not repair the database directly\n";
  // `polls` serves twice: it holds the status answers, and its size is the number of status
  // requests expected. A blank `out` means that the output is not compared.
  struct testCase {
    std::string name;
    Response create;
    std::vector<Response> polls;
    std::vector<std::string> flags;
    int exitCode;
    std::string out;
    std::string err;
  };
  // Without `--wait` the exit code tells whether the server took the request, so even a replayed
  // `failed` exits with 0. With `--wait` the final state decides, and a create that already
  // answers `succeeded` needs no poll.
  const std::vector<testCase> cases{
      {"accepted without wait", createdResponse(202, "pending"), {}, {}, 0,
       "Tenant creation accepted\n  ID             " + tenant +
           "\n  Name           Acme\n  Slug           acme\n  Status         pending\n  Run            run-1\n",
       ""},
      {"replayed failure without wait", createdResponse(200, "failed"), {}, {"--json"}, 0, "", ""},
      {"replayed success with wait", createdResponse(200, "succeeded"), {}, {"--wait"}, 0,
       "Tenant provisioning\n  Tenant         " + tenant + "\n  Status         succeeded\n  Run            run-1\n", ""},
      {"failed as JSON", createdResponse(202, "running"),
       {jsonResponse(200, statusData("failed", R"(,"errorCode":"TENANT_SCHEMA_FAILED")"))}, {"--wait", "--json"}, 1,
       "{\n  \"errorCode\": \"TENANT_SCHEMA_FAILED\",\n  \"status\": \"failed\",\n  \"tenantId\": \"" + tenant +
           "\"\n}\n",
       failedErr},
      {"forbidden poll as JSON", createdResponse(202, "running"), {jsonResponse(403, "null", "", "SCOPE_MISSING")},
       {"--wait", "--json"}, 1, "null\n",
       "fatal: tenant provisioning status did not complete (HTTP 403, error code SCOPE_MISSING)\n"},
      {"blocked in text", createdResponse(202, "retry_wait"), {jsonResponse(200, statusData("blocked"))}, {"--wait"},
       1, "Tenant provisioning\n  Tenant         " + tenant + "\n  Status         blocked\n",
       "fatal: tenant provisioning is blocked\n"
       "hint: inspect the stable provisioning error code and resolve the reported prerequisite\n"},
  };
  for (const auto& c : cases) {
    // The routes carry over from case to case but the record must not, since the status requests
    // are counted for each case.
    server.clearRequests();
    server.on("POST", tenantsPath, c.create);
    if (!c.polls.empty()) server.onSequence("GET", statusPath, c.polls);
    std::vector<std::string> args{"system", "tenants", "create", "Acme", "--idempotency-key", "k-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_EQ(r.err, c.err) << c.name;
    // This also catches a wait that goes on polling after a final state or a refused poll.
    EXPECT_EQ(server.requests("GET", statusPath).size(), c.polls.size()) << c.name;
  }
}

TEST_F(systemProcess, CreateInputIsCheckedBeforeTheSession) {
  // The limit is 100 characters, so 101 is the shortest name that is too long.
  RunResult longName = run({"system", "tenants", "create", std::string(101, 'a'), "--idempotency-key", "k"});
  EXPECT_EQ(longName.exitCode, 1);
  EXPECT_EQ(longName.err, "fatal: tenant name is required and must be at most 100 characters\n");
  // A key with a space at its end is refused and not trimmed, unlike the name and slug.
  RunResult badKey = run({"system", "tenants", "create", "Acme", "--idempotency-key", "k "});
  EXPECT_EQ(badKey.err,
            "fatal: idempotency key must contain 1 to 255 characters without surrounding whitespace or line breaks\n");
  RunResult noKey = run({"system", "tenants", "create", "Acme"});
  EXPECT_EQ(noKey.exitCode, 1);
  // Just the flag's name is searched for, so the test does not depend on the wording of the
  // missing-flag error.
  EXPECT_NE(noKey.err.find("idempotency-key"), std::string::npos) << noKey.err;
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(systemProcess, ProvisioningStatusGoesStraightToTheRunner) {
  const std::string body = jsonEnvelope(200, statusData("running"));
  server.on("GET", statusPath, Response{200, "application/json", body});
  // The ID in capitals must reach the lower-case route, and `--json` must return the server's
  // bytes without new formatting.
  RunResult raw = run({"system", "tenant-provisioning", "status", tenantUpper, "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, body);
  RunResult summary = run({"system", "tenant-provisioning", "status", tenant});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_NE(summary.out.find("Status: 200 OK\n"), std::string::npos) << summary.out;

  // The nil UUID passes the ID check of this command, so the failure comes from the server's
  // answer to a path that has no route.
  RunResult nil = run({"system", "tenant-provisioning", "status", nilUUID});
  EXPECT_EQ(nil.exitCode, 1);
  // The list has no discovery request: this command builds its path by itself.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET " + statusPath, "GET " + statusPath,
                                               "GET " + tenantsPath + "/" + nilUUID + "/provisioning"}));
}

TEST_F(systemProcess, InitCommands) {
  // The fallback answers 200 to every path, so success alone proves nothing and the loop has to
  // compare the target and body.
  server.setFallback([](const Request&) { return jsonResponse(200, R"({"ok":true})"); });
  const std::string plan = "3f1c2b1a-0000-4000-8000-00000000abcd";
  struct testCase {
    std::vector<std::string> args;
    std::string target;
    std::string body;
  };
  // The plan ID is accepted as a URN in capitals and in braces, and both forms must end up as the
  // plain lower-case `plan` in the path.
  for (const auto& c : std::vector<testCase>{
           {{"system", "init", "status"}, "GET /api/v1/system/system-init/status", ""},
           {{"system", "init", "plan", "--artifact", " storefront-theme "},
            "POST /api/v1/system/system-init/plans",
            R"({"artifact":"storefront-theme"})"},
           {{"system", "init", "apply", "--plan", "urn:uuid:3F1C2B1A-0000-4000-8000-00000000ABCD"},
            "POST /api/v1/system/system-init/plans/" + plan + "/apply",
            ""},
           {{"system", "init", "apply", "--plan", nilUUID},
            "POST /api/v1/system/system-init/plans/" + nilUUID + "/apply",
            ""},
           {{"system", "init", "run", "{" + plan + "}"}, "GET /api/v1/system/system-init/runs/" + plan, ""},
       }) {
    server.clearRequests();
    RunResult r = run(c.args);
    // A failed run stops the test here, because the request checks below make sense only after a
    // success. The third word names the subcommand in the message.
    ASSERT_EQ(r.exitCode, 0) << c.args[2] << ": " << r.err;
    EXPECT_NE(r.out.find("Status: 200 OK\n"), std::string::npos) << r.out;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    // `apply` is a POST without a body, so it must not claim a content type; `plan` sends JSON and
    // must.
    EXPECT_EQ(reqs[0].header("Content-Type"), c.body.empty() ? "" : "application/json") << c.target;
  }

  RunResult raw = run({"system", "init", "plan", "--artifact", "k", "--json"});
  EXPECT_EQ(raw.out, jsonEnvelope(200, R"({"ok":true})"));

  // The fallback is still active, so a refused command that did send something would be recorded
  // and would break the zero count at the end.
  server.clearRequests();
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // A blank `--artifact` and a missing one give the same message, so the value is checked after
  // trimming.
  for (const auto& c : std::vector<refusal>{
           {{"system", "init", "plan", "--artifact", "  "},
            "fatal: --artifact is required\nhint: use an artifact key returned by `corvi system init status`\n"},
           {{"system", "init", "plan"},
            "fatal: --artifact is required\nhint: use an artifact key returned by `corvi system init status`\n"},
           {{"system", "init", "apply", "--plan", "latest"},
            "fatal: --plan must be a UUID\nhint: pass the plan ID returned by `corvi system init plan`\n"},
           {{"system", "init", "run", "r-1"},
            "fatal: run ID must be a UUID\nhint: pass the run ID returned by `corvi system init apply`\n"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(systemProcess, PublicCatalogSearchRebuild) {
  const std::string path = "/api/v1/system/public-catalog-search/rebuild";
  server.on("POST", path, jsonResponse(202, R"({"jobId":"job-9","status":"queued","alreadyRunning":true})"));
  // The ID is given in capitals, and the body checked below must hold it in lower case.
  RunResult text = run({"system", "public-catalog-search", "rebuild", "--target-tenant-id", tenantUpper});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "job: job-9\nstatus: queued\nalready running: true\n");
  auto reqs = server.requests();
  // The single request shows that the rebuild goes to its fixed path without asking discovery
  // first.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"tenantId":")" + tenant + "\"}");
  EXPECT_EQ(reqs[0].cookie("sys-session").value_or(""), "tok-sys");

  RunResult json = run({"system", "public-catalog-search", "rebuild", "--target-tenant-id", tenant, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // The answer is printed again with indentation, and `meta` stays before `data`, whereas `tenants
  // get` sorts its keys.
  EXPECT_EQ(json.out,
            "{\n  \"meta\": {\n    \"status\": 202,\n    \"message\": \"\",\n    \"errorCode\": \"\",\n"
            "    \"validationErrors\": null\n  },\n  \"data\": {\n    \"jobId\": \"job-9\",\n"
            "    \"status\": \"queued\",\n    \"alreadyRunning\": true\n  }\n}\n");

  server.clearRequests();
  // A nil target is stopped before any request here, although `init apply` accepts the same value
  // as a plan ID.
  RunResult nil = run({"system", "public-catalog-search", "rebuild", "--target-tenant-id", nilUUID});
  EXPECT_EQ(nil.exitCode, 1);
  EXPECT_EQ(nil.err,
            "fatal: --target-tenant-id must be a valid non-zero UUID\n"
            "hint: read the target tenant UUID with `corvi --tenant system system tenants list --json`\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(systemProcess, InvitationAddressComesFromStandardInput) {
  const std::string path = "/api/v1/identity-provider/applications/shop-app/invitations";
  const std::string body = jsonEnvelope(201, R"({"invitationId":"i-1"})");
  server.on("POST", path, Response{201, "application/json", body});
  // All three inputs are normalized: ` Shop-App ` becomes `shop-app` in the path, ` EN ` becomes
  // `en`, and the address loses its spaces and line end.
  RunResult r = run({"system", "applications", "invite", " Shop-App ", "--email-stdin", "--locale", " EN "},
                    "  ops@example.test\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The raw answer is printed without `--json` being given.
  EXPECT_EQ(r.out, body);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, path);
  EXPECT_EQ(reqs[0].body, R"({"email":"ops@example.test","locale":"en"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  RunResult defaultLocale = run({"system", "applications", "invite", "shop-app", "--email-stdin"}, "a@b.test");
  ASSERT_EQ(defaultLocale.exitCode, 0) << defaultLocale.err;
  // The record still holds the first invitation, so the newest request is read from the end.
  // Without `--locale` the command sends `de`.
  EXPECT_EQ(server.requests().back().body, R"({"email":"a@b.test","locale":"de"})");

  server.clearRequests();
  struct refusal {
    std::vector<std::string> args;
    std::string stdinText;
    std::string err;
  };
  const std::vector<std::string> invite{"system", "applications", "invite"};
  // The helper works on a copy, so each case starts from the same three words and `invite` stays
  // unchanged.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = invite;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The first four keys hold a slash, an inner space, dots alone or nothing but spaces. Outer
  // spaces are trimmed, as shown above, but these forms cannot be a single path part. The last
  // input is one byte over the limit of 16384.
  for (const auto& c : std::vector<refusal>{
           {with({"shop/app", "--email-stdin"}), "a@b.test", "fatal: APPLICATION must be a valid application key\n"},
           {with({"shop app", "--email-stdin"}), "a@b.test", "fatal: APPLICATION must be a valid application key\n"},
           {with({"..", "--email-stdin"}), "a@b.test", "fatal: APPLICATION must be a valid application key\n"},
           {with({"  ", "--email-stdin"}), "a@b.test", "fatal: APPLICATION must be a valid application key\n"},
           {with({"shop"}), "a@b.test", "fatal: --email-stdin is required\n"},
           {with({"shop", "--email-stdin", "--locale", "fr"}), "a@b.test", "fatal: --locale must be de or en\n"},
           {with({"shop", "--email-stdin"}), "a@b.test\nc@d.test\n",
            "fatal: email input must contain exactly one address\n"},
           {with({"shop", "--email-stdin"}), " \n", "fatal: email input must contain exactly one address\n"},
           {with({"shop", "--email-stdin"}), std::string(16385, 'a'),
            "fatal: email input is longer than 16384 bytes\nhint: pass exactly one address on standard input\n"},
       }) {
    RunResult refused = run(c.args, c.stdinText);
    // The fourth word is the application key, which identifies most of the cases in a failure
    // message.
    EXPECT_EQ(refused.exitCode, 1) << c.args[3];
    EXPECT_EQ(refused.err, c.err) << c.args[3];
  }
  EXPECT_EQ(server.requestCount(), 0u);

  // The 16383 letters and the newline make exactly 16384 bytes, so the line end counts towards the
  // limit although it is not sent. The input has no `@` and is still sent, so the command leaves
  // the form of the address to the server.
  RunResult atLimit = run(with({"shop", "--email-stdin"}), std::string(16383, 'a') + "\n");
  EXPECT_EQ(atLimit.exitCode, 1);  // the fallback answers 404; the address was sent whole
  ASSERT_EQ(server.requestCount(), 1u);
  // The expected size is that of the JSON with no address in it, 26 bytes, plus the 16383 letters.
  // A shortened address would give a smaller body.
  EXPECT_EQ(server.requests()[0].body.size(), std::string(R"({"email":"","locale":"de"})").size() + 16383);
}

TEST_F(systemProcess, GroupsPrintHelpInTheirOrder) {
  RunResult help = run({"system"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  for (const char* name : {"applications", "init", "product-release", "public-catalog-search", "tenant-provisioning",
                           "tenants", "update"}) {
    // The search includes the line start, the indent and the space after the name, so a name that
    // merely occurs in another group's description does not count.
    EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  for (const char* group : {"tenants", "init", "product-release", "applications", "public-catalog-search", "update",
                            "tenant-provisioning"}) {
    // A group without a subcommand prints its usage and exits with 0; it is not an error.
    RunResult r = run({"system", group});
    EXPECT_EQ(r.exitCode, 0) << group;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << group;
  }
  // An unknown word after `system` must fail and not fall back to the help with exit code 0.
  EXPECT_EQ(run({"system", "extra"}).exitCode, 1);
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport::systemprocess
