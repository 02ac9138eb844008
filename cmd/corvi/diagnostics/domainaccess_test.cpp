/*
 * Pins down two parts of the domain access diagnostics: the request path built from tenant, domain
 * and invite, and the text printed for an answer. The path test is a table of inputs and full
 * expected paths. The printer test decodes one JSON answer and prints it, then fills in more of
 * the same view and prints again, so its second expectation builds on the first.
 */
#include "cmd/corvi/diagnostics/domainaccess.h"

#include <gtest/gtest.h>

#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

TEST(SystemDomainAccessPath, SortedQueryOfTrimmedValues) {
  struct testCase {
    std::string tenant, domain, invite, want;
  };
  const std::string base = "/api/v1/system/diagnostics/domain-access?";
  // Keys come out as domain, inviteId, tenantId whatever the argument order. A blank invite drops
  // its key, and "a b&c=d" must become a+b%26c%3Dd, or its & and = would split the query.
  for (const auto& c : std::vector<testCase>{
           {" t1 ", " shop.example ", "", base + "domain=shop.example&tenantId=t1"},
           {"t1", "a b&c=d", "  ", base + "domain=a+b%26c%3Dd&tenantId=t1"},
           {"t1", "x.test", " inv-1 ", base + "domain=x.test&inviteId=inv-1&tenantId=t1"},
       }) {
    EXPECT_EQ(systemDomainAccessPath(c.tenant, c.domain, c.invite), c.want);
  }
}

TEST(SystemDomainAccessPrinter, OptionalSectionsOnlyWhenPresent) {
  systemDomainAccessDiagnosticsView view;
  // unmarshal returns an error, so false means it decoded.
  ASSERT_FALSE(base::json::unmarshal(
      R"({"status":"degraded","diagnosis":"edge pending","domain":"shop.test","tenantId":"t1",)"
      R"("domainState":{"surface":"storefront","status":"verified","active":true},)"
      R"("publicProbe":{"result":"unreachable","ready":false,"loginHttpStatus":0},"edgePublication":null})",
      view));
  testsupport::testApp t;
  printSystemDomainAccessDiagnostics(*t.a, view);
  const std::string six =
      "status: degraded\ndiagnosis: edge pending\ndomain: shop.test\ntenant: t1\n"
      "domain state: storefront | verified | active true\n"
      "public probe: unreachable | ready false\n";
  // A login status of 0 prints no HTTP part, and a null edgePublication prints no line.
  EXPECT_EQ(t.out.str(), six);

  view.PublicProbe.LoginHTTPStatus = 502;
  view.EdgePublication = systemDomainAccessEdgePublicationView{
      .DesiredState = "published", .TechnicalState = "failed", .ErrorCode = "CERT"};
  view.IdentityBootstrap =
      systemDomainAccessIdentityBootstrapView{.InviteID = "i1", .InviteUsed = true, .SecondFactorEnabled = true};
  t.out.clear();
  printSystemDomainAccessDiagnostics(*t.a, view);
  EXPECT_EQ(t.out.str(),
            "status: degraded\ndiagnosis: edge pending\ndomain: shop.test\ntenant: t1\n"
            "domain state: storefront | verified | active true\n"
            "public probe: unreachable | ready false | HTTP 502\n"
            "edge publication: desired published | technical failed | error CERT\n"
            "identity bootstrap: inviteUsed true | identityActive false | membership false | tenantProfile false | "
            "secondFactor true\n");
}

}  // namespace
}  // namespace corvi::diagnostics
