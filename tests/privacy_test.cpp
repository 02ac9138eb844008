// `privacy` from the server's published catalog and from a saved OpenAPI
// document, with its filters, both layouts and the discovery refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/process_fixture.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `openapi.privacy` in the capabilities is what lets the command go on; the last part of
// `Refusals` serves the same answer without it.
const char* const kDiscovery =
    R"({"meta":{"status":200},"data":{"apiMajor":"v1","capabilities":["auth.headless.login","openapi.privacy"]}})";
// The wanted entry comes second, after an unrelated one, so it has to be found by its ID. Its
// method is " get ", which must still be accepted as GET.
const char* const kEntrypoints =
    R"({"data":{"apiMajor":"v1","entrypoints":[{"id":"sites.list","method":"GET","href":"/api/v1/cms/sites"},)"
    R"({"id":"openapi.privacy","method":" get ","href":"/api/v1/meta/openapi/privacy","capability":"openapi.privacy"}]}})";
// The first field is complete and carries a `weight` that the text layout does not show. The
// second has no operation, category or redaction, which tests how the layout copes with missing
// parts.
const char* const kCatalog = R"({"data":{"apiMajor":"v1","contract":"corvane.privacy/v1","fields":[
    {"path":"/api/v1/users","method":"GET","operationId":"listUsers","schema":"User","field":"email",
     "jsonPointer":"#/components/schemas/User/properties/email","classification":"personal","category":"contact",
     "redaction":"mask","privacy":{"classification":"personal","category":"contact","weight":1.50}},
    {"schema":"Order","field":"note","jsonPointer":"#/components/schemas/Order/properties/note",
     "classification":"internal","privacy":{}}]}})";

// An OpenAPI document with two marked fields, one schema used by two operations.
const char* const kOpenAPI = R"({
  "openapi": "3.1.0",
  "paths": {
    "/users": {
      "get": {"operationId": "listUsers", "responses": {"200": {"content": {"application/json":
              {"schema": {"$ref": "#/components/schemas/User"}}}}}},
      "post": {"operationId": "createUser", "requestBody": {"$ref": "#/components/schemas/User"}}
    }
  },
  "components": {"schemas": {
    "User": {"properties": {"email": {"x-corvane-privacy": {"classification": "personal", "category": "contact",
                                                           "logPolicy": "never"}}}},
    "Audit": {"properties": {"ip": {"x-corvane-privacy": {"classification": "network", "category": "telemetry"}}}}
  }}
})";

// Prepares both sources: a server that answers the three requests of a lookup and a saved document
// in the sandbox. A session token is stored as well, so that the missing cookie checked below
// means something.
struct privacyTest : corviProcessTest {
  privacyTest() {
    useToken("tok-never-sent");
    server.on("GET", "/api/v1/meta/discovery", Response{200, "application/json", kDiscovery});
    server.on("GET", "/api/v1/meta/entrypoints", Response{200, "application/json", kEntrypoints});
    server.on("GET", "/api/v1/meta/openapi/privacy", Response{200, "application/json", kCatalog});
    writeFile(sandbox.path("openapi.json"), kOpenAPI);
  }
};

TEST_F(privacyTest, FromTheServerWithoutASession) {
  auto r = run({"privacy", "--host", server.url()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The heading of the second field is just `Order.note`, without method and path, and its
  // Category and Redaction lines are left out instead of being printed empty.
  EXPECT_EQ(r.out, "corvi privacy\nSource: " + server.url("/api/v1/meta/openapi/privacy") +
                       "\nFields: 2\n"
                       "\nGET /api/v1/users User.email\nCategory: contact\nClass: personal\nRedaction: mask\n"
                       "Schema: User\nPointer: #/components/schemas/User/properties/email\n"
                       "\nOrder.note\nClass: internal\nSchema: Order\nPointer: #/components/schemas/Order/properties/note\n");
  // Collects the requests in order and checks each one for a cookie. The catalog is public, so the
  // stored token must not be sent.
  std::vector<std::string> seen;
  for (const auto& req : server.requests()) {
    seen.push_back(req.method + " " + req.path);
    EXPECT_FALSE(req.hasHeader("Cookie")) << req.path;
  }
  // The order follows from what each answer provides: discovery says that the feature exists, the
  // entrypoints say where, and only then can the catalog be fetched.
  EXPECT_THAT(seen, ElementsAre("GET /api/v1/meta/discovery", "GET /api/v1/meta/entrypoints",
                                "GET /api/v1/meta/openapi/privacy"));

  // Filters are exact, case included, and must all match; the JSON form keeps the server's members.
  auto json = run({"privacy", "--host", server.url(), "--json", "--category", "contact", "--field", "email"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto doc = base::json::parse(json.out).value();
  ASSERT_EQ(doc["fields"].size(), 1u);
  // `weight` is not used by the command, so finding it here shows that the `privacy` object is
  // passed on whole.
  EXPECT_EQ(doc["fields"][0]["privacy"]["weight"], 1.5);
  EXPECT_THAT(json.out, HasSubstr(R"("operationId": "listUsers",)"));
  // "user" does not match the schema `User`. A server lookup without matches still succeeds and
  // gives `[]`, whereas the saved document gives null in the same case.
  auto none = run({"privacy", "--host", server.url(), "--json", "--schema", "user"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "{\n  \"source\": \"" + server.url("/api/v1/meta/openapi/privacy") + "\",\n  \"fields\": []\n}\n");
}

TEST_F(privacyTest, FromASavedDocumentWithEachFilter) {
  // A filter and the fields that it must leave, in output order.
  struct testCase {
    std::vector<std::string> filter;
    std::vector<std::string> rows;  // "METHOD PATH schema.field"
  };
  // `User` is used by two operations, a response of GET and the request body of POST, so its one
  // marked field gives two rows. No operation refers to `Audit`, so its method and path are empty
  // and its row begins with two spaces. "Personal" matches nothing, because case counts.
  for (const auto& c : std::vector<testCase>{
           {{}, {"  Audit.ip", "GET /users User.email", "POST /users User.email"}},
           {{"--path", "/users"}, {"GET /users User.email", "POST /users User.email"}},
           {{"--schema", "Audit"}, {"  Audit.ip"}},
           {{"--field", "email"}, {"GET /users User.email", "POST /users User.email"}},
           {{"--category", "telemetry"}, {"  Audit.ip"}},
           {{"--classification", "personal", "--path", "/users"}, {"GET /users User.email", "POST /users User.email"}},
           {{"--classification", "Personal"}, {}},
       }) {
    std::vector<std::string> args = {"privacy", "--file", "openapi.json", "--json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    // The document is named by a relative path, so the command has to run in the sandbox root.
    // `source` then repeats the name as given.
    workDir = sandbox.root();
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto doc = base::json::parse(r.out).value();
    EXPECT_EQ(doc["source"], "openapi.json");
    std::vector<std::string> rows;
    if (c.rows.empty()) EXPECT_TRUE(doc["fields"].is_null()) << "no field passed: null, not []";
    for (const auto& f : doc["fields"]) {
      // `value` supplies an empty string when method or path is absent, as for `Audit`. Schema and
      // field are read directly because each row must have them.
      rows.push_back(f.value("method", "") + " " + f.value("path", "") + " " + f["schema"].get<std::string>() + "." +
                     f["field"].get<std::string>());
    }
    EXPECT_EQ(rows, c.rows) << ::testing::PrintToString(c.filter);
  }
  EXPECT_EQ(server.requestCount(), 0u) << "a saved document needs no server";

  // A filter without matches is a success with a count of 0. That differs from a document with no
  // marked fields at all, which `Refusals` expects to fail.
  auto plain = run({"privacy", "--file", "openapi.json", "--schema", "nothing"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out, "corvi privacy\nSource: openapi.json\nFields: 0\n");
}

TEST_F(privacyTest, Refusals) {
  writeFile(sandbox.path("unmarked.json"), R"({"components":{"schemas":{"A":{"properties":{"x":{}}}}}})");
  workDir = sandbox.root();
  // The filter names a schema that does exist, so the refusal comes from the missing marks and not
  // from an empty match.
  auto unmarked = run({"privacy", "--file", "unmarked.json", "--schema", "A"});
  EXPECT_EQ(unmarked.exitCode, 1);
  EXPECT_EQ(unmarked.err,
            "fatal: OpenAPI privacy metadata is not advertised by this OpenAPI spec\n"
            "hint: unmarked.json contains no `x-corvane-privacy` fields\n"
            "hint: older Corvane servers may not provide this yet\n"
            "hint: use `corvi privacy --file openapi.json` with a spec exported from a server that supports the "
            "OpenAPI privacy contract\n");
  auto missing = run({"privacy", "--file", "absent.json"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("absent.json"));

  // What the server lists, the status of the catalog at `/p`, and how the error must begin.
  struct testCase {
    std::string entrypoints;
    int catalogStatus;
    std::string err;
  };
  // Shared by the rows in which an entry with the right ID exists but has the wrong method, a
  // blank address or another capability.
  const std::string unusable =
      "fatal: this Corvane server does not expose a discoverable OpenAPI privacy metadata entrypoint\n"
      "hint: missing public entrypoint `openapi.privacy` with capability `openapi.privacy`\n";
  // An empty list gets a different error from an unusable entry, because it tells nothing about
  // the server's features. The entries also appear both at the top level and inside `data`, and
  // the last row gets as far as `/p` with the bare form.
  for (const auto& c : std::vector<testCase>{
           // The first entry with the id decides, even when a later one would fit.
           {R"({"entrypoints":[{"id":"openapi.privacy","method":"POST","href":"/p","capability":"openapi.privacy"},)"
            R"({"id":"openapi.privacy","method":"GET","href":"/p","capability":"openapi.privacy"}]})",
            200, unusable},
           {R"({"entrypoints":[{"id":"openapi.privacy","method":"GET","href":" ","capability":"openapi.privacy"}]})",
            200, unusable},
           {R"({"entrypoints":[{"id":"openapi.privacy","method":"GET","href":"/p","capability":"other"}]})", 200,
            unusable},
           {R"({"data":{"entrypoints":[]}})", 200,
            "fatal: cannot determine the OpenAPI privacy metadata entrypoint\n"
            "hint: `corvi` checks `/api/v1/meta/entrypoints` before using discoverable optional server entrypoints\n"},
           {R"({"entrypoints":[{"id":"openapi.privacy","method":"GET","href":"/p","capability":"openapi.privacy"}]})",
            404,
            "fatal: OpenAPI privacy metadata is not available from this Corvane server entrypoint\n"
            "hint: the server returned HTTP 404 for `/p`\n"},
       }) {
    server.on("GET", "/api/v1/meta/entrypoints", Response{200, "application/json", c.entrypoints});
    server.on("GET", "/p", jsonResponse(c.catalogStatus, R"({"fields":[]})"));
    auto r = run({"privacy", "--host", server.url()});
    EXPECT_EQ(r.exitCode, 1) << c.entrypoints;
    EXPECT_EQ(r.out, "");
    // Only the beginning is compared, which leaves room for further hints after the ones listed.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.entrypoints;
  }

  // Takes the capability out of discovery. The error now names the missing capability and not the
  // entrypoint, and it offers the saved document as a way round.
  server.on("GET", "/api/v1/meta/discovery",
            Response{200, "application/json", R"({"data":{"apiMajor":"v1","capabilities":["auth.headless.login"]}})"});
  auto unadvertised = run({"privacy", "--host", server.url()});
  EXPECT_EQ(unadvertised.exitCode, 1);
  EXPECT_THAT(unadvertised.err, HasSubstr("fatal: this Corvane server does not advertise OpenAPI privacy metadata "
                                          "support\nhint: missing public discovery capability `openapi.privacy`\n"));
  EXPECT_THAT(unadvertised.err,
              HasSubstr("hint: upgrade the server or use `corvi privacy --file openapi.json` with a newer exported spec"));

  // The fixture sets up no profile with a host, so without `--host` there is no server to ask.
  auto noHost = run({"privacy"});
  EXPECT_EQ(noHost.exitCode, 1);
  EXPECT_THAT(noHost.err, HasSubstr("fatal: no Corvane host configured for OpenAPI privacy lookup\n"));
}

}  // namespace
}  // namespace corvi::testsupport
