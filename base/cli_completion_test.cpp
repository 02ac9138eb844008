#include "base/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/cli_test_tree.h"

namespace corvi::base::cli {
namespace {

using namespace testtree;

// Runs bash's completion function on COMP_WORDS (the line: the words
// joined by blanks, the cursor at its end) in a directory holding a.zip
// and d/, with a scratch HOME; returns COMPREPLY joined by blanks.
std::string runBash(const std::string& script, const std::string& words, int cword) {
  std::string dir = testing::TempDir() + "/corvi_completion_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return "mkdtemp failed";
  std::filesystem::create_directories(dir + "/cwd/d");
  std::ofstream(dir + "/cwd/a.zip").flush();
  std::ofstream(dir + "/script.bash") << script;
  std::string command = "cd " + dir + "/cwd && env -i HOME=" + dir +
                        " PATH=/usr/bin:/bin bash --norc --noprofile -c 'source ../script.bash; "
                        "COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(cword) +
                        "; COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; _corvi; echo \"${COMPREPLY[*]}\"' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  return output;
}

// The completions at the end of a line of blank-separated words.
std::string completeLine(const std::string& script, const std::string& line) {
  int cword = static_cast<int>(std::count(line.begin(), line.end(), ' '));
  return runBash(script, line + (line.ends_with(' ') ? "\"\"" : ""), cword);
}

TEST(CliCompletion, BashScriptCompletesCommandsAndFlags) {
  Tree t;
  ASSERT_FALSE(t.run({"completion", "bash"}));
  const std::string script = t.out.str();
  EXPECT_EQ(runBash(script, "corvi s", 1), "sites\n");
  EXPECT_EQ(runBash(script, "corvi --host h sites b", 4), "build\n");
  EXPECT_EQ(runBash(script, "corvi sites build --ti", 3), "--timeout\n");
  EXPECT_EQ(runBash(script, "corvi sites route inspect --h", 4), "--help\n");  // hidden --host
}

TEST(CliCompletion, ZshAndFishScriptsNameTheTree) {
  for (const char* shell : {"zsh", "fish"}) {
    Tree t;
    ASSERT_FALSE(t.run({"completion", shell}));
    EXPECT_NE(t.out.str().find("'corvi sites build'"), std::string::npos) << shell;
    EXPECT_NE(t.out.str().find("--timeout"), std::string::npos) << shell;
  }
  Tree t;
  EXPECT_EQ(t.run({"completion", "bash", "extra"}).message(),
            "unknown command \"extra\" for \"corvi completion bash\"");
}

// How the walker reads a line, on a tree like the program's.
TEST(CliCompletion, BashReadsTheLineLikeDispatch) {
  Tree t;
  Command& sites = *t.root.commands()[0];
  Command& build = *sites.commands()[0];
  Command& version = *t.root.commands()[1];
  sites.commands()[1]->aliases.push_back("ld");  // "build" ends in it
  ASSERT_EQ(build.name(), "build");
  ASSERT_EQ(version.name(), "version");
  ASSERT_FALSE(build.flags().markFilename("output"));
  ASSERT_FALSE(t.root.persistentFlags().markDirname("config-dir"));
  version.argsAreFiles = true;
  build.argWords = {{"one", "two"}, {}, {"three"}};
  ASSERT_FALSE(t.run({"completion", "bash"}));
  const std::string script = t.out.str();
  struct testCase {
    std::string line;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {"corvi sites b --ti", "--timeout"},          // an alias leads to its command
           {"corvi sites ld i", "inspect"},
           {"corvi --profile version sites b", "build"},  // a value is not a command word
           {"corvi sites build -n version --wa", "--wait"},
           {"corvi sites build --wait -o ", "a.zip d"},  // shorthand of a file flag
           {"corvi sites build --output ", "a.zip d"},
           {"corvi sites build -n ", ""},                // a value that is not a path
           {"corvi sites route inspect --host ", ""},    // a hidden flag still takes a value
           {"corvi sites build -- --w", ""},             // after --, only arguments
           {"corvi sites build ", "one two"},  // fixed words by position
           {"corvi sites build t", "two"},
           {"corvi sites build -n 3 -- o", "one"},
           {"corvi sites build one x t", "three"},
           {"corvi help sites build o", ""},
           {"corvi sites build x ", "--wait -w --verbose -v --quiet -q --output -o --limit -n "
                                    "--size --ratio --timeout --label --tag --help -h "
                                    "--profile --host --config-dir"},
           {"corvi --config-dir ", "d"},
           {"corvi version ", "a.zip d"},
           {"corvi version --j", "--json"},
           {"corvi help ", "completion help sites version"},
           {"corvi help sites ", "build route"},
           {"corvi help sites build ", ""},              // help offers no files or flags
           {"corvi help version ", ""},
       }) {
    EXPECT_EQ(completeLine(script, c.line), c.want + "\n") << c.line;
  }
  Command scratch{"x"};
  EXPECT_TRUE(scratch.flags().markFilename("missing"));
  EXPECT_TRUE(scratch.flags().markDirname("missing"));
}

}  // namespace
}  // namespace corvi::base::cli
