/*
 * Builds the `skills` command group and runs its two subcommands, `list` and `show`. The builders
 * bind an options object to each command and attach a run function, which reads the skill tables
 * and writes to the output of the app held in the environment. Listing needs only the ids from the
 * index, while showing loads the full documents and searches them for one id.
 */
#include "cmd/corvi/mcp/skillscommand.h"

#include "base/json.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/mcp/skills.h"

namespace corvi::mcp {

namespace {

std::unique_ptr<base::cli::Command> newSkillsListCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<core::commandEnv>(env, "list", "List available agent skills");
  cmd->args = base::cli::noArgs;
  core::setRun(*cmd, o, runSkillsList);
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newSkillsShowCommand(const core::commandEnv& env) {
  // The options object derives from the command environment, so one bound value carries the app,
  // the flag and the positional argument into the run function.
  auto [cmd, o] = core::newBoundCommand<skillsShowOptions>(env, "show SKILL", "Show an agent skill");
  cmd->flags().stringVar(&o->format, "format", "markdown", "output format: markdown or json");
  cmd->args = base::cli::exactArgs(1);
  // exactArgs(1) above ensures that there is a first argument to copy into skillID before
  // runSkillsShow reads it.
  core::setRun(*cmd, o, runSkillsShow, core::firstArgInto(&skillsShowOptions::skillID));
  return std::move(cmd);
}

}  // namespace

std::unique_ptr<base::cli::Command> newSkillsCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("skills", "Show agent-oriented corvi workflow instructions");
  group->addCommand(newSkillsListCommand(env));
  group->addCommand(newSkillsShowCommand(env));
  return group;
}

base::Error runSkillsList(const core::commandEnv& env) {
  std::string text;
  for (const skillEntry& skill : builtinSkillIndex()) (text += skill.ID) += '\n';
  (void)env.a->out->write(text);  // a failed write of the list is not reported
  return {};
}

base::Error runSkillsShow(const skillsShowOptions& o) {
  // Ids match byte for byte: no trimming, no case folding.
  std::vector<skillDoc> skills = builtinSkills();
  // Points into the local vector, which must therefore stay alive and unmodified until the output
  // is written. Null after the loop means that no id matched.
  const skillDoc* found = nullptr;
  for (const skillDoc& skill : skills) {
    if (skill.ID == o.skillID) {
      found = &skill;
      break;
    }
  }
  // The id is checked before the format, so an unknown id combined with a bad format reports the
  // unknown skill.
  if (found == nullptr) {
    return core::newCLIError("unknown skill", {"run `corvi skills list` to see available skills"});
  }
  if (o.format == "markdown") {
    (void)o.a->out->write(found->Content);  // the stored text ends with its newline
    return {};
  }
  if (o.format == "json") {
    // One compact line, unlike the indented JSON of other commands.
    auto line = base::json::marshal(*found);
    if (!line.ok()) return line.err();
    return o.a->out->write(*line + "\n");
  }
  // Reached for any other spelling, including `JSON`, since the format comparison is exact.
  // Nothing has been written by then.
  return core::newCLIError("unsupported skill output format", {"use --format markdown or --format json"});
}

}  // namespace corvi::mcp
