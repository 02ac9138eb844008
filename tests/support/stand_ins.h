// Stand-in programs for the local tools corvi runs (xdg-open, secret-tool,
// sshfs, ...): small shell scripts in a temporary bin directory that record
// every call (argv, stdin, environment, open descriptors) and answer as the
// test configured.
//
//   StandInPrograms tools;
//   tools.addSecretTool();                       // a tiny working keyring
//   tools.add("xdg-open");                       // exits 0, prints nothing
//   tools.add("sshfs", {.exitCode = 1, .stderrText = "mount failed\n"});
//   opts.env["PATH"] = tools.path();
//   ... run corvi ...
//   auto calls = tools.invocations("xdg-open");
//   EXPECT_EQ(calls.at(0).argv, (std::vector<std::string>{"https://..."}));
//   EXPECT_EQ(tools.keyringSecret({{"application", "corvi"}, {"profile", "default"}}), "tok");
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvi::testsupport {

struct StandInSpec {
  int exitCode = 0;
  std::string stdoutText{};  // written verbatim
  std::string stderrText{};
  double sleepSeconds = 0;  // before answering (after recording)
  bool readStdin = true;    // read stdin to its end (skipped when it is a terminal)
};

struct Invocation {
  std::vector<std::string> argv;  // arguments without the program name
  std::string stdinData;
  std::map<std::string, std::string> env;  // the environment it saw
  std::vector<int> descriptors;            // the descriptors it was started with, in order
  std::map<int, std::string> descriptorTargets;  // what each of them names (readlink)
  // Its process, then any program that makes its change (delayedChangeBy),
  // and when each started (clock ticks since boot), which tells a process
  // from a later one that took its pid.
  std::vector<int> pids;
  std::vector<unsigned long long> started;
  // Whether process `i` of the call has ended: gone, a zombie nobody reaped
  // yet, or its pid another process's by now.
  bool processEnded(std::size_t i) const;
  bool changeBegun = false;  // a store or clear that began its change (its delay first)
  bool changed = false;      // a store or clear that made its change
};

// Attribute pairs of a keyring entry, e.g. {{"application","corvi"},{"profile","p"}}.
using KeyringAttributes = std::vector<std::pair<std::string, std::string>>;

class StandInPrograms {
 public:
  StandInPrograms();

  // Writes (or replaces) the stand-in `name` in binDir().
  void add(const std::string& name, const StandInSpec& spec = {});
  void addXdgOpen(const StandInSpec& spec = {}) { add("xdg-open", spec); }
  void addSshfs(const StandInSpec& spec = {}) { add("sshfs", spec); }
  // secret-tool that keeps a keyring in files and answers as the real one
  // does: `store --label L attrs...` reads the secret from stdin (kept
  // unchanged); `lookup attrs...` prints it (no line feed added) or exits
  // 1; `clear attrs...` removes it, and exits 1 when there is none;
  // `search attrs...` lists it ("[/1]", label, secret, attribute lines) or
  // nothing, exit 0; `--help` anywhere prints a usage text and exits 0.
  // Entries match on the exact attribute set.
  void addSecretTool();
  // A locked keyring, as the real one answers: lookup and clear exit 1
  // silently, store exits 1 with a message, search lists the entry without
  // its secret / every call sleeps first.
  void setKeyringFailing(bool failing);
  void setKeyringDelay(double seconds);
  // Who makes a keyring change (KeyringFaults::delayedChangeBy).
  enum class ChangeBy {
    itself,
    // A child it waits for, in its process group, with its descriptors.
    childInGroup,
    // The same with every descriptor above 2 closed, as Python's
    // subprocess.run starts its programs.
    childWithoutDescriptors,
    // A child it waits for in a session of its own (setsid), with its descriptors.
    childInOwnSession,
    // A background job of its group, with its descriptors, while the
    // stand-in answers 0 at once.
    backgroundJob,
  };
  // Faults of the keyring's writes, each read when a call comes.
  struct KeyringFaults {
    bool storeFailsAfterWriting = false;  // the next store writes its entry, then exits 1
    bool storeSignalsCaller = false;      // the next store writes its entry, then sends SIGTERM to its caller
    bool storeFails = false;              // every store exits 1 and writes nothing
    bool clearFails = false;              // every clear exits 1 and removes nothing
    double nextStoreDelay = 0;            // the next store sleeps this long before it writes
    double nextClearDelay = 0;            // the next clear (of an entry there) sleeps this long before it removes
    // Who makes the next delayed store or clear. The stand-in itself by
    // default: it is one process, as the real program is, and whatever
    // ends it ends its wait. Otherwise a program it starts, as a wrapper in
    // front of the real one (a logger, a sandbox's launcher) would, which
    // outlives the stand-in's own end.
    ChangeBy delayedChangeBy = ChangeBy::itself;
    // With a program making it: once its delay is over, the change also
    // waits (30 s at most) until this file exists.
    std::string delayedChangeWaitsFor{};
    // The next store or clear sends SIGINT to its caller's process group,
    // as a terminal's Ctrl-C does, before it acts (or fails).
    bool changeInterruptsGroup = false;
    // The next lookup waits (at most 4 s) until this file exists, then answers.
    std::string nextLookupWaitsFor{};
    // The next lookup sleeps this long before it answers, as one waiting
    // for an unlock prompt does.
    double nextLookupDelay = 0;
    // The next lookup sends SIGHUP to its process group, as a terminal that
    // hangs up does to its foreground group, then answers.
    bool nextLookupHangsUpGroup = false;
    // The next lookup is ended by this signal, sent to itself, before it answers.
    int nextLookupEndedBy = 0;
    // The lookup faults above wait for the next lookup of this profile
    // (empty: the next lookup of any).
    std::string nextLookupOf{};
    // The first store or clear moves this file to PATH.kept and puts a
    // directory in its place, which no save replaces.
    std::string breakOnFirstChange{};
  };
  void setKeyringFaults(const KeyringFaults& faults);
  // Direct access to the keyring behind the stand-in.
  std::optional<std::string> keyringSecret(const KeyringAttributes& attrs) const;
  void putKeyringSecret(const KeyringAttributes& attrs, const std::string& secret);
  void removeKeyringSecret(const KeyringAttributes& attrs);
  std::size_t keyringSize() const;

  // Puts a wrapper in front of the stand-in secret-tool, as a user's script
  // in front of the real one (a logger, an unlock prompt): `body` is the
  // text of a /bin/sh script after its first line, run with $REAL naming
  // the stand-in, $LONE_THREAD the lone-thread program (loneThreadProgram)
  // and the system's directories as its PATH.
  void wrapSecretTool(const std::string& body);

  // Removes a stand-in so the program is not found (as far as binDir goes).
  void remove(const std::string& name);

  const std::string& binDir() const { return binDir_; }
  // A PATH value: binDir() alone, so corvi finds only the stand-ins.
  std::string path() const;
  // Recorded calls of `name`, oldest first.
  std::vector<Invocation> invocations(const std::string& name) const;
  void clearInvocations();

 private:
  TempDir root_;
  std::string binDir_;
  std::string logDir_;
  std::string keyringDir_;
};

// Lower-case hex SHA-256 (a record's "tokenSha256" of a token).
std::string sha256Hex(const std::string& data);

// `lone-thread SECONDS PROGRAM [ARG...]`: reads its input, exits 0 at once
// and leaves a process, detached from its caller's streams, whose main
// thread has ended while another runs PROGRAM with that input SECONDS later.
std::string loneThreadProgram();

// A PATH value of `binDir` alone.
std::string pathWith(const std::string& binDir);

// A wrapper body (for wrapSecretTool) that asks for an unlock password on
// the terminal before each call, echo off, as a keyring's unlock prompt
// does, and goes on to the stand-in for the answer "open"; PID_NOTE, when
// set, names a file it writes corvi's pid and its own to.
inline constexpr const char* kTerminalPromptWrapper = R"([ -z "${PID_NOTE-}" ] || echo "$PPID $$" >"$PID_NOTE"
stty -echo </dev/tty
printf 'Keyring password: ' >/dev/tty
read -r answer </dev/tty
stty echo </dev/tty
printf '\n' >/dev/tty
[ "$answer" = open ] || exit 1
exec "$REAL" "$@")";

}  // namespace corvi::testsupport
