/*
 * Pins down how site requests are built and how their answers and failures come back. The first
 * three tests run tables through helpers that need no transport. The others share
 * siteRequestFixture: respond sets the stubbed answer, a request function runs, and last() shows
 * what was sent. Comparing sent() before and after a call proves that a refused one never reached
 * the transport.
 */
#include "cmd/corvi/request/exchange.h"

#include <gtest/gtest.h>

#include "tests/support/test_app.h"

#include <map>

#include "base/fs.h"
#include "base/io.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/request/jsonvalue.h"

namespace corvi::request {
namespace {

// The id is escaped as one segment, so its slash becomes %2F, while the suffix keeps its own query
// and escapes. Leading slashes of the suffix collapse to one: "/build" and "build" join alike, and
// "//files" becomes "/files". An empty suffix still leaves the trailing slash.
TEST(SitePath, EscapesTheIdAsOneSegment) {
  struct {
    std::string id, suffix, want;
  } cases[] = {
      {"a b", "/build", "/api/v1/cms/sites/a%20b/build"},
      {"x/y", "build", "/api/v1/cms/sites/x%2Fy/build"},
      {"s1", "//files?path=a%2Fb", "/api/v1/cms/sites/s1/files?path=a%2Fb"},
      {"s1", "", "/api/v1/cms/sites/s1/"},
      {" s1 ", "/", "/api/v1/cms/sites/%20s1%20/"},
      {"a;b,c?d$&+:=@~", "x", "/api/v1/cms/sites/a%3Bb%2Cc%3Fd$&+:=@~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sitePath(c.id, c.suffix), c.want) << c.id;
}

// A segment is refused only when it is exactly "." or "..". Longer runs of dots, dots inside a
// name and the escaped form pass, and what follows "?" or "#" is not examined.
TEST(RequireNoDotSegments, RefusesOnlyWholeDotSegmentsOfThePath) {
  struct {
    std::string path;
    bool refused;
  } cases[] = {
      {"/api/v1/cms/sites/../build", true},
      {"/api/v1/cms/sites/./build", true},
      {"/api/v1/cms/sites/..", true},
      {"/api/v1/cms/sites/.../build", false},
      {"/api/v1/cms/sites/a..b/build", false},
      {"/api/v1/cms/sites/%2E%2E/build", false},
      {"/api/v1/cms/sites/s1/files?path=../x", false},
      {"/api/v1/cms/sites/s1/x#..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(requireNoDotSegments(c.path)), c.refused) << c.path;
  // sitePath leaves an id of ".." as it is, so the refusal depends on this later check.
  EXPECT_EQ(requireNoDotSegments(sitePath("..", "build")).message(),
            "request path \"/api/v1/cms/sites/../build\" has a \"..\" segment, which would leave the resource it "
            "names");
}

TEST(ImageMultipartBody, OnePartNamedFileWithTheBaseName) {
  struct {
    std::string input, filename;
  } cases[] = {
      {"/tmp/logo.png", "logo.png"},
      {"dir/sub/", "sub"},
      {"-", "-"},
      {R"(we"ird\name.png)", R"(we\"ird\\name.png)"},
  };
  for (const auto& c : cases) {
    // The explicit length of 8 is needed: the bytes contain a NUL, at which a plain literal would
    // be cut off. They also hold a line break, which must reach the body unchanged.
    auto got = buildImageMultipartBody(c.input, std::string("\x89PNG\r\n\0x", 8));
    ASSERT_TRUE(got.ok());
    const std::string& b = got->boundary;
    ASSERT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    EXPECT_EQ(got->contentType(), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(got->body, "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.filename +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             std::string("\x89PNG\r\n\0x", 8) + "\r\n--" + b + "--\r\n");
  }
  // Same input twice, so only the random boundary can make the difference.
  EXPECT_NE(buildImageMultipartBody("a", "")->boundary, buildImageMultipartBody("a", "")->boundary);
}

// JSON tests pass the ready session below, while binary and upload tests go through env() and have
// theirs resolved from the host and token set in the constructor. Both name the same host and
// token.
struct siteRequestFixture : ::testing::Test {
  testsupport::testApp t{"image-bytes-from-stdin"};
  // This and the next two members are initialised from t, so they must stay declared after it.
  core::app* a = t.a.get();
  base::StringWriter& out = t.out;
  std::string dir = t.dir.path();
  resourceSessionContext session{"https://corvane.test", "default", "t-1", "tok", ""};

  siteRequestFixture() {
    t.env = {{"CORVI_DISABLE_SECRET_TOOL", "1"}, {"CORVI_TOKEN", "tok"}};
    t.root.host = "https://corvane.test";
  }
  core::commandEnv env() { return t.commandEnv(); }
  std::size_t sent() const { return t.transport->requests().size(); }

  void respond(int status, std::string statusLine, std::string body, core::headerMap header = {}) {
    core::httpResponse answer = testsupport::stubResponse(status, std::move(body), std::move(header));
    answer.status = std::move(statusLine);
    // A fallback serves more than one request: JSONBodyPresenceDecidesContentType sends two after
    // a single respond.
    t.transport->setFallback(answer);
  }
  const core::httpRequest& last() { return t.transport->last(); }
  // A missing header gives an empty vector, which keeps it distinct from a header sent with an
  // empty value.
  static std::vector<std::string> header(const core::httpRequest& req, const std::string& name) {
    auto it = req.header.find(name);
    return it == req.header.end() ? std::vector<std::string>{} : it->second;
  }
};

TEST_F(siteRequestFixture, JSONDecodesAndKeepsTheETag) {
  // The stub's key is "Etag" while the exchange asks headerValue for "ETag", so the lookup has to
  // bridge the spelling. The spaces around the value check that it is handed back untrimmed.
  respond(200, "200 OK", R"({"meta":{"status":200},"data":{"id":"s1"}})", {{"Etag", {" \"v1\" "}}});
  core::envelope<base::json::Value> target;
  auto etag = sitesJSONWithETag(base::Context::background(), *a, "PUT", sitePath("s1", "state"),
                                std::string(R"({"a":1})"), session, target);
  ASSERT_TRUE(etag.ok()) << etag.err().message();
  EXPECT_EQ(*etag, " \"v1\" ");
  EXPECT_EQ(stringMember(target.Data, "id"), "s1");
  EXPECT_EQ(last().method, "PUT");
  EXPECT_EQ(last().url.string(), "https://corvane.test/api/v1/cms/sites/s1/state");
  EXPECT_EQ(header(last(), "Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(header(last(), "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(header(last(), "Cookie"), std::vector<std::string>{"corvane-token=tok"});
  EXPECT_EQ(last().body, std::optional<std::string>(R"({"a":1})"));
}

TEST_F(siteRequestFixture, JSONBodyPresenceDecidesContentType) {
  // The body is only white space, so it is not decoded and the target keeps its value; decoding it
  // would fail as invalid JSON.
  respond(204, "204 No Content", "  \n");
  base::json::Value target = "untouched";
  // std::string() is a body that is present but empty, so Content-Type is expected. The
  // std::nullopt call further down is the opposite case.
  auto empty = sitesJSONWithETag(base::Context::background(), *a, "POST", "/x", std::string(), session, target);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(target, "untouched");
  EXPECT_EQ(header(last(), "Content-Type"), std::vector<std::string>{"application/json"});

  EXPECT_FALSE(sitesJSON(base::Context::background(), *a, "GET", "/x", std::nullopt, session, target));
  EXPECT_TRUE(header(last(), "Content-Type").empty());
}

TEST_F(siteRequestFixture, JSONFailures) {
  // A good status with a body that is not JSON: the failure comes from decoding, not from the
  // status check.
  respond(200, "200 OK", "<html>");
  base::json::Value target = "untouched";
  base::Error err = sitesJSON(base::Context::background(), *a, "GET", "/x", std::nullopt, session, target);
  EXPECT_EQ(err.message(), "invalid character '<' looking for beginning of value");

  respond(409, "409 Conflict", R"({"meta":{"status":409,"errorCode":"conflict"}})");
  err = sitesJSON(base::Context::background(), *a, "GET", "/x", std::nullopt, session, target);
  const auto* status = base::as<core::httpStatusError>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 409);
  EXPECT_EQ(status->Meta.ErrorCode, "conflict");
  // Covers both failures above, the undecodable answer and the 409.
  EXPECT_EQ(target, "untouched");

  const std::size_t before = sent();
  // Two refusals that happen while the URL is built: a target on another host, then a dot segment.
  // The unchanged count shows that neither was sent.
  err = sitesJSON(base::Context::background(), *a, "GET", "https://elsewhere.test/x", std::nullopt, session, target);
  EXPECT_EQ(err.message(), "api target must stay on configured host");
  err = sitesJSON(base::Context::background(), *a, "GET", sitePath("..", "build"), std::nullopt, session, target);
  EXPECT_TRUE(base::hasPrefix(err.message(), "request path ")) << err.message();
  EXPECT_EQ(sent(), before);
}

TEST_F(siteRequestFixture, BinaryAcceptAndHeadersBesideErrors) {
  // Length given because of the NUL in third place.
  respond(200, "200 OK", std::string("PK\0\x03", 4), {{"Content-Type", {"application/zip"}}});
  // The blank accept must turn into the default list, and without a body there is no Content-Type.
  auto got = runSiteBinaryRequestWithHeaders(env(), "GET", "/api/v1/x", "  ",
                                             std::nullopt);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.body, std::string("PK\0\x03", 4));
  EXPECT_EQ(got.header["Content-Type"], std::vector<std::string>{"application/zip"});
  EXPECT_EQ(header(last(), "Accept"), std::vector<std::string>{"application/octet-stream, image/*, application/json"});
  EXPECT_TRUE(header(last(), "Content-Type").empty());

  respond(404, "404 Not Found", "gone", {{"Etag", {"\"v2\""}}});
  // The empty string counts as a body, so the zip Content-Type is expected here. The error's text
  // is not left in body, yet the ETag header remains readable beside the error.
  got = runSiteBinaryRequestWithHeaders(env(), "PUT", "/api/v1/x",
                                        "application/json, application/zip", std::string());
  ASSERT_NE(base::as<core::httpStatusError>(got.err), nullptr);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header["Etag"], std::vector<std::string>{"\"v2\""});
  EXPECT_EQ(header(last(), "Accept"), std::vector<std::string>{"application/json, application/zip"});
  EXPECT_EQ(header(last(), "Content-Type"), std::vector<std::string>{"application/zip"});
}

// The input "-" reads the text given to testApp in the fixture and also becomes the filename.
// If-Match must go out with its spaces, while the printed ETag loses them.
TEST_F(siteRequestFixture, ImageUploadFromStdin) {
  respond(201, "201 Created", R"({"ok":true})", {{"Etag", {"  \"img-2\"  "}}});
  base::Error err = runSiteImageMultipartRequest(env(), "PUT",
                                                 sitePath("s1", "images/logo"), "-", " \"img-1\" ", false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "Status: 201 Created\nETag: \"img-2\"\n");
  const auto& req = last();
  auto contentType = header(req, "Content-Type");
  ASSERT_EQ(contentType.size(), 1u);
  // The boundary is random, so it is cut from the header and then used to build the expected body.
  std::string boundary = contentType[0].substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(req.body, "--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"-\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\nimage-bytes-from-stdin\r\n--" +
                          boundary + "--\r\n");
  EXPECT_EQ(header(req, "If-Match"), std::vector<std::string>{" \"img-1\" "});
  EXPECT_EQ(header(req, "Accept"), std::vector<std::string>{"application/json"});
}

// Three runs in turn: a raw upload that prints only the answer body and drops a blank If-Match, a
// 412 that prints nothing, and a missing file that fails before anything is sent.
TEST_F(siteRequestFixture, ImageUploadRawBlankIfMatchAndRefusal) {
  std::string file = dir + "/logo.png";
  ASSERT_FALSE(base::writeFileAtomic(file, "png", 0600));
  respond(200, "200 OK", R"({"raw":true})");
  ASSERT_FALSE(runSiteImageMultipartRequest(env(), "POST", "/api/v1/img", file,
                                            "   ", true));
  EXPECT_EQ(out.str(), R"({"raw":true})");
  EXPECT_TRUE(header(last(), "If-Match").empty());
  EXPECT_NE(last().body->find("filename=\"logo.png\""), std::string::npos);

  // Without this the text of the raw run would still be there and the check for empty output would
  // fail.
  out.clear();
  respond(412, "412 Precondition Failed", R"({"meta":{"status":412}})", {{"Etag", {"\"x\""}}});
  base::Error err =
      runSiteImageMultipartRequest(env(), "PUT", "/api/v1/img", file, "\"v\"", false);
  ASSERT_NE(base::as<core::httpStatusError>(err), nullptr);
  EXPECT_EQ(base::as<core::httpStatusError>(err)->StatusCode, 412);
  EXPECT_EQ(out.str(), "");

  const std::size_t before = sent();
  // The path is valid, so the run gets as far as reading the file, and the error is the file
  // system's own.
  err = runSiteImageMultipartRequest(env(), "PUT", "/api/v1/img",
                                     dir + "/missing.png", "", false);
  EXPECT_TRUE(base::isNotExist(err)) << err.message();
  EXPECT_EQ(sent(), before);
}

}  // namespace
}  // namespace corvi::request
