// Temporary files of saves in progress, removed when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT ends the process, so an interrupted save leaves nothing
// beside the user's file. The process then ends as the signal would have
// ended it.
//
//   base::pendingTempFile pending;
//   int fd = pending.create(tmpPath, O_WRONLY | O_CLOEXEC, 0600);
//   ... write, rename into place ...
//   pending.release();                       // after the rename
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace corvi::base {

class pendingTempFile {
 public:
  pendingTempFile() = default;
  pendingTempFile(pendingTempFile&& other) noexcept;
  pendingTempFile& operator=(pendingTempFile&& other) noexcept;
  pendingTempFile(const pendingTempFile&) = delete;
  pendingTempFile& operator=(const pendingTempFile&) = delete;
  ~pendingTempFile() { release(); }

  // Creates `path` (open(2) with `flags` | O_CREAT | O_EXCL) and registers
  // it, with no moment at which the file exists unregistered. Returns the
  // descriptor, or -1 with errno set (EEXIST: the name is taken, and that
  // file is never removed). Registration is best effort: a path too long
  // or one pending file too many is created unregistered. The first
  // registration installs the handlers, only where the disposition is
  // still the default one. Releases what this held before.
  int create(const std::string& path, int flags, mode_t mode);
  // The same for `name` in the directory open as `dirFd` (openat(2)): the
  // handler removes it there (unlinkat), so no path longer than the name
  // is ever built. `dirFd` must stay open while the file is pending.
  int createAt(int dirFd, const std::string& name, int flags, mode_t mode);

  // Still ours: registered and not yet released.
  bool pending() const { return slot_ >= 0; }
  // The file is no longer ours to remove (renamed into place, or removed).
  void release() noexcept;

 private:
  int slot_ = -1;
};

// Holds back (blocks) SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling
// thread from hold() to release() or destruction, for steps that must end
// together or not at all; a signal that came meanwhile acts at release.
// Only those that would end the process are held: one we were started
// ignoring (nohup, a script's `cmd &`) is left to the kernel, which drops
// it as it comes, and one blocked before we started stays as it was left,
// pending or not. Children started meanwhile get an empty mask of their
// own (base/process).
class heldSignals {
 public:
  heldSignals() = default;
  heldSignals(const heldSignals&) = delete;
  heldSignals& operator=(const heldSignals&) = delete;
  ~heldSignals() { release(); }
  void hold() noexcept;  // once held, again is a no-op
  void release() noexcept;
  // Whether a heldSignals of the calling thread holds them now.
  static bool active() noexcept;
  // Whether a signal that a hold of the calling thread holds back has come
  // and waits for the release, which it will end the process at.
  static bool signalWaiting() noexcept;
  // Where a hold of the calling thread is active, keeps `end` for the
  // release of the last one and returns true: what would end the process
  // at once (a standard stream whose reader left) ends it there instead,
  // as a held signal does. False, with nothing kept, where none is.
  static bool endAtRelease(void (*end)()) noexcept;

 private:
  bool held_ = false;
  sigset_t previous_{};
  unsigned previousHeld_ = 0;  // what the thread's holds held before this one
};

// Whether we were started ignoring `sig`: a child keeps ignoring it, and a
// hold never holds it back. Our handlers go only over a default
// disposition, so a signal ignored now was ignored at start, but for those
// noted below. Async-signal-safe.
bool startedIgnoring(int sig) noexcept;
// Notes that `sig` is ignored from now on by our own choice (it was not
// ignored at start), or that it was ignored at start and has been put
// back to its default for ourselves.
void noteIgnoredOnPurpose(int sig) noexcept;
void noteStartIgnoreUndone(int sig) noexcept;

// A line drawn in place on a terminal (a transfer meter): nothing else is
// written after it and its cursor waits at its start. A redraw is
// clearLine, the new line, clearToScreenEnd and "\r"; the erase is the
// same with no line. clearLine empties the whole row first: a terminal
// that rewraps its lines on a resize (tmux) keeps a row's cells up to its
// longest text when the clear starts past its first column, and a later
// narrowing makes blank rows of them. clearToScreenEnd then takes what is
// left below (whatever a rewrapping terminal made of the line); at the
// screen's top left, where tmux moves the screen's rows into the
// scrollback instead of clearing them, the row is already empty and
// nothing moves. What writes to the terminal, stops the process or ends
// it at once (a handled signal, a broken pipe, memory running out) erases
// the line first.
inline constexpr char clearLine[] = "\r\x1b[K";
inline constexpr char clearToScreenEnd[] = "\x1b[J";

// Writes `bytes`, a whole redraw, on the terminal `fd` when the process is
// its foreground job, and notes it as the drawn line; in the background
// nothing is written (no SIGTTOU, nothing over the shell's prompt). The
// first draw installs the handlers that erase the line. Returns whether it
// was drawn.
bool drawLine(int fd, std::string_view bytes);
// Erases the drawn line, if any, and leaves the cursor at its start; in the
// background the line is only forgotten. One atomic load when there is
// none. Async-signal-safe.
void eraseDrawnLine() noexcept;

// Installs the handlers that a save's first registration installs, for a
// process that must clean up before a signal ends it; where the
// disposition is not the default one, nothing changes.
void catchTerminatingSignals();

// Removes every registered file whose name still leads to the file that was
// created (same device and inode; a file put in its place stays).
// Async-signal-safe: for signal handlers and for paths that end the process
// at once.
void removePendingTempFiles() noexcept;

}  // namespace corvi::base
