// Server bytes in every kind of output (`api` answers held and streamed,
// `--json`, Store bodies): on a terminal their control characters are
// replaced; into a pipe or a file they arrive exactly as sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"

namespace corvi::testsupport {
namespace {

// A clipboard write (OSC 52), a window title and a screen clear: with ESC,
// and as C1 controls, which JSON leaves unescaped.
const std::string kEscAttack = "\x1b]52;c;cHduZWQ=\x07\x1b]0;owned\x07\x1b[2J";
const std::string kC1Attack = "\xc2\x9d" "52;c;cHduZWQ=\xc2\x9c\xc2\x9d" "0;owned\xc2\x9c\xc2\x9b" "2J";
// What a UTF-8 terminal shows of them.
const std::string kEscShown = "\uFFFD]52;c;cHduZWQ=\uFFFD\uFFFD]0;owned\uFFFD\uFFFD[2J";
const std::string kC1Shown = "\uFFFD52;c;cHduZWQ=\uFFFD\uFFFD0;owned\uFFFD\uFFFD2J";

struct terminalOutputProcess : corviProcessTest {
  terminalOutputProcess() { useToken("tok"); }

  // The command with standard output redirected into `file` by the shell.
  RunResult runIntoFile(const std::vector<std::string>& args, const std::string& file,
                        const std::optional<std::string>& stdinData) {
    RunOptions opts = options(args, stdinData);
    opts.program = "/bin/sh";
    opts.args = {"-c", "f=$1; shift; exec \"$@\" > \"$f\"", "sh", file, corviBinary()};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    return runCorvi(sandbox, opts);
  }
};

TEST_F(terminalOutputProcess, ServerBytesReachATerminalOnlyMadeSafe) {
  // Odd-sized, so two-byte characters straddle the pieces of a streamed
  // answer; it ends with a character that never completes.
  std::string large = "x";
  for (int i = 0; i < 100'000; ++i) large += "\u00e9";
  const std::string streamed = large + kEscAttack + kC1Attack + "\xe2\x9c";
  const std::string rawBody = R"({"note":")" + kEscAttack + kC1Attack + R"("})";
  const std::string jsonText = R"("\u001b]0;t\u0007)" + kC1Attack + R"(")";
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    Response answer;
    int exitCode;
    std::string kept;   // what a pipe or file gets: exactly this, or (partial) somewhere in it
    bool partial;
    std::vector<std::string> shown;  // what the terminal shows instead
  };
  const std::string release = "0f8e6a4c-3b2d-4e1f-9a7b-5c6d7e8f9a0b";
  const std::vector<testCase> cases{
      {"api streamed", {"api", "GET", "/api/v1/answer"}, "/api/v1/answer",
       Response{200, "application/octet-stream", streamed}, 0, streamed, false,
       {large + kEscShown + kC1Shown + "\uFFFD\uFFFD"}},
      {"api error answer, held", {"api", "GET", "/api/v1/answer"}, "/api/v1/answer",
       Response{404, "application/json", rawBody}, 1, rawBody, false, {kEscShown, kC1Shown}},
      {"api --redact, held", {"api", "GET", "/api/v1/answer", "--redact"}, "/api/v1/answer",
       Response{200, "application/json", R"({"note":)" + jsonText + "}"}, 0, kC1Attack, true, {kC1Shown}},
      {"api --all pages", {"api", "GET", "/api/v1/answer", "--all"}, "/api/v1/answer",
       Response{200, "application/json", R"({"meta":{"pagination":{"nextOffset":0}},"data":[)" + jsonText + "]}"}, 0,
       kC1Attack, true, {kC1Shown}},
      {"whoami --scopes --json", {"whoami", "--scopes", "--json"}, "/api/v1/auth/permissions",
       jsonResponse(200, R"({"scopes":[)" + jsonText + "]}"), 0, kC1Attack, true, {kC1Shown}},
      {"discovery --json", {"discovery", "--json"}, "/api/v1/meta/discovery",
       Response{200, "application/json",
                R"({"meta":{"status":200},"data":{"apiMajor":"v1","serverVersion":"1","capabilities":[)" + jsonText +
                    "]}}"},
       0, kC1Attack, true, {kC1Shown}},
      {"store review list", {"sites", "store", "review", "list", "--operator-token-stdin"},
       "/api/v1/operator/releases", Response{200, "application/json", rawBody}, 0, rawBody, false,
       {kEscShown, kC1Shown}},
      {"store review show", {"sites", "store", "review", "show", release, "--operator-token-stdin"},
       "/api/v1/operator/releases/" + release, Response{200, "application/json", rawBody}, 0, rawBody, false,
       {kEscShown, kC1Shown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", c.path, c.answer);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--host", server.url(args[0] == "sites" ? "/" : "")});
    const std::optional<std::string> stdinData = "op-token\n";

    RunOptions onTerminal = options(args, stdinData, {{"NO_COLOR", "1"}, {"LANG", "C.UTF-8"}});
    PtyOptions pty = corviPtyOptions(sandbox, onTerminal);
    pty.stdinIsTerminal = false;
    PtySession session(pty);
    RunResult shown = session.wait();
    EXPECT_EQ(shown.exitCode, c.exitCode) << shown.terminal;
    for (std::string_view control : {"\x1b", "\x07", "\xc2\x9b", "\xc2\x9c", "\xc2\x9d"}) {
      EXPECT_EQ(shown.terminal.find(control), std::string::npos)
          << "control " << static_cast<int>(static_cast<unsigned char>(control.back())) << " reached the terminal";
    }
    for (const auto& text : c.shown) {
      EXPECT_NE(shown.terminal.find(text), std::string::npos) << shown.terminal.substr(0, 2000);
    }

    RunResult piped = run(args, stdinData);
    EXPECT_EQ(piped.exitCode, c.exitCode) << piped.err;
    const std::string file = sandbox.path("out-" + std::to_string(&c - cases.data()));
    RunResult filed = runIntoFile(args, file, stdinData);
    EXPECT_EQ(filed.exitCode, c.exitCode) << filed.err;
    const std::string written = readFile(file).value_or("<no file>");
    for (const std::string* got : {&std::as_const(piped.out), &written}) {
      if (c.partial) {
        EXPECT_NE(got->find(c.kept), std::string::npos) << *got;
      } else {
        EXPECT_TRUE(*got == c.kept) << got->size() << " bytes, want " << c.kept.size();
      }
    }
  }
}

}  // namespace
}  // namespace corvi::testsupport
