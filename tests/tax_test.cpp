// The `tax` cutover, configuration matrix and reporting commands against the fake server.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

const std::string taxV3 = "/api/v1/commerce/tax-v3/";
// 40 letters and 24 digits make the 64 characters the command demands. Tests pass the upper-case
// form and expect the lower-case one in the request, which shows that the digest is normalised
// before it is sent.
const std::string digestUpper = std::string(40, 'C') + std::string(24, '9');
const std::string digestLower = std::string(40, 'c') + std::string(24, '9');

// Any route a test does not register answers 200 with a small JSON object. A command sent to a
// wrong path would thus still succeed, so the tests have to check the recorded target and not just
// the exit code.
struct taxProcess : sitesFixture {
  taxProcess() {
    server.setFallback([](const Request&) { return jsonResponse(200, R"({"ok":true})"); });
  }
};

TEST_F(taxProcess, CutoverPlanThenApplyWithItsDigest) {
  const std::string plan = jsonEnvelope(200, R"({"planDigest":")" + digestUpper + R"(","ready":true})");
  // Kept as one string so that the --json output can be compared with the whole envelope, not just
  // its data.
  server.on("POST", taxV3 + "cutover/plan", Response{200, "application/json", plan});
  RunResult planned = run({"tax", "cutover", "plan", "--json"});
  ASSERT_EQ(planned.exitCode, 0) << planned.err;
  EXPECT_EQ(planned.out, plan);

  // substr(1) drops one character and leaves 63, one short of the required length.
  RunResult badDigest = run({"tax", "cutover", "apply", digestUpper.substr(1), "--target-status", "B2C_ACTIVE",
                             "--evidence-reference", "ADV-1"});
  EXPECT_EQ(badDigest.exitCode, 1);
  EXPECT_EQ(badDigest.err, "fatal: plan digest must contain 64 hexadecimal characters\n");
  RunResult missing = run({"tax", "cutover", "apply", digestUpper, "--target-status", "B2C_ACTIVE"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "fatal: required flag(s) \"evidence-reference\" not set\n");
  // The plan request is still the only one: both bad apply calls were refused locally.
  EXPECT_EQ(server.requestCount(), 1u);

  // Each padded value is trimmed, but only some change case: the digest goes to lower case, the
  // target status to upper case, and the evidence reference keeps its spelling.
  RunResult applied = run({"tax", "cutover", "apply", " " + digestUpper + " ", "--target-status", " b2c_b2b_active ",
                           "--evidence-reference", " ADV <7> "});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_NE(applied.out.find("Method: POST\n"), std::string::npos) << applied.out;
  EXPECT_NE(applied.out.find("Status: 200 OK\n"), std::string::npos) << applied.out;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, taxV3 + "cutover/plan");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].target, taxV3 + "cutover/apply");
  EXPECT_EQ(reqs[1].body, R"({"evidenceReference":"ADV \u003c7\u003e","planDigest":")" + digestLower +
                              R"(","targetStatus":"B2C_B2B_ACTIVE"})");
  EXPECT_EQ(reqs[1].header("X-Corvane-CSRF"), "1");
}

// Each row gives the words after `tax cutover` and the request they must cause. An empty body also
// stands for "no Content-Type expected", which is how the GET rows are told apart at the end of
// the loop.
TEST_F(taxProcess, CutoverLeavesSendTheirRequests) {
  struct testCase {
    std::vector<std::string> args;
    std::string method, path, body;
  };
  for (const auto& c : std::vector<testCase>{
           {{"status"}, "GET", "cutover", ""},
           {{"verify"}, "GET", "cutover/verify", ""},
           {{"suspend", "--reason", "  advisor hold  "}, "POST", "cutover/suspend", R"({"reason":"advisor hold"})"},
           {{"resume", digestUpper, "--evidence-reference", " R-2 "},
            "POST",
            "cutover/resume",
            R"({"evidenceReference":"R-2","planDigest":")" + digestLower + R"("})"},
       }) {
    // Without this the requests of earlier rows would pile up, and reqs[0] would belong to the
    // first row.
    server.clearRequests();
    std::vector<std::string> args{"tax", "cutover"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << c.path << ": " << r.err;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, taxV3 + c.path);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("Content-Type"), c.body.empty() ? "" : "application/json") << c.path;
  }
}

// Preview reads the matrix from a file and apply reads the same text from standard input through
// "-". The two bodies must therefore carry an identical "csv" value, and apply adds only the
// digest.
TEST_F(taxProcess, MatrixPreviewThenApplyFromStandardInput) {
  const std::string csv = "country,rate\nDE,19\n";
  const std::string input = sandbox.path("matrix.csv");
  writeFile(input, csv);
  const std::string diff = jsonEnvelope(200, R"({"digest":")" + digestLower + R"(","changes":1})");
  server.on("POST", taxV3 + "configuration/matrix/preview", Response{200, "application/json", diff});
  RunResult preview = run({"tax", "configuration", "matrix", "preview", "--input", input, "--json"});
  ASSERT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_EQ(preview.out, diff);

  // No route is registered for apply, so the fixture's fallback answers it.
  RunResult apply =
      run({"tax", "configuration", "matrix", "apply", "--input", "-", "--digest", digestUpper}, csv);
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_NE(apply.out.find("Status: 200 OK\n"), std::string::npos) << apply.out;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In this raw string \n is a backslash and an n: the line breaks of the CSV travel as JSON
  // escapes.
  EXPECT_EQ(reqs[0].body, R"({"csv":"country,rate\nDE,19\n"})");
  EXPECT_EQ(reqs[1].target, taxV3 + "configuration/matrix/apply");
  EXPECT_EQ(reqs[1].body, R"({"csv":"country,rate\nDE,19\n","digest":")" + digestLower + R"("})");
}

TEST_F(taxProcess, MatrixExportSavesTheAnswer) {
  const std::string matrix = "country,rate\nFR,20\n";
  // Registered without a query, yet it also serves the first request, which has one.
  server.on("GET", taxV3 + "configuration/matrix", Response{200, "text/csv", matrix});
  const std::string output = sandbox.path("out/matrix.csv");
  // Nothing here creates the "out" directory, so the command has to do it. The path is trimmed for
  // writing only.
  RunResult r = run({"tax", "configuration", "matrix", "export", "--output", " " + output + " ",
                     "--schema-version", " V2 "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The message repeats the value as typed, hence two spaces after the colon and one before the
  // newline.
  EXPECT_EQ(r.out, "Tax V3 configuration matrix saved:  " + output + " \n");
  EXPECT_EQ(readFile(output), matrix);
  EXPECT_EQ(fileMode(output), 0600);
  // The file exists by now, so this run also covers writing over an earlier export.
  RunResult v1 = run({"tax", "configuration", "matrix", "export", "--output", output});
  ASSERT_EQ(v1.exitCode, 0) << v1.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // " V2 " is trimmed, lower-cased and expanded to the full schema name. Without the flag the
  // query is left out altogether, as the second request shows.
  EXPECT_EQ(reqs[0].target, taxV3 + "configuration/matrix?schemaVersion=tax-v3-configuration-matrix.v2");
  EXPECT_EQ(reqs[1].target, taxV3 + "configuration/matrix");
}

// Two exports go to the same path: the first succeeds, the second is answered with 409. The failed
// one must leave the saved report untouched, so the file cannot be opened for truncation before
// the answer is known to be good.
TEST_F(taxProcess, ReportingExportKeepsTheEarlierFileWhenItFails) {
  const std::string report = "period,code,amount\n2026-Q1,OSS,12.50\n";
  server.onSequence("GET", taxV3 + "reporting/export",
                    {Response{200, "text/csv", report},
                     Response{409, "application/json", jsonEnvelope(409, "null", "not ready", "period_not_ready")}});
  const std::string output = sandbox.path("reports/q1.csv");
  // The code is upper-cased while format and schema version are lower-cased: " oss " becomes OSS,
  // " CSV " becomes csv and " V2 " selects the v2 schema.
  RunResult saved = run({"tax", "reporting", "export", " 2026-Q1 ", " oss ", "--format", " CSV ",
                         "--schema-version", " V2 ", "--output", output});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_EQ(saved.out, "Tax V3 reporting export saved: " + output + "\n");
  EXPECT_EQ(readFile(output), report);

  RunResult failed = run({"tax", "reporting", "export", "2026-Q1", "OSS", "--format", "json", "--output", output});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "fatal: API request request did not complete\nhint: server returned HTTP status 409\n"
            "hint: server error code: period_not_ready\n");
  EXPECT_EQ(readFile(output), report);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rawQuery, "code=OSS&format=csv&period=2026-Q1&schemaVersion=tax-reporting-export.v2");
  // Without --schema-version this command names v1 explicitly, unlike the matrix export, which
  // sends no version at all.
  EXPECT_EQ(reqs[1].rawQuery, "code=OSS&format=json&period=2026-Q1&schemaVersion=tax-reporting-export.v1");
  // JSON is asked for even when the chosen format is csv.
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

TEST_F(taxProcess, ReportingCloseAndEvidenceConfirmations) {
  struct testCase {
    std::vector<std::string> args;
    std::string path, body;
  };
  for (const auto& c : std::vector<testCase>{
           {{"close", " 2026-Q1 ", " oss "}, "reporting/close", R"({"code":"OSS","period":"2026-Q1"})"},
           {{"confirm-transport-evidence", " tx/1 ", "--reference", " CMR-7 "},
            "reporting/transactions/tx%2F1/transport-evidence",
            R"({"reference":"CMR-7"})"},
           {{"confirm-evidence", "tx 2", "--type", " transport_proof_confirmed ", "--reference", "POD&1"},
            "reporting/transactions/tx%202/evidence",
            R"({"evidenceType":"TRANSPORT_PROOF_CONFIRMED","reference":"POD\u00261"})"},
       }) {
    server.clearRequests();
    std::vector<std::string> args{"tax", "reporting"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << c.path << ": " << r.err;
    EXPECT_NE(r.out.find("Status: 200 OK\n"), std::string::npos) << r.out;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, taxV3 + c.path);
    EXPECT_EQ(reqs[0].body, c.body);
  }
  const std::string closure = jsonEnvelope(200, R"({"closed":true})");
  // This route takes precedence over the fallback that served the same path in the loop.
  server.on("POST", taxV3 + "reporting/close", Response{200, "application/json", closure});
  RunResult raw = run({"tax", "reporting", "close", "2026-Q1", "OSS", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, closure);

  server.clearRequests();
  // The blank id is empty once trimmed, and "." and ".." are dot segments that could change which
  // path is addressed even when encoded as a segment. All three must be refused before anything is
  // sent.
  for (const char* id : {" ", ".", ".."}) {
    RunResult refused = run({"tax", "reporting", "confirm-transport-evidence", id, "--reference", "r"});
    EXPECT_EQ(refused.exitCode, 1) << id;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
