// An https:// proxy is trusted as a server is: by the certificates of
// SSL_CERT_FILE or SSL_CERT_DIR where set.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/format.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// A directory as SSL_CERT_DIR wants it: the CA under its subject hash.
std::string hashedCertDir(const std::string& caPath, const std::string& dir) {
  std::FILE* f = std::fopen(caPath.c_str(), "r");
  if (f == nullptr) return "";
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (ca == nullptr) return "";
  const std::string name = base::format("%08x.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(caPath, dir + "/" + name);
  return dir;
}

class HTTPSProxyProcessTest : public corviProcessTest {
 protected:
  HTTPSProxyProcessTest() { useToken("tok-123"); }
};

TEST_F(HTTPSProxyProcessTest, IsTrustedByTheCertificatesOfSSLCertFileOrDir) {
  FakeServer proxy(FakeServer::Scheme::Https);
  proxy.setFallback([](const Request&) { return Response{200, "application/json", R"({"via":"proxy"})"}; });
  const std::string dir = hashedCertDir(proxy.caCertPath(), sandbox.path("certs"));
  ASSERT_FALSE(dir.empty());
  const std::string setting = "https://u:s3cret@" + proxy.url().substr(std::string_view("https://").size());
  const EnvOverrides trust[] = {{{"SSL_CERT_FILE", proxy.caCertPath()}}, {{"SSL_CERT_DIR", dir}}};
  for (const auto& roots : trust) {
    EnvOverrides extra = roots;
    extra["HTTP_PROXY"] = setting;
    // The target is never resolved: only the proxy is dialled.
    auto r = run({"api", "/api/v1/x", "--host", "http://corvane.test"}, std::nullopt, extra);
    EXPECT_EQ(r.exitCode, 0) << roots.begin()->first << ": " << r.err;
    EXPECT_EQ(r.out, R"({"via":"proxy"})") << roots.begin()->first;
  }
  EXPECT_EQ(proxy.requestCount(), 2u);
}

}  // namespace
}  // namespace corvi::testsupport
