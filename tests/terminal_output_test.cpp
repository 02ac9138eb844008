// Server bytes in every kind of output (`api` answers held and streamed,
// `--json`, Store bodies, saves written in place): on a terminal their
// control characters are replaced; into a pipe or a file they arrive
// exactly as sent.
#include <unistd.h>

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

// A save written in place whose end is a terminal (/dev/tty, /dev/stdout
// or /dev/stderr on one, a link to one) shows the answer as standard output
// would: made safe, with the replacement the locale allows. Saved into a
// file, the same answer is kept byte for byte.
TEST_F(terminalOutputProcess, AnswersSavedInPlaceReachATerminalOnlyMadeSafe) {
  // It ends with a character that never completes: the save's end shows it.
  const std::string raw = "PK" + kEscAttack + kC1Attack + "\xe2\x9c";
  const std::string rawShown = "PK" + kEscShown + kC1Shown + "\uFFFD\uFFFD";
  const std::string jsonText = R"("\u001b]0;t\u0007)" + kC1Attack + R"(")";
  const std::string files = "/api/v1/cms/sites/s1/files/";
  server.on("GET", "/api/v1/answer", Response{200, "application/octet-stream", raw});
  server.on("GET", "/api/v1/doc", Response{200, "application/json", R"({"note":)" + jsonText + "}"});
  server.on("GET", "/api/v1/pages",
            Response{200, "application/json",
                     R"({"meta":{"pagination":{"nextOffset":0}},"data":[)" + jsonText + "]}"});
  server.on("GET", files + "backup", Response{200, "application/zip", raw});
  server.on("GET", files + "images", Response{200, "image/png", raw});
  server.on("POST", "/api/v1/cms/sites/s1/site-package-export", Response{200, "application/zip", raw});
  const std::string toStdout = sandbox.path("to-stdout");
  ASSERT_EQ(::symlink("/proc/self/fd/1", toStdout.c_str()), 0);
  const std::string saved = "SAVED";  // stands for the target in `args`
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    std::string target;
    std::string kept;    // what a file gets: exactly this, or (partial) somewhere in it
    bool partial;
    std::string shown;   // what the terminal shows instead
    std::string locale = "C.UTF-8";
  };
  const std::vector<testCase> cases{
      {"api --save /dev/stdout", {"api", "GET", "/api/v1/answer", "--save", saved}, "/dev/stdout", raw, false,
       rawShown},
      {"api --save, a link to /proc/self/fd/1", {"api", "GET", "/api/v1/answer", "--save", saved}, toStdout, raw,
       false, rawShown},
      {"api --save /dev/stderr", {"api", "GET", "/api/v1/answer", "--save", saved}, "/dev/stderr", raw, false,
       rawShown},
      {"api --save /dev/tty", {"api", "GET", "/api/v1/answer", "--save", saved}, "/dev/tty", raw, false, rawShown},
      {"api --save /dev/tty, no UTF-8 locale", {"api", "GET", "/api/v1/answer", "--save", saved}, "/dev/tty", raw,
       false, "PK?]52;c;cHduZWQ=??]0;owned??[2J", "C"},
      {"api --redact --save /dev/tty", {"api", "GET", "/api/v1/doc", "--redact", "--save", saved}, "/dev/tty",
       kC1Attack, true, kC1Shown},
      {"api --all --save /dev/tty", {"api", "GET", "/api/v1/pages", "--all", "--save", saved}, "/dev/tty", kC1Attack,
       true, kC1Shown},
      {"sites backup --output /dev/tty", {"sites", "backup", "s1", "--output", saved}, "/dev/tty", raw, false,
       rawShown},
      {"image-get --output /dev/tty", {"sites", "files", "image-get", "s1", "i.png", "--output", saved}, "/dev/tty",
       raw, false, rawShown},
      {"package export --output /dev/tty",
       {"sites", "package", "export", "s1", "--publisher", "acme", "--site", "shop", "--version", "1.2.0",
        "--license", "MIT", "--output", saved},
       "/dev/tty", raw, false, rawShown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto withTarget = [&](const std::string& target) {
      std::vector<std::string> args = c.args;
      for (auto& arg : args) {
        if (arg == saved) arg = target;
      }
      args.insert(args.end(), {"--host", server.url(args[0] == "sites" ? "/" : "")});
      return args;
    };

    RunOptions onTerminal = options(withTarget(c.target), std::nullopt, {{"NO_COLOR", "1"}, {"LANG", c.locale}});
    PtyOptions pty = corviPtyOptions(sandbox, onTerminal);
    pty.stdinIsTerminal = false;
    PtySession session(pty);
    RunResult shown = session.wait();
    EXPECT_EQ(shown.exitCode, 0) << shown.terminal;
    for (std::string_view control : {"\x1b", "\x07", "\xc2\x9b", "\xc2\x9c", "\xc2\x9d"}) {
      EXPECT_EQ(shown.terminal.find(control), std::string::npos)
          << "control " << static_cast<int>(static_cast<unsigned char>(control.back())) << " reached the terminal";
    }
    EXPECT_NE(shown.terminal.find(c.shown), std::string::npos) << shown.terminal.substr(0, 2000);

    const std::string file = sandbox.path("saved-" + std::to_string(&c - cases.data()));
    RunResult filed = run(withTarget(file));
    EXPECT_EQ(filed.exitCode, 0) << filed.err;
    const std::string written = readFile(file).value_or("<no file>");
    if (c.partial) {
      EXPECT_NE(written.find(c.kept), std::string::npos) << written;
    } else {
      EXPECT_TRUE(written == c.kept) << written.size() << " bytes, want " << c.kept.size();
    }
  }
  // Standard output into a pipe through its descriptor path: unchanged too.
  RunResult piped = run({"api", "GET", "/api/v1/answer", "--save", "/dev/stdout", "--host", server.url()});
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_TRUE(piped.out == raw) << piped.out.size() << " bytes, want " << raw.size();
}

}  // namespace
}  // namespace corvi::testsupport
