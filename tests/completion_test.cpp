// Shell completion as users meet it: the script `corvi completion SHELL`
// prints, loaded into the real bash, zsh and fish, asked for the
// completions of a command line.
#include <gtest/gtest.h>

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

// The shell's own program, searched on the PATH the tests were started with.
std::string findShell(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && fileExists(dir + "/" + name)) return dir + "/" + name;
  }
  return "";
}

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

// What bash's completion sets COMP_WORDS from: words at blanks, and each
// "=" a word of its own (it is in COMP_WORDBREAKS).
Strings bashWords(const std::string& line) {
  Strings words{""};
  for (char c : line) {
    if (c == ' ') {
      if (!words.back().empty()) words.emplace_back();
    } else if (c == '=') {
      if (!words.back().empty()) words.emplace_back();
      words.back() = "=";
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  // A line ending in "=" completes the "=" word itself.
  if (words.back().empty() && words.size() > 1 && words[words.size() - 2] == "=") words.pop_back();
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

class Completion : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    shell = GetParam();
    program = findShell(shell);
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
    Strings argv;
    if (shell == "bash") {
      argv = {program, "--norc", "--noprofile", "-c",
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
    std::sort(got.begin(), got.end());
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
           // Values that are not paths offer no file names.
           {"corvi sites package build --version ", {}},
           {"corvi api --header ", {}},
       }) {
    EXPECT_EQ(complete(c.line), expand(c.line, c.want)) << shell << ": " << c.line;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace corvi::testsupport
