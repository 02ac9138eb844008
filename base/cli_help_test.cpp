/*
 * Checks the help text of a command tree as printed by --help, -h, the help command or a command
 * without a run step. The tree tests build a fresh Tree for each run, execute one argument list
 * and compare what reached the out writer with the expected text; an empty ran.path shows that
 * help took the place of the run step. The last tests build single commands instead, to check how
 * flag lines come from types, defaults and usage strings and how the long text displaces the short
 * one.
 */
#include "base/cli.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/cli_test_tree.h"

namespace corvi::base::cli {
namespace {

using namespace testtree;


// Lists completion and help next to sites and version, but not the two commands the test adds.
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
    // Both extras have a run step, so it is the hidden and deprecated marks alone that keep them
    // out; their names would sort last and first.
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

// The longest flag part, "      --label stringArray", has 25 bytes, so the help texts start after
// 28. A default is printed where it is not the type's zero, as with 5m0s.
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
  // "sites build --help" lacks the site id of the use line and still gets help, without an error
  // about arguments.
  for (const Strings& argv : {Strings{"sites", "build", "--help"}, Strings{"sites", "b", "-h", "x"},
                              Strings{"help", "sites", "build"}, Strings{"-h", "sites", "build"}}) {
    Tree t;
    ASSERT_FALSE(t.run(argv));
    EXPECT_EQ(t.out.str(), kBuildHelp) << argv[0];
    EXPECT_EQ(t.ran.path, "");
  }
}

TEST(CliHelp, GroupWithoutRunPrintsHelpWhateverFollows) {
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
  // An unknown word after this group is not an error: the group has no run step, so its help is
  // printed and the word is ignored.
  for (const Strings& argv : {Strings{"sites"}, Strings{"sites", "frobnicate"}}) {
    Tree t;
    ASSERT_FALSE(t.run(argv));
    EXPECT_EQ(t.out.str(), want);
  }
}

TEST(CliHelp, HiddenAndShadowedFlagsAndUnknownTopics) {
  Tree t;
  ASSERT_FALSE(t.run({"help", "sites", "route", "inspect"}));
  // The command's own --host is hidden and shadows the root's, so the name appears in neither
  // list.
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
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(unknown.out.str().rfind("Unknown help topic [`nope`]\nUsage:\n  corvi [command]\n", 0),
            0u);
}

// The help line of the only flag besides --help.
std::string flagLine(Command& cmd) {
  std::string text = cmd.usageText();
  // Flags without a shorthand start with six blanks, so the -h line cannot match. The fallback
  // takes the first row after "Flags:", which is the wanted one as long as its name sorts before
  // "help", as b does.
  size_t start = text.find("\n      --");
  if (start == std::string::npos) start = text.find("\n  -", text.find("Flags:"));
  size_t end = text.find('\n', start + 1);
  return text.substr(start + 1, end - start - 1);
}

TEST(CliHelp, DefaultsShowAsPflagWritesThem) {
  struct Case {
    std::function<void(FlagSet&)> define;
    std::string head, tail;  // the line starts with head and ends with tail
  };
  // Static variables need no capture in the lambdas, and they outlive each Command that is given
  // their addresses.
  static std::chrono::nanoseconds d;
  static std::string s;
  static double f;
  static bool b;
  static Strings list;
  const std::string dur = "      --d duration";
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
    // The tail also proves absence: with a default shown, the line of the 0s case would end in ")"
    // and not in " x".
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
  }
}

TEST(CliHelp, LongHelpWinsAndRunnableRootShowsUseLine) {
  Command root("tool [path]", "short");
  root.longHelp = "Long text.\n\n";
  root.run = [](Command&, const Strings&) { return Error(); };
  StringWriter out;
  root.setOut(out);
  // The two trailing newlines of the long text are trimmed and one blank line is put back.
  // "[flags]" appears because --help itself counts as a flag.
  ASSERT_FALSE(root.execute({"--help"}));
  EXPECT_EQ(out.str(),
            "Long text.\n\nUsage:\n  tool [path] [flags]\n\n"
            "Flags:\n  -h, --help   help for tool\n");
}

}  // namespace
}  // namespace corvi::base::cli
