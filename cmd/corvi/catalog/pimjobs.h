// PIM jobs and contracts: public media rebuilds and publishing of released
// product assets, the readiness projection rebuild and the attribute matrix.
// None of them waits for what the server queues.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/catalog/report.h"
#include "cmd/corvi/core/command.h"

namespace corvi::catalog {

// Each value split at ",", pieces trimmed; empty pieces and repeats
// (exact, case kept) dropped; first appearance order kept.
std::vector<std::string> normalizeCLIStringList(const std::vector<std::string>& values);

struct pimPublicMediaOptions : core::commandEnv {
  std::string variant;
  std::vector<std::string> assetIDs;
  std::string purpose;
  bool force = false;  // rebuild only
  bool json = false;
};
struct pimReadinessRebuildOptions : core::commandEnv {
  bool snapshot = false;
  std::string snapshotKey;
  std::string salesChannelID;
  std::string familyID;
  pimRunnerOutput output;
};
struct pimAttributesMatrixOptions : core::commandEnv {
  std::string attributeSet;
  bool json = false;
};

base::Error runPIMAssetsPublicMediaRebuild(const pimPublicMediaOptions& o);
base::Error runPIMAssetsPublicMediaPublish(const pimPublicMediaOptions& o);
base::Error runPIMReadinessRebuild(const pimReadinessRebuildOptions& o);
base::Error runPIMAttributesMatrix(const pimAttributesMatrixOptions& o);

std::unique_ptr<base::cli::Command> newPIMAssetsPublicMediaRebuildCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPIMAssetsPublicMediaPublishCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPIMReadinessRebuildCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPIMAttributesMatrixCommand(const core::commandEnv& env);

void appendPIMPublicMediaRebuild(std::string& out, const base::json::Value& data);
void appendPIMPublicMediaPublish(std::string& out, const base::json::Value& data);
void appendPIMAttributeMatrix(std::string& out, const base::json::Value& data);

}  // namespace corvi::catalog
