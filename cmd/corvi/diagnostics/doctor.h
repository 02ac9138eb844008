// `doctor`: whether the local setup can reach and use a Corvane server,
// as a list of checks; a failing check never fails the command.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/core/output.h"

namespace corvi::diagnostics {

struct doctorCheck {
  std::string Name;
  std::string Status;  // "ok", "warn" or "fail"
  std::string Detail;
};
CORVI_JSON_RECORD(doctorCheck, CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_OMITEMPTY(Detail, "detail"))

struct doctorCompatibilityView {
  std::string CLIVersion;
  std::string ServerVersion;
  std::string APIMajor;
  std::string Status;
  std::string Detail;
};
CORVI_JSON_RECORD(doctorCompatibilityView, CORVI_JSON_FIELD(CLIVersion, "cliVersion"),
                  CORVI_JSON_OMITEMPTY(ServerVersion, "serverVersion"), CORVI_JSON_OMITEMPTY(APIMajor, "apiMajor"),
                  CORVI_JSON_FIELD(Status, "status"), CORVI_JSON_OMITEMPTY(Detail, "detail"))

struct doctorView {
  std::string Profile;
  std::string Host;
  std::string TenantAlias;
  std::string ActiveTenantID;
  std::optional<doctorCompatibilityView> Compatibility;  // only when discovery was read
  std::vector<doctorCheck> Checks;
};
CORVI_JSON_RECORD(doctorView, CORVI_JSON_FIELD(Profile, "profile"), CORVI_JSON_OMITEMPTY(Host, "host"),
                  CORVI_JSON_OMITEMPTY(TenantAlias, "tenantAlias"),
                  CORVI_JSON_OMITEMPTY(ActiveTenantID, "activeTenantId"),
                  CORVI_JSON_OMITEMPTY(Compatibility, "compatibility"), CORVI_JSON_FIELD(Checks, "checks"))

struct doctorOptions : core::commandEnv {
  bool json = false;
};

std::unique_ptr<base::cli::Command> newDoctorCommand(const core::commandEnv& env);
base::Error runDoctor(const doctorOptions& o);
// Every check in the order made; fails only when local state cannot be read.
base::Result<doctorView> collectDoctor(const core::commandEnv& env);

// The built-at text and the capabilities play no part in the result.
doctorCompatibilityView doctorCompatibility(std::string_view apiMajor, std::string_view serverVersion,
                                            std::string_view builtAt, const std::vector<std::string>& capabilities);
// As doctorCompatibility, for a given client version.
doctorCompatibilityView doctorCompatibilityFor(std::string_view cliVersion, std::string_view apiMajor,
                                               std::string_view serverVersion);
// (normalised text, valid): "v1.2.3-rc.1" gives ("1.2.3-rc.1", true).
std::pair<std::string, bool> normalizedDoctorSemver(std::string_view version);

void printDoctor(const core::app& a, const std::string& profile, const std::string& host, const std::string& tenantAlias,
                 const std::string& activeTenant, const std::optional<doctorCompatibilityView>& compatibility,
                 const std::vector<doctorCheck>& checks);
std::vector<core::outputField> doctorCompatibilityFields(const core::terminalUI& ui, std::string_view cliVersion,
                                                         std::string_view serverVersion, std::string_view apiMajor,
                                                         std::string_view status, std::string_view detail);

}  // namespace corvi::diagnostics
