// Child processes as Go's os/exec runs them: no shell, a search of PATH,
// streams pumped through pipes, and a kill when the context's deadline
// passes. Error texts are Go's ("exit status 3", "signal: killed",
// "fork/exec /x: no such file or directory").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace corvi::base {

// Go's *exec.Error: `exec: "NAME": CAUSE`.
class ExecError final : public ErrorNode {
 public:
  ExecError(std::string name, Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  std::string message() const override;
  const Error* unwrap() const override { return &cause_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Error cause_;
};

// Causes inside ExecError.
const Error& errExecNotFound();  // "executable file not found in $PATH"
const Error& errExecDot();       // "cannot run executable found relative to current directory"

// exec.LookPath: a name containing '/' is checked as it is; otherwise each
// entry of PATH (from `getenv`; an empty entry among others means ".", an
// unset or empty PATH has no entries) is tried for an executable regular
// file. A hit in a relative entry is refused (errExecDot).
Result<std::string> lookPath(std::string_view name,
                             const std::function<std::string(std::string_view)>& getenv);

// A child that ran and did not exit with 0 (Go's *exec.ExitError):
// "exit status N", or "signal: NAME" ("killed", "terminated", ...), with
// " (core dumped)" when it dumped core.
class ExitStatusError final : public ErrorNode {
 public:
  // `waitStatus` as waitpid reports it.
  explicit ExitStatusError(int waitStatus) : status_(waitStatus) {}
  std::string message() const override;
  // N for an exit, -1 for a signal (Go's ProcessState.ExitCode).
  std::optional<int> exitCode() const override;
  // The terminating signal, if any.
  std::optional<int> signal() const;

 private:
  int status_;
};

// Go's name of a signal ("killed" for SIGKILL), or "signal N".
std::string signalName(int sig);

// A whole-group call (ProcessSpec::wholeGroup) whose first process exited
// 0 while something else of its group still ran at the deadline and was
// ended: whether that had done its part, the processes cannot tell. It
// reads as the deadline's error, which it wraps.
class GroupCutError final : public ErrorNode {
 public:
  explicit GroupCutError(Error deadline) : deadline_(std::move(deadline)) {}
  std::string message() const override { return deadline_.message(); }
  const Error* unwrap() const override { return &deadline_; }

 private:
  Error deadline_;
};

// A process of a whole-group call stopped to use the terminal (SIGTTIN or
// SIGTTOU, as the kernel stops a background job that reads it or changes
// its modes) where we could not give it the terminal: we are not its
// foreground job, or have none. The group was ended at once.
class TerminalStopError final : public ErrorNode {
 public:
  explicit TerminalStopError(int sig) : signal_(sig) {}
  std::string message() const override { return "stopped to use the terminal (" + signalName(signal_) + ")"; }
  int signal() const { return signal_; }

 private:
  int signal_;
};

// A whole-group call that the terminal's Ctrl-C, Ctrl-\ or hang-up reached
// while it had the terminal, as the terminal's foreground job: the group
// was ended, and the signal passed on to our process group, where the
// terminal would have sent it had the call not had it. Where that does not
// end us at once (the signal is held back), the call fails with Go's text
// for a child the signal ended ("signal: interrupt").
class TerminalSignalError final : public ErrorNode {
 public:
  explicit TerminalSignalError(int sig) : signal_(sig) {}
  std::string message() const override { return "signal: " + signalName(signal_); }
  int signal() const { return signal_; }

 private:
  int signal_;
};

struct ProcessSpec {
  // A name without '/' is looked up on the process's PATH first.
  std::string program;
  std::vector<std::string> args;  // without the program name
  // nullopt: standard input is /dev/null.
  std::optional<std::string> stdinData;
  // nullptr: /dev/null. A writer whose fd() >= 0 hands that descriptor to
  // the child directly (as Go does for an *os.File), so a child that leaves
  // a daemon behind does not keep a pipe of ours open.
  Writer* out = nullptr;
  Writer* err = nullptr;
  // "NAME=VALUE" entries; empty: inherit the process environment. Either
  // way CORVI_TOKEN and CORVI_STORE_KEY are left out.
  std::vector<std::string> env;
  // Starts the child in a process group of its own, so that a signal a
  // terminal sends to its foreground group (Ctrl-C) reaches us, not the
  // child. A deadline that passes kills that whole group.
  bool ownProcessGroup = false;
  // Ends the child with us, however we end (SIGKILL included): a call
  // whose effect must not come after the run that made it (a keyring
  // store) cannot outlive that run. Linux's parent-death signal, SIGKILL,
  // which nothing can ignore; it comes when the thread that started the
  // child ends, and runProcess returns only once the child has ended, so
  // that thread always outlives it. A set-user-ID program loses it at exec.
  bool endsWithUs = false;
  // A descriptor of ours the child keeps across exec, at its number, beside
  // its standard streams (every other one is closed): a lock we hold, which
  // its holders then share, so that whoever waits for the lock waits for the
  // child too, should it outlive us. -1: none.
  int sharedLock = -1;
  // The call is its whole process group (a group of its own, as with
  // ownProcessGroup), run as an interactive shell runs a foreground job
  // (base/jobcontrol): it is over once its first process has exited and
  // nothing else of the group is left (a wrapper's background job, which
  // may still act for it), and a deadline that passes ends all of the group
  // and fails the call, whether or not the first process has exited. A
  // keeper of ours, a process that does nothing else, leads the group from
  // before the child starts until the call is over, so the group's number
  // is never another's, and ends the whole group should we end first
  // (SIGKILL included), where endsWithUs reaches the first process alone.
  // What leaves the group (a session of its own) is beyond this. A process
  // of the group that stops to use the terminal is given it where we are
  // the terminal's foreground job, its modes saved and put back however the
  // call ends; every process of the call has ended before the terminal
  // comes back. Where we cannot give it, the group is ended at once and the
  // call fails (TerminalStopError). While the call has the terminal, its
  // Ctrl-C, Ctrl-\ or hang-up ends the call and is passed on to our process
  // group (TerminalSignalError, where it does not end us at once), and its
  // Ctrl-Z stops us with it. A process runs while any of its threads runs:
  // a zombie leader whose other threads go on is waited for.
  bool wholeGroup = false;
  // With wholeGroup, for a call that only reads: its answer is its first
  // process's status and all that the group writes to standard output until
  // that output closes, as a credential helper's is read. It is over once
  // the first process has exited and the output has reached its end; what
  // is left of its group then is ended, never waited for. Where the output
  // is still held open at the deadline, a first process that has exited
  // has answered with what was written.
  bool answerIsOutput = false;
  // With wholeGroup: a member of the group that is not part of the call (a
  // daemon the program starts on purpose and leaves in its group), by pid:
  // it is neither waited for nor ended at the deadline.
  std::function<bool(int pid)> staysBehind{};
};

// Ignores a signal on purpose. A child gets default handling for every
// signal but those we were started ignoring (nohup, a script's `cmd &`),
// which it keeps ignored; the signals ignored through this call are not
// among them unless they were ignored already. Our handlers are installed
// only over a default disposition, so any other ignored signal was ignored
// at start.
void ignoreSignal(int sig);

// Puts SIGCHLD back to its default for us where we were started ignoring
// it (`trap '' CHLD` in a shell, a service's signal(SIGCHLD, SIG_IGN)):
// the kernel would otherwise reap our children itself, out of our wait's
// sight. A child still starts with it ignored, as with any signal we were
// started ignoring. Called once at start, before any child runs.
void waitForOwnChildren();

// Runs the program to its end (exec.CommandContext + Run). A context whose
// deadline has already passed gives ctx.err() without starting anything.
// When the deadline passes while the child runs, the child (or its process
// group, see ownProcessGroup) gets SIGKILL and
// the result is its ExitStatusError ("signal: killed"), or ctx.err() if it
// managed to exit with 0 (GroupCutError for a whole-group call). A failed start is a PathError "fork/exec PATH: ..."
// (or an ExecError from the PATH search). A writer's error is returned when
// the child itself succeeded. A child that something else reaped (the
// kernel, where SIGCHLD is ignored) has ended with a status nobody can
// know: "wait: no child processes"; no signal is sent its way after that,
// neither to its pid nor to the group it led.
Error runProcess(const Context& ctx, const ProcessSpec& spec);

// runProcess with standard output captured (spec.out is ignored).
Result<std::string> captureOutput(const Context& ctx, const ProcessSpec& spec);

}  // namespace corvi::base
