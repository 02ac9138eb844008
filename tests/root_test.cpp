// The root command, version and error rendering as a user sees them.
#include <gtest/gtest.h>

#include "tests/support/pty_runner.h"
#include "tests/support/run_corvi.h"

namespace corvi::testsupport {
namespace {

// Runs corvi without a server and checks its help, version and error output. Runs through runCorvi
// give standard output and standard error apart, while PtySession runs it on a terminal and
// collects what appears there, which is how the colour tests see escape sequences. The text below
// is shared by both kinds of run and must match to the byte, so it also proves that no colour was
// added.
const char* const configHints =
    "fatal: `--config` is not a corvi option\n"
    "hint: use `--config-dir <directory>` to choose where corvi reads and writes config.json\n"
    "hint: or set `CORVI_CONFIG_DIR=<directory>` for shell, container, or CI environments\n"
    "hint: on Linux, omit both to use `$XDG_CONFIG_HOME/corvi` or `$HOME/.config/corvi`\n";

TEST(Root, BareCommandPrintsSortedHelp) {
  RunResult r = runCorvi({.args = {}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Tessary and Sites client CLI\n\nConfig path:\n", 0), 0u) << r.out;
  // The line break and two spaces tie the match to an entry of the command list, not to the same
  // word in running text.
  auto completion = r.out.find("\n  completion ");
  auto help = r.out.find("\n  help ");
  auto version = r.out.find("\n  version ");
  ASSERT_NE(completion, std::string::npos);
  EXPECT_LT(completion, help);
  EXPECT_LT(help, version);
}

TEST(Root, UnknownCommandAndFlags) {
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // `--config` gets its own hints before or after the command, with `=x` attached, and even as the
  // longer `--configuration`; other unknown flags get the generic error.
  for (const auto& c : std::vector<testCase>{
           {{"frobnicate"}, "fatal: unknown command \"frobnicate\" for \"corvi\"\n"},
           {{"version", "--bogus"}, "fatal: unknown flag: --bogus\n"},
           {{"--config", "x", "version"}, configHints},
           {{"version", "--config=x"}, configHints},
           {{"version", "--configuration"}, configHints},
       }) {
    RunResult r = runCorvi({.args = c.args});
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Version, TextAndJSON) {
  // The surplus argument must be ignored, not refused.
  RunResult text = runCorvi({.args = {"version", "extra-argument"}});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  std::vector<std::string> lines;
  // Only text closed by a line break counts as a line: "a\nb" would give just "a". The last line
  // of the output therefore needs its line break to make four.
  for (std::size_t start = 0, end; (end = text.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << text.out;
  EXPECT_EQ(lines[0], "corvi 8.8.0");
  EXPECT_EQ(lines[1].rfind("commit ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("built ", 0), 0u);
  EXPECT_EQ(lines[2].back(), 'Z');

  RunResult json = runCorvi({.args = {"version", "--json"}});
  ASSERT_EQ(json.exitCode, 0);
  // The positions found here are compared below to fix the order of the keys.
  auto version = json.out.find("\"version\": \"8.8.0\"");
  auto commit = json.out.find("\"commit\":");
  auto built = json.out.find("\"built\":");
  auto copyright = json.out.find("\"copyright\":");
  ASSERT_NE(version, std::string::npos) << json.out;
  EXPECT_LT(version, commit);
  EXPECT_LT(commit, built);
  EXPECT_LT(built, copyright);
  EXPECT_EQ(json.out.back(), '\n');
  EXPECT_EQ(json.out.front(), '{');
}

// Colour appears only when the stream is a terminal and nothing turns it off.
TEST(Root, ColourOnlyOnATerminal) {
  Sandbox sandbox;
  struct testCase {
    EnvOverrides env;
    bool coloured;
  };
  // TERM is matched regardless of case and surrounding spaces, so ` Dumb ` turns colour off like
  // `dumb`.
  for (const auto& c : std::vector<testCase>{
           {{}, true},
           {{{"NO_COLOR", "1"}}, false},
           {{{"TERM", " Dumb "}}, false},
       }) {
    // This error prints a `fatal:` line and `hint:` lines, so one run shows both colours, red (31)
    // and yellow (33).
    PtySession session(corviPtyOptions(sandbox, {.args = {"--config", "x"}, .env = c.env}));
    RunResult r = session.wait();
    EXPECT_EQ(r.exitCode, 1);
    bool coloured = r.terminal.find("\x1b[31mfatal:\x1b[0m") != std::string::npos &&
                    r.terminal.find("\x1b[33mhint:\x1b[0m") != std::string::npos;
    EXPECT_EQ(coloured, c.coloured) << r.terminal;
  }

  // Standard error redirected: no colour even with stdout on a terminal.
  PtyOptions options = corviPtyOptions(sandbox, {.args = {"--config", "x"}});
  options.stderrIsTerminal = false;
  PtySession session(options);
  RunResult r = session.wait();
  EXPECT_EQ(r.err, configHints);
}

TEST(Version, ColouredSectionOnATerminal) {
  Sandbox sandbox;
  PtySession session(corviPtyOptions(sandbox, {.args = {"version"}}));
  RunResult r = session.wait();
  EXPECT_EQ(r.exitCode, 0);
  // The version's cyan (36) is nested in the bold (1) heading, which is why two resets follow each
  // other.
  EXPECT_NE(r.terminal.find("\x1b[1mcorvi \x1b[36m8.8.0\x1b[0m\x1b[0m"), std::string::npos) << r.terminal;
  // The padding after the label lies inside the dimmed part, before the reset.
  EXPECT_NE(r.terminal.find("\x1b[2mCommit        \x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace corvi::testsupport
