// `sites package export`, `candidates` and `profile-graph` against the fake server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs the `sites package` commands that talk to the server: export, which saves an archive to
// disk, and profile-graph and candidates, which print the answer. The tests check the request body
// built from flags and selection files, and the name, content and mode of the saved file. A failed
// export must leave an existing package alone. Selection files are checked before any request, so
// the refused ones leave both the server and the output path untouched.
const std::string exportPath = "/api/v1/cms/sites/s1/site-package-export";

struct sitesPackageServer : sitesFixture {
  // The export flags with the output at `output`, then `extra`.
  std::vector<std::string> exportArgs(const std::string& output, std::vector<std::string> extra = {}) {
    // The site ID sits at index 3, and the first test replaces it there, so nothing may be
    // inserted before it.
    std::vector<std::string> args = {"sites",     "package", "export",    "s1",       "--publisher", "acme",
                                     "--site",    "shop",    "--version", "1.2.0",    "--license",   "MIT",
                                     "--output",  output};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST_F(sitesPackageServer, ExportSavesTheAnswerAsSent) {
  // The explicit length is needed because of the NUL: 2 letters, 3 control bytes, 6 letters and
  // the final 0xff make 12. Without it the string would end after 4 bytes.
  const std::string archive("PK\x03\x04\0binary\xff", 12);
  server.on("POST", "/api/v1/cms/sites/a%2Fb/site-package-export", Response{200, "application/zip", archive});
  // The output path below is relative, so the run needs a working directory of its own. Only
  // "work" is created here; "out" is left for the command to create.
  workDir = sandbox.path("work");
  makeDirs(workDir);
  // The output name ends in a blank to tell the printed name from the saved one, and the comma
  // splits the capability flag into two list entries.
  std::vector<std::string> args = exportArgs("out/pkg.zip ", {"--required-capability", "shop,search"});
  // A slash in the site ID has to arrive as %2F, as the route registered above expects.
  args[3] = "a/b";
  RunResult r = run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Printed as written; saved under the trimmed name.
  EXPECT_EQ(r.out, "Site Package saved: out/pkg.zip \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(workDir + "/out/pkg.zip"), archive);
  EXPECT_EQ(fileMode(workDir + "/out/pkg.zip"), 0600);
  // The directory the command creates is open to its owner only, like the file in it.
  EXPECT_EQ(fileMode(workDir + "/out"), 0700);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"license":{"expression":"MIT"},"publisher":"acme","requiredCapabilities":["shop","search"],)"
            R"("site":"shop","version":"1.2.0"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/zip");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json, application/zip");
  EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
}

TEST_F(sitesPackageServer, FailedExportLeavesAnEarlierPackage) {
  const std::string output = sandbox.path("pkg.zip");
  // Mode 0644 differs from the 0600 given to a saved package, so the mode check below would notice
  // a file that had been replaced.
  writeFile(output, "earlier package", 0644);
  server.on("POST", exportPath, jsonResponse(403, "null", "forbidden"));
  RunResult r = run(exportArgs(output));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("fatal:"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(output), "earlier package");
  EXPECT_EQ(fileMode(output), 0644);
}

TEST_F(sitesPackageServer, SelectionFilesTravelCompactedAndUnchanged) {
  server.on("POST", exportPath, Response{200, "application/zip", "PK"});
  server.on("POST", "/api/v1/cms/sites/s1/site-package-profile-graph",
            Response{200, "application/json", "{\"graph\": [1, 2]}\n"});
  const std::string components = sandbox.path("components.json");
  const std::string bindings = sandbox.path("bindings.json");
  // Picked to reveal any re-encoding: 1.50e0 must keep its spelling, and "z" must stay before "a".
  // Only the blanks go, and the characters <, > and & are escaped.
  writeFile(components, "[\n  {\"key\": \"a<b>&c\", \"weight\": 1.50e0},\n  {\"z\": 1, \"a\": 2}\n]\n");
  writeFile(bindings, "{\n  \"profileSlots\": [ ],\n  \"bindings\": {}\n}");
  const std::string compactComponents = R"([{"key":"a\u003cb\u003e\u0026c","weight":1.50e0},{"z":1,"a":2}])";

  RunResult exported = run(exportArgs(sandbox.path("pkg.zip"), {"--components-file", components, "--bindings-file",
                                                                bindings, "--package-id", " 6f9619ff "}));
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  RunResult graph = run({"sites", "package", "profile-graph", "s1", "--components-file", components});
  ASSERT_EQ(graph.exitCode, 0) << graph.err;
  EXPECT_EQ(graph.out, "{\"graph\": [1, 2]}\n");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The keys of the body itself are in alphabetical order, while the embedded files keep their
  // own, as with profileSlots before bindings. The bindings file goes under "profileGraph", and
  // the package ID is trimmed.
  EXPECT_EQ(reqs[0].body, R"({"components":)" + compactComponents +
                              R"(,"license":{"expression":"MIT"},"packageId":"6f9619ff",)"
                              R"("profileGraph":{"profileSlots":[],"bindings":{}},)"
                              R"("publisher":"acme","site":"shop","version":"1.2.0"})");
  EXPECT_EQ(reqs[1].body, R"({"components":)" + compactComponents + "}");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("Accept"), "application/json");
}

TEST_F(sitesPackageServer, SelectionFilesThatAreNoBoundedRegularJSONAreRefused) {
  const std::string valid = sandbox.path("valid.json");
  writeFile(valid, "[]");
  const std::string link = sandbox.path("link.json");
  // The link points to valid JSON, so it is refused for being a link and not for its content.
  ASSERT_EQ(::symlink(valid.c_str(), link.c_str()), 0);
  const std::string fifo = sandbox.path("selection.fifo");
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // here does. A command that simply opened it would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string components64 = sandbox.path("64k.json");
  // Two quotes and 65,535 letters are one byte more than 64 KiB, which is 65,536.
  writeFile(components64, "\"" + std::string(65535, 'x') + "\"");  // 65,537 bytes
  const std::string bindings600 = sandbox.path("600k.json");
  // Valid JSON of 614,402 bytes, so only the 512 KiB limit, 524,288 bytes, can refuse it.
  writeFile(bindings600, "[" + std::string(600 * 1024, ' ') + "]");
  const std::string twoValues = sandbox.path("two.json");
  // Each value is valid alone, but a selection file must hold exactly one.
  writeFile(twoValues, "{} {}");
  struct testCase {
    std::vector<std::string> flags;
    std::string err;
  };
  for (const auto& c : std::vector<testCase>{
           {{"--components-file", link}, "cannot read component selection file"},
           {{"--components-file", fifo}, "cannot read component selection file"},
           {{"--bindings-file", sandbox.root()}, "cannot read component selection file"},
           {{"--components-file", components64}, "component selection must be a regular JSON file of at most 64 KiB"},
           {{"--bindings-file", bindings600}, "component selection must be a regular JSON file of at most 512 KiB"},
           {{"--components-file", twoValues}, "component selection file contains invalid JSON"},
       }) {
    // Limits each run, so a command stuck on the FIFO is reported as timed out instead of stalling
    // the test.
    timeout = std::chrono::seconds(10);
    RunResult exported = run(exportArgs(sandbox.path("pkg.zip"), c.flags));
    EXPECT_FALSE(exported.timedOut) << c.flags[1];
    EXPECT_EQ(exported.exitCode, 1) << c.flags[1];
    EXPECT_EQ(exported.err, "fatal: " + c.err + "\n") << c.flags[1];
    // The profile-graph run is repeated only for the components flag, to show that both commands
    // refuse such a file with the same message.
    if (c.flags[0] == "--components-file") {
      RunResult graph = run({"sites", "package", "profile-graph", "s1", "--components-file", c.flags[1]});
      EXPECT_FALSE(graph.timedOut) << c.flags[1];
      EXPECT_EQ(graph.err, "fatal: " + c.err + "\n") << c.flags[1];
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
  // A refused selection must not leave an empty or partial package behind.
  EXPECT_FALSE(fileExists(sandbox.path("pkg.zip")));
}

TEST_F(sitesPackageServer, CandidatesPrintTheAnswerUnchanged) {
  // The blanks, the bare "&" and the final newline would not all survive if the answer were parsed
  // and written again.
  const std::string page = "{\"data\": {\"items\": [], \"nextCursor\": \"n&2\"}}\n";
  server.on("GET", "/api/v1/cms/sites/a%2Fb/site-package-components", Response{200, "application/json", page});
  RunResult r = run({"sites", "package", "candidates", "a/b", "--cursor", "c 1&x", "--limit", "100"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, page);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The cursor is form-encoded, so its "&" becomes %26 and cannot be taken for the start of
  // another parameter.
  EXPECT_EQ(reqs[0].rawQuery, "cursor=c+1%26x&limit=100");

  const std::string failure = jsonEnvelope(500, "null", "boom");
  server.on("GET", "/api/v1/cms/sites/s1/site-package-components", Response{500, "application/json", failure});
  RunResult failed = run({"sites", "package", "candidates", "s1"});
  EXPECT_EQ(failed.exitCode, 1);
  // An error answer is still printed in full on stdout; the exit code marks the failure.
  EXPECT_EQ(failed.out, failure);
  // Without flags no query is sent, so no default limit is added.
  EXPECT_EQ(server.requests().back().rawQuery, "");

  // One above the upper bound, so the value is refused locally and the count below stays at two.
  RunResult bad = run({"sites", "package", "candidates", "s1", "--limit", "201"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "fatal: --limit must be between 1 and 200\n");
  EXPECT_EQ(server.requestCount(), 2u);
}

}  // namespace
}  // namespace corvi::testsupport
