/*
 * Runs command lines against a small in-memory command tree and checks which command was reached,
 * what the flags hold and which text or error came out. Tree ties its flags to its own fields and
 * its writers to string buffers; its recorder notes the path and arguments of the command that
 * ran, so an empty path means that none did. Table tests that execute command lines build a new
 * tree or command for each row, since values and changed bits stay behind after a run. The
 * completion tests also let bash execute the generated script.
 */
#include "base/cli.h"

#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace corvi::base::cli {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What the run steps saw.
struct Record {
  std::string path;  // command path that ran
  Strings args;
};

// A tree shaped like the program's: root persistent flags, a group, leaves
// with every flag type, and a leaf whose local --host shadows the global one.
struct Tree {
  // The flags hold pointers to the fields below and recorder() captures this, so a Tree must stay
  // where it was built; a copy or move would leave them aimed at the old object.
  Command root{"corvi", "Corvane client"};
  StringWriter out;
  StringWriter err;
  Record ran;

  std::string profile, host, configDir;
  bool wait = false, verbose = false, quiet = false, json = false;
  std::string output, localHost;
  int limit = 0;
  std::int64_t size = 0;
  double ratio = 0;
  std::chrono::nanoseconds timeout{};
  Strings labels, tags{"x"};

  Tree() {
    root.setOut(out);
    root.setErr(err);
    root.persistentFlags().stringVar(&profile, "profile", "default", "profile name");
    root.persistentFlags().stringVar(&host, "host", "", "server URL");
    root.persistentFlags().stringVar(&configDir, "config-dir", "", "config directory");

    auto sites = std::make_unique<Command>("sites", "Work with sites");
    auto build = std::make_unique<Command>("build <site-id>", "Build a site");
    build->aliases = {"b"};
    // Tests that want build to run must pass exactly one site id, even when they look at nothing
    // but flags.
    build->args = exactArgs(1);
    build->run = recorder();
    FlagSet& f = build->flags();
    f.boolVarP(&wait, "wait", "w", false, "wait for the build");
    f.boolVarP(&verbose, "verbose", "v", false, "verbose");
    f.boolVarP(&quiet, "quiet", "q", false, "quiet");
    f.stringVarP(&output, "output", "o", "text", "output format");
    f.intVarP(&limit, "limit", "n", 0, "limit");
    f.int64Var(&size, "size", 0, "size");
    f.float64Var(&ratio, "ratio", 0, "ratio");
    f.durationVar(&timeout, "timeout", 5min, "how long to wait");
    f.stringArrayVar(&labels, "label", {}, "label (repeatable)");
    f.stringSliceVar(&tags, "tag", {"x"}, "tags");
    sites->addCommand(std::move(build));

    auto route = std::make_unique<Command>("route", "Inspect one site route");
    auto inspect = std::make_unique<Command>("inspect SITE_ID PATH", "Diagnose one path");
    inspect->args = exactArgs(2);
    inspect->run = recorder();
    // Same name as the root's --host but bound to localHost, so a test can tell which of the two
    // flags took a value.
    inspect->flags().stringVar(&localHost, "host", "", "removed route-inspection host");
    (void)inspect->flags().markHidden("host");
    route->addCommand(std::move(inspect));
    sites->addCommand(std::move(route));
    // Tests reach commands by index: sites is commands()[0] and version [1] of the root, build [0]
    // and route [1] of sites. A command added in between would shift them.
    root.addCommand(std::move(sites));

    auto version = std::make_unique<Command>("version", "Show version");
    version->flags().boolVar(&json, "json", false, "print JSON");
    version->run = recorder();
    root.addCommand(std::move(version));
  }

  RunFunc recorder() {
    return [this](Command& cmd, const Strings& args) {
      ran = {cmd.commandPath(), args};
      return Error();
    };
  }

  Error run(const Strings& argv) { return root.execute(argv); }
};

TEST(CliDispatch, FindsTheCommandWhereverFlagsStand) {
  struct Case {
    Strings argv;
    std::string path;
    Strings args;
    std::string host, profile;
  };
  // The rows put flags before, between and after the command names. In "--host h sites build s1"
  // the search has to know that --host takes a value, or it would look for a command named h.
  // After "--" even "--host" is an argument, and a lone "-" is one too.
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

TEST(CliFlags, ValueFormsAndChangedBits) {
  Tree t;
  // Mixes the value forms: -wq sets two bools, -ojson carries its value, and --size takes "-5"
  // although it starts with a dash. 0x10 is read as 16 and 1m30s as 90 seconds.
  ASSERT_FALSE(t.run({"sites", "build", "s", "-wq", "-ojson", "--limit=0x10", "--size", "-5",
                      "--ratio", "1.5e3", "--timeout", "1m30s"}));
  EXPECT_TRUE(t.wait);
  EXPECT_TRUE(t.quiet);
  EXPECT_FALSE(t.verbose);
  EXPECT_EQ(t.output, "json");
  EXPECT_EQ(t.limit, 16);
  EXPECT_EQ(t.size, -5);
  EXPECT_EQ(t.ratio, 1500);
  EXPECT_EQ(t.timeout, 90s);
  Command& build = *t.root.commands()[0]->commands()[0];
  EXPECT_TRUE(build.flagChanged("wait"));
  // Flags that were not given count as unchanged, inherited ones included; an unknown name also
  // answers false.
  EXPECT_FALSE(build.flagChanged("verbose"));
  EXPECT_FALSE(build.flagChanged("profile"));
  EXPECT_FALSE(build.flagChanged("no-such-flag"));
}

TEST(CliFlags, BoolAcceptsParseBoolForms) {
  struct Case {
    Strings flags;
    bool want;
  };
  const Case cases[] = {
      {{"--wait"}, true},          {{"--wait=false"}, false}, {{"--wait=T"}, true},
      {{"--wait=0"}, false},       {{"-w=false"}, false},     {{"--wait", "--wait=False"}, false},
  };
  for (const Case& c : cases) {
    Tree t;
    Strings argv = {"sites", "build", "s"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    ASSERT_FALSE(t.run(argv));
    EXPECT_EQ(t.wait, c.want) << c.flags.back();
    EXPECT_EQ(t.ran.args, Strings{"s"});
  }
  Tree t;  // a bare bool never takes the next word as its value
  ASSERT_FALSE(t.run({"sites", "build", "--wait", "false"}));
  // "false" is left over as the argument, which is what lets exactArgs(1) pass.
  EXPECT_EQ(t.ran.args, Strings{"false"});
}

TEST(CliFlags, ShorthandValueForms) {
  // In a group, v is a bool and takes nothing, so o follows and takes the rest of the word or else
  // the next word. In "-o=yaml" the equals sign is not part of the value.
  for (const Strings& form : {Strings{"-o", "yaml"}, Strings{"-oyaml"}, Strings{"-o=yaml"},
                              Strings{"-vo", "yaml"}, Strings{"-voyaml"}}) {
    Tree t;
    Strings argv = {"sites", "build", "s"};
    argv.insert(argv.end(), form.begin(), form.end());
    ASSERT_FALSE(t.run(argv));
    EXPECT_EQ(t.output, "yaml") << form[0];
  }
}

TEST(CliFlags, ArraysKeepCommasSlicesSplitAndBothReplaceTheirDefault) {
  Tree t;
  // The first use of a list flag drops the default and later ones append, so tags ends without
  // "x". A slice value is read like a CSV record: "p,q" gives two items, while the quotes around
  // "r,s" keep that comma inside one item.
  ASSERT_FALSE(t.run({"sites", "build", "s", "--label", "a,b", "--label=c", "--tag", "p,q",
                      "--tag", "\"r,s\",t"}));
  EXPECT_EQ(t.labels, (Strings{"a,b", "c"}));
  EXPECT_EQ(t.tags, (Strings{"p", "q", "r,s", "t"}));

  Tree untouched;
  ASSERT_FALSE(untouched.run({"sites", "build", "s"}));
  EXPECT_EQ(untouched.tags, Strings{"x"});
}

TEST(CliFlags, ParsesIntegersAsGoBaseZero) {
  struct Case {
    std::string text;
    std::int64_t want;
    std::string err;  // the strconv part of the error, empty when valid
  };
  // The prefix picks the base: "010" is octal 8, so "08" fails because 8 is no octal digit. An
  // underscore may stand between digits or after a prefix: "0x_1F" is 31, while "1__0", "_1" and
  // "1_" fail. The limits are those of 64 bits; one above the maximum is out of range.
  const Case cases[] = {
      {"0x10", 16, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"08", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"", 0, "invalid syntax"},
      {"1.5", 0, "invalid syntax"},
      {"v", 0, "invalid syntax"},
  };
  for (const Case& c : cases) {
    Tree t;
    // Joined with "=" so that an empty text counts as a value and not as a missing one.
    Error err = t.run({"sites", "build", "s", "--size=" + c.text});
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(t.size, c.want) << c.text;
    } else {
      EXPECT_EQ(err.message(), "invalid argument " + goQuote(c.text) +
                                   " for \"--size\" flag: strconv.ParseInt: parsing " +
                                   goQuote(c.text) + ": " + c.err);
    }
  }
  Tree t;  // an int flag holds a C++ int, so its range is that of 32 bits
  // 2147483648 is 2^31, one above the largest 32-bit int. The message names both spellings of a
  // flag that has a shorthand.
  EXPECT_EQ(t.run({"sites", "build", "s", "-n", "2147483648"}).message(),
            "invalid argument \"2147483648\" for \"-n, --limit\" flag: strconv.ParseInt: "
            "parsing \"2147483648\": value out of range");
}

TEST(CliFlags, ParsesFloatsAsGo) {
  struct Case {
    std::string text;
    double want;
    std::string err;
  };
  // A hex float needs a binary exponent: "0x1" fails, and "0x1p-2" is 1 divided by 4, or 0.25.
  // "1e400" is well formed but beyond a double, hence a range error and not a syntax error.
  const Case cases[] = {
      {"1.5e3", 1500, ""},  {"-.5", -0.5, ""},      {"1_000.5", 1000.5, ""},
      {"0x1p-2", 0.25, ""}, {"+Inf", INFINITY, ""}, {"1e400", 0, "value out of range"},
      {"0x1", 0, "invalid syntax"}, {"1e", 0, "invalid syntax"}, {"1..2", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},  {"", 0, "invalid syntax"},
  };
  for (const Case& c : cases) {
    Tree t;
    Error err = t.run({"sites", "build", "s", "--ratio=" + c.text});
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(t.ratio, c.want) << c.text;
    } else {
      EXPECT_EQ(err.message(), "invalid argument " + goQuote(c.text) +
                                   " for \"--ratio\" flag: strconv.ParseFloat: parsing " +
                                   goQuote(c.text) + ": " + c.err);
    }
  }
}

TEST(CliFlags, ParsesGoDurations) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
    std::string err;
  };
  // Units add up and a sign covers the whole: "-1.5h" is minus 90 minutes. "0" needs no unit, "10"
  // does. "1.s" and ".5s" have digits on one side of the point, ".s" on neither. The bytes C2 B5
  // are the micro sign in UTF-8. 9999999999h overflows 64-bit nanoseconds, which end near 2.56
  // million hours.
  const Case cases[] = {
      {"90s", 90s, ""},
      {"1m30s", 90s, ""},
      {"-1.5h", -90min, ""},
      {"0", 0s, ""},
      {"1h2m3.5s", 1h + 2min + 3500ms, ""},
      {"300ms", 300ms, ""},
      {"2us", 2us, ""},
      {"2\xC2\xB5s", 2us, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"x", 0s, "time: invalid duration \"x\""},
      {"", 0s, "time: invalid duration \"\""},
      {"10", 0s, "time: missing unit in duration \"10\""},
      {"3d", 0s, "time: unknown unit \"d\" in duration \"3d\""},
      {".s", 0s, "time: invalid duration \".s\""},
      {"9999999999h", 0s, "time: invalid duration \"9999999999h\""},
  };
  for (const Case& c : cases) {
    Tree t;
    // Passed as the next word, so the empty row shows that an empty word is taken as a value too.
    Error err = t.run({"sites", "build", "s", "--timeout", c.text});
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(t.timeout, c.want) << c.text;
    } else {
      EXPECT_EQ(err.message(),
                "invalid argument " + goQuote(c.text) + " for \"--timeout\" flag: " + c.err);
    }
  }
}

TEST(CliErrors, FlagAndCommandTexts) {
  struct Case {
    Strings argv;
    std::string want;
  };
  // "--config" is not accepted as short for --config-dir. In "-wx" the w is consumed first, so the
  // message speaks of "-x". "sitse" is two edits from "sites" and "ver" begins "version", so both
  // get a suggestion; "frobnicate" is near nothing.
  const Case cases[] = {
      {{"--config", "x", "version"}, "unknown flag: --config"},
      {{"version", "--config=x"}, "unknown flag: --config"},
      {{"sites", "build", "s", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"sites", "build", "s", "-wx"}, "unknown shorthand flag: 'x' in -x"},
      {{"sites", "build", "s", "--output"}, "flag needs an argument: --output"},
      {{"sites", "build", "s", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"sites", "build", "s", "---x"}, "bad flag syntax: ---x"},
      {{"sites", "build", "s", "--wait=maybe"},
       "invalid argument \"maybe\" for \"-w, --wait\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"sites", "build", "s", "--ratio", "abc"},
       "invalid argument \"abc\" for \"--ratio\" flag: strconv.ParseFloat: parsing \"abc\": "
       "invalid syntax"},
      {{"sites", "build", "s", "--tag", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--tag\" flag: parse error on line 1, column 2: bare \" "
       "in non-quoted field"},
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"corvi\""},
      {{"--host", "h", "sitse"},
       "unknown command \"sitse\" for \"corvi\"\n\nDid you mean this?\n\tsites\n"},
      {{"ver"}, "unknown command \"ver\" for \"corvi\"\n\nDid you mean this?\n\tversion\n"},
      {{"sites", "build"}, "accepts 1 arg(s), received 0"},
      {{"sites", "build", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    Tree t;
    EXPECT_EQ(t.run(c.argv).message(), c.want) << c.argv.back();
    EXPECT_EQ(t.ran.path, "");
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(CliErrors, ArgumentRules) {
  Command cmd("list", "");
  struct Case {
    ArgsValidator rule;
    size_t count;
    std::string want;
  };
  // Both ends of rangeArgs are allowed. noArgs reports the surplus word, a0, as an unknown
  // command.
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
    for (size_t i = 0; i < c.count; ++i) args.push_back("a" + std::to_string(i));
    EXPECT_EQ(c.rule(cmd, args).message(), c.want);
  }
}

TEST(CliFlags, RequiredAndMutuallyExclusive) {
  struct Case {
    Strings flags;
    std::string want;
  };
  // Missing required flags are listed in sorted order, though zeta is defined and marked first.
  // The exclusive group is printed in its declared order, [yaml json], but the flags that were set
  // in sorted order, [json yaml].
  const Case cases[] = {
      {{}, "required flag(s) \"alpha\", \"zeta\" not set"},
      {{"--zeta", "1"}, "required flag(s) \"alpha\" not set"},
      {{"--zeta", "1", "--alpha", "2"}, ""},
      {{"--zeta", "1", "--alpha", "2", "--json", "--yaml"},
       "if any flags in the group [yaml json] are set none of the others can be; [json yaml] "
       "were all set"},
      {{"--zeta", "1", "--alpha", "2", "--yaml"}, ""},
  };
  for (const Case& c : cases) {
    Command root("tool", "");
    std::string alpha, zeta;
    bool json = false, yaml = false;
    bool ran = false;
    root.run = [&](Command&, const Strings&) {
      ran = true;
      return Error();
    };
    root.flags().stringVar(&zeta, "zeta", "", "");
    root.flags().stringVar(&alpha, "alpha", "", "");
    root.flags().boolVar(&json, "json", false, "");
    root.flags().boolVar(&yaml, "yaml", false, "");
    ASSERT_FALSE(root.markFlagRequired("zeta"));
    ASSERT_FALSE(root.markFlagRequired("alpha"));
    ASSERT_FALSE(root.markFlagsMutuallyExclusive({"yaml", "json"}));
    EXPECT_EQ(root.execute(c.flags).message(), c.want);
    // The checks come before the run step, so a violated rule means that it was not called.
    EXPECT_EQ(ran, c.want.empty());
  }
  Command cmd("tool", "");
  // Marking a name that was not defined is reported at once, not when the command runs.
  EXPECT_EQ(cmd.markFlagRequired("nope").message(), "no such flag -nope");
  EXPECT_TRUE(cmd.markFlagsMutuallyExclusive({"nope"}));
}

TEST(CliFlags, LocalFlagShadowsGlobalEverywhereOnItsCommandLine) {
  // The whole line is parsed with the flags of the command it ends at, so even a --host in front
  // of "sites" goes to the flag of inspect and not to the root's.
  for (const Strings& argv :
       {Strings{"--host", "L", "sites", "route", "inspect", "s", "/p"},
        Strings{"sites", "route", "inspect", "s", "/p", "--host=L"},
        Strings{"sites", "--host", "L", "route", "inspect", "s", "/p"}}) {
    Tree t;
    ASSERT_FALSE(t.run(argv)) << argv[0];
    EXPECT_EQ(t.ran.path, "corvi sites route inspect");
    EXPECT_EQ(t.ran.args, (Strings{"s", "/p"}));
    EXPECT_EQ(t.localHost, "L");
    EXPECT_EQ(t.host, "");
    Command& inspect = *t.root.commands()[0]->commands()[1]->commands()[0];
    EXPECT_TRUE(inspect.flagChanged("host"));
    // The shadowed root flag is neither written nor marked as changed.
    EXPECT_FALSE(t.root.persistentFlags().lookup("host")->changed);
  }
}

TEST(CliFlags, DeprecatedFlagWarnsOnEachUse) {
  Tree t;
  Command& build = *t.root.commands()[0]->commands()[0];
  ASSERT_FALSE(build.flags().markDeprecated("quiet", "use --output=none"));
  // Both calls are refused, one for its empty notice and one for its unknown flag. The first
  // notice stays in force, as the expected output shows.
  EXPECT_TRUE(build.flags().markDeprecated("quiet", ""));
  EXPECT_TRUE(build.flags().markDeprecated("nope", "x"));
  // The short and the long form each give one line, and both lines name the long form.
  ASSERT_FALSE(t.run({"sites", "build", "s", "-q", "--quiet"}));
  EXPECT_TRUE(t.quiet);
  EXPECT_EQ(t.err.str(),
            "Flag --quiet has been deprecated, use --output=none\n"
            "Flag --quiet has been deprecated, use --output=none\n");
  EXPECT_EQ(t.out.str(), "");
}

TEST(CliFlags, FlagErrorHookOfTheRootSeesErrorsOfEveryCommand) {
  Tree t;
  const Error replacement = newError("`--config` is not a corvi option");
  std::string seenOn;
  // The hook is set on the root but is passed the command whose flags failed, here build.
  t.root.setFlagErrorFunc([&](Command& cmd, Error err) {
    seenOn = cmd.commandPath();
    // The substring also matches "unknown flag: --config-file", which is how the run below gets
    // the replacement. Other errors are returned as they came.
    return err.message().find("unknown flag: --config") != std::string::npos ? replacement : err;
  });
  EXPECT_TRUE(is(t.run({"sites", "build", "s", "--config-file", "x"}), replacement));
  EXPECT_EQ(seenOn, "corvi sites build");
  EXPECT_EQ(t.run({"sites", "build", "s", "-x"}).message(), "unknown shorthand flag: 'x' in -x");
  // Argument and required-flag errors are not flag errors.
  seenOn.clear();
  EXPECT_EQ(t.run({"sites", "build"}).message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(seenOn, "");
}

TEST(CliRun, PassesTheContextAndWriters) {
  Tree t;
  auto deadline = Context::clock::now() + 1h;
  bool sawDeadline = false;
  t.root.commands()[1]->run = [&](Command& cmd, const Strings&) {
    sawDeadline = cmd.context().deadline() == deadline;
    return cmd.outWriter().write("v1\n");
  };
  ASSERT_FALSE(t.root.execute({"version"}, Context::background().withDeadline(deadline)));
  EXPECT_TRUE(sawDeadline);
  EXPECT_EQ(t.out.str(), "v1\n");
}

TEST(CliRun, RunErrorComesBackUnchanged) {
  Tree t;
  const Error failure = newError("boom");
  t.root.commands()[1]->run = [&](Command&, const Strings&) { return failure; };
  // is() matches against the very error the run step returned, so a caller of execute can
  // recognise it.
  EXPECT_TRUE(is(t.run({"version"}), failure));
}

// ---- help ----

const char kRootHelp[] =
    "Corvane client\n"
    "\n"
    "Usage:\n"
    "  corvi [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  sites       Work with sites\n"
    "  version     Show version\n"
    "\n"
    "Flags:\n"
    "      --config-dir string   config directory\n"
    "  -h, --help                help for corvi\n"
    "      --host string         server URL\n"
    "      --profile string      profile name (default \"default\")\n"
    "\n"
    "Use \"corvi [command] --help\" for more information about a command.\n";

TEST(CliHelp, RootWithoutRunPrintsSortedHelp) {
  for (const Strings& argv : {Strings{}, Strings{"--help"}, Strings{"-h"}, Strings{"help"}}) {
    Tree t;
    auto hidden = std::make_unique<Command>("zz-hidden", "secret");
    hidden->hidden = true;
    hidden->run = t.recorder();
    t.root.addCommand(std::move(hidden));
    auto old = std::make_unique<Command>("aa-old", "old");
    old->deprecated = "use version";
    old->run = t.recorder();
    t.root.addCommand(std::move(old));
    ASSERT_FALSE(t.run(argv));
    EXPECT_EQ(t.out.str(), kRootHelp);
    EXPECT_EQ(t.err.str(), "");
    EXPECT_EQ(t.ran.path, "");
  }
}

// Flags are sorted by long name, so "-n, --limit" stands between label and output. Types print
// under pflag's names: float64 as float, int64 as int, stringSlice as strings, and bool as
// nothing.
const char kBuildHelp[] =
    "Build a site\n"
    "\n"
    "Usage:\n"
    "  corvi sites build <site-id> [flags]\n"
    "\n"
    "Aliases:\n"
    "  build, b\n"
    "\n"
    "Flags:\n"
    "  -h, --help                help for build\n"
    "      --label stringArray   label (repeatable)\n"
    "  -n, --limit int           limit\n"
    "  -o, --output string       output format (default \"text\")\n"
    "  -q, --quiet               quiet\n"
    "      --ratio float         ratio\n"
    "      --size int            size\n"
    "      --tag strings         tags (default [x])\n"
    "      --timeout duration    how long to wait (default 5m0s)\n"
    "  -v, --verbose             verbose\n"
    "  -w, --wait                wait for the build\n"
    "\n"
    "Global Flags:\n"
    "      --config-dir string   config directory\n"
    "      --host string         server URL\n"
    "      --profile string      profile name (default \"default\")\n";

TEST(CliHelp, LeafHelpByFlagOrHelpCommand) {
  // In "-h sites build" the bool flag takes no value, so "sites" is still found as the command.
  // "sites build --help" would fail exactArgs(1) if arguments were checked before help.
  for (const Strings& argv : {Strings{"sites", "build", "--help"}, Strings{"sites", "b", "-h", "x"},
                              Strings{"help", "sites", "build"}, Strings{"-h", "sites", "build"}}) {
    Tree t;
    ASSERT_FALSE(t.run(argv));
    EXPECT_EQ(t.out.str(), kBuildHelp) << argv[0];
    EXPECT_EQ(t.ran.path, "");
  }
}

TEST(CliHelp, GroupWithoutRunPrintsHelpWhateverFollows) {
  // No line with "[flags]" appears, as the use line is printed for runnable commands. The
  // 11-column minimum sets the gap after "build" and "route".
  const std::string want =
      "Work with sites\n"
      "\n"
      "Usage:\n"
      "  corvi sites [command]\n"
      "\n"
      "Available Commands:\n"
      "  build       Build a site\n"
      "  route       Inspect one site route\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for sites\n"
      "\n"
      "Global Flags:\n"
      "      --config-dir string   config directory\n"
      "      --host string         server URL\n"
      "      --profile string      profile name (default \"default\")\n"
      "\n"
      "Use \"corvi sites [command] --help\" for more information about a command.\n";
  // At the root an unknown word is an error; after a group without a run step it is ignored.
  for (const Strings& argv : {Strings{"sites"}, Strings{"sites", "frobnicate"}}) {
    Tree t;
    ASSERT_FALSE(t.run(argv));
    EXPECT_EQ(t.out.str(), want);
  }
}

TEST(CliHelp, HiddenAndShadowedFlagsAndUnknownTopics) {
  Tree t;
  ASSERT_FALSE(t.run({"help", "sites", "route", "inspect"}));
  // --host is missing from both lists: the one of inspect is hidden, and it shadows the root's.
  EXPECT_EQ(t.out.str(),
            "Diagnose one path\n"
            "\n"
            "Usage:\n"
            "  corvi sites route inspect SITE_ID PATH [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for inspect\n"
            "\n"
            "Global Flags:\n"
            "      --config-dir string   config directory\n"
            "      --profile string      profile name (default \"default\")\n");

  Tree unknown;
  ASSERT_FALSE(unknown.run({"help", "nope"}));
  EXPECT_EQ(unknown.out.str().rfind("Unknown help topic [`nope`]\nUsage:\n  corvi [command]\n", 0),
            0u);
}

// The help line of the only flag besides --help.
std::string flagLine(Command& cmd) {
  std::string text = cmd.usageText();
  size_t start = text.find("\n      --");
  // A flag with a shorthand starts with two blanks and one dash, so the first search misses it.
  // Searching from "Flags:" finds the first row of the table, which must be the wanted flag and
  // not -h: b sorts before help.
  if (start == std::string::npos) start = text.find("\n  -", text.find("Flags:"));
  size_t end = text.find('\n', start + 1);
  return text.substr(start + 1, end - start - 1);
}

TEST(CliHelp, DefaultsShowAsPflagWritesThem) {
  struct Case {
    std::function<void(FlagSet&)> define;
    std::string head, tail;  // the line starts with head and ends with tail
  };
  // Static storage lets the lambdas use these without a capture and keeps them alive for as long
  // as the flags point at them.
  static std::chrono::nanoseconds d;
  static std::string s;
  static double f;
  static bool b;
  static Strings list;
  const std::string dur = "      --d duration";
  // Defaults print in Go's form, -90min as -1h30m0s, and a zero duration not at all. A slice puts
  // quotes around an item that holds a comma, so "c,d" can be told from two items.
  const Case cases[] = {
      {[](FlagSet& fs) { fs.durationVar(&d, "d", 1500ms, "x"); }, dur, "x (default 1.5s)"},
      {[](FlagSet& fs) { fs.durationVar(&d, "d", 1us, "x"); }, dur, "x (default 1\u00b5s)"},
      {[](FlagSet& fs) { fs.durationVar(&d, "d", -90min, "x"); }, dur, "x (default -1h30m0s)"},
      {[](FlagSet& fs) { fs.durationVar(&d, "d", 2ns, "x"); }, dur, "x (default 2ns)"},
      {[](FlagSet& fs) { fs.durationVar(&d, "d", 0s, "x"); }, dur, " x"},
      {[](FlagSet& fs) { fs.float64Var(&f, "f", 0.25, "x"); }, "      --f float",
       "x (default 0.25)"},
      {[](FlagSet& fs) { fs.boolVarP(&b, "b", "b", true, "x"); }, "  -b, --b ", "x (default true)"},
      {[](FlagSet& fs) { fs.stringVar(&s, "s", "", "the `URL` to use"); }, "      --s URL",
       " the URL to use"},
      {[](FlagSet& fs) { fs.stringSliceVar(&list, "l", {"a b", "c,d"}, "x"); }, "      --l strings",
       "x (default [a b,\"c,d\"])"},
      {[](FlagSet& fs) { fs.stringArrayVar(&list, "l", {"a", "b"}, "x"); },
       "      --l stringArray", "x (default [a,b])"},
  };
  for (const Case& c : cases) {
    Command cmd("tool", "");
    cmd.run = [](Command&, const Strings&) { return Error(); };
    c.define(cmd.flags());
    std::string line = flagLine(cmd);
    EXPECT_TRUE(line.starts_with(c.head)) << line;
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
  }
}

TEST(CliRun, DeprecatedCommandStillRunsWithANotice) {
  Tree t;
  auto old = std::make_unique<Command>("old", "old");
  old->deprecated = "use version";
  old->run = t.recorder();
  t.root.addCommand(std::move(old));
  // The mark keeps the command out of help, but dispatch still finds it. The notice goes to err,
  // so out holds nothing but what the command writes.
  ASSERT_FALSE(t.run({"old"}));
  EXPECT_EQ(t.ran.path, "corvi old");
  EXPECT_EQ(t.err.str(), "Command \"old\" is deprecated, use version\n");
}

TEST(CliHelp, LongHelpWinsAndRunnableRootShowsUseLine) {
  Command root("tool [path]", "short");
  // Used in place of "short". Its own trailing newlines are trimmed, so the gap before "Usage:"
  // stays one blank line however the text ends.
  root.longHelp = "Long text.\n\n";
  root.run = [](Command&, const Strings&) { return Error(); };
  StringWriter out;
  root.setOut(out);
  ASSERT_FALSE(root.execute({"--help"}));
  EXPECT_EQ(out.str(),
            "Long text.\n\nUsage:\n  tool [path] [flags]\n\n"
            "Flags:\n  -h, --help   help for tool\n");
}

// ---- completion ----

std::string runBash(const std::string& script, const std::string& words, int cword) {
  std::string path = testing::TempDir() + "/corvi_completion.bash";
  // The unnamed stream is closed at the end of this statement, so the script is on disk before
  // bash reads it.
  std::ofstream(path) << script;
  // words goes unquoted into the array, so bash splits it at blanks, and a single quote in it
  // would end the -c string. cword is the zero-based index of the word being completed. Since
  // stderr is merged in, a message from bash shows up in the result and fails the comparison.
  std::string command = "bash --norc --noprofile -c 'source " + path + "; COMP_WORDS=(" + words +
                        "); COMP_CWORD=" + std::to_string(cword) +
                        "; _corvi; echo \"${COMPREPLY[*]}\"' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    pclose(pipe);
  }
  std::remove(path.c_str());
  return output;
}

TEST(CliCompletion, BashScriptCompletesCommandsAndFlags) {
  Tree t;
  ASSERT_FALSE(t.run({"completion", "bash"}));
  const std::string script = t.out.str();
  EXPECT_EQ(runBash(script, "corvi s", 1), "sites\n");
  // Word 4 is completed below sites, so the script has to skip h as the value of --host.
  EXPECT_EQ(runBash(script, "corvi --host h sites b", 4), "build\n");
  EXPECT_EQ(runBash(script, "corvi sites build --ti", 3), "--timeout\n");
  EXPECT_EQ(runBash(script, "corvi sites route inspect --h", 4), "--help\n");  // hidden --host
}

TEST(CliCompletion, ZshAndFishScriptsNameTheTree) {
  // These scripts are searched for a command path and a flag, not executed.
  for (const char* shell : {"zsh", "fish"}) {
    Tree t;
    ASSERT_FALSE(t.run({"completion", shell}));
    EXPECT_NE(t.out.str().find("'corvi sites build'"), std::string::npos) << shell;
    EXPECT_NE(t.out.str().find("--timeout"), std::string::npos) << shell;
  }
  Tree t;
  // The path in the message shows that bash is a command below completion, one that takes no
  // arguments.
  EXPECT_EQ(t.run({"completion", "bash", "extra"}).message(),
            "unknown command \"extra\" for \"corvi completion bash\"");
}

}  // namespace
}  // namespace corvi::base::cli
