#include "base/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/cli_test_tree.h"

namespace corvi::base::cli {
namespace {

using namespace testtree;

std::string runBash(const std::string& script, const std::string& words, int cword) {
  std::string path = testing::TempDir() + "/corvi_completion.bash";
  std::ofstream(path) << script;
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

}  // namespace
}  // namespace corvi::base::cli
