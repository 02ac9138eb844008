// Every command of the program, walked: its help renders with a usage line,
// and none of its flags is defined twice.
#include "cmd/corvi/commands/tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/support/test_app.h"

namespace corvi::commands {
namespace {

void walk(base::cli::Command& cmd, const std::function<void(base::cli::Command&)>& visit) {
  visit(cmd);
  for (const auto& sub : cmd.commands()) walk(*sub, visit);
}

// Its own flags, local and persistent; a local flag may shadow an ancestor's.
std::vector<const base::cli::Flag*> ownFlags(base::cli::Command& cmd) {
  std::vector<const base::cli::Flag*> flags;
  for (const auto& f : cmd.flags().all()) flags.push_back(f.get());
  for (const auto& f : cmd.persistentFlags().all()) flags.push_back(f.get());
  return flags;
}

TEST(CommandTree, EveryCommandHasHelpAndDistinctFlags) {
  testsupport::testApp t;
  commandTree tree = newCommandTree(*t.a);
  int visited = 0;
  walk(*tree.root, [&](base::cli::Command& cmd) {
    SCOPED_TRACE(cmd.commandPath());
    ++visited;
    EXPECT_FALSE(base::trimSpace(cmd.shortHelp).empty());
    std::string help = cmd.helpText();
    EXPECT_NE(help.find("Usage:\n  " + cmd.commandPath()), std::string::npos) << help;

    std::set<std::string> names, shorthands;
    for (const auto* flag : ownFlags(cmd)) {
      EXPECT_TRUE(names.insert(flag->name).second) << "--" << flag->name << " defined twice";
      if (!flag->shorthand.empty()) {
        EXPECT_TRUE(shorthands.insert(flag->shorthand).second) << "-" << flag->shorthand << " defined twice";
      }
    }
  });
  EXPECT_GT(visited, 30);
}

// `--help` of every command runs through the whole tree, as a user types it,
// by its name and by each alias, and shows that command's usage: a run
// builds only the commands its line names, so each must be found by them.
TEST(CommandTree, HelpFlagOfEveryCommandPrintsItsUsage) {
  testsupport::testApp t;
  struct line {
    std::vector<std::string> words;
    std::string path;
  };
  std::vector<line> lines;
  {
    commandTree tree = newCommandTree(*t.a);
    walk(*tree.root, [&](base::cli::Command& cmd) {
      std::vector<std::string> words = base::fields(cmd.commandPath());
      words.erase(words.begin());  // the program name
      lines.push_back({words, cmd.commandPath()});
      for (const std::string& alias : cmd.aliases) {
        words.back() = alias;
        lines.push_back({words, cmd.commandPath()});
      }
    });
  }
  for (auto [words, path] : lines) {
    SCOPED_TRACE(base::join(words, " "));
    testsupport::testApp run;
    run.groups = commandGroups();
    words.push_back("--help");
    EXPECT_FALSE(run.run(words));
    const std::string out = run.out.str();
    const std::string usageLine = "Usage:\n  " + path;
    size_t usage = out.find(usageLine);
    ASSERT_NE(usage, std::string::npos) << out;
    char after = out[usage + usageLine.size()];
    EXPECT_TRUE(after == ' ' || after == '\n') << out;
    EXPECT_EQ(run.errOut.str(), "");
  }
}

// Each tree owns its global options: a flag given to one run does not leak
// into the next tree of the same process.
TEST(CommandTree, TreesShareNoGlobalOptions) {
  testsupport::testApp t;
  commandTree first = newCommandTree(*t.a);
  commandTree second = newCommandTree(*t.a);
  ASSERT_FALSE(first.root->execute({"--profile", "other", "version"}));
  EXPECT_EQ(first.options->profile, "other");
  EXPECT_EQ(second.options->profile, "default");
}

}  // namespace
}  // namespace corvi::commands
