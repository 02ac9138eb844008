// The `staff-time` command group. The server publishes its staff-time
// operations; every command reads that list, checks it, picks its
// operation by id and method and sends one request through the shared
// request runner.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/session.h"

namespace corvi::core {
struct app;
}

namespace corvi::backoffice {

struct staffTimeOperationView {
  std::string ID;
  std::string Kind;
  std::string Method;
  std::string Href;
  std::string RequiredPermission;
  bool IdempotencyRequired = false;
  bool ExternalTimeAllowed = false;
  bool ExternalTimeRequired = false;
};
CORVI_JSON_RECORD(staffTimeOperationView, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Kind, "kind"),
                  CORVI_JSON_FIELD(Method, "method"), CORVI_JSON_FIELD(Href, "href"),
                  CORVI_JSON_FIELD(RequiredPermission, "requiredPermission"),
                  CORVI_JSON_OMITEMPTY(IdempotencyRequired, "idempotencyRequired"),
                  CORVI_JSON_OMITEMPTY(ExternalTimeAllowed, "externalTimeAllowed"),
                  CORVI_JSON_OMITEMPTY(ExternalTimeRequired, "externalTimeRequired"))

// After a successful fetch the list is never null.
struct staffTimeOperationsView {
  std::string APIMajor;
  std::vector<staffTimeOperationView> Operations;
};
CORVI_JSON_RECORD(staffTimeOperationsView, CORVI_JSON_FIELD(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(Operations, "operations"))

// Base URL, profile, token and cookie name; the active tenant stays blank.
base::Result<request::resourceSessionContext> prepareStaffTimeSession(const core::commandEnv& env);

base::Result<staffTimeOperationsView> fetchStaffTimeOperations(const core::commandEnv& env,
                                                               const request::resourceSessionContext& s);
base::Result<staffTimeOperationsView> decodeStaffTimeOperationsResponse(std::string_view body);
base::Error validateStaffTimeOperationsView(const std::string& apiMajor,
                                            const std::vector<staffTimeOperationView>& operations);
base::Error validateStaffTimeOperation(const staffTimeOperationView& op);
// The first operation of that id, checked again, with its method normalised.
base::Result<staffTimeOperationView> requireStaffTimeOperation(const std::string& apiMajor,
                                                               const std::vector<staffTimeOperationView>& operations,
                                                               std::string_view id, std::string_view method);

struct staffTimeTarget {
  std::string url;
  std::string method;
};
using staffTimePathParams = std::map<std::string, std::string>;
// Path parameters are checked before any request; then session, fetch,
// pick, placeholders filled and the href resolved on the configured host.
base::Result<staffTimeTarget> resolveStaffTimeOperationTargetWithParams(const core::commandEnv& env,
                                                                        std::string_view id,
                                                                        std::string_view method,
                                                                        const staffTimePathParams& params);
base::Result<staffTimeTarget> resolveStaffTimeOperationTarget(const core::commandEnv& env, std::string_view id,
                                                              std::string_view method);

// Non-blank values replace the members of their name; the query comes out
// re-encoded with sorted names.
base::Result<std::string> appendQuery(std::string_view url, const std::map<std::string, std::string>& query);

void printStaffTimeOperations(const core::app& a, const std::string& apiMajor,
                              const std::vector<staffTimeOperationView>& operations);

// "Clock-In" and "clock_in" both give "clock_in".
base::Result<std::string> normalizePunchEvent(std::string_view arg);

std::unique_ptr<base::cli::Command> newStaffTimeCommand(const core::commandEnv& env);

}  // namespace corvi::backoffice
