#include "base/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"

namespace corvi::base {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = makeTempDir("", "corvi-proc-*");
    ASSERT_TRUE(dir.ok()) << dir.err().message();
    dir_ = *dir;
  }
  void TearDown() override { EXPECT_FALSE(removeAll(dir_)); }

  // A shell script in the temp directory; returns its path.
  std::string script(const std::string& name, const std::string& body) {
    std::string p = joinPath(dir_, name);
    EXPECT_FALSE(createExclusive(p, "#!/bin/sh\n" + body + "\n", 0755));
    return p;
  }

  static void killBackground(const std::string& pidFile) {
    auto pid = readFile(pidFile);
    ASSERT_TRUE(pid.ok());
    ::kill(std::stoi(*pid), SIGKILL);
  }

  std::string dir_;
};

class FailingWriter final : public Writer {
 public:
  Error write(std::string_view) override { return err; }
  Error err = newError("sink full");
};

TEST_F(ProcessTest, StdinFedAndOutputsSeparated) {
  StringWriter out, err;
  ProcessSpec spec{script("t", "cat; echo to-err >&2"), {}, "hello\n", &out, &err, {}};
  ASSERT_FALSE(runProcess(Context::background(), spec));
  EXPECT_EQ(out.str(), "hello\n");
  EXPECT_EQ(err.str(), "to-err\n");
}

TEST_F(ProcessTest, ArgumentsAndEnvironmentPassedWithoutShell) {
  StringWriter out;
  ProcessSpec spec{script("t", "printf '%s|' \"$@\"; printf '%s' \"$FOO\""),
                   {"a b", "$HOME", ";"},
                   std::nullopt,
                   &out,
                   nullptr,
                   {"FOO=bar"}};
  ASSERT_FALSE(runProcess(Context::background(), spec));
  EXPECT_EQ(out.str(), "a b|$HOME|;|bar");
}

// Our session token and store key never reach a child, whether it inherits
// our environment or is given one.
TEST_F(ProcessTest, ChildEnvironmentWithholdsSecrets) {
  struct envCase {
    const char* name;
    std::vector<std::string> specEnv;
  };
  const envCase cases[] = {
      {"inherited", {}},
      {"given", {"CORVI_TOKEN=tok", "CORVI_STORE_KEY=key", "CORVI_TOKENS=keep", "KEEP=1", "CORVI_TOKEN"}},
  };
  ::setenv("CORVI_TOKEN", "tok", 1);
  ::setenv("CORVI_STORE_KEY", "key", 1);
  ::setenv("CORVI_TOKENS", "keep", 1);
  ::setenv("KEEP", "1", 1);
  std::string printer = script("printenv", "exec /usr/bin/env");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = captureOutput(Context::background(), {printer, {}, {}, nullptr, nullptr, c.specEnv});
    ASSERT_TRUE(got.ok()) << got.err().message();
    std::string env = "\n" + *got;
    EXPECT_EQ(env.find("\nCORVI_TOKEN="), std::string::npos) << env;
    EXPECT_EQ(env.find("\nCORVI_TOKEN\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("\nCORVI_STORE_KEY="), std::string::npos) << env;
    EXPECT_NE(env.find("\nCORVI_TOKENS=keep\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nKEEP=1\n"), std::string::npos) << env;
  }
  for (const char* name : {"CORVI_TOKEN", "CORVI_STORE_KEY", "CORVI_TOKENS", "KEEP"}) ::unsetenv(name);
}

TEST_F(ProcessTest, StdinNotConnectedReadsEndOfInput) {
  auto got = captureOutput(Context::background(),
                           {script("t", "if read x; then echo got; else echo eof; fi"), {}, {}, nullptr, nullptr, {}});
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, "eof\n");
}

TEST_F(ProcessTest, ExitStatusAndSignals) {
  struct Case {
    const char* body;
    const char* message;
    int code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 3", "exit status 3", 3, std::nullopt},
      {"exit 255", "exit status 255", 255, std::nullopt},
      {"exit 86", "exit status 86", 86, std::nullopt},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -HUP $$", "signal: hangup", -1, SIGHUP},
  };
  for (const auto& c : cases) {
    Error err = runProcess(Context::background(), {script("t", c.body), {}, {}, nullptr, nullptr, {}});
    ASSERT_TRUE(err) << c.body;
    const auto* exit = as<ExitStatusError>(err);
    ASSERT_NE(exit, nullptr) << c.body;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(exit->exitCode(), c.code);
    EXPECT_EQ(exit->signal(), c.signal);
    ASSERT_FALSE(removeFile(joinPath(dir_, "t")));
  }
}

TEST_F(ProcessTest, KilledWhenDeadlinePasses) {
  StringWriter out;
  std::string p = script("t", "echo started; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  Error err = runProcess(Context::background().withTimeout(200ms), {p, {}, {}, &out, nullptr, {}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: killed");
  ASSERT_NE(as<ExitStatusError>(err), nullptr);
  EXPECT_EQ(as<ExitStatusError>(err)->exitCode(), -1);
  EXPECT_EQ(out.str(), "started\n");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ProcessTest, GrandchildHoldingPipeDoesNotOutliveDeadline) {
  StringWriter out;
  std::string pidFile = joinPath(dir_, "bg.pid");
  std::string p = script("t", "sleep 30 & echo $! >" + pidFile + "; echo bg");
  auto start = std::chrono::steady_clock::now();
  // Long enough for the child itself to finish on a busy machine.
  Error err = runProcess(Context::background().withTimeout(2s), {p, {}, {}, &out, nullptr, {}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(err) << "the child itself exited with 0 before the deadline";
  EXPECT_EQ(out.str(), "bg\n");
  killBackground(pidFile);
}

// A child in a group of its own is out of reach of a terminal's Ctrl-C to
// ours; at the deadline the whole group goes, a grandchild included.
TEST_F(ProcessTest, OwnProcessGroupIsKilledWholeAtTheDeadline) {
  StringWriter out;
  std::string pidFile = joinPath(dir_, "bg.pid");
  std::string p = script("t", "sleep 30 & echo $! >" + pidFile + "; echo $$ $(cut -d' ' -f5 /proc/$$/stat); wait");
  ProcessSpec spec{p, {}, {}, &out, nullptr, {}};
  spec.ownProcessGroup = true;
  Error err = runProcess(Context::background().withTimeout(500ms), spec);
  EXPECT_EQ(err.message(), "signal: killed");
  auto ids = split(trimSpace(out.str()), " ");
  ASSERT_EQ(ids.size(), 2u) << out.str();
  EXPECT_EQ(ids[0], ids[1]) << "the child leads a group of its own";
  EXPECT_NE(std::stoi(ids[1]), ::getpgrp());
  auto grandchild = readFile(pidFile);
  ASSERT_TRUE(grandchild.ok());
  const std::string stat = "/proc/" + trimSpace(*grandchild) + "/stat";
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto state = readFile(stat);
    gone = !state.ok() || state->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the grandchild outlived the deadline";
  if (!gone) killBackground(pidFile);
}

TEST_F(ProcessTest, ExpiredContextStartsNothing) {
  std::string marker = joinPath(dir_, "ran");
  std::string p = script("t", "touch " + marker);
  auto ctx = Context::background().withTimeout(-1s);
  Error err = runProcess(ctx, {p, {}, {}, nullptr, nullptr, {}});
  EXPECT_TRUE(is(err, errDeadlineExceeded()));
  EXPECT_TRUE(isNotExist(lstatPath(marker).err()));
}

TEST_F(ProcessTest, LargeOutputsOnBothPipesDoNotDeadlock) {
  const std::string input(2 << 20, 'i');
  StringWriter out, err;
  // The child fills stderr before reading any input.
  ProcessSpec spec{script("t", "head -c 1000000 /dev/zero >&2; cat; head -c 1000000 /dev/zero >&2"),
                   {}, input, &out, &err, {}};
  ASSERT_FALSE(runProcess(Context::background().withTimeout(20s), spec));
  EXPECT_EQ(out.str().size(), input.size());
  EXPECT_EQ(out.str(), input);
  EXPECT_EQ(err.str().size(), 2000000u);
}

TEST_F(ProcessTest, ChildIgnoringLargeInputDoesNotBreakUs) {
  const std::string input(4 << 20, 'x');
  Error err = runProcess(Context::background().withTimeout(20s),
                         {script("t", "exit 0"), {}, input, nullptr, nullptr, {}});
  EXPECT_FALSE(err) << err.message();
}

TEST_F(ProcessTest, WriterWithDescriptorGetsItDirectly) {
  std::string file = joinPath(dir_, "out.txt");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FdWriter out(fd);
  std::string pidFile = joinPath(dir_, "bg.pid");
  // The background child keeps the descriptor; no pipe of ours waits for it.
  Error err = runProcess(
      Context::background(),
      {script("t", "echo direct; sleep 30 & echo $! >" + pidFile), {}, {}, &out, nullptr, {}});
  ::close(fd);
  killBackground(pidFile);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(*readFile(file), "direct\n");
}

TEST_F(ProcessTest, WriterErrorReturnedWhenChildSucceeds) {
  FailingWriter sink;
  Error err = runProcess(Context::background(),
                         {script("t", "head -c 300000 /dev/zero"), {}, {}, &sink, nullptr, {}});
  EXPECT_TRUE(is(err, sink.err));
}

TEST_F(ProcessTest, StartFailures) {
  Error missing = runProcess(Context::background(), {dir_ + "/nope", {}, {}, nullptr, nullptr, {}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "fork/exec " + dir_ + "/nope: no such file or directory");
  EXPECT_EQ(as<ExitStatusError>(missing), nullptr);
  EXPECT_TRUE(isNotExist(missing));

  Error notOnPath = runProcess(Context::background(),
                               {"corvi-no-such-program-xyz", {}, {}, nullptr, nullptr, {}});
  EXPECT_EQ(notOnPath.message(),
            "exec: \"corvi-no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_TRUE(is(notOnPath, errExecNotFound()));
}

TEST_F(ProcessTest, LookPath) {
  script("tool", "true");
  ASSERT_FALSE(createExclusive(joinPath(dir_, "plain"), "", 0644));
  ASSERT_FALSE(mkdirAll(joinPath(dir_, "adir"), 0700));
  std::string empty = joinPath(dir_, "empty");
  ASSERT_FALSE(mkdirAll(empty, 0700));

  struct Case {
    std::string name, path, want, error;
  };
  const std::vector<Case> cases = {
      {"tool", empty + ":" + dir_ + "/", dir_ + "/tool", ""},
      {"tool", empty, "", "exec: \"tool\": executable file not found in $PATH"},
      {"tool", "", "", "exec: \"tool\": executable file not found in $PATH"},
      {"plain", dir_, "", "exec: \"plain\": executable file not found in $PATH"},
      {"adir", dir_, "", "exec: \"adir\": executable file not found in $PATH"},
      {dir_ + "/tool", "", dir_ + "/tool", ""},
      {dir_ + "/plain", "", "", "exec: \"" + dir_ + "/plain\": permission denied"},
      {dir_ + "/adir", "", "", "exec: \"" + dir_ + "/adir\": is a directory"},
      {dir_ + "/nope", "", "",
       "exec: \"" + dir_ + "/nope\": stat " + dir_ + "/nope: no such file or directory"},
  };
  for (const auto& c : cases) {
    if (::geteuid() == 0 && c.name.ends_with("plain")) continue;  // root may execute anything
    auto got = lookPath(c.name, [&](std::string_view key) {
      return key == "PATH" ? c.path : std::string();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.err().message(), c.error);
    }
  }
}

TEST_F(ProcessTest, LookPathRefusesRelativeHit) {
  script("tool", "true");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto got = lookPath("tool", [](std::string_view) { return std::string(":/nonexistent"); });
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.err(), errExecDot()));
}

// With no PATH, or an empty one, there is no directory to search, not even
// the working one; an empty entry among others is the working directory,
// where a hit is found but refused. Either way the program never runs.
TEST_F(ProcessTest, LookPathInADirectoryHoldingTheProgram) {
  const std::string ran = joinPath(dir_, "ran");
  script("tool", "touch '" + ran + "'");
  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  const std::string dot = "exec: \"tool\": cannot run executable found relative to current directory";
  struct Case {
    std::optional<std::string> path;  // nullopt: unset
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, notFound}, {"", notFound},        {":", dot},
      {"/nonexistent", notFound}, {"/nonexistent:", dot}, {"::/nonexistent", dot},
  };

  // The process's PATH and working directory, changed for runProcess and
  // restored however the test ends.
  struct Restore {
    std::optional<std::string> path;
    std::string cwd;
    Restore() {
      if (const char* v = std::getenv("PATH")) path = v;
      char buf[4096];
      if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
    }
    ~Restore() {
      if (path) {
        ::setenv("PATH", path->c_str(), 1);
      } else {
        ::unsetenv("PATH");
      }
      if (!cwd.empty()) { EXPECT_EQ(::chdir(cwd.c_str()), 0); }
    }
  } restore;
  ASSERT_FALSE(restore.cwd.empty());
  ASSERT_EQ(::chdir(dir_.c_str()), 0);

  for (const auto& c : cases) {
    const std::string label = c.path ? "PATH=\"" + *c.path + "\"" : "PATH unset";
    auto got = lookPath("tool", [&](std::string_view key) {
      return key == "PATH" ? c.path.value_or("") : std::string();
    });
    ASSERT_FALSE(got.ok()) << label << ": " << *got;
    EXPECT_EQ(got.err().message(), c.error) << label;

    if (c.path) {
      ::setenv("PATH", c.path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    Error err = runProcess(Context::background(), {"tool", {}, {}, nullptr, nullptr, {}});
    EXPECT_EQ(err.message(), c.error) << label;
    EXPECT_FALSE(statPath(ran).ok()) << label << ": the program ran";
  }
  // A search without a way to read the environment has no PATH either.
  auto none = lookPath("tool", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().message(), notFound);
}

// What we were started ignoring (nohup) a child ignores too; a signal we
// ignore or catch ourselves it gets back at its default.
TEST_F(ProcessTest, AChildIgnoresOnlyWhatWeWereStartedIgnoring) {
  struct sigaction ignore{}, catcher{}, saved[3]{};
  ignore.sa_handler = SIG_IGN;
  catcher.sa_handler = [](int) {};
  const int sigs[] = {SIGHUP, SIGUSR1, SIGUSR2};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(sigs[i], nullptr, &saved[i]), 0);
  ::sigaction(SIGHUP, &ignore, nullptr);
  ignoreSignal(SIGUSR1);
  ::sigaction(SIGUSR2, &catcher, nullptr);
  auto got = captureOutput(Context::background(),
                           {script("t", "exec grep '^SigIgn:' /proc/self/status"), {}, {}, nullptr, nullptr, {}});
  for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &saved[i], nullptr);
  ASSERT_TRUE(got.ok()) << got.err().message();
  const unsigned long long ignored = std::stoull(trimSpace(got->substr(got->find(':') + 1)), nullptr, 16);
  auto bit = [&](int sig) { return (ignored >> (sig - 1)) & 1; };
  EXPECT_EQ(bit(SIGHUP), 1u);
  EXPECT_EQ(bit(SIGUSR1), 0u);
  EXPECT_EQ(bit(SIGUSR2), 0u);
}

// CPU time this process has used so far.
std::chrono::microseconds cpuUsed() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// Where SIGCHLD is ignored the kernel reaps the child itself: waitpid
// never gives it, while its pidfd stays readable. The wait ends all the
// same, without spinning, and once the leader is gone its group is never
// signalled: the number may be another process's by then.
TEST_F(ProcessTest, AChildReapedBehindOurBackEndsTheWaitAndItsGroupIsLeftAlone) {
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  const std::string pidFile = joinPath(dir_, "bg.pid");
  struct reapCase {
    std::string name;
    std::string body;
    bool ownGroup;
    std::chrono::milliseconds deadline;
  };
  const reapCase cases[] = {
      {"exits at once", "exit 3", false, 10000ms},
      {"killed at its deadline", "exec sleep 30", false, 300ms},
      {"group killed at its deadline", "exec sleep 30", true, 300ms},
      // The leader is gone; the grandchild of its group holds the output
      // open until the deadline, and must outlive it.
      {"a grandchild of a reaped leader", "sleep 30 & echo $! >" + pidFile, true, 600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(pidFile);
    StringWriter out;
    ProcessSpec spec{script("t", c.body), {}, {}, &out, nullptr, {}};
    spec.ownProcessGroup = c.ownGroup;
    const auto cpuBefore = cpuUsed();
    const auto start = std::chrono::steady_clock::now();
    Error err = runProcess(Context::background().withTimeout(c.deadline), spec);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(cpuUsed() - cpuBefore, 200ms) << "the wait spun";
    EXPECT_LT(took, 5s);
    EXPECT_EQ(err.message(), "wait: no child processes");
    if (auto grandchild = readFile(pidFile); grandchild.ok()) {
      const pid_t pid = std::stoi(trimSpace(*grandchild));
      EXPECT_EQ(::kill(pid, 0), 0) << "the reaped leader's group was signalled";
      ::kill(pid, SIGKILL);
    }
    ASSERT_FALSE(removeFile(joinPath(dir_, "t")));
  }
  ::sigaction(SIGCHLD, &saved, nullptr);
}

// Started with SIGCHLD ignored (a Perl or Python parent's SIG_IGN), we put
// it back to its default for ourselves, so a child's status is ours to
// read; the child still starts ignoring it. In a process of its own: the
// rule holds for the rest of a process's life.
TEST_F(ProcessTest, StartedIgnoringSIGCHLDWeStillWaitForOurChildren) {
  const std::string exits3 = script("t", "exit 3");
  EXPECT_EXIT(
      {
        ::signal(SIGCHLD, SIG_IGN);
        waitForOwnChildren();
        struct sigaction now{};
        ::sigaction(SIGCHLD, nullptr, &now);
        Error status = runProcess(Context::background(), {exits3, {}, {}, nullptr, nullptr, {}});
        // Not a shell: one resets SIGCHLD for itself.
        auto line = captureOutput(Context::background(),
                                  {"/bin/grep", {"^SigIgn:", "/proc/self/status"}, {}, nullptr, nullptr, {}});
        const std::string text = line.ok() ? *line : line.err().message();
        const unsigned long long ignored =
            text.find(':') == std::string::npos ? 0 : std::stoull(trimSpace(text.substr(text.find(':') + 1)), nullptr, 16);
        const bool ok = now.sa_handler == SIG_DFL && status.message() == "exit status 3" &&
                        ((ignored >> (SIGCHLD - 1)) & 1) == 1;
        std::fprintf(stderr, "default=%d status=%s child: %s\n", now.sa_handler == SIG_DFL, status.message().c_str(),
                     text.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whether process `pid` has ended (a zombie nobody reaped yet counts).
bool ended(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.ok() || stat->find(") Z ") != std::string::npos;
}

// A child that kills us (SIGKILL, nothing of ours runs after it) and then
// goes on: with endsWithUs it ends with us, without it it runs on. Either
// way the lock it shares stays held until it has ended, and no later
// holder gets it before.
TEST_F(ProcessTest, AChildThatOutlivesUsEndsWithUsOrHoldsTheLockItShares) {
  const std::string pidFile = joinPath(dir_, "child.pid");
  const std::string lockPath = joinPath(dir_, "x.lock");
  const std::string marker = joinPath(dir_, "late");
  struct outliveCase {
    std::string name;
    bool endsWithUs;
    bool sharesLock;
  };
  const outliveCase cases[] = {
      {"ends with us", true, false},
      {"ends with us, the lock shared", true, true},
      {"runs on, the lock shared", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(pidFile);
    (void)removeFile(marker);
    const std::string child = script("t", "echo $$ >" + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                                              "; kill -KILL $PPID; sleep 1; echo late >" + marker);
    auto runUntilKilled = [&] {
      auto lock = lockFile(lockPath, 0600);
      ProcessSpec spec{child, {}, {}, nullptr, nullptr, {}};
      spec.endsWithUs = c.endsWithUs;
      spec.sharedLock = c.sharesLock && lock.ok() ? lock->fd() : -1;
      (void)runProcess(Context::background(), spec);
      std::_Exit(3);
    };
    EXPECT_EXIT(runUntilKilled(), ::testing::KilledBySignal(SIGKILL), "");
    auto pid = readFile(pidFile);
    ASSERT_TRUE(pid.ok()) << "the child never started";
    const pid_t childPid = std::stoi(trimSpace(*pid));
    if (c.endsWithUs) {
      bool gone = false;
      for (int i = 0; i < 500 && !(gone = ended(childPid)); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(gone) << "the child outlived us";
    }
    // Taken once every holder has let go: the child, if it ran on, is done.
    auto next = lockFile(lockPath, 0600);
    ASSERT_TRUE(next.ok()) << next.err().message();
    EXPECT_EQ(lstatPath(marker).ok(), !c.endsWithUs);
    ASSERT_FALSE(removeFile(joinPath(dir_, "t")));
  }
}

// A shared lock is the one descriptor of ours a child gets beside its
// standard streams, at its own number; without it, it gets none.
TEST_F(ProcessTest, ASharedLockIsTheOnlyDescriptorBesideTheStreams) {
  auto lock = lockFile(joinPath(dir_, "x.lock"), 0600);
  ASSERT_TRUE(lock.ok()) << lock.err().message();
  const int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);  // not close-on-exec
  ASSERT_GE(other, 0);
  // What the program the child runs was started with; ls adds only the
  // directory it lists.
  const std::string lister = script("t", "LC_ALL=C exec ls -l /proc/self/fd");
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "not shared");
    ProcessSpec spec{lister, {}, {}, nullptr, nullptr, {}};
    spec.sharedLock = shared ? lock->fd() : -1;
    auto listed = captureOutput(Context::background(), spec);
    ASSERT_TRUE(listed.ok()) << listed.err().message();
    std::vector<std::string> beyondStreams;
    for (const auto& line : split(*listed, "\n")) {
      const auto arrow = line.find(" -> ");
      if (arrow == std::string::npos || line.ends_with("/fd")) continue;
      const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
      if (std::stoi(fd) > 2) beyondStreams.push_back(fd + " " + line.substr(line.rfind('/') + 1));
    }
    std::vector<std::string> want;
    if (shared) want.push_back(std::to_string(lock->fd()) + " x.lock");
    EXPECT_EQ(beyondStreams, want) << *listed;
  }
  ::close(other);
}

// A lock shared with a child stays with what the child left running with
// the descriptor (a wrapper's program in a session of its own) after we let
// go of ours, until that has ended: whoever takes the lock next waits for it.
TEST_F(ProcessTest, ALockWeLetGoOfStaysWithWhatAChildLeftHoldingItUntilItEnds) {
  const std::string lockPath = joinPath(dir_, "x.lock");
  const std::string pidFile = joinPath(dir_, "left.pid");
  auto lock = lockFile(lockPath, 0600);
  ASSERT_TRUE(lock.ok()) << lock.err().message();
  ProcessSpec spec{script("t", "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $! >" + pidFile), {}, {}, nullptr,
                   nullptr, {}};
  spec.sharedLock = lock->fd();
  ASSERT_FALSE(runProcess(Context::background(), spec));
  auto left = readFile(pidFile);
  ASSERT_TRUE(left.ok());
  const pid_t leftPid = std::stoi(trimSpace(*left));
  const int other = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  *lock = FileLock();
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "let go of while what the child left still holds it";
  ::kill(leftPid, SIGKILL);
  bool taken = false;
  for (int i = 0; i < 500 && !(taken = ::flock(other, LOCK_EX | LOCK_NB) == 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(taken) << "still held once what held it has ended";
  ::close(other);
}

// A call that is its whole process group is over once its first process
// has exited and nothing else of the group runs; past the deadline all of
// the group goes and the call fails, an exit 0 included (which alone says
// that what was ended may have done its part). What left the group, and a
// member that ProcessSpec::staysBehind keeps, is neither waited for nor ended.
TEST_F(ProcessTest, AWholeGroupCallEndsWithEverythingLeftInItsGroup) {
  const std::string pidFile = joinPath(dir_, "job.pid");
  const std::string marker = joinPath(dir_, "done");
  const std::string quiet = " </dev/null >/dev/null 2>&1 & echo $! >" + pidFile;
  struct groupCase {
    std::string name;
    std::string body;
    std::chrono::milliseconds deadline;
    std::string err;       // "" for success
    bool jobEndsWithCall;  // the job has ended when the call returns
    bool marked;           // the job wrote its marker before the call returned
    bool staysBehind = false;
    bool cut = false;  // the first process answered 0, the rest was ended
  };
  const groupCase cases[] = {
      {"a job done within the deadline", "(sleep 0.3; touch " + marker + ")" + quiet + "; exit 0", 5000ms, "", true,
       true},
      {"a job past the deadline", "(sleep 30; touch " + marker + ")" + quiet + "; exit 0", 500ms,
       "context deadline exceeded", true, false, false, true},
      {"a job and its first process past the deadline", "sleep 30" + quiet + "; exec sleep 30", 500ms,
       "signal: killed", true, false},
      {"a job that failed first", "sleep 30" + quiet + "; exit 3", 500ms, "exit status 3", true, false},
      {"a job in a session of its own", "setsid sleep 30" + quiet + "; exit 0", 5000ms, "", false, false},
      {"a job left behind on purpose", "sleep 30" + quiet + "; exit 0", 5000ms, "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(pidFile);
    (void)removeFile(marker);
    ProcessSpec spec{script("t", c.body), {}, {}, nullptr, nullptr, {}};
    spec.wholeGroup = true;
    if (c.staysBehind) {
      spec.staysBehind = [&](int pid) {
        auto job = readFile(pidFile);
        return job.ok() && std::stoi(trimSpace(*job)) == pid;
      };
    }
    const auto start = std::chrono::steady_clock::now();
    Error err = runProcess(Context::background().withTimeout(c.deadline), spec);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err ? err.message() : "", c.err);
    EXPECT_EQ(as<GroupCutError>(err) != nullptr, c.cut);
    EXPECT_EQ(lstatPath(marker).ok(), c.marked);
    EXPECT_LT(took, c.deadline + 3s);
    if (c.err.empty() && !c.jobEndsWithCall) {
      EXPECT_LT(took, 2s) << "waited for what is not the call's";
    }
    auto job = readFile(pidFile);
    ASSERT_TRUE(job.ok());
    const pid_t jobPid = std::stoi(trimSpace(*job));
    bool gone = false;
    for (int i = 0; i < (c.jobEndsWithCall ? 200 : 1) && !(gone = ended(jobPid)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gone, c.jobEndsWithCall);
    if (!gone) ::kill(jobPid, SIGKILL);
    ASSERT_FALSE(removeFile(joinPath(dir_, "t")));
  }
}

// A whole-group call that only reads answers with its first process's
// status and all that its group writes to standard output until that
// output closes: a job that passes the answer on after the first process
// exited is waited for; one that holds the output idly is ended at the
// deadline, the answer being what was written by then; one that holds no
// output is ended at once. Whatever is left of the group ends with the call.
TEST_F(ProcessTest, AReadingWholeGroupCallAnswersWithAllItsOutput) {
  const std::string pidFile = joinPath(dir_, "job.pid");
  const std::string job = " & echo $! >" + pidFile;
  struct answerCase {
    std::string name;
    std::string body;
    std::string want;  // the output, or the error's text
    bool atDeadline;   // over only at the deadline
  };
  const answerCase cases[] = {
      {"a job that passes the answer on later", "(sleep 0.3; echo answer)" + job + "; exit 0", "answer\n", false},
      {"a job that holds the output idly, answered 0", "echo answer; sleep 30" + job + "; exit 0", "answer\n", true},
      {"a job that holds the output idly, answered 1", "echo answer; sleep 30" + job + "; exit 1", "exit status 1",
       true},
      {"a job with its output elsewhere", "echo answer; sleep 30 >/dev/null 2>&1" + job + "; exit 0", "answer\n",
       false},
      {"a first process still running", "sleep 30" + job + "; exec sleep 30", "signal: killed", true},
  };
  const auto deadline = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(pidFile);
    ProcessSpec spec{script("t", c.body), {}, {}, nullptr, nullptr, {}};
    spec.wholeGroup = true;
    spec.answerIsOutput = true;
    const auto start = std::chrono::steady_clock::now();
    auto out = captureOutput(Context::background().withTimeout(deadline), spec);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.ok() ? *out : out.err().message(), c.want);
    if (c.atDeadline) {
      EXPECT_GE(took, deadline);
    } else {
      EXPECT_LT(took, deadline) << "waited for what is no part of the answer";
    }
    auto jobPid = readFile(pidFile);
    ASSERT_TRUE(jobPid.ok());
    const pid_t pid = std::stoi(trimSpace(*jobPid));
    EXPECT_TRUE(ended(pid)) << "what it left outlived the call";
    if (!ended(pid)) ::kill(pid, SIGKILL);
    ASSERT_FALSE(removeFile(joinPath(dir_, "t")));
  }
}

// A whole-group call's input goes to whichever process of the group reads
// it, however long after the first process has exited: more than a pipe
// holds, read by a wrapper's background job.
TEST_F(ProcessTest, AWholeGroupCallFeedsItsWholeInputToTheGroup) {
  const std::string counted = joinPath(dir_, "counted");
  ProcessSpec spec{script("t", "exec 3<&0; { sleep 0.3; wc -c <&3 >" + counted + "; } & exit 0"), {},
                   std::string(200000, 'x'), nullptr, nullptr, {}};
  spec.wholeGroup = true;
  EXPECT_FALSE(runProcess(Context::background().withTimeout(5s), spec));
  auto text = readFile(counted);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(trimSpace(*text), "200000");
}

// Should we end first, SIGKILL included, the keeper of a whole-group call
// ends the group: a job that dropped every descriptor of ours, which
// neither our end nor a shared lock reaches, goes with it.
TEST_F(ProcessTest, AWholeGroupCallEndsWithUsWhateverItsProcessesHold) {
  const std::string pidFile = joinPath(dir_, "job.pid");
  const std::string marker = joinPath(dir_, "late");
  const std::string child =
      script("t", "(exec 0<&- 1>&- 2>&-; sleep 1; echo late >" + marker + ") & echo $! >" + pidFile +
                      "; kill -KILL $PPID; sleep 30");
  auto runUntilKilled = [&] {
    ProcessSpec spec{child, {}, {}, nullptr, nullptr, {}};
    spec.wholeGroup = true;
    (void)runProcess(Context::background(), spec);
    std::_Exit(3);
  };
  EXPECT_EXIT(runUntilKilled(), ::testing::KilledBySignal(SIGKILL), "");
  auto job = readFile(pidFile);
  ASSERT_TRUE(job.ok()) << "the job never started";
  const pid_t jobPid = std::stoi(trimSpace(*job));
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = ended(jobPid)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "the job outlived us";
  if (!gone) ::kill(jobPid, SIGKILL);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(lstatPath(marker).ok()) << "the job acted after our end";
}

TEST(SignalName, GoNames) {
  EXPECT_EQ(signalName(SIGKILL), "killed");
  EXPECT_EQ(signalName(SIGINT), "interrupt");
  EXPECT_EQ(signalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signalName(64), "signal 64");
}

}  // namespace
}  // namespace corvi::base
