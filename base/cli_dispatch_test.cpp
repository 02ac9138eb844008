/*
 * Runs command lines against a Tree from the test helpers and checks which command was found,
 * which arguments it got and what was written. The dispatch tables build a fresh Tree for each
 * case, because a run changes flag variables and changed bits that would leak into the next one.
 * The recorder leaves the path and arguments of the command that ran in t.ran, where the checks
 * read them. Further tests add a command, eagerly or lazily, or replace a run function before they
 * execute the line, and one calls the argument rules directly.
 */
#include "base/cli.h"

#include <gtest/gtest.h>

#include "base/cli_test_tree.h"
#include "base/text.h"

namespace corvi::base::cli {
namespace {

using namespace testtree;

TEST(CliDispatch, FindsTheCommandWhereverFlagsStand) {
  struct Case {
    Strings argv;
    std::string path;
    Strings args;
    std::string host, profile;
  };
  // The host and profile columns show that a flag before, between or after the command words sets
  // the same variable. After "--" the word "--host" is a plain argument and leaves host empty, and
  // a lone "-" is an argument too.
  const Case cases[] = {
      {{"sites", "build", "s1"}, "corvi sites build", {"s1"}, "", "default"},
      {{"--host", "h", "sites", "build", "s1"}, "corvi sites build", {"s1"}, "h", "default"},
      {{"sites", "--host", "h", "build", "s1"}, "corvi sites build", {"s1"}, "h", "default"},
      {{"sites", "build", "s1", "--host=h", "--profile", "p"}, "corvi sites build", {"s1"}, "h",
       "p"},
      {{"--profile=p", "sites", "b", "s1"}, "corvi sites build", {"s1"}, "", "p"},
      {{"sites", "build", "--", "--host"}, "corvi sites build", {"--host"}, "", "default"},
      {{"sites", "build", "-"}, "corvi sites build", {"-"}, "", "default"},
      {{"version", "extra"}, "corvi version", {"extra"}, "", "default"},
  };
  for (const Case& c : cases) {
    Tree t;
    Error err = t.run(c.argv);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(t.ran.path, c.path);
    EXPECT_EQ(t.ran.args, c.args);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.profile, c.profile);
  }
}

// A group "zones" with one leaf, as a program family would build it.
std::unique_ptr<Command> newZones(Tree& t) {
  // The --json flag writes to t.json and run uses t's recorder, so the tree passed in must stay
  // alive as long as the command can run. The tests meet this by adding the command to that same
  // tree.
  auto zones = std::make_unique<Command>("zones", "Work with zones");
  auto list = std::make_unique<Command>("list", "List zones");
  list->args = noArgs;
  list->run = t.recorder();
  list->flags().boolVar(&t.json, "json", false, "print JSON");
  zones->addCommand(std::move(list));
  return zones;
}

TEST(CliDispatch, LazyCommandIsBuiltOnlyWhenTheLineOrAListingNeedsIt) {
  struct Case {
    Strings argv;
    int builds;
    std::string path;  // the command that ran, or empty
    std::string err;   // a part of the error, or empty
  };
  const Case cases[] = {
      {{"version"}, 0, "corvi version", ""},
      {{"--profile", "zones", "version"}, 0, "corvi version", ""},  // a flag value, not a word
      {{"help", "version"}, 0, "", ""},
      {{"zones", "list"}, 1, "corvi zones list", ""},
      {{"--host", "h", "zones", "list", "--json"}, 1, "corvi zones list", ""},
      {{"zones", "--help"}, 1, "", ""},
      {{"--help"}, 1, "", ""},             // the root's help lists every command
      {{"completion", "bash"}, 1, "", ""},  // so does a completion script
      {{"zonse"}, 1, "", "Did you mean this?\n\tzones\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.argv, " "));
    Tree t;
    int builds = 0;
    // The factory counts its calls: 0 shows that the line was resolved without building zones, and
    // 1 that the built command was kept, even for "zones --help", which both finds the command and
    // prints it.
    t.root.addLazyCommand("zones", [&] {
      ++builds;
      return newZones(t);
    });
    Error err = t.run(c.argv);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // A substring is enough here, because the suggestion follows the unknown-command text in the
      // same message.
      EXPECT_NE(err.message().find(c.err), std::string::npos) << err.message();
    }
    EXPECT_EQ(builds, c.builds);
    EXPECT_EQ(t.ran.path, c.path);
  }
}

// Help, completion and suggestions read the same whether a command was
// registered lazily or built up front.
TEST(CliDispatch, LazyCommandListsLikeABuiltOne) {
  for (const Strings& argv : {Strings{"--help"}, Strings{"zones", "--help"}, Strings{"help", "zones", "list"},
                              Strings{"completion", "zsh"}, Strings{"zon"}}) {
    SCOPED_TRACE(join(argv, " "));
    Tree built, lazy;
    built.root.addCommand(newZones(built));
    // The factory captures lazy, not built, so the two copies of zones never share a flag variable
    // or a recorder.
    lazy.root.addLazyCommand("zones", [&] { return newZones(lazy); });
    EXPECT_EQ(lazy.run(argv).message(), built.run(argv).message());
    EXPECT_EQ(lazy.out.str(), built.out.str());
    // Compared after the runs, so a lazy command that had been built must still count as one
    // child.
    EXPECT_EQ(lazy.root.commands().size(), built.root.commands().size());
  }
}

TEST(CliErrors, ArgumentRules) {
  Command cmd("list", "");
  struct Case {
    ArgsValidator rule;
    size_t count;
    std::string want;
  };
  const Case cases[] = {
      {noArgs, 0, ""},
      {noArgs, 1, "unknown command \"a0\" for \"list\""},
      {arbitraryArgs, 5, ""},
      {exactArgs(2), 2, ""},
      {exactArgs(2), 3, "accepts 2 arg(s), received 3"},
      {minimumNArgs(2), 2, ""},
      {minimumNArgs(2), 1, "requires at least 2 arg(s), only received 1"},
      {maximumNArgs(1), 1, ""},
      {maximumNArgs(1), 2, "accepts at most 1 arg(s), received 2"},
      {rangeArgs(1, 2), 2, ""},
      {rangeArgs(1, 2), 0, "accepts between 1 and 2 arg(s), received 0"},
      {rangeArgs(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
  };
  for (const Case& c : cases) {
    Strings args;
    // Arguments are named a0, a1 and so on, which lets the noArgs case expect the first surplus
    // one, "a0", in its message.
    for (size_t i = 0; i < c.count; ++i) args.push_back("a" + std::to_string(i));
    EXPECT_EQ(c.rule(cmd, args).message(), c.want);
  }
}

TEST(CliRun, PassesTheContextAndWriters) {
  Tree t;
  auto deadline = Context::clock::now() + 1h;
  bool sawDeadline = false;
  // Index 1 must be the version command for the line below to reach this function, so the test
  // depends on the order in which Tree adds its commands.
  t.root.commands()[1]->run = [&](Command& cmd, const Strings&) {
    sawDeadline = cmd.context().deadline() == deadline;
    return cmd.outWriter().write("v1\n");
  };
  // Calls execute directly because the context has to be passed in; the equal deadline then shows
  // that it reached the command.
  ASSERT_FALSE(t.root.execute({"version"}, Context::background().withDeadline(deadline)));
  EXPECT_TRUE(sawDeadline);
  EXPECT_EQ(t.out.str(), "v1\n");
}

TEST(CliRun, RunErrorComesBackUnchanged) {
  Tree t;
  const Error failure = newError("boom");
  t.root.commands()[1]->run = [&](Command&, const Strings&) { return failure; };
  EXPECT_TRUE(is(t.run({"version"}), failure));
}

TEST(CliRun, DeprecatedCommandStillRunsWithANotice) {
  Tree t;
  auto old = std::make_unique<Command>("old", "old");
  old->deprecated = "use version";
  old->run = t.recorder();
  t.root.addCommand(std::move(old));
  ASSERT_FALSE(t.run({"old"}));
  EXPECT_EQ(t.ran.path, "corvi old");
  // The notice goes to the error writer, which keeps it out of the command's regular output.
  EXPECT_EQ(t.err.str(), "Command \"old\" is deprecated, use version\n");
}

}  // namespace
}  // namespace corvi::base::cli
