// Shared pieces of the system tests (unit and process tests).
#pragma once

#include <string>

namespace corvi::system::testing {

inline const std::string contractMessage =
    "authenticated tenant discovery does not match the supported system tenant contract";
inline const std::string tenant = "0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";
inline const std::string otherTenant = "1b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";

// config.json with one stored system profile, "system", whose session
// cookie has a name of its own ("sys-session").
inline std::string systemProfileConfig(const std::string& baseURL) {
  return R"({"activeProfile":"system","profiles":{"system":{"baseUrl":")" + baseURL +
         R"(","cookieName":"sys-session","activeTenantId":"11111111-1111-4111-8111-111111111111"}}})";
}

// Authenticated discovery that publishes exactly the supported tenant contract.
inline const std::string tenantContractDiscovery = R"({"apiMajor":"v1","entrypoints":[
  {"id":"sites","kind":"crud","method":"GET","href":"/api/v1/cms/sites","metaHref":"/api/v1/cms/sites/meta"},
  {"id":"system.tenants","kind":"system-resource","href":"/api/v1/system/tenants","actions":[
    {"id":"list","method":"GET","href":"/api/v1/system/tenants"},
    {"id":"read","method":"GET","href":"/api/v1/system/tenants/{id}"},
    {"id":"create","method":"POST","href":"/api/v1/system/tenants","requiredHeaders":["Idempotency-Key"],
     "acceptedStatus":202,"responseHeaders":["Location","Retry-After"],
     "statusHref":"/api/v1/system/tenants/{tenantId}/provisioning",
     "statusRequiredAnyScopes":["tenants:read","system_diagnostics:read"]}]}]})";

}  // namespace corvi::system::testing
