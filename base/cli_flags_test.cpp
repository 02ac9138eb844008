/*
 * Checks flag parsing from the command line down to the bound variables, and the exact error
 * texts, which follow Go's flag and strconv wording. The cases run real command lines through a
 * fresh Tree, or a small command of their own, so command search, parsing and validation are
 * covered together. Each table pairs an input with a value or an error, and an empty error text
 * marks valid input. The last tests cover shadowing, deprecation notices and the hook that can
 * replace a flag error.
 */
#include "base/cli.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/cli_test_tree.h"
#include "base/format.h"

namespace corvi::base::cli {
namespace {

using namespace testtree;

TEST(CliFlags, ValueFormsAndChangedBits) {
  Tree t;
  // One line mixes a bool cluster (-wq), an attached value (-ojson), "=" and separate words. The
  // "-5" after --size must be read as its value, not as a shorthand.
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
  // Reaches sites, then build, by position, so this relies on the order in which Tree adds its
  // commands.
  Command& build = *t.root.commands()[0]->commands()[0];
  EXPECT_TRUE(build.flagChanged("wait"));
  EXPECT_FALSE(build.flagChanged("verbose"));
  // The profile flag exists and has a default, yet it is unchanged because the line does not name
  // it. The unknown name below gives false as well.
  EXPECT_FALSE(build.flagChanged("profile"));
  EXPECT_FALSE(build.flagChanged("no-such-flag"));
}

TEST(CliFlags, BoolAcceptsParseBoolForms) {
  struct Case {
    Strings flags;
    bool want;
  };
  // The last case repeats the flag: the later "--wait=False" wins over the bare form, which had
  // set true.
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
  EXPECT_EQ(t.ran.args, Strings{"false"});
}

TEST(CliFlags, ShorthandValueForms) {
  // With "-vo yaml" and "-voyaml", v is a bool and uses no value, so o still gets the next word or
  // the rest of the cluster.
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
  // --label keeps "a,b" whole, while --tag reads each value as CSV: "p,q" gives two fields, and
  // the quotes in the second value protect the comma in "r,s".
  ASSERT_FALSE(t.run({"sites", "build", "s", "--label", "a,b", "--label=c", "--tag", "p,q",
                      "--tag", "\"r,s\",t"}));
  EXPECT_EQ(t.labels, (Strings{"a,b", "c"}));
  EXPECT_EQ(t.tags, (Strings{"p", "q", "r,s", "t"}));

  // Shows the default {x} that the first --tag above replaced rather than extended.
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
  // The prefix selects the base, and a leading 0 alone means octal: "010" is 8, and "08" fails
  // because 8 is not an octal digit. An underscore must stand between digits or after a base
  // prefix, so "0x_1F" is valid but "_1", "1_" and "1__0" are not.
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
    // The "=" form keeps the value in one word, which also covers the empty text.
    Error err = t.run({"sites", "build", "s", "--size=" + c.text});
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(t.size, c.want) << c.text;
    } else {
      // The input is quoted twice, once by the flag layer and once by the number parser, whose
      // error is embedded at the end.
      EXPECT_EQ(err.message(), "invalid argument " + goQuote(c.text) +
                                   " for \"--size\" flag: strconv.ParseInt: parsing " +
                                   goQuote(c.text) + ": " + c.err);
    }
  }
  Tree t;  // an int flag holds a C++ int, so its range is that of 32 bits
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
  // A hexadecimal float needs a p exponent: "0x1p-2" is 1 times 2 to the power -2, or 0.25, while
  // "0x1" is rejected. "1e400" is well formed but exceeds the range of a double, so it gives the
  // range error.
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
  // Units can be chained and fractions are allowed: "1h2m3.5s" is one hour, two minutes and 3500
  // ms. A bare "0" needs no unit, but "10" does. The escaped bytes are the UTF-8 micro sign.
  // "9999999999h" is about 3.6e22 ns, more than a signed 64-bit count can hold.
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
    // The value is a separate word here, so "-1.5h" also shows that a leading dash does not turn
    // it into a flag.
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
  // Flag errors name the flag as typed or, for a bad value, with its shorthand first, as in "-w,
  // --wait". Long-flag errors omit the value: "--config=x" is reported as --config.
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
    // An empty path and no output show that the error stopped the line before any command ran.
    EXPECT_EQ(t.ran.path, "");
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(CliErrors, FlagErrorsCarryTheirKindAndFlags) {
  struct Case {
    Strings argv;
    flagErrorKind kind;
    Strings flags;
  };
  // The names come without dashes and in their long form where the flag is known: "-vo" reports
  // "output". An unknown shorthand is reported as its letter, and bad syntax as the whole word.
  const Case cases[] = {
      {{"sites", "build", "s", "---x"}, flagErrorKind::badSyntax, {"---x"}},
      {{"sites", "build", "s", "--=x"}, flagErrorKind::badSyntax, {"--=x"}},
      {{"--config", "x", "version"}, flagErrorKind::unknownFlag, {"config"}},
      {{"version", "--config-dir=x", "--config=x"}, flagErrorKind::unknownFlag, {"config"}},
      {{"sites", "build", "s", "-wx"}, flagErrorKind::unknownShorthand, {"x"}},
      {{"sites", "build", "s", "--output"}, flagErrorKind::missingValue, {"output"}},
      {{"sites", "build", "s", "-vo"}, flagErrorKind::missingValue, {"output"}},
      {{"sites", "build", "s", "-w=maybe"}, flagErrorKind::invalidValue, {"wait"}},
      {{"sites", "build", "s", "--tag", "a\"b"}, flagErrorKind::invalidValue, {"tag"}},
      {{"sites", "build", "s", "--host", "h", "--size", "1e3"}, flagErrorKind::invalidValue,
       {"size"}},
  };
  for (const Case& c : cases) {
    Tree t;
    Error err = t.run(c.argv);
    const flagError* got = as<flagError>(err);
    ASSERT_NE(got, nullptr) << c.argv.back() << ": " << err.message();
    EXPECT_EQ(got->kind(), c.kind) << c.argv.back();
    EXPECT_EQ(got->flags(), c.flags) << c.argv.back();
    EXPECT_EQ(got->flag(), c.flags.front());
  }

  // An invalid value keeps the parser's own error as its cause.
  Tree t;
  Error err = t.run({"sites", "build", "s", "--limit", "x"});
  // The flag error wraps the number parser's error, so the text without the "invalid argument"
  // prefix can still be reached.
  ASSERT_NE(err.unwrap(), nullptr);
  EXPECT_EQ(err.unwrap()->message(), "strconv.ParseInt: parsing \"x\": invalid syntax");

  // Argument rules and unknown commands are not flag errors.
  for (const Strings& argv : {Strings{"sites", "build"}, Strings{"frobnicate"}}) {
    Tree other;
    Error notFlag = other.run(argv);
    // Checked first, because a run that succeeded would also have no flagError and would pass the
    // check below.
    ASSERT_TRUE(notFlag);
    EXPECT_EQ(as<flagError>(notFlag), nullptr) << notFlag.message();
  }
}

TEST(CliFlags, RequiredAndMutuallyExclusive) {
  struct Case {
    Strings flags;
    std::string want;
    flagErrorKind kind;
    Strings names;  // the flags the error names
  };
  // The required check is reported first: the first two cases lack a required flag. The group is
  // only tested once both are given, and setting --yaml alone is allowed.
  const Case cases[] = {
      {{}, "required flag(s) \"alpha\", \"zeta\" not set", flagErrorKind::requiredMissing,
       {"alpha", "zeta"}},
      {{"--zeta", "1"}, "required flag(s) \"alpha\" not set", flagErrorKind::requiredMissing,
       {"alpha"}},
      {{"--zeta", "1", "--alpha", "2"}, "", {}, {}},
      {{"--zeta", "1", "--alpha", "2", "--json", "--yaml"},
       "if any flags in the group [yaml json] are set none of the others can be; [json yaml] "
       "were all set",
       flagErrorKind::mutuallyExclusive, {"json", "yaml"}},
      {{"--zeta", "1", "--alpha", "2", "--yaml"}, "", {}, {}},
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
    // Zeta is defined and marked before alpha on purpose for the check, since the error must list
    // them in sorted order.
    root.flags().stringVar(&zeta, "zeta", "", "");
    root.flags().stringVar(&alpha, "alpha", "", "");
    root.flags().boolVar(&json, "json", false, "");
    root.flags().boolVar(&yaml, "yaml", false, "");
    ASSERT_FALSE(root.markFlagRequired("zeta"));
    ASSERT_FALSE(root.markFlagRequired("alpha"));
    ASSERT_FALSE(root.markFlagsMutuallyExclusive({"yaml", "json"}));
    Error err = root.execute(c.flags);
    EXPECT_EQ(err.message(), c.want);
    // The command may run only if validation passed, so ran must be true exactly when no error is
    // expected.
    EXPECT_EQ(ran, c.want.empty());
    // Valid cases have no flagError to inspect; their kind and names columns are only
    // placeholders.
    if (c.want.empty()) continue;
    const flagError* got = as<flagError>(err);
    ASSERT_NE(got, nullptr) << c.want;
    EXPECT_EQ(got->kind(), c.kind) << c.want;
    EXPECT_EQ(got->flags(), c.names) << c.want;
  }
  Command cmd("tool", "");
  EXPECT_EQ(cmd.markFlagRequired("nope").message(), "no such flag -nope");
  EXPECT_TRUE(cmd.markFlagsMutuallyExclusive({"nope"}));
}

TEST(CliFlags, LocalFlagShadowsGlobalEverywhereOnItsCommandLine) {
  // The flag is placed before, after and between the command words. In each position it must be
  // matched against the flags of the command finally found, not those of the root.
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
    // The root's own flag must stay unchanged, which shows that the value was not stored in both.
    EXPECT_FALSE(t.root.persistentFlags().lookup("host")->changed);
  }
}

TEST(CliFlags, DeprecatedFlagWarnsOnEachUse) {
  Tree t;
  Command& build = *t.root.commands()[0]->commands()[0];
  ASSERT_FALSE(build.flags().markDeprecated("quiet", "use --output=none"));
  // A rejected empty message leaves the earlier text in place, as the notices below show.
  EXPECT_TRUE(build.flags().markDeprecated("quiet", ""));
  EXPECT_TRUE(build.flags().markDeprecated("nope", "x"));
  // The flag is given twice, as shorthand and by name. Each use prints a notice, and both notices
  // use the long name.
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
  // The lambda returns the replacement for unknown flags and hands other errors back as they came,
  // so the hook can be selective. It captures locals by reference, which live as long as the runs
  // below.
  t.root.setFlagErrorFunc([&](Command& cmd, Error err) {
    seenOn = cmd.commandPath();
    const flagError* flagErr = as<flagError>(err);
    return flagErr != nullptr && flagErr->kind() == flagErrorKind::unknownFlag ? replacement : err;
  });
  EXPECT_TRUE(is(t.run({"sites", "build", "s", "--config-file", "x"}), replacement));
  // The hook sits on the root but is told about build, the command whose flags were being parsed.
  EXPECT_EQ(seenOn, "corvi sites build");
  EXPECT_EQ(t.run({"sites", "build", "s", "-x"}).message(), "unknown shorthand flag: 'x' in -x");
  // Argument and required-flag errors are not flag errors.
  seenOn.clear();
  EXPECT_EQ(t.run({"sites", "build"}).message(), "accepts 1 arg(s), received 0");
  // Still empty, so the wrong argument count did not go through the hook.
  EXPECT_EQ(seenOn, "");
}

}  // namespace
}  // namespace corvi::base::cli
