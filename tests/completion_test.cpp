// Shell completion as users meet it: the script `corvi completion SHELL`
// prints, loaded into the real bash, zsh and fish, asked for the
// completions of a command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_corvi.h"

namespace corvi::testsupport {
namespace {

using Strings = std::vector<std::string>;

// Stands for every name in the working directory, or every directory.
const char* const files = "<files>";
const char* const dirs = "<dirs>";

// Calls the zsh completion function outside the line editor: the builtins
// of the completion system are replaced by functions that print what they
// would offer, filtered by the prefix as zsh would.
const char* const zshHarness = R"(
compdef() { : }
compadd() {
  while (( $# )) && [[ $1 != -- ]]; do shift; done
  shift
  local w
  for w in "$@"; do
    if [[ $w == ${PREFIX}* ]]; then print -r -- "$IPREFIX$w"; fi
  done
}
_files() { if [[ $1 == -/ ]]; then print -r -- '<dirs>'; else print -r -- '<files>'; fi }
compset() {
  [[ $1 == -P && $PREFIX == *=* ]] || return 1
  IPREFIX=${PREFIX%%=*}=
  PREFIX=${PREFIX#*=}
}
source $1
shift
words=("$@")
CURRENT=$#
PREFIX=${words[CURRENT]}
IPREFIX=
_corvi
)";

// How bash splits a line into COMP_WORDS: at blanks, and a run of the
// characters of its COMP_WORDBREAKS (these lines hold no quotes) is a word
// of its own, so "--host=https://h:80" is five words. The word at the
// cursor is empty after a blank, else the last one.
Strings bashWords(const std::string& line) {
  const std::string breaks = "=:><;|&(";
  Strings words{""};
  bool inBreaks = false;
  for (char c : line) {
    const bool isBreak = breaks.find(c) != std::string::npos;
    if (c == ' ') {
      if (!words.back().empty()) words.emplace_back();
    } else {
      if (!words.back().empty() && isBreak != inBreaks) words.emplace_back();
      words.back() += c;
    }
    inBreaks = isBreak;
  }
  return words;
}

Strings zshWords(const std::string& line) {
  Strings words{""};
  for (char c : line) {
    if (c != ' ') {
      words.back() += c;
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  return words;
}

// The bash-completion package, which many users load before any script.
const char* const bashCompletion = "/usr/share/bash-completion/bash_completion";

class Completion : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    shell = GetParam();
    if (shell == "bash-completion") {
      shell = "bash";
      withBashCompletion = true;
      if (!fileExists(bashCompletion)) GTEST_SKIP() << "bash-completion is not installed";
    }
    program = findOnPath(shell);
    if (program.empty()) GTEST_SKIP() << shell << " is not installed";
    RunResult r = runCorvi(sandbox, {.args = {"completion", shell}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    script = sandbox.path("corvi." + shell);
    writeFile(script, r.out);
    writeFile(sandbox.path("harness.zsh"), zshHarness);
    // The working directory the file names come from.
    makeDirs(sandbox.path("work/src"));
    writeFile(sandbox.path("work/pkg.zip"), "");
    writeFile(sandbox.path("work/my file.txt"), "");
  }

  // The completions the shell offers at the end of `line`, sorted.
  Strings complete(const std::string& line) {
    Strings got = offered(line);
    std::sort(got.begin(), got.end());
    return got;
  }

  // The completions in the order the shell is given them.
  Strings offered(const std::string& line) {
    Strings argv;
    if (shell == "bash") {
      argv = {program, "--norc", "--noprofile", "-c",
              std::string(withBashCompletion ? "source " + std::string(bashCompletion) + "\n" : "") +
                  "source \"$1\"; shift; COMP_LINE=$1; COMP_POINT=${#1}; shift\n"
                  "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                  "_corvi corvi \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"",
              "bash", script, line};
      for (const std::string& w : bashWords(line)) argv.push_back(w);
    } else if (shell == "zsh") {
      argv = {program, "-f", sandbox.path("harness.zsh"), script};
      for (const std::string& w : zshWords(line)) argv.push_back(w);
    } else {
      argv = {program, "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script, line};
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : sandbox.baseEnv()) env.push_back(name + "=" + value);
    RunResult r = runProgram({.argv = argv, .env = env, .cwd = sandbox.path("work")});
    EXPECT_EQ(r.exitCode, 0) << line;
    EXPECT_EQ(r.err, "") << line;
    Strings got;
    std::istringstream out(r.out);
    for (std::string entry; std::getline(out, entry);) {
      entry = entry.substr(0, entry.find('\t'));  // fish adds descriptions
      if (!entry.empty()) got.push_back(entry);
    }
    return got;
  }

  // The names each shell offers for `files` and `dirs`: bash leaves the
  // slash after a directory to readline, fish writes whole words.
  Strings expand(const std::string& line, const Strings& expected) {
    if (shell == "zsh") return expected;
    const std::string cur = line.substr(line.rfind(' ') + 1);
    const std::string kept =
        shell == "fish" && cur.starts_with("-") && cur.find('=') != std::string::npos
            ? cur.substr(0, cur.find('=') + 1)
            : "";
    const std::string slash = shell == "fish" ? "/" : "";
    Strings out;
    for (const std::string& e : expected) {
      if (e == files) {
        for (const std::string& name : Strings{"my file.txt", "pkg.zip", "src" + slash}) out.push_back(kept + name);
      } else if (e == dirs) {
        out.push_back(kept + "src" + slash);
      } else {
        out.push_back(e);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string shell;
  bool withBashCompletion = false;
  std::string program;
  std::string script;
  Sandbox sandbox;
};

TEST_P(Completion, CommandWords) {
  struct testCase {
    std::string line;
    Strings want;
  };
  for (const auto& c : std::vector<testCase>{
           {"corvi si", {"sites"}},
           {"corvi sites package b", {"build"}},
           // Global flag values are not command words, before or after them.
           {"corvi --profile x si", {"sites"}},
           {"corvi --profile sites si", {"sites"}},
           {"corvi --tenant api --host version si", {"sites"}},
           {"corvi sites --tenant-id package pa", {"package"}},
           {"corvi --config-dir=x si", {"sites"}},
           // Values with a colon are one word, as the program reads them.
           {"corvi --host https://127.0.0.1:8080 sites bu", {"build", "build-status"}},
           {"corvi --host=https://127.0.0.1:8080 si", {"sites"}},
           {"corvi sites --host http://[::1]:8080 package b", {"build"}},
           {"corvi --host https://127.0.0.1:8080 sites package build --ver", {"--version"}},
           {"corvi --host=https://127.0.0.1:8080 --prof", {"--profile"}},
           // A flag waiting for its value offers no command names.
           {"corvi --profile ", {}},
           {"corvi sites --host ", {}},
           // help takes a command path.
           {"corvi help si", {"sites"}},
           {"corvi help sites pa", {"package"}},
           {"corvi help --profile x sites package v", {"validate"}},
           // Flags come when a dash is typed, also where arguments are files.
           {"corvi sites package build ./project --ver", {"--version"}},
           {"corvi --profile x api --sa", {"--save"}},
           {"corvi sites build -- --w", {}},  // after --, only arguments
       }) {
    EXPECT_EQ(complete(c.line), expand(c.line, c.want)) << shell << ": " << c.line;
  }
}

TEST_P(Completion, PathArguments) {
  struct testCase {
    std::string line;
    Strings want;
  };
  for (const auto& c : std::vector<testCase>{
           {"corvi sites package build ", {files}},
           {"corvi sites package validate ", {files}},
           {"corvi sites package init ", {files}},
           {"corvi --profile x sites package build ", {files}},
           {"corvi sites package build --version 1.0.0 ", {files}},
           {"corvi sites package build -- ", {files}},
           {"corvi sites package build --output ", {files}},
           {"corvi api --input ", {files}},
           {"corvi api -i ", {files}},
           {"corvi api --save ", {files}},
           {"corvi api --input=", {files}},
           {"corvi api POST /x --body-file ", {files}},
           {"corvi --config-dir ", {dirs}},
           {"corvi sites --config-dir=", {dirs}},
           {"corvi --host https://127.0.0.1:8080 api --input ", {files}},
           {"corvi --host=https://127.0.0.1:8080 api --input=", {files}},
           {"corvi --host https://127.0.0.1:8080 sites package build ", {files}},
           // Values that are not paths offer no file names.
           {"corvi sites package build --version ", {}},
           {"corvi api --header ", {}},
       }) {
    EXPECT_EQ(complete(c.line), expand(c.line, c.want)) << shell << ": " << c.line;
  }
}

// A command's fixed argument words, in the order it gives them.
TEST_P(Completion, FixedArgumentWords) {
  const Strings kinds{"formats", "templates", "policies", "agents", "stations", "jobs"};
  EXPECT_EQ(offered("corvi printing list "), kinds) << shell;
  struct testCase {
    std::string line;
    Strings want;
  };
  for (const auto& c : std::vector<testCase>{
           {"corvi printing list t", {"templates"}},
           {"corvi printing list --json a", {"agents"}},
           {"corvi --host https://127.0.0.1:8080 printing list s", {"stations"}},
           {"corvi printing list -- j", {"jobs"}},
           {"corvi printing list --j", {"--json"}},
           {"corvi printing list --profile ", {}},  // a flag's value is not the argument
           {"corvi printing list jobs --j", {"--json"}},
           {"corvi help printing list ", {}},      // help takes command paths only
       }) {
    EXPECT_EQ(complete(c.line), expand(c.line, c.want)) << shell << ": " << c.line;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, ::testing::Values("bash", "bash-completion", "zsh", "fish"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The help of `completion zsh`, followed as written in a zsh without any
// start-up files, registers the completion function.
TEST(CompletionHelp, ZshHelpSaysWhatToLoadFirst) {
  const std::string zsh = findOnPath("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  Sandbox sandbox;
  RunResult help = runCorvi(sandbox, {.args = {"completion", "zsh", "--help"}});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  // The commands are the help's lines indented by a tab.
  std::string commands;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("\t")) commands += line.substr(1) + "\n";
  }
  ASSERT_NE(commands.find("compinit"), std::string::npos) << help.out;
  makeDirs(sandbox.path("bin"));
  ASSERT_EQ(symlink(corviBinary().c_str(), sandbox.path("bin/corvi").c_str()), 0);
  // compinit writes its dump with the system's mv.
  std::vector<std::string> env =
      buildEnv(sandbox.baseEnv(), {{"PATH", sandbox.path("bin") + ":/usr/bin:/bin"}});
  // compinit's first run scans every completion function: a second alone,
  // far more on a loaded machine.
  RunResult r = runProgram({.argv = {zsh, "-f", "-c", commands + "print -r -- $_comps[corvi]"},
                            .env = env,
                            .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.exitCode, 0) << commands;
  EXPECT_EQ(r.err, "") << commands;
  EXPECT_EQ(r.out, "_corvi\n") << commands;
}

}  // namespace
}  // namespace corvi::testsupport
