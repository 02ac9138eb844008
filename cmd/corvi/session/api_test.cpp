/*
 * Runs the whole `api` command against a stub transport and checks what reaches the file, the
 * output and the returned error. A central point is whether the runner offers the transport a
 * sink, which means the body is streamed, or reads it whole first. Both table tests share one case
 * type and can cut a body short to imitate a broken connection.
 */
#include "cmd/corvi/session/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/io.h"
#include "cmd/corvi/core/http.h"
#include "tests/support/test_app.h"

namespace corvi::session {
namespace {

class WriteResponseBodyFileTest : public ::testing::Test {
 protected:
  static int mode(const std::string& path) { return testsupport::fileMode(path); }
  testsupport::TempDir scratch{"corvi-api-test"};
  const std::string dir = scratch.path();
};

// Per request sent: whether the runner offered a sink for the body.
std::vector<bool> offeredSink(const testsupport::testApp& t) {
  // The list has one entry per request, so comparing it with a single-element vector also proves
  // that exactly one request was sent.
  std::vector<bool> offered;
  for (const auto& req : t.transport->requests()) offered.push_back(static_cast<bool>(req.bodySink));
  return offered;
}

// One answer through `api` with some flags.
struct apiOutputCase {
  std::string name;
  std::vector<std::string> flags;
  int status;
  std::string body;
  // Number of body bytes delivered before the answer breaks off; npos leaves the body whole.
  std::size_t cutAfter;
  bool wantSink;           // the runner offered a sink
  std::string wantFile;    // with --save; "<old>": the earlier file is untouched
  std::string wantOut;
  std::string wantErr;
};

// Masking needs the complete JSON, so `--redact` is the one case here without a sink. A summary
// can still stream when the body goes to a file, and it reports the 39 bytes of `body`. After a
// cut at 12 bytes the earlier file must be intact, whereas a complete 404 answer does replace it.
TEST_F(WriteResponseBodyFileTest, SaveStreamsTheBodyAndNeverLeavesHalfAFile) {
  const std::string body = R"({"data":{"email":"a@b","rows":[1,2,3]}})";
  const apiOutputCase cases[] = {
      {"streamed", {}, 200, body, std::string::npos, true, body, "", ""},
      {"streamed with a summary", {"--summary"}, 200, body, std::string::npos, true, body,
       "Method: GET\nURL: https://corvane.test/api/v1/export\nStatus: 200 OK\nBytes: 39\n", ""},
      {"an empty body", {}, 200, "", std::string::npos, true, "", "", ""},
      {"cut off", {}, 200, body, 12, true, "<old>", "", "unexpected EOF"},
      {"an error answer is saved and reported", {}, 404, R"({"meta":{"message":"gone"}})", std::string::npos,
       true, R"({"meta":{"message":"gone"}})", "", "api request returned HTTP 404"},
      {"redacted in memory", {"--redact"}, 200, body, std::string::npos, false,
       "{\n  \"data\": {\n    \"email\": \"[REDACTED]\",\n    \"rows\": [\n      1,\n      2,\n      3\n"
       "    ]\n  }\n}\n",
       "", ""},
  };
  for (const auto& c : cases) {
    // The offset of the case in the array gives each one its own directory, so the listing below
    // sees the files of that case alone.
    const std::string saveDir = dir + "/" + std::to_string(&c - cases) + "/out";
    const std::string path = saveDir + "/export.json";
    ASSERT_FALSE(base::mkdirAll(saveDir, 0700));
    // Gives every case an earlier file, so that replaced and untouched can be told apart.
    ASSERT_FALSE(base::writeFileAtomic(path, "<old>", 0644));

    testsupport::testApp t;
    t.groups = {newAPICommand};
    t.env = {{"CORVI_TOKEN", "tok"}, {"CORVI_DISABLE_SECRET_TOOL", "1"}};
    t.transport->setFallback(testsupport::stubResponse(c.status, c.body));
    t.transport->cutBodiesAfter(c.cutAfter);
    std::vector<std::string> argv = {"api", "--host", "https://corvane.test", "/api/v1/export", "--save", path};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());

    base::Error err = t.run(argv);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(offeredSink(t), std::vector<bool>{c.wantSink}) << c.name;
    EXPECT_EQ(*base::readFile(path), c.wantFile) << c.name;
    EXPECT_EQ(mode(path), 0644) << c.name << ": the earlier file's mode, whether replaced or kept";
    // The listing must hold just the destination, including after the answer that was cut off.
    EXPECT_EQ(*base::readDirNames(saveDir), std::vector<std::string>{"export.json"}) << c.name << ": no temporary file left";
    EXPECT_EQ(t.out.str(), c.wantOut) << c.name;
  }
}

// The path has blanks around it and directories that do not exist yet, so the streamed way has to
// trim, create and set modes just as the direct save does. `--anonymous` lets it run without a
// token.
TEST_F(WriteResponseBodyFileTest, StreamedSaveCreatesPrivateDirectories) {
  testsupport::testApp t;
  t.groups = {newAPICommand};
  t.transport->setFallback(testsupport::stubResponse(200, "payload"));
  const std::string path = dir + "/a/b/body.bin";
  ASSERT_FALSE(t.run({"api", "--host", "https://corvane.test", "/api/v1/export", "--anonymous", "--save", " " + path + " "}));
  EXPECT_EQ(offeredSink(t), std::vector<bool>{true});
  EXPECT_EQ(*base::readFile(path), "payload");
  EXPECT_EQ(mode(path), 0600);
  EXPECT_EQ(mode(dir + "/a"), 0700);
  EXPECT_EQ(mode(dir + "/a/b"), 0700);
}

// Without `--save` the body streams to the output, so the 12 bytes that came before a cut are
// already printed when the error is returned. A summary prints no body and therefore reads it
// whole here; it counts 23 bytes, including the blanks and line feeds after the JSON.
TEST(APIRawOutput, ASuccessfulAnswerPrintsAsItArrivesAndAnErrorAnswerWhole) {
  const std::string json = "{\"b\": 1,   \"a\":[ ]}\n\n  ";
  // The length is passed explicitly because the text contains a NUL byte, at which a plain C
  // string would end.
  const std::string bytes("\x1f\x8b\0\xff raw\r\nno final line feed", 27);
  const std::string notFound = R"({"meta":{"status":404,"message":"gone"}})";
  const apiOutputCase cases[] = {
      {"JSON as sent", {}, 200, json, std::string::npos, true, "", json, ""},
      {"bytes that are not JSON", {}, 200, bytes, std::string::npos, true, "", bytes, ""},
      {"an empty body", {}, 200, "", std::string::npos, true, "", "", ""},
      {"what arrived before the answer broke off", {}, 200, json, 12, true, "", json.substr(0, 12), "unexpected EOF"},
      {"an error answer, then its error", {}, 404, notFound, std::string::npos, true, "", notFound,
       "api request returned HTTP 404"},
      {"redacted: read whole first", {"--redact"}, 200, R"({"token":"t"})", std::string::npos, false, "",
       "{\n  \"token\": \"[REDACTED]\"\n}\n", ""},
      {"summary: read whole first", {"--summary"}, 200, json, std::string::npos, false, "",
       "Method: GET\nURL: https://corvane.test/api/v1/x\nStatus: 200 OK\nBytes: 23\n", ""},
  };
  for (const auto& c : cases) {
    testsupport::testApp t;
    t.groups = {newAPICommand};
    t.transport->setFallback(testsupport::stubResponse(c.status, c.body));
    t.transport->cutBodiesAfter(c.cutAfter);
    std::vector<std::string> argv = {"api", "--host", "https://corvane.test", "/api/v1/x", "--anonymous"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());

    base::Error err = t.run(argv);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(offeredSink(t), std::vector<bool>{c.wantSink}) << c.name;
    EXPECT_EQ(t.out.str(), c.wantOut) << c.name;
  }
}

}  // namespace
}  // namespace corvi::session
