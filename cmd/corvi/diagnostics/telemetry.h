// `telemetry snapshot`: the server archives a tenant's error telemetry into
// a ZIP and truncates the captured rows in the same request; the client
// saves the archive atomically and reports its manifest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/command.h"

namespace corvi::base::cli {
class Command;
}

namespace corvi::diagnostics {

// The archive is held in memory whole; a larger answer is refused.
inline constexpr std::int64_t maxTelemetrySnapshotBytes = std::int64_t{512} << 20;
// The manifest is a small JSON document; a larger entry is refused before it is inflated.
inline constexpr std::int64_t maxTelemetryManifestBytes = std::int64_t{16} << 20;

struct telemetrySnapshotRequest {
  bool Truncate = true;
  std::string Reason{};
};
CORVI_JSON_RECORD(telemetrySnapshotRequest, CORVI_JSON_FIELD(Truncate, "truncate"), CORVI_JSON_FIELD(Reason, "reason"))

struct telemetrySnapshotCounts {
  std::int64_t Groups = 0;
  std::int64_t Instances = 0;
};
CORVI_JSON_RECORD(telemetrySnapshotCounts, CORVI_JSON_FIELD(Groups, "groups"), CORVI_JSON_FIELD(Instances, "instances"))

struct telemetrySnapshotManifest {
  std::string SchemaVersion{};
  std::string GeneratedAt{};
  std::string TenantID{};
  bool Truncate = false;
  std::string Reason{};
  telemetrySnapshotCounts Counts{};
};
CORVI_JSON_RECORD(telemetrySnapshotManifest, CORVI_JSON_FIELD(SchemaVersion, "schemaVersion"),
                  CORVI_JSON_FIELD(GeneratedAt, "generatedAt"), CORVI_JSON_FIELD(TenantID, "tenantId"),
                  CORVI_JSON_FIELD(Truncate, "truncate"), CORVI_JSON_FIELD(Reason, "reason"),
                  CORVI_JSON_FIELD(Counts, "counts"))

struct telemetrySnapshotCLIResult {
  std::string Output{};  // as typed, untrimmed
  std::int64_t Bytes = 0;
  telemetrySnapshotManifest ServerManifest{};
};
CORVI_JSON_RECORD(telemetrySnapshotCLIResult, CORVI_JSON_FIELD(Output, "output"), CORVI_JSON_FIELD(Bytes, "bytes"),
                  CORVI_JSON_FIELD(ServerManifest, "serverManifest"))

// The root entry "manifest.json" of the archive, decoded.
base::Result<telemetrySnapshotManifest> telemetrySnapshotManifestFromZIP(std::string_view archive);

core::apiErrorHints telemetrySnapshotHints();

struct telemetrySnapshotOptions : core::commandEnv {
  std::string output{};
  bool truncate = false;
  std::string reason{};
  bool json = false;
};
base::Error runTelemetrySnapshot(const telemetrySnapshotOptions& o);

std::unique_ptr<base::cli::Command> newTelemetrySnapshotCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newTelemetryCommand(const core::commandEnv& env);

}  // namespace corvi::diagnostics
