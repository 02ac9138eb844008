/*
 * Turns the raw build status of the server into fixed codes, flags and advice for the operator.
 * One table drives it all: a code is looked up there to decide whether it is known, whether its
 * retryable flag may stand, and which action text goes with it. Codes outside the table fall back
 * to SITE_BUILD_INTERNAL or to the contact action, so unfamiliar server text does not reach the
 * failure message.
 */
#include "cmd/corvi/sites/buildfailure.h"

#include <array>

#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"

namespace corvi::sites {

namespace {

constexpr std::string_view actionRevalidate = "revalidate the affected site sources before starting a new build";
constexpr std::string_view actionPrerequisite =
    "restore the documented external prerequisite before starting a new build";
constexpr std::string_view actionContact =
    "contact the product team with the attempt id; do not retry or publish automatically";

struct failureCode {
  std::string_view code;
  // Lets a true flag from the server through; it does not make a failure retryable by itself.
  bool retryableKept;
  std::string_view action;
};

// The size must match the number of rows. A larger size would add rows with an empty code, and a
// blank code would then count as known.
constexpr std::array<failureCode, 20> failureCodes{{
    {"SITE_BUILD_INTERNAL", false, actionContact},
    {"SITE_BUILD_ASSETS_FAILED", false, actionRevalidate},
    {"SITE_BUILD_IMAGES_FAILED", false, actionRevalidate},
    {"SITE_BUILD_RENDER_FAILED", false, actionRevalidate},
    {"SITE_BUILD_ROUTING_FAILED", false, actionRevalidate},
    {"SITE_BUILD_SITEMAP_FAILED", false, actionRevalidate},
    {"SITE_BUILD_REDIRECTS_FAILED", false, actionRevalidate},
    {"SITE_BUILD_PUBLIC_FILES_FAILED", false, actionRevalidate},
    {"SITE_BUILD_DYNAMIC_ROUTES_FAILED", false, actionRevalidate},
    {"SITE_BUILD_SEARCH_MANIFEST_FAILED", false, actionRevalidate},
    {"SITE_BUILD_AUTHORING_REFRESH_FAILED", false, actionRevalidate},
    {"SITE_BUILD_STAGING_FAILED", true, actionPrerequisite},
    {"SITE_BUILD_CAPACITY_UNAVAILABLE", true, actionPrerequisite},
    {"SITE_BUILD_SOURCE_SNAPSHOT_FAILED", true, actionPrerequisite},
    {"SITE_BUILD_STORAGE_PREPARE_FAILED", true, actionPrerequisite},
    {"SITE_BUILD_RELEASE_FINALIZE_FAILED", true, actionPrerequisite},
    {"SITE_BUILD_PUBLISH_FAILED", false, actionContact},
    {"SITE_BUILD_PRECOMPRESSION_FAILED", false, actionContact},
    {"SITE_BUILD_RUNTIME_CATALOG_FAILED", false, actionContact},
    {"SITE_BUILD_RUNTIME_SNAPSHOT_FAILED", false, actionContact},
}};

// The match is exact in case and spacing, so callers trim first.
const failureCode* findFailureCode(std::string_view code) {
  for (const auto& entry : failureCodes) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

// Callers take the empty result to mean no usable id: the wait stops matching attempts, and the
// status text leaves its line out.
std::string normalizedSiteBuildAttemptID(std::string_view text) {
  return base::uuid::canonical(text, true).value_or("");
}

bool knownSiteBuildFailureCode(std::string_view code) { return findFailureCode(code) != nullptr; }

bool siteBuildFailureIsRetryable(std::string_view code) {
  const failureCode* entry = findFailureCode(code);
  return entry != nullptr && entry->retryableKept;
}

std::string siteBuildFailureAction(std::string_view code) {
  const failureCode* entry = findFailureCode(code);
  return std::string(entry != nullptr ? entry->action : actionContact);
}

std::pair<std::string, bool> normalizedSiteBuildFailure(std::string_view code, bool retryable) {
  std::string trimmed = base::trimSpace(code);
  if (!knownSiteBuildFailureCode(trimmed)) return {"SITE_BUILD_INTERNAL", false};
  // This must be worked out before `trimmed` is moved away below. A true flag stays true for
  // SITE_BUILD_STAGING_FAILED and becomes false for SITE_BUILD_ASSETS_FAILED.
  bool kept = retryable && siteBuildFailureIsRetryable(trimmed);
  return {std::move(trimmed), kept};
}

bool siteBuildIsRunning(const siteBuildStatusData& status) {
  return status.IsRunning || status.LastStatus == "running";
}

bool siteBuildFailed(const siteBuildStatusData& status) {
  return status.LastStatus == "failed" || status.LastStatus == "published_failed";
}

// Does not check that the build failed; callers test `siteBuildFailed` first. Without failure
// details it reports the internal code, not retryable, and the top-level ErrorCode is not used.
base::Error siteBuildTerminalError(const siteBuildStatusData& status) {
  std::pair<std::string, bool> failure{"SITE_BUILD_INTERNAL", false};
  if (status.Failure) failure = normalizedSiteBuildFailure(status.Failure->Code, status.Failure->Retryable);
  std::string attempt = normalizedSiteBuildAttemptID(status.AttemptID);
  if (attempt.empty()) attempt = "unavailable";
  return base::errorf("site build failed; code=%s; retryable=%t; action=%s; attempt=%s", failure.first, failure.second,
                      siteBuildFailureAction(failure.first), attempt);
}

}  // namespace corvi::sites
