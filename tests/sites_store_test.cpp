// `corvi sites store` against a fake Sites Store: release upload and
// operator review, over TLS and over plain http on the loopback address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/sanitizer.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kStoreSiteID = "9b2c1d3e-4f5a-4b6c-8d7e-0f1a2b3c4d5e";
const std::string kStoreReleaseID = "0f8e6a4c-3b2d-4e1f-9a7b-5c6d7e8f9a0b";
// Built from kStoreSiteID when the program starts. Strings at namespace scope in one file are
// initialised in the order they stand, so the ID has to stay above its users.
const std::string kStoreUploadPath = "/api/v1/ci/sites/" + kStoreSiteID + "/releases";
const std::string kStoreReleasesPath = "/api/v1/operator/releases";

// No Accept header, no session cookie and so no CSRF header: only the bearer token.
void expectStoreHeaders(const Request& req, const std::string& token, const std::string& label) {
  EXPECT_EQ(req.header("Authorization"), "Bearer " + token) << label;
  for (const char* absent : {"Accept", "Cookie", "X-Corvane-CSRF"}) {
    EXPECT_FALSE(req.hasHeader(absent)) << label << ": " << absent;
  }
}

// A Store on TLS with a certificate every run trusts, and an archive built
// by `corvi sites package build` the way a publisher makes one. A stored
// profile with a session token shows that the Store commands use neither.
struct storeProcess : corviProcessTest {
  explicit storeProcess(FakeServer::Scheme scheme = FakeServer::Scheme::Https) : corviProcessTest(scheme) {
    for (const auto& [k, v] : server.tlsEnv()) env[k] = v;
    useToken("session-token");
    writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
                R"(","activeTenantId":"t-1"}}})");
  }

  // The archive is built here and not in the constructor because ASSERT macros return from the
  // function, which a constructor does not allow. A failed step then also keeps the test body from
  // running.
  void SetUp() override {
    writeFile(sandbox.path("project/pages/index.html"), "<h1>Shop</h1>\n");
    RunResult init = run({"sites", "package", "init", "project", "--publisher", "acme", "--site", "shop", "--license",
                          "MIT"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    RunResult build = run({"sites", "package", "build", "project", "--version", "1.2.0", "--output", "pkg.zip"});
    ASSERT_EQ(build.exitCode, 0) << build.err;
    // A missing file becomes an empty string, so the next check catches both a missing and an
    // empty archive.
    archive = readFile(sandbox.path("pkg.zip")).value_or("");
    ASSERT_FALSE(archive.empty());
  }

  RunResult upload(const std::string& host, const std::string& token = "up-token",
                   const std::string& file = "pkg.zip") {
    // The token is piped with spaces in front and a line end behind, while the tests expect
    // exactly "Bearer up-token", so this also covers trimming.
    return run({"sites", "store", "upload", file, "--host", host, "--site-id", kStoreSiteID, "--token-stdin"},
               "  " + token + "\n");
  }
  RunResult review(std::vector<std::string> args, const std::string& host, const std::string& token = "op-token") {
    // `args` is a copy and starts with the leaf name: {"list"} becomes `sites store review list
    // --host HOST --operator-token-stdin`.
    args.insert(args.begin(), {"sites", "store", "review"});
    args.insert(args.end(), {"--host", host, "--operator-token-stdin"});
    return run(args, token + "\n");
  }

  std::string archive;
};

struct storeLoopbackProcess : storeProcess {
  storeLoopbackProcess() : storeProcess(FakeServer::Scheme::Http) {}
};

TEST_F(storeProcess, UploadPostsTheVerifiedArchive) {
  server.on("POST", kStoreUploadPath, Response{201, "application/json", R"({"release":{"state":"draft"}})"});
  // The trailing slash of the host must not end up doubled in the request: the target below is
  // compared whole.
  RunResult r = upload(server.url("/"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Publisher, site and version come from the archive; the Store's answer contains only a state.
  EXPECT_EQ(r.out, "Site Package uploaded as draft: acme/shop@1.2.0\n");
  EXPECT_EQ(r.err, "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kStoreUploadPath);
  // EXPECT_TRUE on a comparison keeps a failure from dumping the binary archive; the size is
  // printed instead.
  EXPECT_TRUE(reqs[0].body == archive) << reqs[0].body.size() << " bytes sent";
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/zip");
  expectStoreHeaders(reqs[0], "up-token", "upload");
}

TEST_F(storeProcess, UploadFailuresOfTheStore) {
  // Even 200 is a failure here; the uploads that succeed in these tests get 201.
  for (int status : {200, 400, 500}) {
    server.on("POST", kStoreUploadPath, Response{status, "application/json", R"({"error":"no"})"});
    RunResult r = upload(server.url());
    EXPECT_EQ(r.exitCode, 1) << status;
    EXPECT_EQ(r.out, "") << status;
    EXPECT_EQ(r.err, "fatal: Store upload failed with HTTP " + std::to_string(status) + "\n");
  }
  // One request per status, so a 500 does not lead to a second attempt.
  EXPECT_EQ(server.requestCount(), 3u);
}

// The archive with the records of the entry `name` changed: `central`
// gets the offset of its central record, `local` that of its local one.
std::string editEntry(std::string zip, const std::string& name, const std::function<void(std::string&, std::size_t)>& central,
                      const std::function<void(std::string&, std::size_t)>& local) {
  // ZIP numbers are little-endian, so the loop starts with the last byte: the hex bytes 10 02 give
  // 0x0210, or 528. The cast matters because, where char is signed, a byte such as 0xa4 would
  // spread its sign bit over the higher bytes.
  const auto le = [&zip](std::size_t at, int bytes) {
    std::size_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
    return v;
  };
  // The end record is 22 bytes long when the archive has no comment, which this code relies on. It
  // gives the number of entries at +10 and the start of the central directory at +16.
  const std::size_t end = zip.size() - 22;
  std::size_t at = le(end + 16, 4);
  for (std::size_t i = 0; i < le(end + 10, 2); ++i) {
    // In a central record the fixed part takes 46 bytes and the name follows it. The name length
    // stands at +28, the offset of the local header at +42.
    const std::size_t nameLen = le(at + 28, 2);
    if (zip.compare(at + 46, nameLen, name) == 0) {
      // Read before `central` runs, so an edit of the central record cannot move the place that
      // `local` gets.
      const std::size_t localAt = le(at + 42, 4);
      central(zip, at);
      local(zip, localAt);
    }
    // The next record follows the name, the extra field (length at +30) and the comment (length at
    // +32). The callbacks must overwrite bytes in place: a change of size would leave `end` and
    // `at` pointing to the wrong bytes.
    at += 46 + nameLen + le(at + 30, 2) + le(at + 32, 2);
  }
  // An unknown name is not reported; the archive comes back unchanged.
  return zip;
}

TEST_F(storeProcess, LocalRefusalsSendNothing) {
  writeFile(sandbox.path("tampered.zip"), archive.substr(0, archive.size() / 2));
  const auto unchanged = [](std::string&, std::size_t) {};
  // The page becomes a symbolic link made on a BeOS host (16).
  writeFile(sandbox.path("link.zip"), editEntry(archive, "pages/index.html",
                                                [](std::string& zip, std::size_t at) {
                                                  // The high byte of the "version made by" field names
                                                  // the system the entry comes from.
                                                  zip[at + 5] = 16;
                                                  // The Unix mode is in the upper two bytes of the
                                                  // attributes, low byte first: ff a1 is 0xa1ff, octal
                                                  // 0120777, a symbolic link. The explicit length 4 is
                                                  // needed because the literal begins with NUL bytes.
                                                  zip.replace(at + 38, 4, std::string("\0\0\xff\xa1", 4));
                                                },
                                                unchanged));
  // The page keeps its type but gains the setuid bit (0104644).
  writeFile(sandbox.path("setuid.zip"), editEntry(archive, "pages/index.html",
                                                  [](std::string& zip, std::size_t at) {
                                                    // a4 89 reads as 0x89a4, octal 0104644: a regular
                                                    // file, the setuid bit and mode 0644.
                                                    zip.replace(at + 38, 4, std::string("\0\0\xa4\x89", 4));
                                                  },
                                                  unchanged));
  // Its local header names another file, of the same length.
  writeFile(sandbox.path("renamed.zip"),
            editEntry(archive, "pages/index.html", unchanged,
                      [](std::string& zip, std::size_t at) { zip.replace(at + 30, 16, "../../../ev.html"); }));
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    std::string stdinText;
    std::string err;  // whole stderr, or a part of it when partial
    bool partial;
  };
  const std::string host = server.url();
  // A row breaks one rule and is otherwise valid, so its message can be tied to that rule. The
  // digest of 64 "F" has the right length and just the wrong case; the nil UUID is well formed and
  // still refused. The host of the http row is under .invalid, a name reserved so that it does not
  // resolve.
  for (const auto& c : std::vector<testCase>{
           {"tampered archive",
            {"upload", "tampered.zip", "--host", host, "--site-id", kStoreSiteID, "--token-stdin"},
            "tok",
            "fatal: invalid site package",
            true},
           {"symbolic link from a BeOS host",
            {"upload", "link.zip", "--host", host, "--site-id", kStoreSiteID, "--token-stdin"},
            "tok",
            "fatal: invalid site package: archive contains non-regular entry\n",
            false},
           {"setuid page",
            {"upload", "setuid.zip", "--host", host, "--site-id", kStoreSiteID, "--token-stdin"},
            "tok",
            "fatal: invalid site package: archive contains non-regular entry: setuid, setgid or sticky file\n",
            false},
           {"local header names another file",
            {"upload", "renamed.zip", "--host", host, "--site-id", kStoreSiteID, "--token-stdin"},
            "tok",
            "fatal: invalid site package: archive entry does not match its local header\n",
            false},
           // Read with a bound just over the archive limit: an endless file cannot hang the command.
           {"endless device",
            {"upload", "/dev/zero", "--host", host, "--site-id", kStoreSiteID, "--token-stdin"},
            "tok",
            "fatal: site package too large",
            true},
           {"no token flag",
            {"upload", "pkg.zip", "--host", host, "--site-id", kStoreSiteID},
            "tok",
            "fatal: --token-stdin is required\n"
            "hint: create a local upload token in the Publisher portal and pipe it to corvi\n",
            false},
           {"nil site id",
            {"upload", "pkg.zip", "--host", host, "--site-id", "00000000-0000-0000-0000-000000000000", "--token-stdin"},
            "tok",
            "fatal: --site-id must be a Store Site UUID\n",
            false},
           {"empty token",
            {"upload", "pkg.zip", "--host", host, "--site-id", kStoreSiteID, "--token-stdin"},
            " \n",
            "fatal: Store upload token is empty\n",
            false},
           {"plain http elsewhere",
            {"upload", "pkg.zip", "--host", "http://store.invalid", "--site-id", kStoreSiteID, "--token-stdin"},
            "tok",
            "fatal: Sites Store uploads require HTTPS\n",
            false},
           // The stored profile has a base URL; the Store never reads it.
           {"no host",
            {"review", "list", "--operator-token-stdin"},
            "tok",
            "fatal: --host with the Sites Store URL is required\n",
            false},
           {"no operator token flag",
            {"review", "publish", kStoreReleaseID, "--host", host},
            "tok",
            "fatal: --operator-token-stdin is required\n",
            false},
           {"upper-case digest",
            {"review", "bind-commercial-offer", kStoreReleaseID, "--offer-digest", std::string(64, 'F'), "--host", host,
             "--operator-token-stdin"},
            "tok",
            "fatal: --offer-digest must be a lowercase SHA-256 digest\n",
            false},
           {"blank note",
            {"review", "changes-requested", kStoreReleaseID, "--note", "  ", "--host", host, "--operator-token-stdin"},
            "tok",
            "fatal: --note is required when requesting changes\n",
            false},
           {"bad release id",
            {"review", "show", "latest", "--host", host, "--operator-token-stdin"},
            "tok",
            "fatal: RELEASE_ID must be a UUID\n",
            false},
           // Not a header value: refused before sending, and never echoed.
           {"token with a line break",
            {"review", "list", "--host", host, "--operator-token-stdin"},
            "first-half\r\nX-Injected: yes",
            "invalid header field value for \"Authorization\"",
            true},
       }) {
    // Reading 50 MiB under ThreadSanitizer outlasts a run's time limit; the
    // bound is also tested in process (readArchiveFile).
    if (kThreadSanitizer && c.name == "endless device") continue;
    // The upload and review helpers cannot be used here, since they add the flags that some rows
    // leave out.
    std::vector<std::string> args{"sites", "store"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, c.stdinText);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.partial) {
      EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    // "first-half" opens the token of the last row; the check guards against a token in the error
    // text.
    EXPECT_THAT(r.err, Not(HasSubstr("first-half"))) << c.name;
  }
  // Checked once after the loop, so it covers all rows together: a bad flag, file or token must
  // stop the command short of the network.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(storeProcess, ReviewLeavesPrintTheStoreAnswer) {
  const std::string release = kStoreReleasesPath + "/" + kStoreReleaseID;
  struct testCase {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (const auto& c : std::vector<testCase>{
           {{"list"}, "GET", kStoreReleasesPath + "?state=in_review", ""},
           {{"list", "--state", "changes requested"}, "GET", kStoreReleasesPath + "?state=changes+requested", ""},
           {{"list", "--state", ""}, "GET", kStoreReleasesPath, ""},
           {{"show", " " + kStoreReleaseID + " "}, "GET", release, ""},
           {{"approve-commercial", kStoreReleaseID}, "POST", release + "/approve-commercial", ""},
           {{"bind-commercial-offer", kStoreReleaseID, "--offer-digest", " " + digest + " "},
            "POST",
            release + "/bind-commercial-offer",
            R"({"commerceOfferDigest":")" + digest + R"("})"},
           {{"publish", kStoreReleaseID}, "POST", release + "/publish", ""},
           {{"changes-requested", kStoreReleaseID, "--note", "logo <img> & colours"},
            "POST",
            release + "/changes-requested",
            R"({"note":"logo \u003cimg\u003e \u0026 colours"})"},
       }) {
    server.clearRequests();
    const std::string answer = R"({"id":")" + kStoreReleaseID + R"(","history":[]})";
    // By value: nothing orders the server thread's read before the string ends.
    server.setFallback([answer](const Request&) { return Response{200, "application/json", answer}; });
    RunResult r = review(c.args, server.url("/"));
    ASSERT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, answer) << c.args[0];  // byte for byte, no line end added
    EXPECT_EQ(r.err, "") << c.args[0];
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.args[0];
    EXPECT_EQ(reqs[0].method, c.method) << c.args[0];
    EXPECT_EQ(reqs[0].target, c.target) << c.args[0];
    EXPECT_EQ(reqs[0].body, c.body) << c.args[0];
    // A POST without a body must not announce JSON: approve-commercial and publish are expected to
    // show an empty Content-Type.
    EXPECT_EQ(reqs[0].header("Content-Type"), c.body.empty() ? "" : "application/json") << c.args[0];
    expectStoreHeaders(reqs[0], "op-token", c.args[0]);
  }
}

TEST_F(storeProcess, ReviewErrorStatuses) {
  struct testCase {
    int status;
    std::string out;
    std::string err;
  };
  // 204 is the success without a body. For the others the Store's own error text, "release
  // detail", must not appear in stderr, which is compared whole.
  for (const auto& c : std::vector<testCase>{
           {204, "", ""},
           {404, "", "fatal: Store review request failed with HTTP 404\n"},
           {409, "", "fatal: Store review request failed with HTTP 409\n"},
           {503, "", "fatal: Store review request failed with HTTP 503\n"},
       }) {
    server.on("POST", kStoreReleasesPath + "/" + kStoreReleaseID + "/publish",
              Response{c.status, c.status == 204 ? "" : "application/json",
                       c.status == 204 ? "" : R"({"error":"release detail"})"});
    RunResult r = review({"publish", kStoreReleaseID}, server.url());
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1) << c.status;
    EXPECT_EQ(r.out, c.out) << c.status;
    EXPECT_EQ(r.err, c.err) << c.status;
  }
}

TEST_F(storeProcess, RedirectsStayOnTheStoreOrigin) {
  // Same origin: followed, with the token and the archive.
  server.redirect("POST", "/old" + kStoreUploadPath, server.url(kStoreUploadPath), 307);
  server.on("POST", kStoreUploadPath, Response{201, "application/json", "{}"});
  // The host has a path of its own here; the command appends the API path to it and so hits the
  // redirect registered under /old.
  RunResult same = upload(server.url("/old"));
  ASSERT_EQ(same.exitCode, 0) << same.err;
  // Filtered by method and path to leave out the first request, the one answered with the
  // redirect.
  auto followed = server.requests("POST", kStoreUploadPath);
  ASSERT_EQ(followed.size(), 1u);
  // A 307 asks the client to repeat the method and the body, which is why the whole archive is
  // expected again at the new place.
  EXPECT_TRUE(followed[0].body == archive);
  expectStoreHeaders(followed[0], "up-token", "followed");

  // Another port on TLS, or a step down to plain http: never followed.
  FakeServer otherTLS(FakeServer::Scheme::Https);
  FakeServer plain(FakeServer::Scheme::Http);
  for (FakeServer* elsewhere : {&otherTLS, &plain}) {
    // The other server would answer 201, so a followed upload would succeed and the exit code
    // would give it away.
    elsewhere->setFallback([](const Request&) { return Response{201, "application/json", "{}"}; });
    server.clearRequests();
    server.redirect("POST", kStoreUploadPath, elsewhere->url(kStoreUploadPath), 307);
    RunResult up = upload(server.url());
    EXPECT_EQ(up.exitCode, 1) << elsewhere->url();
    EXPECT_EQ(up.err, "fatal: Store upload failed with HTTP 307\n") << elsewhere->url();

    server.redirect("GET", kStoreReleasesPath, elsewhere->url(kStoreReleasesPath), 302);
    RunResult list = review({"list"}, server.url());
    EXPECT_EQ(list.exitCode, 1) << elsewhere->url();
    EXPECT_EQ(list.err, "fatal: Store review request failed with HTTP 302\n") << elsewhere->url();

    // One upload and one list per round. This server's requests are cleared at the top of the
    // loop, and the other server is new in its round, so a count of 0 there means that token and
    // archive did not leave the origin.
    EXPECT_EQ(server.requestCount(), 2u) << elsewhere->url();
    EXPECT_EQ(elsewhere->requestCount(), 0u) << elsewhere->url();
  }
}

TEST_F(storeLoopbackProcess, PlainHTTPOnTheLoopbackAddress) {
  ASSERT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u);
  server.on("POST", kStoreUploadPath, Response{201, "application/json", "{}"});
  server.on("GET", kStoreReleasesPath, Response{200, "application/json", "[]"});

  RunResult up = upload(server.url("/"));
  ASSERT_EQ(up.exitCode, 0) << up.err;
  EXPECT_EQ(up.out, "Site Package uploaded as draft: acme/shop@1.2.0\n");

  // A --state of one space is trimmed to nothing, so the target below has no query.
  RunResult list = review({"list", "--state", " "}, server.url());
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out, "[]");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].body == archive);
  expectStoreHeaders(reqs[0], "up-token", "upload");
  EXPECT_EQ(reqs[1].target, kStoreReleasesPath);
  expectStoreHeaders(reqs[1], "op-token", "list");
}

}  // namespace
}  // namespace corvi::testsupport
