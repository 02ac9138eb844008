/*
 * Assembles the pim and pim-readiness command trees from leaf commands built elsewhere. Each
 * function makes one group and adds its children, passing the same environment down to every leaf.
 * Nothing is parsed or sent here, so a new leaf becomes reachable only once it is added to one of
 * these groups.
 */
#include "cmd/corvi/catalog/pim.h"

#include "cmd/corvi/catalog/pimdiagnostics.h"
#include "cmd/corvi/catalog/pimjobs.h"
#include "cmd/corvi/catalog/snippets.h"
#include "cmd/corvi/catalog/variantexport.h"

namespace corvi::catalog {

namespace {

// There are two groups named snippets: this one sits below variants, as in "pim variants
// snippets", and the other directly below pim. They have separate leaves, so a change to one does
// not reach the other.
std::unique_ptr<base::cli::Command> newPIMVariantsSnippetsCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("snippets", "Operate PIM product variant snippet artifacts");
  cmd->addCommand(newPIMVariantSnippetsRebuildCommand(env));
  return cmd;
}

std::unique_ptr<base::cli::Command> newPIMVariantsCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("variants", "Operate PIM product variant workflows");
  cmd->addCommand(newPIMVariantsSnippetsCommand(env));
  cmd->addCommand(newPIMVariantsPublicReadinessCommand(env));
  cmd->addCommand(newPIMVariantsInspectCommand(env));
  cmd->addCommand(newPIMVariantsExportCommand(env));
  return cmd;
}

std::unique_ptr<base::cli::Command> newPIMRoutesCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("routes", "Inspect PIM public product routes");
  cmd->addCommand(newPIMRoutesTestCommand(env));
  return cmd;
}

// Reached as "pim snippets"; its rebuild is a different leaf from the one below "pim variants
// snippets".
std::unique_ptr<base::cli::Command> newPIMSnippetsCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("snippets", "Inspect PIM snippet artifacts");
  cmd->addCommand(newPIMSnippetsStatusCommand(env));
  cmd->addCommand(newPIMSnippetsRebuildCommand(env));
  return cmd;
}

std::unique_ptr<base::cli::Command> newPIMPublicationCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("publication", "Inspect PIM publication diagnostics");
  cmd->addCommand(newPIMPublicationDiagnoseCommand(env));
  return cmd;
}

std::unique_ptr<base::cli::Command> newPIMAttributesCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("attributes", "Inspect PIM attribute contracts");
  cmd->addCommand(newPIMAttributesMatrixCommand(env));
  return cmd;
}

// Sits one level deeper than the other groups of leaves: the full command is "pim assets
// public-media" followed by rebuild or publish.
std::unique_ptr<base::cli::Command> newPIMAssetsPublicMediaCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("public-media", "Operate public media delivery for PIM product assets");
  cmd->addCommand(newPIMAssetsPublicMediaRebuildCommand(env));
  cmd->addCommand(newPIMAssetsPublicMediaPublishCommand(env));
  return cmd;
}

std::unique_ptr<base::cli::Command> newPIMAssetsCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("assets", "Operate PIM product asset workflows");
  cmd->addCommand(newPIMAssetsPublicMediaCommand(env));
  return cmd;
}

}  // namespace

// Six subgroups and no direct leaf, so a runnable command needs at least one more group name after
// pim.
std::unique_ptr<base::cli::Command> newPIMCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("pim", "Operate PIM workflows");
  cmd->addCommand(newPIMVariantsCommand(env));
  cmd->addCommand(newPIMRoutesCommand(env));
  cmd->addCommand(newPIMSnippetsCommand(env));
  cmd->addCommand(newPIMPublicationCommand(env));
  cmd->addCommand(newPIMAttributesCommand(env));
  cmd->addCommand(newPIMAssetsCommand(env));
  return cmd;
}

// A root of its own, not a child of pim, so the caller has to register both trees.
std::unique_ptr<base::cli::Command> newPIMReadinessCommand(const core::commandEnv& env) {
  auto cmd = core::newGroupCommand("pim-readiness", "Operate PIM product readiness reports");
  cmd->addCommand(newPIMReadinessRebuildCommand(env));
  return cmd;
}

}  // namespace corvi::catalog
