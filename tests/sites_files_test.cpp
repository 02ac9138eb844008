// Project files against the fake server: text files with their ETags,
// images and batches.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"
#include "tests/support/pty_runner.h"

namespace corvi::testsupport {
namespace {

using namespace std::string_literals;

// Runs `sites files` commands as separate processes and checks what they print, how they exit and
// what reached the fake server. A test first registers the answer for a route, then runs the
// command, then reads the recorded requests. The last test registers nothing, because its command
// has to stop before sending. This prefix is shared by the content and image routes.
const std::string projectFiles = "/api/v1/cms/sites/s1/files/";

struct sitesFilesProcess : sitesFixture {};

TEST_F(sitesFilesProcess, GetWritesTheContentByteForByte) {
  server.on(
      "GET", projectFiles + "content",
      Response{
          200, "application/json", R"({"data":{"path":"a b/x","content":"line\r\n\u0000end"}})", {{"ETag", "\"v9\""}}});
  RunResult r = run({"sites", "files", "get", "s1", "a b/x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The `s` suffix keeps the NUL inside the expected string; a plain literal would end at it. The
  // JSON escapes come out as raw bytes, and no newline is added after "end".
  EXPECT_EQ(r.out, "line\r\n\0end"s);
  // The ETag goes to stderr, so redirected stdout holds the file content alone.
  EXPECT_EQ(r.err, "etag: \"v9\"\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The path travels as a form-encoded query value: "a b/x" becomes "a+b%2Fx".
  EXPECT_EQ(reqs[0].target, projectFiles + "content?path=a+b%2Fx");
  EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
}

TEST_F(sitesFilesProcess, AnETagOnATerminalIsMadeSafe) {
  server.on("GET", projectFiles + "content",
            Response{200, "application/json", R"({"data":{"path":"x","content":"c"}})", {{"ETag", "v\x1b]0;owned\x07"}}});
  RunResult piped = run({"sites", "files", "get", "s1", "x"});
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  // Into a pipe the ETag is written with its control bytes intact, so a script gets the exact
  // value.
  EXPECT_EQ(piped.err, "etag: v\x1b]0;owned\x07\n");

  // NO_COLOR keeps colour sequences out of the output; one of them would also trip the check below
  // that no ESC byte appears.
  PtySession s(corviPtyOptions(sandbox, options({"sites", "files", "get", "s1", "x"}, std::nullopt,
                                                {{"NO_COLOR", "1"}, {"LANG", "C.UTF-8"}})));
  RunResult shown = s.wait();
  ASSERT_EQ(shown.exitCode, 0) << shown.terminal;
  // Only ESC and BEL are replaced, each by one U+FFFD. The printable "]0;owned" between them
  // stays.
  EXPECT_NE(shown.terminal.find("etag: v\uFFFD]0;owned\uFFFD"), std::string::npos) << shown.terminal;
  EXPECT_EQ(shown.terminal.find('\x1b'), std::string::npos) << shown.terminal;
}

TEST_F(sitesFilesProcess, AnETagConflictFailsWithTheServersMessage) {
  server.on("PUT", projectFiles + "content",
            jsonResponse(412, "null", "file changed since it was read", "CMS_FILE_ETAG_MISMATCH"));
  // The blanks around the ETag are trimmed before it is sent, while its double quotes are part of
  // the value and stay.
  RunResult r =
      run({"sites", "files", "put", "s1", "x.html", "--if-match", " \"v1\" ", "--input", "-"}, R"({"content":"new"})");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("hint: server returned HTTP status 412\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("hint: server error code: CMS_FILE_ETAG_MISMATCH\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Status: 412 Precondition Failed"), std::string::npos) << r.out;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("If-Match"), "\"v1\"");
  EXPECT_EQ(reqs[0].body, R"({"content":"new"})");
  EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
}

TEST_F(sitesFilesProcess, RawAnswersAndImageUploads) {
  const std::string answer = jsonEnvelope(200, R"({"files":["a"]})");
  // By value: nothing orders the server thread's read before the string ends.
  server.setFallback([answer](const Request&) { return Response{200, "application/json", answer, {{"ETag", "v2"}}}; });
  RunResult tree = run({"sites", "files", "tree", "s1", "--json"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  EXPECT_EQ(tree.out, answer);

  const std::string image = sandbox.path("logo.png");
  // The `s` suffix is needed here too, or the file would end before the NUL.
  writeFile(image, "\x89PNG\0data"s, 0600);
  RunResult upload = run({"sites", "files", "image-upload", "s1", "img/logo.png", "--input", image});
  ASSERT_EQ(upload.exitCode, 0) << upload.err;
  // Without --json an upload prints the status and ETag but not the answer's body.
  EXPECT_EQ(upload.out, "Status: 200 OK\nETag: v2\n");
  // The tree request is still in the log, so the upload is the last entry, not the first.
  const Request req = server.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, projectFiles + "images?path=img%2Flogo.png");
  // The boundary is not known in advance, so only the text before it is compared.
  EXPECT_TRUE(req.header("Content-Type").starts_with("multipart/form-data; boundary=")) << req.header("Content-Type");

  RunResult diff = run({"sites", "files", "diff", "s1", "--release", "3", "--json"});
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_EQ(diff.out, answer);
}

TEST_F(sitesFilesProcess, AnIfMatchWithALineBreakIsRefused) {
  RunResult r = run({"sites", "files", "delete", "s1", "x", "--if-match", "v1\r\nX-Admin: 1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "fatal: --if-match must not contain CR, LF or NUL characters\n"
            "hint: pass the ETag exactly as the server sent it\n");
  // A CR LF inside the value would end the header line and start another, so the command fails
  // before it contacts the server.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
