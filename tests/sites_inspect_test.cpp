// Site inspect against the fake server: the merged report and the strict gate.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs `sites inspect`, which reads five documents about a site in a fixed order and merges them
// into one report. The tests serve a healthy set of documents, change some of them, and compare
// the text or JSON output, the exit code and the requests made. With --strict a blocking state
// turns the exit code to 1 after the report has been printed. A read that fails stops the command
// with no report at all.
const std::string inspectSite = "/api/v1/cms/sites/s1/";

// The `data` part of each of the five answers. The defaults describe a healthy site that passes
// --strict, so a test only has to change the fields it is about.
struct siteDocuments {
  std::string tessary = R"({"devSession":{"active":true},"domains":["shop.test"],
                            "previewHandoff":{"publicTargets":[{"path":"/"}]}})";
  std::string developer = R"({"status":"ready","blockers":[]})";
  std::string operations = R"({"status":"ready"})";
  // The attempt ID is in upper case on purpose: the text report prints it in lower case, while the
  // JSON report keeps it as sent.
  std::string build = R"({"lastStatus":"published","attemptId":"0F8E2C3A-1B2C-4D5E-8F90-A1B2C3D4E5F6"})";
  std::string maintenance = R"({"status":{"state":"inactive"}})";
};

struct sitesInspectProcess : sitesFixture {
  // Registers all five answers and replaces earlier ones for the same routes. A test that
  // overrides a single route must do so after this call, or its answer is lost.
  void serve(const siteDocuments& d) {
    server.on("GET", inspectSite + "tessary", jsonResponse(200, d.tessary));
    server.on("GET", inspectSite + "developer-readiness", jsonResponse(200, d.developer));
    server.on("GET", inspectSite + "operations-readiness", jsonResponse(200, d.operations));
    server.on("GET", inspectSite + "build/status", jsonResponse(200, d.build));
    server.on("GET", inspectSite + "maintenance", jsonResponse(200, d.maintenance));
  }
  // Lists the recorded requests as "METHOD path" in the order the server holds them, so a
  // comparison checks the order as well as the set.
  std::vector<std::string> paths() const {
    std::vector<std::string> seen;
    for (const auto& req : server.requests()) seen.push_back(req.method + " " + req.path);
    return seen;
  }
};

TEST_F(sitesInspectProcess, StrictExitCodesForHealthyWarningAndFailingSites) {
  siteDocuments warning;
  // Not ready, but nothing the gate treats as blocking.
  warning.developer = R"({"blockers":"none"})";
  // A blank `lastStatus` counts as absent, so the report falls back to `status` and prints
  // "failed". With this failure code the strict run still exits with 0.
  warning.build = R"({"lastStatus":" ","status":"failed","failure":{"code":"SITE_BUILD_CAPACITY_UNAVAILABLE",
                      "retryable":true}})";
  // Here `status` is a plain string, not an object with a `state`, so maintenance is reported as
  // "unknown" even though the text says active.
  warning.maintenance = R"({"status":"active"})";
  siteDocuments failing;
  // The status still reads "ready", and the report prints it that way, although a blocker is
  // listed.
  failing.developer = R"({"status":"ready","blockers":[{"code":"MISSING_LAYOUT"}]})";
  // The server claims the failure is retryable, but the report prints retryable=false for this
  // code. The failing row combines this with the blocker above, so its exit code does not tell
  // which of the two caused it.
  failing.build = R"({"lastStatus":"failed","failure":{"code":"SITE_BUILD_RENDER_FAILED","retryable":true}})";
  struct testCase {
    std::string name;
    siteDocuments documents;
    int exitCode;
    std::string out;
  };
  for (const auto& c : std::vector<testCase>{
           {"healthy", siteDocuments{}, 0,
            "site: s1\ndeveloper readiness: ready\noperations readiness: ready\ndev session: active\ndomains: 1\n"
            "preview public targets: 1\nbuild status: published\n"
            "build attempt: 0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6\nmaintenance: inactive\n"},
           {"warning", warning, 0,
            "site: s1\ndeveloper readiness: unknown\noperations readiness: ready\ndev session: active\ndomains: 1\n"
            "preview public targets: 1\nbuild status: failed\n"
            "build failure: SITE_BUILD_CAPACITY_UNAVAILABLE | retryable=true | "
            "action=restore the documented external prerequisite before starting a new build\n"
            "maintenance: unknown\n"},
           {"failing", failing, 1,
            "site: s1\ndeveloper readiness: ready\noperations readiness: ready\ndev session: active\ndomains: 1\n"
            "preview public targets: 1\nbuild status: failed\n"
            "build failure: SITE_BUILD_RENDER_FAILED | retryable=false | "
            "action=revalidate the affected site sources before starting a new build\n"
            "maintenance: inactive\n"},
       }) {
    serve(c.documents);
    // Removes the requests of the previous row's plain run, so that paths() sees the five reads of
    // the strict run only.
    server.clearRequests();
    RunResult strict = run({"sites", "inspect", "s1", "--strict"});
    EXPECT_EQ(strict.exitCode, c.exitCode) << c.name << ": " << strict.err;
    // The report is compared in full for the failing row too, since the gate acts only after it is
    // printed.
    EXPECT_EQ(strict.out, c.out) << c.name;
    EXPECT_EQ(strict.err, c.exitCode == 0 ? "" : "fatal: site inspect found blocking workflow state\n") << c.name;
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"GET " + inspectSite + "tessary", "GET " + inspectSite + "developer-readiness",
                                        "GET " + inspectSite + "operations-readiness",
                                        "GET " + inspectSite + "build/status", "GET " + inspectSite + "maintenance"}))
        << c.name;

    // Without --strict the report alone decides nothing.
    RunResult plain = run({"sites", "inspect", "s1"});
    EXPECT_EQ(plain.exitCode, 0) << c.name << ": " << plain.err;
    EXPECT_EQ(plain.out, c.out) << c.name;
  }
}

TEST_F(sitesInspectProcess, JSONIsWrittenWholeBeforeTheStrictFailure) {
  siteDocuments d;
  d.tessary = R"({"z":1,"a":{"y":"<b>","x":2.50}})";
  d.operations = R"({"status":"degraded"})";
  serve(d);
  // This envelope has no `data` and the next one has a null `data`. Both appear as an empty object
  // in the merged report.
  server.on("GET", inspectSite + "maintenance", Response{200, "application/json", R"({"meta":{"status":200}})"});
  server.on("GET", inspectSite + "developer-readiness",
            Response{200, "application/json", R"({"meta":{"status":200},"data":null})"});
  RunResult r = run({"sites", "inspect", "s1", "--json", "--strict"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: site inspect found blocking workflow state\n");
  // The five sections keep the order in which they are read, while the keys inside each are
  // sorted.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"tessary\": {\n"
            "    \"a\": {\n"
            "      \"x\": 2.5,\n"
            "      \"y\": \"\\u003cb\\u003e\"\n"
            "    },\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"developerReadiness\": {},\n"
            "  \"operationsReadiness\": {\n"
            "    \"status\": \"degraded\"\n"
            "  },\n"
            "  \"buildStatus\": {\n"
            "    \"attemptId\": \"0F8E2C3A-1B2C-4D5E-8F90-A1B2C3D4E5F6\",\n"
            "    \"lastStatus\": \"published\"\n"
            "  },\n"
            "  \"maintenance\": {}\n"
            "}\n");
}

TEST_F(sitesInspectProcess, AFailedReadLeavesNoOutput) {
  serve(siteDocuments{});
  // Build status is the fourth of the five reads.
  server.on("GET", inspectSite + "build/status", jsonResponse(503, "null", "build service down"));
  for (const auto& args : std::vector<std::vector<std::string>>{{"sites", "inspect", "s1"},
                                                                {"sites", "inspect", "s1", "--json", "--strict"}}) {
    server.clearRequests();
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("fatal: "), std::string::npos);
    // Three reads succeed, the fourth fails and maintenance is never asked for, which makes four
    // requests. The empty stdout shows that nothing is printed until the reads are done.
    EXPECT_EQ(server.requestCount(), 4u);
  }

  // Puts the healthy build answer back, so the operations document is the only bad one.
  serve(siteDocuments{});
  // The status is 200, but `data` is a list where an object is expected, which fails the command
  // just as an HTTP error does.
  server.on("GET", inspectSite + "operations-readiness", jsonResponse(200, R"(["ready"])"));
  RunResult notObject = run({"sites", "inspect", "s1"});
  EXPECT_EQ(notObject.exitCode, 1);
  EXPECT_EQ(notObject.out, "");
  EXPECT_NE(notObject.err.find("cannot unmarshal array"), std::string::npos) << notObject.err;
}

}  // namespace
}  // namespace corvi::testsupport
