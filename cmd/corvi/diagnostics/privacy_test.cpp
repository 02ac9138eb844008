/*
 * Checks the privacy catalog without a server: collecting marked fields from OpenAPI text,
 * decoding the server's answer and printing in colour. Most cases are tables of input and expected
 * result, with error messages compared word for word. The printing test runs against a test app
 * whose output is captured.
 */
#include "cmd/corvi/diagnostics/privacy.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/jsonout.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

// "METHOD PATH opId schema.field class" per field, in catalogue order.
std::vector<std::string> rowsOf(const std::vector<privacyFieldView>& fields) {
  std::vector<std::string> rows;
  for (const auto& f : fields) {
    rows.push_back(f.Method + " " + f.Path + " " + f.OperationID + " " + f.Schema + "." + f.Field + " " +
                   f.Classification);
  }
  return rows;
}

// A document that fails to decode is reported but does not stop the test. The caller then gets an
// empty list instead of reading a result that isn't there.
std::vector<privacyFieldView> collect(const std::string& doc) {
  auto fields = collectOpenAPIPrivacyFields(doc);
  EXPECT_TRUE(fields.ok()) << doc << ": " << (fields.ok() ? "" : fields.err().message());
  return fields.ok() ? *fields : std::vector<privacyFieldView>{};
}

// The document mixes references that link with ones that don't. The shared `parameters`, the TRACE
// operation and the reference that goes on to `/properties/email` must add no rows, while `Patch`
// in mixed case must. POST mentions User twice, once with spaces around the reference, and still
// yields one row.
TEST(PrivacyCatalog, LinksFieldsToTheOperationsThatReferenceTheirSchema) {
  auto fields = collect(R"({
    "paths": {
      "/users": {
        "parameters": [{"$ref": "#/components/schemas/User"}],
        "get": {"operationId": " listUsers ", "responses": {"200": {"content": {"application/json":
                {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/User"}}}}}}},
        "post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": " #/components/schemas/User "}}}},
                 "responses": {"201": {"$ref": "#/components/schemas/User"}}},
        "TRACE": {"responses": {"200": {"$ref": "#/components/schemas/User"}}}
      },
      "/a": {"Patch": {"operationId": 7, "x": [{"$ref": "#/components/schemas/User/properties/email"},
                                               {"$ref": "#/components/schemas/Order"}]}},
      "/skip": "not an object"
    },
    "components": {"schemas": {
      "User": {"properties": {
        "email": {"type": "string", "x-corvane-privacy": {"classification": " personal ", "category": "contact",
                  "redaction": "mask", "logPolicy": "never", "exportPolicy": "allowed", "note": 1}},
        "name": {"x-corvane-privacy": {}},
        "age": {"x-corvane-privacy": "personal"},
        "address": {"properties": {"street": {"x-corvane-privacy": {"classification": "personal"}}}}
      }},
      "Order": {"properties": {"total": {"x-corvane-privacy": {"classification": 3}}}},
      "Orphan": {"properties": {"token": {"x-corvane-privacy": {"classification": "secret"}}}},
      "Broken": {"properties": []}
    }}
  })");
  // `name`, `age` and the nested `street` are absent: their extensions are empty, a string, and
  // one level too deep. Orphan leads because it has no path, and its blank path, method and
  // operation id leave the three leading spaces.
  EXPECT_EQ(rowsOf(fields), (std::vector<std::string>{
                                "   Orphan.token secret",
                                "PATCH /a  Order.total ",
                                "GET /users listUsers User.email personal",
                                "POST /users  User.email personal",
                            }));
  // Fatal on purpose, since the lines below index into the list.
  ASSERT_EQ(fields.size(), 4u);
  const privacyFieldView& email = fields[2];
  EXPECT_EQ(email.JSONPointer, "#/components/schemas/User/properties/email");
  EXPECT_EQ(email.Category, "contact");
  EXPECT_EQ(email.ExportPolicy, "allowed");
  EXPECT_EQ(fields[1].OperationID, "") << "an operationId that is no string";
  // The classification is the number 3, so its own column is empty and omitted, yet the raw
  // extension object still carries the number.
  auto json = base::json::marshal(fields[1]);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"path":"/a","method":"PATCH","schema":"Order","field":"total",)"
            R"("jsonPointer":"#/components/schemas/Order/properties/total","privacy":{"classification":3}})");
}

// Null, an empty object and sections of the wrong type read as a catalog without fields; only a
// top-level array or broken JSON is an error.
TEST(PrivacyCatalog, DocumentShapes) {
  struct testCase {
    std::string doc;
    std::string error;  // "" when the document reads as an empty catalogue
  };
  for (const auto& c : std::vector<testCase>{
           {"null", ""},
           {"  {}  ", ""},
           {R"({"components": []})", ""},
           {R"({"components": {"schemas": 1}})", ""},
           {"[]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
           {"", "unexpected end of JSON input"},
           {"{", "unexpected end of JSON input"},
       }) {
    auto fields = collectOpenAPIPrivacyFields(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(fields.ok()) << c.doc << ": " << fields.err().message();
      EXPECT_TRUE(fields->empty()) << c.doc;
    } else {
      ASSERT_FALSE(fields.ok()) << c.doc;
      EXPECT_EQ(fields.err().message(), c.error) << c.doc;
    }
  }
}

// Covers both the wrapped and the bare form. An empty list under `data` passes although the
// contract is blank, and so does a bare `apiMajor` with null fields, but null fields alone do not.
TEST(PrivacyCatalog, ServerResponseNeedsAContractPayload) {
  struct testCase {
    std::string body;
    std::string contract;
    std::size_t fields;
    std::string error;
  };
  for (const auto& c : std::vector<testCase>{
           {R"({"data":{"contract":"privacy.v1","fields":[{"schema":"S","field":"f"}]}})", "privacy.v1", 1, ""},
           {R"({"data":{"fields":[]}})", "", 0, ""},
           {R"({"apiMajor":"v1","fields":null})", "", 0, ""},
           {R"( {"contract":"bare"} )", "bare", 0, ""},
           {R"({"data":{"fields":null}})", "", 0, "privacy metadata response missing contract payload"},
           {R"({"meta":{}})", "", 0, "privacy metadata response missing contract payload"},
           {R"({"fields":"x"})", "", 0,
            "json: cannot unmarshal string into Go struct field serverPrivacyResponse.fields of type "
            "[]privacyFieldView"},
       }) {
    auto decoded = decodeServerPrivacyResponse(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded.ok()) << c.body;
      EXPECT_EQ(decoded.err().message(), c.error) << c.body;
      // An error case has no decoded value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << c.body << ": " << decoded.err().message();
    EXPECT_EQ(decoded->Contract, c.contract);
    // Null and empty lists both count as 0 here.
    EXPECT_EQ(decoded->Fields.value_or(std::vector<privacyFieldView>{}).size(), c.fields);
  }
}

TEST(PrivacyPrint, ColourLayout) {
  // The log policy is a single space, so no Log line may appear in the expected text.
  privacyFieldView linked{.Path = "/users", .Method = "GET", .Schema = "User", .Field = "email",
                          .JSONPointer = "#/p", .Classification = "personal", .LogPolicy = " "};
  // The escape character in the field name must come out as `?`, leaving `ip?[2J` in the heading.
  privacyFieldView orphan{.Schema = "Audit", .Field = "ip\x1b[2J", .JSONPointer = "#/q"};
  struct testCase {
    std::vector<privacyFieldView> fields;
    std::string want;
  };
  // Labels are padded to 14 columns inside the dim style, so `Source` is followed by eight spaces
  // before the reset.
  const std::string head = "\x1b[1mcorvi privacy\x1b[0m\n  \x1b[2mSource        \x1b[0m \x1b[36mopenapi.json\x1b[0m\n";
  for (const auto& c : std::vector<testCase>{
           {{}, head + "  \x1b[2mFields        \x1b[0m 0\n  \x1b[2mPrivacy       \x1b[0m none\n"},
           {{linked, orphan},
            head + "  \x1b[2mFields        \x1b[0m 2\n"
                   "\n\x1b[1mGET /users User.email\x1b[0m\n  \x1b[2mClass         \x1b[0m personal\n"
                   "  \x1b[2mSchema        \x1b[0m User\n  \x1b[2mPointer       \x1b[0m #/p\n"
                   "\n\x1b[1mAudit.ip?[2J\x1b[0m\n  \x1b[2mSchema        \x1b[0m Audit\n"
                   "  \x1b[2mPointer       \x1b[0m #/q\n"},
       }) {
    // A new app for each case keeps the captured output of one from running into the next.
    testsupport::testApp t;
    // The terminal type and the TTY answer are set so that the colour layout is the one under
    // test.
    t.env["TERM"] = "xterm";
    t.a->outIsTTY = [] { return true; };
    printPrivacy(*t.a, "openapi.json", c.fields);
    EXPECT_EQ(t.out.str(), c.want);
  }
}

}  // namespace
}  // namespace corvi::diagnostics
