#include "cmd/corvi/sitepackages/store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/io.h"
#include "sitepackage/archive.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_app.h"

namespace corvi::sitepackages {
namespace {

using testsupport::headerOf;
using testsupport::hintsOf;
using testsupport::stubResponse;
using testsupport::testApp;

const std::string kStoreReleaseID = "0f8e6a4c-3b2d-4e1f-9a7b-5c6d7e8f9a0b";
const std::string kStoreSiteID = "9b2c1d3e-4f5a-4b6c-8d7e-0f1a2b3c4d5e";
const std::string kStoreDigest(64, 'a');
const std::string kStoreHost = "https://store.test/prefix/";
const core::commandFactory kSitesStore = testsupport::groupOf("sites", {newSitesStoreCommand});

std::vector<std::string> storeArgs(std::vector<std::string> args, const std::string& host = kStoreHost) {
  args.insert(args.begin(), {"sites", "store"});
  args.insert(args.end(), {"--host", host});
  return args;
}

// What a run left unread on standard input.
std::string unreadStoreInput(testApp& t) {
  auto rest = base::readAll(t.in);
  return rest.ok() ? *rest : "<read failed>";
}

TEST(NormalizeStoreBaseURL, Table) {
  struct testCase {
    std::string host;
    std::string want;  // or the failure
    bool ok;
  };
  for (const auto& c : std::vector<testCase>{
           {"https://store.test", "https://store.test", true},
           {" https://store.test/// ", "https://store.test", true},
           {"https://store.test/base/", "https://store.test/base", true},
           {"https://store.test/x?q=1#f", "https://store.test/x", true},
           {"http://localhost", "http://localhost", true},
           {"http://localhost:8080/", "http://localhost:8080", true},
           {"http://127.0.0.1:9/a", "http://127.0.0.1:9/a", true},
           {"http://LOCALHOST:8080", "Sites Store uploads require HTTPS", false},
           {"http://store.test", "Sites Store uploads require HTTPS", false},
           {"http://127.0.0.2", "Sites Store uploads require HTTPS", false},
           {"http://[::1]:80", "Sites Store uploads require HTTPS", false},
           {"", "--host with the Sites Store URL is required", false},
           {"   ", "--host with the Sites Store URL is required", false},
           {"ftp://store.test", "--host with the Sites Store URL is required", false},
           {"store.test", "--host with the Sites Store URL is required", false},
           {"https://user:secret@store.test", "--host with the Sites Store URL is required", false},
       }) {
    auto got = normalizeStoreBaseURL(c.host);
    ASSERT_EQ(got.ok(), c.ok) << c.host;
    EXPECT_EQ(got.ok() ? *got : got.err().message(), c.want) << c.host;
  }
}

TEST(StoreReview, EachLeafSendsItsOneRequest) {
  struct testCase {
    std::vector<std::string> args;
    std::string method;
    std::string url;
    std::string body;  // "" also means no body at all
  };
  const std::string releases = "https://store.test/prefix/api/v1/operator/releases";
  for (const auto& c : std::vector<testCase>{
           {{"list"}, "GET", releases + "?state=in_review", ""},
           {{"list", "--state", " needs review "}, "GET", releases + "?state=needs+review", ""},
           {{"list", "--state", "a&b=c"}, "GET", releases + "?state=a%26b%3Dc", ""},
           {{"list", "--state", "  "}, "GET", releases, ""},
           {{"show", " {" + kStoreReleaseID + "} "}, "GET", releases + "/" + kStoreReleaseID, ""},
           {{"approve-commercial", "urn:uuid:" + kStoreReleaseID}, "POST", releases + "/" + kStoreReleaseID + "/approve-commercial",
            ""},
           {{"bind-commercial-offer", "0F8E6A4C3B2D4E1F9A7B5C6D7E8F9A0B", "--offer-digest", " " + kStoreDigest + "\n"},
            "POST",
            releases + "/" + kStoreReleaseID + "/bind-commercial-offer",
            R"({"commerceOfferDigest":")" + kStoreDigest + R"("})"},
           {{"publish", kStoreReleaseID}, "POST", releases + "/" + kStoreReleaseID + "/publish", ""},
           {{"changes-requested", kStoreReleaseID, "--note", " fix <b> & \"c\" "},
            "POST",
            releases + "/" + kStoreReleaseID + "/changes-requested",
            R"({"note":"fix \u003cb\u003e \u0026 \"c\""})"},
       }) {
    testApp t(" \t op-token \n");
    t.groups = {kSitesStore};
    t.transport->setFallback(stubResponse(200, "{\"release\":1}\n\x01raw"));
    std::vector<std::string> args{"review"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--operator-token-stdin");
    base::Error err = t.run(storeArgs(args));
    ASSERT_FALSE(err) << c.args[0] << ": " << err.message();
    // The answer is the Store's: copied byte for byte, no line end added.
    EXPECT_EQ(t.out.str(), "{\"release\":1}\n\x01raw") << c.args[0];
    ASSERT_EQ(t.transport->requests().size(), 1u) << c.args[0];
    const auto& req = t.transport->last();
    EXPECT_EQ(req.method, c.method) << c.args[0];
    EXPECT_EQ(req.url.string(), c.url) << c.args[0];
    EXPECT_EQ(req.body.value_or(""), c.body) << c.args[0];
    EXPECT_EQ(headerOf(req.header, "Content-Type"), c.body.empty() ? "" : "application/json") << c.args[0];
    EXPECT_EQ(headerOf(req.header, "Authorization"), "Bearer op-token") << c.args[0];
    for (const char* absent : {"Accept", "Cookie", "X-Corvane-CSRF"}) {
      EXPECT_FALSE(req.header.contains(absent)) << c.args[0] << " " << absent;
    }
  }
}

TEST(StoreReview, LocalRefusalsSendNothing) {
  struct testCase {
    std::vector<std::string> args;
    std::string stdinText;
    std::string host;
    std::string message;
    bool stdinRead;
  };
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  for (const auto& c : std::vector<testCase>{
           {{"show", "nope", "--operator-token-stdin"}, "tok", kStoreHost, "RELEASE_ID must be a UUID", false},
           {{"publish", zero, "--operator-token-stdin"}, "tok", kStoreHost, "RELEASE_ID must be a UUID", false},
           {{"bind-commercial-offer", "x", "--offer-digest", kStoreDigest, "--operator-token-stdin"}, "tok", kStoreHost,
            "RELEASE_ID must be a UUID", false},
           {{"bind-commercial-offer", kStoreReleaseID, "--offer-digest", std::string(64, 'A'), "--operator-token-stdin"},
            "tok", kStoreHost, "--offer-digest must be a lowercase SHA-256 digest", false},
           {{"bind-commercial-offer", kStoreReleaseID, "--offer-digest", std::string(63, 'a'), "--operator-token-stdin"},
            "tok", kStoreHost, "--offer-digest must be a lowercase SHA-256 digest", false},
           {{"bind-commercial-offer", kStoreReleaseID, "--operator-token-stdin"}, "tok", kStoreHost,
            "--offer-digest must be a lowercase SHA-256 digest", false},
           {{"bind-commercial-offer", kStoreReleaseID, "--offer-digest", std::string(63, 'a') + "g", "--operator-token-stdin"},
            "tok", kStoreHost, "--offer-digest must be a lowercase SHA-256 digest", false},
           {{"changes-requested", kStoreReleaseID, "--note", " \t ", "--operator-token-stdin"}, "tok", kStoreHost,
            "--note is required when requesting changes", false},
           {{"list"}, "tok", kStoreHost, "--operator-token-stdin is required", false},
           {{"publish", kStoreReleaseID}, "tok", kStoreHost, "--operator-token-stdin is required", false},
           {{"list", "--operator-token-stdin"}, " \n\t ", kStoreHost, "Store operator token is empty", true},
           {{"list", "--operator-token-stdin"}, "tok", "", "--host with the Sites Store URL is required", true},
           {{"list", "--operator-token-stdin"}, "tok", "http://store.test", "Sites Store uploads require HTTPS", true},
       }) {
    testApp t(c.stdinText);
    t.groups = {kSitesStore};
    std::vector<std::string> args{"review"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    base::Error err = t.run(storeArgs(args, c.host));
    EXPECT_EQ(err.message(), c.message) << c.args[0];
    EXPECT_EQ(hintsOf(err), std::vector<std::string>{}) << c.args[0];
    EXPECT_EQ(unreadStoreInput(t), c.stdinRead ? "" : c.stdinText) << c.args[0];
    EXPECT_TRUE(t.transport->requests().empty()) << c.args[0];
    EXPECT_EQ(t.out.str(), "") << c.args[0];
  }
}

TEST(StoreReview, AnswerStatusesAndBounds) {
  struct testCase {
    int status;
    std::string body;
    std::string out;
    std::string message;  // "" for success
  };
  const std::string big = std::string(2'097'152, 'x');
  for (const auto& c : std::vector<testCase>{
           {204, "", "", ""},
           {299, "ok", "ok", ""},
           {200, big + "tail", big, ""},
           {404, "{\"error\":\"secret detail\"}", "", "Store review request failed with HTTP 404"},
           {302, "", "", "Store review request failed with HTTP 302"},
           {500, "", "", "Store review request failed with HTTP 500"},
       }) {
    testApp t("tok");
    t.groups = {kSitesStore};
    t.transport->setFallback(stubResponse(c.status, c.body));
    base::Error err = t.run(storeArgs({"review", "show", kStoreReleaseID, "--operator-token-stdin"}));
    EXPECT_EQ(err ? err.message() : "", c.message) << c.status;
    EXPECT_TRUE(t.out.str() == c.out) << c.status << ": " << t.out.str().size() << " bytes printed";
  }
}

TEST(StoreTokens, OnlyTheFirst16KiBOfStandardInputAreRead) {
  // 2 + 16,378 + 4 bytes: the limit ends inside the text; inner blanks stay.
  const std::string token = std::string(16'378, 't') + " xyz";
  testApp t("  " + token + " rest");
  t.groups = {kSitesStore};
  t.transport->setFallback(stubResponse(200));
  ASSERT_FALSE(t.run(storeArgs({"review", "list", "--operator-token-stdin"})));
  EXPECT_EQ(headerOf(t.transport->last().header, "Authorization"), "Bearer " + token);
  EXPECT_EQ(unreadStoreInput(t), " rest");
}

TEST(StoreRedirects, FollowedOnlyOnTheStoreOrigin) {
  testApp t("tok");
  t.groups = {kSitesStore};
  t.transport->on("GET", "/prefix/api/v1/operator/releases",
                  stubResponse(307, "", {{"Location", {"/moved/releases"}}}));
  t.transport->on("GET", "/moved/releases", stubResponse(200, "moved"));
  ASSERT_FALSE(t.run(storeArgs({"review", "list", "--operator-token-stdin"})));
  EXPECT_EQ(t.out.str(), "moved");
  ASSERT_EQ(t.transport->requests().size(), 2u);
  EXPECT_EQ(headerOf(t.transport->last().header, "Authorization"), "Bearer tok");

  for (const std::string location : {"https://elsewhere.test/x", "http://store.test/x", "https://store.test:8443/x"}) {
    testApp away("tok");
    away.groups = {kSitesStore};
    away.transport->setFallback(stubResponse(302, "", {{"Location", {location}}}));
    base::Error err = away.run(storeArgs({"review", "list", "--operator-token-stdin"}));
    EXPECT_EQ(err.message(), "Store review request failed with HTTP 302") << location;
    EXPECT_EQ(away.transport->requests().size(), 1u) << location;
  }
}

// A real archive from the library, saved where the command reads it.
struct storeUploadTest : ::testing::Test {
  void SetUp() override {
    testsupport::writeFile(dir / "project/pages/index.html", "<h1>Shop</h1>\n");
    sitepackage::BuildOptions options;
    options.ID = kStoreReleaseID;
    options.Publisher = "acme";
    options.Site = "shop";
    options.Version = "1.2.0";
    options.License = {"MIT", ""};
    auto pkg = sitepackage::Build(dir / "project", options);
    ASSERT_TRUE(pkg.ok()) << pkg.err().message();
    archive = pkg->Archive;
    testsupport::writeFile(dir / "pkg.zip", archive);
  }
  std::vector<std::string> upload(std::vector<std::string> extra, const std::string& host = kStoreHost) {
    std::vector<std::string> args{"upload", dir / "pkg.zip"};
    args.insert(args.end(), extra.begin(), extra.end());
    return storeArgs(args, host);
  }

  testsupport::TempDir dir;
  std::string archive;
};

TEST_F(storeUploadTest, PostsTheArchiveAsADraft) {
  testApp t("  up-token \r\n");
  t.groups = {kSitesStore};
  t.transport->setFallback(stubResponse(201, std::string(1'048'577, 'r')));  // an answer past the bound is no failure
  std::string upper = kStoreSiteID;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  base::Error err = t.run(upload({"--site-id", " " + upper + " ", "--token-stdin"}, "http://127.0.0.1:8443/"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(t.out.str(), "Site Package uploaded as draft: acme/shop@1.2.0\n");
  ASSERT_EQ(t.transport->requests().size(), 1u);
  const auto& req = t.transport->last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url.string(), "http://127.0.0.1:8443/api/v1/ci/sites/" + kStoreSiteID + "/releases");
  EXPECT_TRUE(req.body == archive);
  EXPECT_EQ(headerOf(req.header, "Content-Type"), "application/zip");
  EXPECT_EQ(headerOf(req.header, "Authorization"), "Bearer up-token");
  for (const char* absent : {"Accept", "Cookie", "X-Corvane-CSRF"}) EXPECT_FALSE(req.header.contains(absent)) << absent;
}

TEST_F(storeUploadTest, OnlyCreatedIsSuccess) {
  for (int status : {200, 202, 302, 409}) {
    testApp t("tok");
    t.groups = {kSitesStore};
    t.transport->setFallback(stubResponse(status, "{}"));
    base::Error err = t.run(upload({"--site-id", kStoreSiteID, "--token-stdin"}));
    EXPECT_EQ(err.message(), "Store upload failed with HTTP " + std::to_string(status));
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST_F(storeUploadTest, LocalRefusalsSendNothing) {
  testsupport::writeFile(dir / "tampered.zip", archive.substr(0, archive.size() - 10));
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    std::string stdinText;
    std::string message;
    std::vector<std::string> hints;
    bool stdinRead;
  };
  for (const auto& c : std::vector<testCase>{
           {"no site id", upload({"--token-stdin"}), "tok", "--site-id must be a Store Site UUID", {}, false},
           {"nil site id", upload({"--site-id", "00000000000000000000000000000000", "--token-stdin"}), "tok",
            "--site-id must be a Store Site UUID", {}, false},
           {"no token flag", upload({"--site-id", kStoreSiteID}), "tok", "--token-stdin is required",
            {"create a local upload token in the Publisher portal and pipe it to corvi"}, false},
           {"empty token", upload({"--site-id", kStoreSiteID, "--token-stdin"}), "\n \n", "Store upload token is empty", {},
            true},
           {"tampered",
            storeArgs({"upload", dir / "tampered.zip", "--site-id", kStoreSiteID, "--token-stdin"}),
            "tok",
            "",
            {},
            true},
           {"missing file",
            storeArgs({"upload", dir / "none.zip", "--site-id", kStoreSiteID, "--token-stdin"}),
            "tok",
            "open " + (dir / "none.zip") + ": no such file or directory",
            {},
            true},
           {"no host", upload({"--site-id", kStoreSiteID, "--token-stdin"}, " "), "tok",
            "--host with the Sites Store URL is required", {}, true},
           {"plain http", upload({"--site-id", kStoreSiteID, "--token-stdin"}, "http://store.test"), "tok",
            "Sites Store uploads require HTTPS", {}, true},
       }) {
    testApp t(c.stdinText);
    t.groups = {kSitesStore};
    base::Error err = t.run(c.args);
    ASSERT_TRUE(err) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(err.message().rfind("invalid site package", 0), 0u) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.message) << c.name;
      if (!c.hints.empty()) {
        EXPECT_EQ(hintsOf(err), c.hints) << c.name;
      }
    }
    EXPECT_EQ(unreadStoreInput(t), c.stdinRead ? "" : c.stdinText) << c.name;
    EXPECT_TRUE(t.transport->requests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvi::sitepackages
