/*
 * Runs the site file tools through a freshly built server against a stubbed transport and a
 * temporary directory, so argument reading, approval, the request sent and the text an agent gets
 * back are checked together. The fixture's call() flattens the result or the error into one
 * string, and the tests compare that string, then look at the recorded requests and the files left
 * on disk. Several tests reuse one route with a new answer, so the order of stubbing, calling and
 * clearing requests matters within a test.
 */
#include "cmd/corvi/mcp/sitefiletools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/corvi/mcp/server.h"
#include "cmd/corvi/mcp/sitetools.h"
#include "cmd/corvi/mcp/transport.h"
#include "sitepackage/errors.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::headerOf;
using testsupport::stubResponse;

// 22 bytes: the four-byte local file header signature plus 18 bytes of text. It is no readable
// archive, but the restore path looks only at the first four bytes.
const std::string siteFileZip = std::string("PK\x03\x04", 4) + "rest of an archive";

// Holds the stub application, with one transport and one directory per test, so recorded requests
// and local files never carry over from one test to the next.
struct siteFileToolsTest : ::testing::Test {
  testsupport::testApp t;

  void SetUp() override {
    t.root.host = "https://corvane.test";
    t.env["CORVI_TOKEN"] = "tok";
  }
  // A new server is built per call while the transport in `t` stays, so stubs and recorded
  // requests outlive a call. Error text passes through safeMCPError: argument errors keep their
  // wording, while a plain newError such as "output path required" comes out as "tool execution
  // failed". The startup check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string call(const std::string& name, const std::string& args) {
    auto server = newCorviMCPServer(t.commandEnv(), {siteTools});
    EXPECT_FALSE(server->startupErr) << server->startupErr.message();
    auto result = server->registry.Call(base::Context::background(), name, Value::parse(args));
    if (!result.ok()) return "error: " + safeMCPError(result.err());
    return result->data;
  }
  std::string path(const std::string& name) const { return t.dir.path() + "/" + name; }
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // next call reads them. An existing file is replaced.
  void writeLocal(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // A failed read becomes a marker string, so a comparison reports the missing file instead of
  // dereferencing an error.
  std::string readLocal(const std::string& name) const {
    auto data = base::readFile(path(name));
    return data.ok() ? *data : "<missing>";
  }
};

// The rows cover an ordinary envelope, null data that becomes an object to hold the etag, an
// answer that is no object and stays as it is, and a missing or blank header, which fails the tool
// despite status 200. The first row's trailing space must survive, since the header is returned as
// sent.
TEST_F(siteFileToolsTest, FileGetRequiresTheETagAndAddsItToData) {
  const struct {
    const char* body;
    const char* etag;  // nullptr: no header
    const char* want;
  } cases[] = {
      {R"({"meta":{"status":200},"data":{"path":"a b/c.html","content":"x"}})", "\"e1\" ",
       R"({"data":{"content":"x","etag":"\"e1\" ","path":"a b/c.html"},"meta":{"status":200}})"},
      {R"({"meta":{"status":200},"data":null})", "\"e2\"", R"({"data":{"etag":"\"e2\""},"meta":{"status":200}})"},
      {R"(["not","an","envelope"])", "\"e3\"", R"(["not","an","envelope"])"},
      {R"({"data":{"path":"x"}})", nullptr, "error: tool execution failed"},
      {R"({"data":{"path":"x"}})", "  ", "error: tool execution failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    core::headerMap header;
    // Uses the key spelling that the tool's canonicalHeaderKey("ETag") lookup finds; a row with
    // nullptr leaves the map empty.
    if (c.etag) header["Etag"] = {c.etag};
    t.transport->on("GET", "/api/v1/cms/sites/s1/files/content", stubResponse(200, c.body, header));
    EXPECT_EQ(call("corvane_site_file_get", R"({"siteId":"s1","path":" a b/c.html "})"), c.want);
  }
  // The spaces around the argument are trimmed, the inner one becomes "+" and the slash is
  // escaped. The last row failed on its ETag, yet its request was still sent, because the header
  // can only be judged afterwards.
  EXPECT_EQ(t.transport->last().url.rawQuery, "path=a+b%2Fc.html");
}

TEST_F(siteFileToolsTest, BackupSaveWritesPrivatelyAndKeepsAnEarlierFileOnFailure) {
  t.transport->on("GET", "/api/v1/cms/sites/s1/files/backup", stubResponse(200, siteFileZip));
  // Neither new nor new/dir exists yet, so saving has to create them. The 22 in the answer is the
  // size of siteFileZip.
  EXPECT_EQ(call("corvane_site_backup_save", R"({"siteId":"s1","output":")" + path("new/dir/b.zip") +
                                                 R"(","approved":true})"),
            R"({"bytes":22,"output":")" + path("new/dir/b.zip") + R"("})");
  EXPECT_EQ(readLocal("new/dir/b.zip"), siteFileZip);
  struct stat st{};
  ASSERT_EQ(::stat(path("new/dir").c_str(), &st), 0);
  // The mask drops the file type bits. The created directory and the file are both open to their
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path("new/dir/b.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(headerOf(t.transport->last().header, "Accept"), "application/json, application/zip");

  // One earlier file serves both failures below: an error status, then a body that breaks off.
  writeLocal("old.zip", "earlier backup");
  t.transport->on("GET", "/api/v1/cms/sites/s1/files/backup", stubResponse(503, R"({"meta":{"status":503}})"));
  EXPECT_EQ(call("corvane_site_backup_save", R"({"siteId":"s1","output":")" + path("old.zip") + R"(","approved":true})"),
            "error: Corvane request failed with HTTP 503");
  EXPECT_EQ(readLocal("old.zip"), "earlier backup");
  t.transport->on("GET", "/api/v1/cms/sites/s1/files/backup", stubResponse(200, siteFileZip));
  // The status is 200 and 5 of the 22 bytes arrive, so the failure shows up only while the body is
  // being read. The partial data must not reach old.zip.
  t.transport->cutBodiesAfter(5);
  EXPECT_EQ(call("corvane_site_backup_save", R"({"siteId":"s1","output":")" + path("old.zip") + R"(","approved":true})"),
            "error: tool execution failed");
  EXPECT_EQ(readLocal("old.zip"), "earlier backup");

  // The whole backup arrived but cannot take the target's place (a
  // directory took its name meanwhile): the agent learns where it is kept.
  t.transport->cutBodiesAfter(SIZE_MAX);
  t.transport->on("GET", "/api/v1/cms/sites/s1/files/backup",
                  [&](const core::httpRequest&) -> base::Result<core::httpResponse> {
                    // The handler runs while the request is under way, after the target passed its
                    // first check as a new path. Only the second check, just before the rename,
                    // can notice the directory.
                    EXPECT_EQ(::mkdir(path("late.zip").c_str(), 0700), 0);
                    return stubResponse(200, siteFileZip);
                  });
  // This message reaches the agent in full because the tool rewraps AnswerKeptError as a CLI
  // error. The cut download above was hidden behind the general text.
  EXPECT_EQ(call("corvane_site_backup_save", R"({"siteId":"s1","output":")" + path("late.zip") + R"(","approved":true})"),
            "error: rename " + path("late.zip") + ": is a directory (the answer is kept in " + path("late.zip.saved") +
                ")");
  EXPECT_EQ(readLocal("late.zip.saved"), siteFileZip);

  // Drops the requests recorded so far, so the emptiness check below speaks only for the "-" call.
  t.transport->clearRequests();
  EXPECT_EQ(call("corvane_site_backup_save", R"({"siteId":"s1","output":" - ","approved":true})"),
            "error: tool execution failed");
  EXPECT_TRUE(t.transport->requests().empty());
}

// The agent server's standard output is the protocol: a tool never writes
// into a FIFO or device, nor through a link to one, and asks nothing first.
TEST_F(siteFileToolsTest, BackupSaveRefusesSpecialFiles) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Opening for both reading and writing does not wait for a peer on Linux and keeps a reader
  // present, so a tool that did write would succeed and be caught. O_NONBLOCK lets the read below
  // return at once.
  const int reader = ::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::symlink(path("fifo").c_str(), path("to-fifo.zip").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", path("to-null.zip").c_str()), 0);
  // The directory itself is refused with the same text as the FIFO and the links, since it is no
  // regular file either.
  for (const std::string& output : {path("fifo"), path("to-fifo.zip"), path("to-null.zip"), t.dir.path()}) {
    EXPECT_EQ(call("corvane_site_backup_save", R"({"siteId":"s1","output":")" + output + R"(","approved":true})"),
              "error: output must be a new path or a regular file")
        << output;
  }
  char buf[8];
  // An empty FIFO whose write end is still open gives -1 on a non-blocking read; a positive count
  // would mean the tool had written into it.
  EXPECT_EQ(::read(reader, buf, sizeof buf), -1) << "written into the FIFO";
  ::close(reader);
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(siteFileToolsTest, RestoreUploadsOnlyABoundedZipAndReturnsTheDecodedAnswer) {
  writeLocal("b.zip", siteFileZip);
  t.transport->on("POST", "/api/v1/cms/sites/s1/files/restore-plan", stubResponse(200, R"({"data":{"plan":[]}})"));
  t.transport->on("POST", "/api/v1/cms/sites/s1/files/restore", stubResponse(200, R"({"data":{"restored":3}})"));
  EXPECT_EQ(call("corvane_site_restore_preview", R"({"siteId":"s1","input":")" + path("b.zip") + R"("})"),
            R"({"data":{"plan":[]}})");
  EXPECT_EQ(call("corvane_site_restore_apply", R"({"siteId":"s1","input":")" + path("b.zip") + R"(","approved":true})"),
            R"({"data":{"restored":3}})");
  // Preview and apply upload the same file but differ in endpoint: restore-plan for the first,
  // restore for the second.
  ASSERT_EQ(t.transport->calls(), (std::vector<std::string>{"POST /api/v1/cms/sites/s1/files/restore-plan",
                                                            "POST /api/v1/cms/sites/s1/files/restore"}));
  EXPECT_EQ(t.transport->last().body.value_or(""), siteFileZip);
  EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "application/zip");

  // A 200 with an empty body is no JSON document, so the decoding step fails the tool.
  t.transport->on("POST", "/api/v1/cms/sites/s1/files/restore-plan", stubResponse(200, ""));
  EXPECT_EQ(call("corvane_site_restore_preview", R"({"siteId":"s1","input":")" + path("b.zip") + R"("})"),
            "error: tool execution failed");

  writeLocal("notes.txt", "plain text, not an archive");
  writeLocal("empty.zip", "");
  std::string huge = path("huge.zip");
  writeLocal("huge.zip", siteFileZip);
  // Extends the file with zeros to one byte over the limit. Its ZIP signature stays valid, so the
  // size alone causes the refusal.
  ASSERT_EQ(::truncate(huge.c_str(), sitepackage::kMaxArchiveBytes + 1), 0);
  ASSERT_EQ(::mkfifo(path("idle.fifo").c_str(), 0600), 0);
  // A writer that stays open and idle: reading the FIFO would wait forever.
  const int writer = ::open(path("idle.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::symlink("/dev/zero", path("to-zero.zip").c_str()), 0);
  t.transport->clearRequests();
  // Local path and content problems the agent can fix are named. "-" and a missing file yield
  // plain errors, which appear only as the general text.
  const std::pair<std::string, std::string> refusals[] = {
      {path("idle.fifo"), "error: input must be a regular file"},
      {path("to-zero.zip"), "error: input must be a regular file"},
      {t.dir.path(), "error: input must be a regular file"},
      {path("notes.txt"), "error: input is not a ZIP archive"},
      {path("empty.zip"), "error: input is not a ZIP archive"},
      {huge, "error: input is larger than the archive limit of 52428800 bytes"},
      {"-", "error: tool execution failed"},
      {path("missing.zip"), "error: tool execution failed"},
  };
  for (const auto& [input, want] : refusals) {
    EXPECT_EQ(call("corvane_site_restore_preview", R"({"siteId":"s1","input":")" + input + R"("})"), want) << input;
  }
  ::close(writer);
  // The archive is read and checked before the upload call is built, so none of these inputs leads
  // to a request.
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(siteFileToolsTest, DevStartWithHostAddsAnAuthenticatedPreviewLink) {
  t.transport->on("POST", "/api/v1/cms/sites/s1/dev-session", stubResponse(200, R"({"data":{"active":true}})"));
  t.transport->on("POST", "/api/v1/cms/sites/s1/preview-handoff", stubResponse(200, R"({"data":{"url":"u"}})"));
  EXPECT_EQ(call("corvane_site_dev_start", R"({"siteId":"s1","approved":true})"), R"({"devSession":{"data":{"active":true}}})");
  ASSERT_EQ(t.transport->requests().size(), 1u);
  EXPECT_EQ(t.transport->last().body.value_or(""), R"({"action":"start","reviewWindow":"7d"})");

  t.transport->clearRequests();
  // The padded values show that optional strings are trimmed. The same window, 21d, must appear in
  // both request bodies below.
  EXPECT_EQ(call("corvane_site_dev_start", R"({"siteId":"s1","reviewWindow":" 21d ","host":" shop.test ","approved":true})"),
            R"({"devSession":{"data":{"active":true}},"previewHandoff":{"data":{"url":"u"}}})");
  auto reqs = t.transport->requests();
  ASSERT_EQ(reqs.size(), 2u);  // no tessary lookup for an authenticated link
  EXPECT_EQ(reqs[0].body.value_or(""), R"({"action":"start","reviewWindow":"21d"})");
  EXPECT_EQ(reqs[1].body.value_or(""),
            R"({"consumer":"authenticated","host":"shop.test","mode":"dev","redirectPath":"/","reviewWindow":"21d"})");

  // The session stub still answers 200, so only the second request fails. Its error replaces the
  // whole result, and the started session is not mentioned in it.
  t.transport->on("POST", "/api/v1/cms/sites/s1/preview-handoff", stubResponse(403, R"({"meta":{"status":403}})"));
  EXPECT_EQ(call("corvane_site_dev_start", R"({"siteId":"s1","host":"h","approved":true})"),
            "error: Corvane request failed with HTTP 403");
}

TEST_F(siteFileToolsTest, AnonymousPreviewLinksNeedAPublicTarget) {
  t.transport->on("GET", "/api/v1/cms/sites/s1/tessary",
                  stubResponse(200, R"({"data":{"previewHandoff":{"publicTargets":[{"path":"/de/start"},{"path":"/"}]}}})"));
  // Site s2 has a previewHandoff object without publicTargets, which must give its own error
  // rather than the one for a path that is not listed.
  t.transport->on("GET", "/api/v1/cms/sites/s2/tessary", stubResponse(200, R"({"data":{"previewHandoff":{}}})"));
  // The stub takes any method; the expected `calls` list is what pins the request down to POST.
  t.transport->on("*", "/api/v1/cms/sites/s1/preview-handoff", stubResponse(200, R"({"data":{"url":"u"}})"));
  t.transport->on("*", "/api/v1/cms/sites/s2/preview-handoff", stubResponse(200, R"({"data":{"url":"u"}})"));
  const struct {
    const char* args;
    const char* want;
    // The full order of requests. An anonymous link reads the tessary first, and a refused target
    // ends the list there.
    std::vector<std::string> calls;
    const char* body;  // of the preview request; nullptr: none sent
  } cases[] = {
      {R"({"siteId":"s1"})", R"({"data":{"url":"u"}})", {"POST /api/v1/cms/sites/s1/preview-handoff"},
       R"({"consumer":"authenticated","mode":"dev","redirectPath":"/","reviewWindow":"7d"})"},
      {R"({"siteId":"s1","consumer":"anonymous","redirectPath":"de/start","mode":" live ","reviewWindow":"1d"})",
       R"({"data":{"url":"u"}})",
       {"GET /api/v1/cms/sites/s1/tessary", "POST /api/v1/cms/sites/s1/preview-handoff"},
       R"({"consumer":"anonymous","mode":"live","redirectPath":"de/start","reviewWindow":"1d"})"},
      {R"({"siteId":"s1","consumer":"anonymous","redirectPath":"https://evil.test/x"})", R"({"data":{"url":"u"}})",
       {"GET /api/v1/cms/sites/s1/tessary", "POST /api/v1/cms/sites/s1/preview-handoff"},
       R"({"consumer":"anonymous","mode":"dev","redirectPath":"https://evil.test/x","reviewWindow":"7d"})"},
      {R"({"siteId":"s1","consumer":"anonymous","redirectPath":"/DE/start"})",
       R"(error: anonymous preview path "/DE/start" is not a public site target; choose one of the tessary previewHandoff.publicTargets paths)",
       {"GET /api/v1/cms/sites/s1/tessary"}, nullptr},
      {R"({"siteId":"s2","consumer":"anonymous"})",
       "error: anonymous preview links require at least one public target from the site tessary",
       {"GET /api/v1/cms/sites/s2/tessary"}, nullptr},
      {R"({"siteId":"s2","consumer":"Anonymous","redirectPath":"/nowhere"})", R"({"data":{"url":"u"}})",
       {"POST /api/v1/cms/sites/s2/preview-handoff"},
       R"({"consumer":"Anonymous","mode":"dev","redirectPath":"/nowhere","reviewWindow":"7d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    t.transport->clearRequests();
    std::string args = c.args;
    // Inserts the approval before the closing brace: {"siteId":"s1"} becomes
    // {"siteId":"s1","approved":true}. The leading comma means a row's object must not be empty.
    args.insert(args.size() - 1, R"(,"approved":true)");
    EXPECT_EQ(call("corvane_site_preview_link_request", args), c.want);
    EXPECT_EQ(t.transport->calls(), c.calls);
    // On a refused row the last request is the tessary lookup, so there is no preview body to
    // compare.
    if (c.body) {
      EXPECT_EQ(t.transport->last().body.value_or(""), c.body);
    }
  }
}

}  // namespace
}  // namespace corvi::mcp
