/*
 * Runs the `sites files` commands end to end against a stubbed transport and checks what goes out
 * and what is printed. The fixture builds a fresh test app for each test, with a token, a
 * catch-all answer and a temporary directory. Each test may register its own answer first, then
 * calls run() and compares the recorded request, standard output, standard error or saved file.
 * Where one test makes several runs, the recorded state adds up across them, so it is cleared by
 * hand when a check needs only the last run.
 */
#include "cmd/corvi/sites/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::sites {
namespace {

using namespace std::string_literals;

using testsupport::headerOf;
using testsupport::stubResponse;

// Ends in a slash because the tests append the command's own part, as in "tree" or
// "content?path=x.html".
const std::string projectFilesPrefix = "/api/v1/cms/sites/s1/files/";

struct filesTest : ::testing::Test {
  // The standard input text has to be known when the test app is built, so a derived fixture hands
  // it in here.
  explicit filesTest(std::string stdinText = "") : t(std::move(stdinText)) {
    t.groups = {testsupport::groupOf("sites", {newSitesFilesCommand})};
    t.env["CORVI_TOKEN"] = "tok";
    // Answers the requests for which a test registers nothing. ApplyTakesStandardInputUnchanged
    // compares its output with this exact body.
    t.transport->setFallback(stubResponse(200, R"({"data":{"ok":true}})"));
  }
  base::Error run(std::vector<std::string> args) {
    args.insert(args.begin(), {"sites", "files"});
    args.insert(args.end(), {"--host", "https://corvane.test"});
    return t.run(args);
  }
  // Uses one fixed file name, so a second call in the same test replaces the first content. The
  // multipart test relies on the name "input.json" as well.
  std::string writeInput(const std::string& content) {
    std::string path = t.dir / "input.json";
    EXPECT_FALSE(base::writeFileAtomic(path, content, 0600));
    return path;
  }

  // Declared after the functions that use it, which is fine inside a class. It holds the
  // environment, the transport, both output streams and the temporary directory of one test.
  testsupport::testApp t;
};

// The rows also show which values are trimmed. The path is sent as typed, so " x.html" becomes
// "+x.html", while --if-match " \"v1\" " loses its outer blanks but keeps its quotes, and
// --release " 1.0 beta " becomes "1.0+beta".
TEST_F(filesTest, EachCommandSendsItsRequest) {
  const std::string input = writeInput(R"({"content":"hi"})");
  struct testCase {
    std::vector<std::string> args;
    std::string method;
    std::string target;  // path and query
    std::string ifMatch;
    std::string body;  // "<none>": no body
  };
  for (const auto& c : std::vector<testCase>{
           {{"tree", "s1"}, "GET", projectFilesPrefix + "tree", "", "<none>"},
           {{"put", "s1", "a dir/x.html", "--if-match", " \"v1\" ", "--input", input},
            "PUT",
            projectFilesPrefix + "content?path=a+dir%2Fx.html",
            "\"v1\"",
            R"({"content":"hi"})"},
           {{"create", "s1", "x.html", "--input", input},
            "POST",
            projectFilesPrefix + "content?path=x.html",
            "",
            R"({"content":"hi"})"},
           {{"delete", "s1", " x.html", "--if-match", "v1 "},
            "DELETE",
            projectFilesPrefix + "content?path=+x.html",
            "v1",
            "<none>"},
           {{"image-delete", "s1", "i.png", "--if-match", "v2"},
            "DELETE",
            projectFilesPrefix + "images?path=i.png",
            "v2",
            "<none>"},
           {{"diff", "s1", "--release", " 1.0 beta "},
            "GET",
            projectFilesPrefix + "diff?release=1.0+beta",
            "",
            "<none>"},
           {{"apply", "s1", "--input", input}, "POST", projectFilesPrefix + "batch", "", R"({"content":"hi"})"},
       }) {
    // All rows share one app, so the requests and output of the previous row must go, or the count
    // of exactly one request would fail from the second row on.
    t.transport->clearRequests();
    t.out.clear();
    // A failed run stops the whole test, since the checks below read a request that may not have
    // been sent.
    base::Error err = run(c.args);
    ASSERT_FALSE(err) << c.args[0] << ": " << err.message();
    ASSERT_EQ(t.transport->requests().size(), 1u) << c.args[0];
    const auto& req = t.transport->last();
    EXPECT_EQ(req.method, c.method) << c.args[0];
    EXPECT_EQ(req.url.requestURI(), c.target) << c.args[0];
    EXPECT_EQ(headerOf(req.header, "If-Match"), c.ifMatch) << c.args[0];
    // Keeps a request without a body apart from one with an empty body, which would compare as "".
    EXPECT_EQ(req.body.value_or("<none>"), c.body) << c.args[0];
    if (req.body) {
      EXPECT_EQ(headerOf(req.header, "Content-Type"), "application/json") << c.args[0];
    }
    // `diff` prints its own report, starting with "release:", in place of the status line.
    if (c.args[0] != "diff") {
      EXPECT_NE(t.out.str().find("Status: 200 OK\n"), std::string::npos) << c.args[0];
    }
  }
}

// A blank value counts as missing, as the create row with " " and the diff row with "  " show. The
// order is visible in the first row: put lacks both flags, and the error names --if-match, not
// --input.
TEST_F(filesTest, RequiredFlagsAreCheckedInOrderBeforeAnything) {
  const std::string body = "pass a JSON body file containing {\"content\":\"...\"}, or use - for stdin";
  struct testCase {
    std::vector<std::string> args;
    std::string message;
    std::string hint;
  };
  for (const auto& c : std::vector<testCase>{
           {{"put", "s1", "p"}, "--if-match is required for file updates", "read the file first and use its ETag"},
           {{"put", "s1", "p", "--if-match", "v"}, "--input is required for file updates", body},
           {{"create", "s1", "p", "--input", " "}, "--input is required for file create", body},
           {{"delete", "s1", "p"}, "--if-match is required for file deletes", "read the file first and use its ETag"},
           {{"image-get", "s1", "p"}, "--output is required for image get", "choose a local output file path"},
           {{"image-upload", "s1", "p"}, "--input is required for image upload", "pass the local image file to upload"},
           {{"image-replace", "s1", "p", "--input", "x"},
            "--if-match is required for image replace",
            "download or inspect the image first and use its ETag"},
           {{"image-replace", "s1", "p", "--if-match", "v"},
            "--input is required for image replace",
            "pass the local image file to upload"},
           {{"image-delete", "s1", "p"},
            "--if-match is required for image delete",
            "download or inspect the image first and use its ETag"},
           {{"diff", "s1", "--release", "  "},
            "--release is required for file diff",
            "pass the release version to compare against"},
           {{"apply", "s1"},
            "--input is required for batch file changes",
            "pass a patchset JSON file, or use - for stdin"},
       }) {
    base::Error err = run(c.args);
    EXPECT_EQ(err.message(), c.message) << c.args[0];
    // Compares the whole list, so a second hint would fail as well as a wrong one.
    EXPECT_EQ(testsupport::hintsOf(err), std::vector<std::string>{c.hint}) << c.args[0];
  }
  // The list is never cleared in the loop, so this one check covers every row.
  EXPECT_TRUE(t.transport->requests().empty());
}

// Each of the four commands that take --if-match gets every bad value. The input file exists, so a
// missing file cannot be the reason for the refusal.
TEST_F(filesTest, HeaderBreaksInIfMatchAreRefusedBeforeAnyRequest) {
  const std::string input = writeInput("{}");
  // The s suffix keeps the text after the NUL. Built from a plain literal, the string would end at
  // "v1" and hold nothing to refuse.
  for (const std::string& etag : {std::string("v1\r\nX-Evil: 1"), std::string("v1\nx"), "v1\0x"s}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"put", "s1", "p", "--if-match", etag, "--input", input},
             {"delete", "s1", "p", "--if-match", etag},
             {"image-replace", "s1", "p", "--if-match", etag, "--input", input},
             {"image-delete", "s1", "p", "--if-match", etag},
         }) {
      base::Error err = run(args);
      EXPECT_EQ(err.message(), "--if-match must not contain CR, LF or NUL characters") << args[0];
    }
  }
  EXPECT_TRUE(t.transport->requests().empty());
}

// Standard output carries only the content, so it can be redirected to a file without the ETag
// line mixing in.
TEST_F(filesTest, GetPrintsTheContentAloneAndTheETagOnStandardError) {
  t.transport->on(
      "GET", projectFilesPrefix + "content",
      stubResponse(200, R"({"data":{"path":"x","content":"<p>\u00e9</p>","etag":"body"}})", {{"Etag", {" \"v7\" "}}}));
  ASSERT_FALSE(run({"get", "s1", "x"}));
  EXPECT_EQ(t.out.str(), "<p>\xc3\xa9</p>");
  EXPECT_EQ(t.errOut.str(), "etag:  \"v7\" \n");

  // With --json the header's ETag stands in the "etag" member, blanks included. The answer had no
  // "meta", so its fields show empty values; < and > are escaped, while the accented letter stays
  // raw UTF-8.
  t.out.clear();
  ASSERT_FALSE(run({"get", "s1", "x", "--json"}));
  EXPECT_EQ(t.out.str(),
            "{\n  \"meta\": {\n    \"status\": 0,\n    \"message\": \"\",\n    \"errorCode\": \"\",\n"
            "    \"validationErrors\": null\n  },\n  \"data\": {\n    \"path\": \"x\",\n"
            "    \"content\": \"\\u003cp\\u003e\xc3\xa9\\u003c/p\\u003e\",\n"
            "    \"etag\": \" \\\"v7\\\" \"\n  }\n}\n");
}

// The content did arrive, yet none of it may be printed, because a reader without the ETag could
// not make a guarded update from it.
TEST_F(filesTest, GetWithoutAnETagShowsNothing) {
  t.transport->on("GET", projectFilesPrefix + "content", stubResponse(200, R"({"data":{"content":"secret plan"}})"));
  base::Error err = run({"get", "s1", "x"});
  EXPECT_EQ(err.message(), "site file response missing ETag");
  EXPECT_EQ(t.out.str(), "");

  // The reverse case: an empty body with an ETag succeeds as empty content. The error stream was
  // not cleared, so the check below also shows that the failed run wrote nothing there.
  t.transport->on("GET", projectFilesPrefix + "content", stubResponse(200, "", {{"Etag", {"v1"}}}));
  ASSERT_FALSE(run({"get", "s1", "x"}));
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.errOut.str(), "etag: v1\n");
}

// The part's file name comes from the local input file, not from the site path "i.png". The
// printed ETag is the new one from the answer, "v2", not the "v1" that was sent.
TEST_F(filesTest, ImageReplaceSendsAMultipartBodyWithTheETag) {
  const std::string image = writeInput("PNG\x01\x02");
  t.transport->on("PUT", projectFilesPrefix + "images", stubResponse(200, "{}", {{"Etag", {"v2"}}}));
  ASSERT_FALSE(run({"image-replace", "s1", "i.png", "--input", image, "--if-match", "v1"}));
  const auto& req = t.transport->last();
  EXPECT_EQ(headerOf(req.header, "If-Match"), "v1");
  EXPECT_TRUE(headerOf(req.header, "Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(req.body.value_or("").find("name=\"file\"; filename=\"input.json\""), std::string::npos);
  EXPECT_EQ(t.out.str(), "Status: 200 OK\nETag: v2\n");
}

// The directories new/dir do not exist yet, so the command has to create them. The blanks around
// --output are dropped for the file itself but kept in the printed line, and the ETag " v3 " is
// printed trimmed.
TEST_F(filesTest, ImageGetSavesTheImageAndKeepsAnEarlierOneOnFailure) {
  const std::string target = t.dir / "new/dir/i.png";
  t.transport->on("GET", projectFilesPrefix + "images", stubResponse(200, "PNGDATA", {{"Etag", {" v3 "}}}));
  ASSERT_FALSE(run({"image-get", "s1", "i.png", "--output", " " + target + " "}));
  EXPECT_EQ(t.out.str(), "image saved:  " + target + " \netag: v3\n");
  EXPECT_EQ(headerOf(t.transport->last().header, "Accept"), "application/octet-stream, image/*, application/json");
  EXPECT_EQ(*base::readFile(target), "PNGDATA");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: only the owner may read the
  // image or enter the new directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t.dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second download breaks off after 5 bytes. The target must still hold the first image in
  // full, not a part of the new one.
  t.transport->on("GET", projectFilesPrefix + "images", stubResponse(200, "OTHERDATA-THAT-BREAKS"));
  t.transport->cutBodiesAfter(5);
  EXPECT_TRUE(run({"image-get", "s1", "i.png", "--output", target}));
  EXPECT_EQ(*base::readFile(target), "PNGDATA");
}

// Counts missing from the summary print as 0, here the deleted and unchanged ones. The entry
// "skip" is no object and is passed over, and the entry without a status prints with an empty
// first column.
TEST_F(filesTest, DiffPrintsReleaseSummaryAndChanges) {
  t.transport->on("GET", projectFilesPrefix + "diff",
                  stubResponse(200, R"({"data":{"release":"7","summary":{"added":1,"modified":2},)"
                                    R"("changes":[{"status":"added","path":"a"},"skip",{"path":"b"}]}})"));
  ASSERT_FALSE(run({"diff", "s1", "--release", "7"}));
  EXPECT_EQ(t.out.str(), "release: 7\ndiff: +1 ~2 -0 unchanged 0\nadded | a\n | b\n");

  // A release that is a number, not text, prints as empty, and without a summary the "diff:" line
  // is left out.
  t.out.clear();
  t.transport->on("GET", projectFilesPrefix + "diff", stubResponse(200, R"({"data":{"release":7,"changes":[]}})"));
  ASSERT_FALSE(run({"diff", "s1", "--release", "7"}));
  EXPECT_EQ(t.out.str(), "release: \n");
}

// GoogleTest creates the fixture without arguments, so a different standard input needs a type of
// its own. The trailing newline would reveal trimming of the body.
struct filesStdinTest : filesTest {
  filesStdinTest() : filesTest("{\"ops\":[]}\n") {}
};

// "-" selects standard input, and the body must match it byte for byte. With --json the answer is
// printed as received, without a status line or an added newline.
TEST_F(filesStdinTest, ApplyTakesStandardInputUnchanged) {
  ASSERT_FALSE(run({"apply", "s1", "--input", "-", "--json"}));
  EXPECT_EQ(t.transport->last().body.value_or(""), "{\"ops\":[]}\n");
  EXPECT_EQ(t.out.str(), R"({"data":{"ok":true}})");
}

// The 412 has to stay readable as a typed error with its status code, so a caller can tell a stale
// ETag from other failures.
TEST_F(filesTest, AConflictIsTheServersError) {
  const std::string input = writeInput("{}");
  t.transport->on("PUT", projectFilesPrefix + "content",
                  stubResponse(412, R"({"meta":{"status":412,"message":"etag mismatch","errorCode":"CONFLICT"}})"));
  base::Error err = run({"put", "s1", "p", "--if-match", "old", "--input", input});
  ASSERT_TRUE(err);
  // Stops here on another error type, because the next line dereferences the pointer.
  ASSERT_NE(base::as<core::httpStatusError>(err), nullptr);
  EXPECT_EQ(base::as<core::httpStatusError>(err)->StatusCode, 412);
}

}  // namespace
}  // namespace corvi::sites
