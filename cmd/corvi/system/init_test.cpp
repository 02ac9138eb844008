/*
 * Pins the exact method, path and JSON body of the request builders without sending anything. Each
 * call is flattened into one line of text and compared with the expected line, so a changed path,
 * escape or field name shows up as a readable difference.
 */
#include "cmd/corvi/system/init.h"

#include <gtest/gtest.h>

#include "cmd/corvi/system/tenantclient.h"
#include "cmd/corvi/system/system_testing.h"

namespace corvi::system {
namespace {

using testing::tenant;

// An absent body adds nothing, not even a space, so a GET row ends with its path.
std::string describe(const base::Result<request::apiCall>& call) {
  if (!call.ok()) return "error: " + call.err().message();
  return call->method + " " + call->path + (call->body ? " " + *call->body : "");
}

// The calls the system commands and the agent tools both send.
TEST(SystemCalls, MethodPathAndBody) {
  struct row {
    // A Result, so that builders that cannot fail and those that can share one table and a refusal
    // is a row too.
    base::Result<request::apiCall> call;
    std::string want;
  };
  const std::vector<row> rows{
      {systemInitStatusCall(), "GET /api/v1/system/system-init/status"},
      {systemInitPlanCall("storefront"), R"(POST /api/v1/system/system-init/plans {"artifact":"storefront"})"},
      {systemInitPlanCall(R"(a"<b>)"),
       R"(POST /api/v1/system/system-init/plans {"artifact":"a\"\u003cb\u003e"})"},
      {systemInitApplyCall(tenant), "POST /api/v1/system/system-init/plans/" + tenant + "/apply"},
      {systemInitApplyCall("a/b"), "POST /api/v1/system/system-init/plans/a%2Fb/apply"},
      {systemInitRunCall(tenant), "GET /api/v1/system/system-init/runs/" + tenant},
      {systemInitRunCall("a b"), "GET /api/v1/system/system-init/runs/a%20b"},
      {tenantProvisioningCall(tenant), "GET /api/v1/system/tenants/" + tenant + "/provisioning"},
      {tenantProvisioningCall("a/b"), "GET /api/v1/system/tenants/a%2Fb/provisioning"},
      {tenantProvisioningCall(".."), "error: " + testing::contractMessage},
  };
  for (const auto& r : rows) EXPECT_EQ(describe(r.call), r.want);
}

}  // namespace
}  // namespace corvi::system
