/*
 * Writes shell scripts that stand in for real programs, and reads back what they recorded of their
 * calls. The scripts of add() and addSecretTool() begin with recordingPrelude(), which fills a
 * numbered directory per call; invocations() turns the finished ones into Invocation values. The
 * secret-tool script also keeps a keyring as files named by a hash of the attributes, which the
 * keyring methods here read and write directly. Faults and delays travel as dot-files in that
 * directory: the setters create or remove them, and the script acts on those it finds, deleting
 * the one-shot ones as it uses them.
 */
#include "tests/support/stand_ins.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"

namespace corvi::testsupport {
namespace {

// Every NUL ends a part, so empty arguments survive while the last NUL adds none: "a", NUL, NUL,
// "b", NUL gives "a", "" and "b".
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A directory that cannot be opened gives an empty list, so a program that was never called simply
// has no records. The order is the filesystem's own.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// Each descriptor of `ls -l /proc/self/fd` with what it names, without
// the one ls opened to list them.
std::map<int, std::string> listedTargets(const std::string& listing) {
  std::map<int, std::string> targets;
  for (const auto& line : base::split(listing, "\n")) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    // The number stands between the last blank before the arrow and the arrow: in a line ending
    // "64 5 -> /dev/null" the text taken starts at "5", and atoi stops at the blank after it.
    auto space = line.rfind(' ', arrow - 1);
    targets[std::atoi(line.substr(space == std::string::npos ? 0 : space + 1).c_str())] = target;
  }
  return targets;
}

// The keyring file name for an attribute set; the secret-tool script
// computes the same: sorted "name=value\n" lines, SHA-256 in hex.
std::string keyringKey(const KeyringAttributes& attrs) {
  // Sorting makes the key independent of the order in which attributes are given: b=2 and a=1 hash
  // as "a=1\nb=2\n". std::sort compares bytes, as the script's sort does under LC_ALL=C; any
  // difference between the two would make them look for different files.
  std::vector<std::string> lines;
  for (const auto& [k, v] : attrs) lines.push_back(k + "=" + v + "\n");
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += l;
  return sha256Hex(text);
}

// Records argv (NUL-separated), stdin and the environment into a fresh
// numbered directory per call; mkdir makes the numbering race-free.
std::string recordingPrelude(const std::string& logDir, bool readStdin) {
  std::string s;
  s += "#!/bin/sh\n";
  // Our own tools come from the system dirs; the recorded environment is the caller's.
  s += "had_path=${PATH+1}\n";
  // The caller's PATH is kept for the environment record, and had_path tells an unset PATH from an
  // empty one.
  s += "orig_path=$PATH\n";
  s += "PATH=/usr/bin:/bin\n";
  // env is resolved to a full path while the system directories are in PATH, because it is run
  // below with the caller's PATH, which may not contain it.
  s += "envbin=$(command -v env)\n";
  s += "log=" + base::shellQuote(logDir) + "\n";
  s += "[ -d \"$log\" ] || mkdir -p \"$log\"\n";
  // The next free number is read from a note the last call left, so a call
  // costs one mkdir however many came before (a loaded machine runs each
  // program slowly, and corvi's limit on a keyring call is a few seconds);
  // mkdir still decides between calls that read the same note.
  s += "i=1\n";
  s += "[ -f \"$log/next\" ] && read -r i < \"$log/next\" 2>/dev/null\n";
  // A note that is empty or holds anything but digits counts as 1; the loop below then walks past
  // the numbers already taken.
  s += "case $i in ''|*[!0-9]*) i=1 ;; esac\n";
  // The upper bound turns a log directory that cannot be written into exit 125 instead of an
  // endless loop.
  s += "while ! mkdir \"$log/$i\" 2>/dev/null; do i=$((i+1)); [ $i -lt 100000 ] || exit 125; done\n";
  s += "echo $((i+1)) > \"$log/next\" 2>/dev/null\n";
  s += "d=\"$log/$i\"\n";
  // Its pid and when it started (field 22 of its stat; its name holds no blank).
  s += "echo \"$$ $(cut -d' ' -f22 /proc/$$/stat)\" > \"$d/pids\"\n";
  // Entries end in NUL, so values with newlines stay whole. When the caller had no PATH, -u keeps
  // the script's own value out of the record.
  s += "if [ \"$had_path\" ]; then PATH=$orig_path \"$envbin\" -0 > \"$d/env\"; "
       "else \"$envbin\" -u PATH -0 > \"$d/env\"; fi\n";
  // Without the test for no arguments, printf would still write one NUL, which splitNul() would
  // read as a single empty argument.
  s += "if [ $# -gt 0 ]; then printf '%s\\0' \"$@\" > \"$d/argv\"; else : > \"$d/argv\"; fi\n";
  // What a child of ours inherits shows in the listing of ls, which adds
  // only its own open directory (a link to /proc/PID/fd); the shell's own
  // descriptors are close-on-exec.
  s += "LC_ALL=C ls -l /proc/self/fd > \"$d/fds\" 2>/dev/null\n";
  // cat reads to the end of input, so with a pipe the record is finished only after the caller
  // closes its end.
  if (readStdin) {
    // A terminal, or /dev/null (a child's unconnected input): nothing to read.
    s += "if [ -t 0 ] || [ -c /dev/stdin ]; then : > \"$d/stdin\"; else cat > \"$d/stdin\"; fi\n";
  } else {
    s += ": > \"$d/stdin\"\n";
  }
  // Written last: invocations() skips a directory without this file, so it never reads a record
  // that is still being filled.
  s += ": > \"$d/done\"\n";
  return s;
}

void writeScript(const std::string& path, const std::string& text) {
  // Write then rename, so a program that runs concurrently never sees half a script.
  std::string tmp = path + ".tmp";
  // The temporary file lies beside its target, so the rename stays within one filesystem and
  // replaces the old script in a single step, with its mode already set.
  writeFile(tmp, text, 0755);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror("stand-in rename");
    std::abort();
  }
}

}  // namespace

std::string sha256Hex(const std::string& data) {
  // Each byte becomes two lower-case digits, so the 32-byte digest gives 64 characters, the same
  // form sha256sum prints for the script.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

StandInPrograms::StandInPrograms() : root_("corvi-standins") {
  binDir_ = root_ / "bin";
  logDir_ = root_ / "log";
  keyringDir_ = root_ / "keyring";
  makeDirs(binDir_);
  makeDirs(logDir_);
  makeDirs(root_ / "answers");
  makeDirs(keyringDir_, 0700);
}

// The script records the call, sleeps if asked, then prints and exits. The record is complete
// before the sleep, so invocations() already lists a call that is still sleeping. The output is
// kept in files and printed with cat, so its text needs no shell quoting. Adding a name again
// replaces its script and answers but keeps its earlier records.
void StandInPrograms::add(const std::string& name, const StandInSpec& spec) {
  std::string answers = root_ / "answers";
  std::string outFile = answers + "/" + name + ".stdout";
  std::string errFile = answers + "/" + name + ".stderr";
  writeFile(outFile, spec.stdoutText);
  writeFile(errFile, spec.stderrText);
  std::string s = recordingPrelude(logDir_ + "/" + name, spec.readStdin);
  if (spec.sleepSeconds > 0) {
    // Detached from our streams so a killed stand-in leaves no pipe open.
    s += "sleep " + std::to_string(spec.sleepSeconds) + " </dev/null >/dev/null 2>&1\n";
  }
  s += "cat " + base::shellQuote(outFile) + "\n";
  s += "cat " + base::shellQuote(errFile) + " >&2\n";
  s += "exit " + std::to_string(spec.exitCode) + "\n";
  writeScript(binDir_ + "/" + name, s);
}

void StandInPrograms::addSecretTool() {
  // stdin must be recorded here: store takes the secret from the record's stdin file and copies it
  // into the keyring.
  std::string s = recordingPrelude(logDir_ + "/secret-tool", true);
  s += "state=" + base::shellQuote(keyringDir_) + "\n";
  s += "late=" + base::shellQuote(root_ / "late-change") + "\n";
  // The general delay comes first, then help, the faults and the parsing of the command, and last
  // the command itself. With .failing present the keyring acts as locked: store fails with a
  // message, lookup and clear fail silently, and search shows the item without its secret and
  // still exits 0. The marks .failing, .delay, .store-fails and .clear-fails stay in force until a
  // setter removes them. store copies the secret to a temporary name and renames it, so a lookup
  // running at the same time sees the old secret or the new one, never a part.
  s += R"SH(# The real program is one process: whatever ends it ends its waits too.
# The sleep is asked to end with its parent, then checks that its parent
# has not ended already (it would never be told).
self=$$
nap() {
  if [ -x /usr/bin/setpriv ]; then
    /usr/bin/setpriv --pdeathsig KILL sh -c '[ "$PPID" = "$1" ] && exec sleep "$2"' sh "$self" "$1"
  else
    sleep "$1"
  fi </dev/null >/dev/null 2>&1
}
# Waits `$1` seconds (none: no wait), then runs the rest: a change of the
# keyring, noted in the call's record when it begins (its wait) and once
# made. With .change-by, a delayed change is made by the program
# late-change, started as it names.
change() {
  t=$1; shift
  by=
  if [ -n "$t" ] && [ -e "$state/.change-by" ]; then by=$(cat "$state/.change-by"); rm -f "$state/.change-by"; fi
  if [ -n "$by" ] && [ -e "$state/.change-gate" ]; then
    CHANGE_GATE=$(cat "$state/.change-gate"); export CHANGE_GATE; rm -f "$state/.change-gate"
  fi
  case $by in
    group) "$late" "$d" "$t" "$@"; return ;;
    nofds) /usr/bin/python3 -c 'import os, sys; os.closerange(3, 1 << 16); os.execv(sys.argv[1], sys.argv[1:])' \
             "$late" "$d" "$t" "$@"; return ;;
    session) setsid -w "$late" "$d" "$t" "$@"; return ;;
    background) "$late" "$d" "$t" "$@" </dev/null >/dev/null 2>&1 & return 0 ;;
  esac
  : > "$d/begun"
  [ -z "$t" ] || nap "$t"
  "$@" && : > "$d/changed"
}
if [ -e "$state/.delay" ]; then nap "$(cat "$state/.delay")"; fi
for a in "$@"; do
  # GLib's option parser reads it wherever it stands.
  if [ "$a" = --help ] || [ "$a" = -h ]; then echo "Usage:"; echo "  secret-tool [OPTION…] attribute value ..."; exit 0; fi
done
locked=
[ -e "$state/.failing" ] && locked=1
if { [ "${1-}" = store ] || [ "${1-}" = clear ]; } && [ -e "$state/.interrupt" ]; then
  rm -f "$state/.interrupt"; kill -INT -"$(cut -d' ' -f5 "/proc/$PPID/stat")"
fi
if [ "${1-}" = store ] && [ -e "$state/.store-fails" ]; then exit 1; fi
if [ "${1-}" = clear ] && [ -e "$state/.clear-fails" ]; then exit 1; fi
if [ -z "$locked" ] && { [ "${1-}" = store ] || [ "${1-}" = clear ]; }; then
  if [ -e "$state/.break" ]; then b=$(cat "$state/.break"); rm -f "$state/.break"; mv "$b" "$b.kept" && mkdir "$b"; fi
fi
[ $# -gt 0 ] || { echo "usage: secret-tool store|lookup|clear|search attribute value ..." >&2; exit 2; }
cmd=$1; shift
label=
case "$cmd" in
  store)
    while [ $# -gt 0 ]; do
      case "$1" in
        --label=*) label=${1#--label=}; shift ;;
        --label) [ $# -ge 2 ] || exit 2; label=$2; shift 2 ;;
        *) break ;;
      esac
    done ;;
  lookup|clear|search) ;;
  *) echo "secret-tool: unknown command $cmd" >&2; exit 2 ;;
esac
if [ $# -eq 0 ] || [ $(($# % 2)) -ne 0 ]; then
  echo "secret-tool: must specify attribute and value pairs" >&2; exit 2
fi
attrs=$(while [ $# -gt 0 ]; do printf '%s=%s\n' "$1" "$2"; shift 2; done | LC_ALL=C sort)
key=$(printf '%s\n' "$attrs" | sha256sum)
key=${key%% *}
f="$state/$key"
case "$cmd" in
  store)
    if [ "$locked" ]; then echo "secret-tool: Cannot create an item in a locked collection" >&2; exit 1; fi
    t=
    if [ -e "$state/.store-delay" ]; then t=$(cat "$state/.store-delay"); rm -f "$state/.store-delay"; fi
    # An external command, so that another program can make it too.
    change "$t" sh -c 'cp "$1" "$2.secret.tmp" && mv "$2.secret.tmp" "$2.secret" &&
      printf "%s" "$3" > "$2.label" && printf "%s\n" "$4" > "$2.attrs"' sh "$d/stdin" "$f" "$label" "$attrs" || exit 1
    if [ -e "$state/.fail-after" ]; then rm -f "$state/.fail-after"; exit 1; fi
    if [ -e "$state/.signal" ]; then rm -f "$state/.signal"; kill -TERM "$PPID"; sleep 1; fi ;;
  lookup)
    other=
    if [ -e "$state/.lookup-of" ]; then
      read -r want < "$state/.lookup-of"
      case "$attrs" in *"
profile=$want") rm -f "$state/.lookup-of" ;; *) other=1 ;; esac
    fi
    [ "$other" ] || {
    if [ -e "$state/.lookup-delay" ]; then
      t=$(cat "$state/.lookup-delay"); rm -f "$state/.lookup-delay"; nap "$t"
    fi
    if [ -e "$state/.lookup-gate" ]; then
      g=$(cat "$state/.lookup-gate"); rm -f "$state/.lookup-gate"; n=0
      while [ ! -e "$g" ] && [ $n -lt 80 ]; do sleep 0.05 </dev/null >/dev/null 2>&1; n=$((n+1)); done
    fi
    if [ -e "$state/.lookup-hangup" ]; then rm -f "$state/.lookup-hangup"; kill -HUP 0; fi
    if [ -e "$state/.lookup-signal" ]; then s=$(cat "$state/.lookup-signal"); rm -f "$state/.lookup-signal"; kill -"$s" $$; fi
    }
    # A missing entry and a locked keyring alike: exit 1, nothing printed.
    [ -z "$locked" ] && [ -f "$f.secret" ] || exit 1
    cat "$f.secret" ;;
  clear)
    [ -z "$locked" ] && [ -f "$f.secret" ] || exit 1
    t=
    if [ -e "$state/.clear-delay" ]; then t=$(cat "$state/.clear-delay"); rm -f "$state/.clear-delay"; fi
    change "$t" rm -f "$f.secret" "$f.label" "$f.attrs" ;;
  search)
    # Lists the item, its secret only when unlocked; exit 0 either way.
    [ -f "$f.secret" ] || exit 0
    if [ "$locked" ]; then echo "secret-tool: Cannot get secret of a locked object" >&2; fi
    echo "[/1]"
    echo "label = $(cat "$f.label" 2>/dev/null)"
    [ "$locked" ] || echo "secret = $(cat "$f.secret")"
    printf '%s\n' "$attrs" | sed 's/^\([^=]*\)=/attribute.\1 = /' ;;
esac
exit 0
)SH";
  // Both scripts write to the same call record: whichever makes the change creates "begun" before
  // its wait and "changed" only once the command has succeeded. The late one also waits for its
  // gate file, at most 600 rounds of 0.05 s, about 30 seconds, and then goes ahead regardless.
  writeScript(binDir_ + "/secret-tool", s);
  // The program a wrapper starts to make a change: its pid goes into the
  // call's record, then as the stand-in's own change. Its sleep ends with it.
  writeScript(root_ / "late-change", R"SH(#!/bin/sh
d=$1; t=$2; shift 2
echo "$$ $(cut -d' ' -f22 /proc/$$/stat)" >> "$d/pids"
: > "$d/begun"
self=$$
if [ -x /usr/bin/setpriv ]; then
  /usr/bin/setpriv --pdeathsig KILL sh -c '[ "$PPID" = "$1" ] && exec sleep "$2"' sh "$self" "$t"
else
  sleep "$t"
fi </dev/null >/dev/null 2>&1
n=0
while [ -n "${CHANGE_GATE-}" ] && [ ! -e "$CHANGE_GATE" ] && [ $n -lt 600 ]; do
  sleep 0.05 </dev/null >/dev/null 2>&1; n=$((n+1))
done
"$@" && : > "$d/changed"
)SH");
}

// The first call moves the recording script out of the bin directory, and the wrapper put in its
// place reaches it as $REAL. Later calls find it already moved and replace just the wrapper.
// addSecretTool() has to come before the first call, or the rename fails and the test program
// aborts.
void StandInPrograms::wrapSecretTool(const std::string& body) {
  const std::string real = root_ / "real-secret-tool";
  if (!fileExists(real) && std::rename((binDir_ + "/secret-tool").c_str(), real.c_str()) != 0) {
    std::perror("stand-in rename");
    std::abort();
  }
  // Its own tools come from the system's directories, as a user's would.
  writeScript(binDir_ + "/secret-tool", "#!/bin/sh\nPATH=/usr/bin:/bin\nREAL=" + base::shellQuote(real) +
                                            "\nLONE_THREAD=" + base::shellQuote(loneThreadProgram()) + "\n" + body + "\n");
}

std::string loneThreadProgram() { return CORVI_LONE_THREAD; }

// The script tests whether the mark exists, not what it contains, and the state lasts until this
// is called with false.
void StandInPrograms::setKeyringFailing(bool failing) {
  if (failing) {
    writeFile(keyringDir_ + "/.failing", "");
  } else {
    removeAll(keyringDir_ + "/.failing");
  }
}

// Each call describes the complete set of faults: a field left at its default removes its mark, so
// one-shot faults of an earlier call that were not used up are cancelled too. The marks of
// setKeyringFailing() and setKeyringDelay() are left alone.
void StandInPrograms::setKeyringFaults(const KeyringFaults& faults) {
  auto mark = [&](const std::string& name, bool on, const std::string& text = "") {
    if (on) {
      writeFile(keyringDir_ + "/" + name, text);
    } else {
      removeAll(keyringDir_ + "/" + name);
    }
  };
  mark(".fail-after", faults.storeFailsAfterWriting);
  mark(".signal", faults.storeSignalsCaller);
  mark(".store-fails", faults.storeFails);
  mark(".clear-fails", faults.clearFails);
  mark(".store-delay", faults.nextStoreDelay > 0, std::to_string(faults.nextStoreDelay));
  mark(".clear-delay", faults.nextClearDelay > 0, std::to_string(faults.nextClearDelay));
  // Indexed by the enum's value, so the two must keep the same order; value 1 gives "group", a
  // word the script's change() matches. The empty first entry leaves the change to the script
  // itself. The mark matters only together with a store or clear delay, as the script ignores it
  // for a change made at once.
  static const char* const by[] = {"", "group", "nofds", "session", "background"};
  const char* changeBy = by[static_cast<int>(faults.delayedChangeBy)];
  mark(".change-by", *changeBy != '\0', changeBy);
  mark(".change-gate", !faults.delayedChangeWaitsFor.empty(), faults.delayedChangeWaitsFor);
  mark(".break", !faults.breakOnFirstChange.empty(), faults.breakOnFirstChange);
  mark(".interrupt", faults.changeInterruptsGroup);
  // The script looks for the gate file up to 80 times, 0.05 s apart, so a gate that never appears
  // holds the lookup for about 4 seconds.
  mark(".lookup-gate", !faults.nextLookupWaitsFor.empty(), faults.nextLookupWaitsFor);
  mark(".lookup-delay", faults.nextLookupDelay > 0, std::to_string(faults.nextLookupDelay));
  mark(".lookup-hangup", faults.nextLookupHangsUpGroup);
  mark(".lookup-signal", faults.nextLookupEndedBy > 0, std::to_string(faults.nextLookupEndedBy));
  // Limits the lookup faults to one profile: with "p" here, lookups whose sorted attributes do not
  // end in the line profile=p are answered normally and leave the other lookup marks in place for
  // the one that does. The newline ends the line the script takes with read.
  mark(".lookup-of", !faults.nextLookupOf.empty(), faults.nextLookupOf + "\n");
}

// Unlike the delays in KeyringFaults this one is not used up: every later call naps before its
// arguments are looked at, until a value of 0 or less removes the mark.
void StandInPrograms::setKeyringDelay(double seconds) {
  if (seconds > 0) {
    writeFile(keyringDir_ + "/.delay", std::to_string(seconds));
  } else {
    removeAll(keyringDir_ + "/.delay");
  }
}

// Looks at the file directly, so delays, faults and a locked keyring have no effect on it, and no
// call is recorded.
std::optional<std::string> StandInPrograms::keyringSecret(const KeyringAttributes& attrs) const {
  return readFile(keyringDir_ + "/" + keyringKey(attrs) + ".secret");
}

// Writes the secret alone. That is enough for lookup and clear, while search shows an empty label
// for an item first made this way.
void StandInPrograms::putKeyringSecret(const KeyringAttributes& attrs, const std::string& secret) {
  writeFile(keyringDir_ + "/" + keyringKey(attrs) + ".secret", secret, 0600);
}

// The script decides by this one file whether an item exists, so a label left behind does not
// count.
void StandInPrograms::removeKeyringSecret(const KeyringAttributes& attrs) {
  removeAll(keyringDir_ + "/" + keyringKey(attrs) + ".secret");
}

std::size_t StandInPrograms::keyringSize() const {
  auto names = listDir(keyringDir_);
  // The suffix is 7 characters long. Labels, attribute lists, fault marks and a half-made
  // ".secret.tmp" do not end in it and are not counted.
  return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n.size() > 7 && n.compare(n.size() - 7, 7, ".secret") == 0;
  }));
}

// The records of earlier calls stay, so invocations() still works for a removed program.
void StandInPrograms::remove(const std::string& name) { removeAll(binDir_ + "/" + name); }

std::string StandInPrograms::path() const { return pathWith(binDir_); }

std::vector<Invocation> StandInPrograms::invocations(const std::string& name) const {
  std::string dir = logDir_ + "/" + name;
  std::vector<long> numbers;
  for (const auto& n : listDir(dir)) {
    char* end = nullptr;
    long v = std::strtol(n.c_str(), &end, 10);
    // Takes only names that are a positive number throughout, which leaves out the "next" note.
    // Sorting as numbers puts call 10 after call 9, where text order would put it after call 1.
    if (end != nullptr && *end == '\0' && v > 0) numbers.push_back(v);
  }
  std::sort(numbers.begin(), numbers.end());
  std::vector<Invocation> calls;
  for (long v : numbers) {
    std::string d = dir + "/" + std::to_string(v);
    if (!fileExists(d + "/done")) continue;  // still recording
    Invocation call;
    call.argv = splitNul(readFile(d + "/argv").value_or(""));
    call.stdinData = readFile(d + "/stdin").value_or("");
    call.descriptorTargets = listedTargets(readFile(d + "/fds").value_or(""));
    for (const auto& [fd, target] : call.descriptorTargets) call.descriptors.push_back(fd);
    const std::string pids = readFile(d + "/pids").value_or("");
    // The first line is the script's own process, and late-change appends one for itself. A line
    // "1234 5678" gives pid 1234 started at 5678. Both lists grow together, with 0 for a missing
    // start time, so one index fits both.
    for (const auto& line : base::split(pids, "\n")) {
      if (line.empty()) continue;
      const std::string text(line);
      call.pids.push_back(std::atoi(text.c_str()));
      const auto blank = text.find(' ');
      call.started.push_back(blank == std::string::npos ? 0 : std::strtoull(text.c_str() + blank + 1, nullptr, 10));
    }
    call.changeBegun = fileExists(d + "/begun");
    call.changed = fileExists(d + "/changed");
    for (const auto& entry : splitNul(readFile(d + "/env").value_or(""))) {
      // Split at the first "=", since a value may contain more of them.
      auto eq = entry.find('=');
      if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// The "next" note goes with each program's directory, so numbering begins at 1 again; the script
// makes the directory anew on its next call.
void StandInPrograms::clearInvocations() {
  for (const auto& n : listDir(logDir_)) removeAll(logDir_ + "/" + n);
}

// A pid alone is not enough, as the system may give it to another process. The process counts as
// ended when its stat cannot be read, when it is a zombie, or when the pid now has a different
// start time from the recorded one. With no recorded start time, a live pid counts as still
// running. An index out of range throws.
bool Invocation::processEnded(std::size_t i) const {
  auto stat = readFile("/proc/" + std::to_string(pids.at(i)) + "/stat");
  if (!stat) return true;
  // The last parenthesis is sought because the process name before it may itself contain blanks
  // and parentheses.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || stat->compare(close, 4, ") Z ") == 0) return true;
  // From the blank before field 3 (the state, after the name) to the one before field 22.
  std::size_t at = close + 1;
  // Nineteen steps, for fields 3 to 21, each move on to the next blank; a line that is too short
  // ends with npos.
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat->find(' ', at + 1);
  return at != std::string::npos && i < started.size() && started[i] != 0 &&
         std::strtoull(stat->c_str() + at + 1, nullptr, 10) != started[i];
}

std::string pathWith(const std::string& binDir) { return binDir; }

}  // namespace corvi::testsupport
