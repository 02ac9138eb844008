// A secret-tool that is a user's wrapper in front of the real one (a
// logger, an unlock prompt, a launcher) and does its work within the
// limit changes nothing; at a terminal, a keyring call is a foreground job
// whose Ctrl-C, Ctrl-Z, limit and end leave the shell its terminal as they
// found it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"
#include "tests/support/session_hosts.h"

namespace corvi::testsupport {
namespace {

using namespace std::chrono_literals;

const KeyringAttributes kWrappedDefault = {{"application", "corvi"}, {"profile", "default"}};
const KeyringAttributes kWrappedSource = {{"application", "corvi"}, {"profile", "src"}};

// Two hosts whose login issues a session (A "a-new", B "b-tok") and whose
// logout, probe and permissions answer.
struct twoHostKeyring : corviProcessTest {
  FakeServer hostB;

  twoHostKeyring() {
    useKeyring();
    serveSessionHost(server, "id-a", "a-new");
    serveSessionHost(hostB, "id-b", "b-tok");
    for (FakeServer* s : {&server, &hostB}) {
      serveHeadlessLogin(*s);
      s->on("GET", "/api/v1/auth/permissions", jsonResponse(200, R"({"scopes":[]})"));
    }
  }
  std::vector<std::string> revoked(const FakeServer& s) const {
    std::vector<std::string> list;
    for (const auto& r : s.requests("POST", "/api/v1/auth/headless/logout")) list.push_back(r.body);
    return list;
  }
  std::vector<std::string> loginArgs(const FakeServer& host) const {
    return {"login", "--email", "a@b.c", "--password-stdin", "--host", host.url()};
  }
};

// ---- a wrapper that does its work within the limit changes nothing ----

struct wrapperKind {
  std::string name;
  std::string body;  // the wrapper script; LOG names a file it may write
  bool prompts = false;  // asks on the terminal, answered there
};

std::ostream& operator<<(std::ostream& os, const wrapperKind& k) { return os << k.name; }

const wrapperKind kWrappers[] = {
    {"Exec", R"(exec "$REAL" "$@")"},
    {"ShellWithoutExec", R"("$REAL" "$@")"},
    {"PythonSubprocess",
     R"(exec python3 -c 'import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:]).returncode)' "$REAL" "$@")"},
    {"LoggerThroughTee", R"(export REAL LOG
exec /bin/bash -c 'exec > >(tee -a "$LOG"); exec "$REAL" "$@"' bash "$@")"},
    {"LoggerThatStartsLate", R"(export REAL LOG
exec /bin/bash -c 'exec > >(sleep 0.3; exec tee -a "$LOG"); exec "$REAL" "$@"' bash "$@")"},
    {"AnswerFromABackgroundJob", R"(exec 3<&0
{ sleep 0.3; exec "$REAL" "$@" <&3 3<&-; } &
exit 0)"},
    {"IdleJobWithItsOutputElsewhere", R"("$REAL" "$@"
answered=$?
( sleep 1 ) </dev/null >/dev/null 2>&1 &
exit $answered)"},
    {"IdleJobHoldingTheOutput", R"("$REAL" "$@"
answered=$?
( sleep 1 ) &
exit $answered)"},
    {"PromptOnTheTerminal", kTerminalPromptWrapper, true},
    {"ThreadPastItsMainThread", R"(case "$1" in store|clear) exec "$LONE_THREAD" 0.3 "$REAL" "$@" ;; esac
exec "$REAL" "$@")"},
    {"DoubleForkInTheGroup", R"(exec 3<&0
( ( exec "$REAL" "$@" <&3 3<&- ) & )
exit 0)"},
};

struct wrapperTable : twoHostKeyring, ::testing::WithParamInterface<wrapperKind> {
  struct step {
    std::vector<std::string> args;
    std::optional<std::string> stdinData;
  };
  // Every command that reads, stores, copies or clears a keyring entry.
  std::vector<step> steps() const {
    std::vector<std::string> loginSource = loginArgs(server);
    loginSource.insert(loginSource.begin(), {"--profile", "src"});
    return {
        {loginSource, "pw"},
        {{"--profile", "src", "whoami"}, {}},
        {{"--profile", "src", "status"}, {}},
        {{"--profile", "src", "api", "/api/v1/probe"}, {}},
        {{"profiles", "use", "src"}, {}},
        {{"logout"}, {}},
        {loginArgs(hostB), "pw"},
        {{"logout"}, {}},
    };
  }
  // Runs one step; a prompting wrapper runs on a terminal, each of its
  // prompts answered.
  RunResult runStep(const step& s, bool prompts) {
    if (!prompts) return run(s.args, s.stdinData);
    PtyOptions opts = corviPtyOptions(sandbox, options(s.args, s.stdinData));
    opts.stdinIsTerminal = false;
    opts.stdoutIsTerminal = false;
    opts.stderrIsTerminal = false;
    PtySession session(opts);
    while (session.expect("Keyring password: ", 15s)) session.send("open\n");
    return session.wait();
  }
  // What each step printed and left: exit status, output, keyring
  // entries, config.json and the revocations each host got so far.
  std::string transcript(bool prompts) {
    removeAll(configDir());
    tools.removeKeyringSecret(kWrappedDefault);
    tools.removeKeyringSecret(kWrappedSource);
    server.clearRequests();
    hostB.clearRequests();
    // Times of the run itself are no part of what a wrapper may change.
    static const std::regex stamp(R"("updatedAt":\s*"[^"]*"|Updated: \S+)");
    std::string log;
    for (const step& s : steps()) {
      RunResult r = runStep(s, prompts);
      log += "$ corvi";
      for (const auto& arg : s.args) log += " " + arg;
      log += "\nexit " + std::to_string(r.exitCode) + "\nout: " + std::regex_replace(r.out, stamp, "T") +
             "\nerr: " + r.err + "\n";
      log += "keyring: default=" + tools.keyringSecret(kWrappedDefault).value_or("-") +
             " src=" + tools.keyringSecret(kWrappedSource).value_or("-") + "\n";
      log += "config: " + std::regex_replace(readConfig().value_or("-"), stamp, "T") + "\n";
      log += "revoked: A";
      for (const auto& body : revoked(server)) log += " " + body;
      log += ", B";
      for (const auto& body : revoked(hostB)) log += " " + body;
      log += "\n";
    }
    return log;
  }
};

// The same commands give the same lines, exit statuses, keyring entries,
// config.json and revocations behind each wrapper as with secret-tool
// itself: a lookup's answer is all its output, however late a logger or
// job passes it on; what a wrapper leaves idle is no part of the call.
TEST_P(wrapperTable, AWrapperThatDoesItsWorkInTimeChangesNothing) {
  const std::string plain = transcript(false);
  ASSERT_NE(plain.find("Logged out profile default"), std::string::npos) << plain;
  env["LOG"] = sandbox.path("keyring.log");
  tools.wrapSecretTool(GetParam().body);
  EXPECT_EQ(transcript(GetParam().prompts), plain);
}

INSTANTIATE_TEST_SUITE_P(Wrappers, wrapperTable, ::testing::ValuesIn(kWrappers),
                         [](const ::testing::TestParamInfo<wrapperKind>& info) { return info.param.name; });

// ---- a keyring call at a terminal, under an interactive shell ----

enum class atThePrompt { ctrlC, ctrlZThenFg, limit, killUnderSh };

struct terminalCase {
  std::string name;
  bool login;  // else whoami
  atThePrompt action;
  std::string status;  // what the shell's $? says after it
  bool stored;         // login: the new session is stored, else revoked (or, killed, left alone)
  std::string said{};  // a line the run shows
  const char* wrapper = kTerminalPromptWrapper;
};

// A prompt that, as a line editor does, handles Ctrl-Z itself: it takes a
// moment to tidy up before it stops. Until it has stopped it is still the
// terminal's job, and may still read what is typed.
constexpr const char* kPromptThatStopsItselfWrapper = R"([ -z "${PID_NOTE-}" ] || echo "$PPID $$" >"$PID_NOTE"
exec python3 -c '
import os, signal, sys, termios, time
tty = os.open("/dev/tty", os.O_RDWR)
shown = termios.tcgetattr(tty)
hidden = list(shown)
hidden[3] &= ~termios.ECHO
def suspend(sig, frame):
    time.sleep(0.5)
    signal.signal(signal.SIGTSTP, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTSTP)
    signal.signal(signal.SIGTSTP, suspend)
signal.signal(signal.SIGTSTP, suspend)
termios.tcsetattr(tty, termios.TCSANOW, hidden)
os.write(tty, b"Keyring password: ")
answer = b""
while not answer.endswith(b"\n"):
    answer += os.read(tty, 1)
termios.tcsetattr(tty, termios.TCSANOW, shown)
os.write(tty, b"\n")
if answer != b"open\n":
    sys.exit(1)
os.execv(sys.argv[1], sys.argv[1:])
' "$REAL" "$@")";

std::ostream& operator<<(std::ostream& os, const terminalCase& c) { return os << c.name; }

const terminalCase kTerminalCases[] = {
    {"WhoamiCtrlC", false, atThePrompt::ctrlC, "130", false},
    {"LoginCtrlC", true, atThePrompt::ctrlC, "130", false},
    {"LoginCtrlZThenFg", true, atThePrompt::ctrlZThenFg, "0", true},
    {"LoginCtrlZAtAPromptThatStopsItselfThenFg", true, atThePrompt::ctrlZThenFg, "0", true, "",
     kPromptThatStopsItselfWrapper},
    {"LoginLimit", true, atThePrompt::limit, "1", false,
     "fatal: secret-tool store failed\r\nhint: secret-tool gave no answer within its 5-second limit (an unlock "
     "prompt nobody answered, say); unlock the keyring and run the command again\r\n"},
    {"LoginKilledUnderSh", true, atThePrompt::killUnderSh, "137", false},
};

struct terminalJob : twoHostKeyring, ::testing::WithParamInterface<terminalCase> {
  // Whether process `pid` has ended (gone, or a zombie), within ten seconds.
  static bool ended(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
      if (!stat || stat->find(") Z ") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A wrapper asks for an unlock password, echo off, and the user answers
// with Ctrl-C, Ctrl-Z (then `fg` and the password), nothing (the call's
// 5-second limit), or another terminal's `kill -9` of corvi run by `sh -c`.
// corvi ends as the key would have ended it had it had the terminal (an
// interrupted login revokes first), and the shell gets back its terminal,
// in its foreground and echoing.
TEST_P(terminalJob, TheShellGetsItsTerminalBackAsItGaveIt) {
  const terminalCase& c = GetParam();
  removeAll(configDir());
  writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
              R"(","tokenSha256":")" + sha256Hex("a-tok") + R"("}}})");
  tools.putKeyringSecret(kWrappedDefault, "a-tok");
  const std::string before = readConfig().value_or("");
  tools.wrapSecretTool(c.wrapper);
  const std::string pidNote = sandbox.path("corvi.pid");
  RunOptions shell = options({"--norc", "--noprofile", "--noediting", "-i"}, std::nullopt,
                             {{"PS1", "PROMPT> "}, {"HISTFILE", "/dev/null"}, {"PID_NOTE", pidNote}, {"NO_COLOR", "1"}});
  shell.program = "/bin/bash";
  PtySession bash(corviPtyOptions(sandbox, shell));
  ASSERT_TRUE(bash.expect("PROMPT> "));
  const pid_t shellGroup = bash.foregroundGroup();

  std::string line = corviBinary() + (c.login ? " login --email a@b.c --password-stdin --host " + server.url() +
                                                     " <<<pw"
                                               : " whoami");
  if (c.action == atThePrompt::killUnderSh) line = "/bin/sh -c '\"$0\" \"$@\"; exit $?' " + line;
  bash.send(line + "\n");
  ASSERT_TRUE(bash.expect("Keyring password: ")) << bash.terminalOutput();
  ASSERT_TRUE(bash.waitForEcho(false));
  pid_t corviPid = 0, wrapperPid = 0;
  std::istringstream(readFile(pidNote).value_or("")) >> corviPid >> wrapperPid;
  ASSERT_GT(wrapperPid, 0);
  // corvi's keeper of the call leads its process group.
  const pid_t keeperPid = ::getpgid(wrapperPid);
  ASSERT_GT(keeperPid, 0);
  switch (c.action) {
    case atThePrompt::ctrlC:
      bash.send("\x03");
      break;
    case atThePrompt::ctrlZThenFg:
      bash.send("\x1a");
      ASSERT_TRUE(bash.expect("Stopped")) << bash.terminalOutput();
      ASSERT_TRUE(bash.expect("PROMPT> ")) << bash.terminalOutput();
      EXPECT_EQ(bash.foregroundGroup(), shellGroup);
      EXPECT_TRUE(bash.echoes()) << "the stopped call's modes stayed";
      bash.send("fg\n");
      // The call has the terminal again, with the modes it set.
      ASSERT_TRUE(bash.waitForEcho(false)) << bash.terminalOutput();
      bash.send("open\n");
      break;
    case atThePrompt::limit:
      break;
    case atThePrompt::killUnderSh:
      ::kill(corviPid, SIGKILL);
      break;
  }
  ASSERT_TRUE(bash.expect("PROMPT> ", 20s)) << bash.terminalOutput();
  // The shell takes the terminal back once `sh` has seen corvi end, which
  // may come before the kernel has ended the wrapper that corvi's end
  // killed: what is typed then is the wrapper's. The user types later.
  EXPECT_TRUE(ended(wrapperPid)) << "the call outlived the run";
  // Killed, corvi leaves the terminal to its keeper, which ends after it
  // has put the modes back; the kernel may end the wrapper before that.
  EXPECT_TRUE(ended(keeperPid)) << "the keeper outlived the run";
  EXPECT_EQ(bash.foregroundGroup(), shellGroup) << bash.terminalOutput();
  EXPECT_TRUE(bash.echoes()) << "the terminal was left without echo";
  bash.send("echo \"status=$?\"\n");
  EXPECT_TRUE(bash.expect("status=" + c.status + "\r\n")) << bash.terminalOutput();
  bash.send("exit\n");
  RunResult shellEnd = bash.wait();
  EXPECT_EQ(shellEnd.terminal.find("Session: not available"), std::string::npos) << shellEnd.terminal;
  EXPECT_NE(shellEnd.terminal.find(c.said), std::string::npos) << shellEnd.terminal;

  EXPECT_EQ(tools.keyringSecret(kWrappedDefault), c.stored ? "a-new" : "a-tok");
  if (c.stored) {
    EXPECT_NE(shellEnd.terminal.find("Logged in"), std::string::npos) << shellEnd.terminal;
    EXPECT_NE(readConfig().value_or("").find(sha256Hex("a-new")), std::string::npos);
    EXPECT_TRUE(revoked(server).empty());
  } else {
    EXPECT_EQ(readConfig().value_or(""), before);
    // A login revokes the session it could not store, but for SIGKILL,
    // after which nothing of it runs.
    const bool revokes = c.login && c.action != atThePrompt::killUnderSh;
    EXPECT_EQ(revoked(server),
              revokes ? std::vector<std::string>{R"({"sessionToken":"a-new"})"} : std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, terminalJob, ::testing::ValuesIn(kTerminalCases),
                         [](const ::testing::TestParamInfo<terminalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvi::testsupport
