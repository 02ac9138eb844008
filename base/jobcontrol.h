// A child's whole process group run as an interactive shell runs a
// foreground job: the group has a keeper of ours, given the terminal where
// it needs it and we can give it, with the terminal's modes saved and put
// back however the job ends; a terminal's Ctrl-C, Ctrl-\ or Ctrl-Z that
// reaches it acts on our run as it would have on us. base/process uses it
// for ProcessSpec::wholeGroup.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace corvi::base {

class foregroundJob {
 public:
  // `staysBehind`: a member that is not the job's (see
  // ProcessSpec::staysBehind), neither waited for nor ended; may be empty.
  explicit foregroundJob(std::function<bool(int pid)> staysBehind) : staysBehind_(std::move(staysBehind)) {}
  foregroundJob(const foregroundJob&) = delete;
  foregroundJob& operator=(const foregroundJob&) = delete;
  ~foregroundJob() { finish(); }

  // Starts the keeper, the leader of a new process group that the job's
  // processes join: 0, or an errno. The keeper leads the group until the
  // job is over, so its number is never another's, and should we end
  // first (SIGKILL included) it ends every process of the group, puts the
  // terminal's modes back and gives the terminal back to our group.
  int start(int devNull);
  pid_t group() const { return keeper_; }

  // The keeper's notes of the signals the group got (the terminal's stops
  // for its use, and its Ctrl-C, Ctrl-\ and Ctrl-Z), to poll for reading.
  int notes() const { return notes_; }
  // Acts on the notes that came: a process that stopped to use the
  // terminal is given it where we are the terminal's foreground job, else
  // the group is ended (refused()); a Ctrl-C, Ctrl-\ or hang-up while the
  // job has the terminal ends the group (interrupted()) where the signal
  // would act on us; a Ctrl-Z then stops our own job too, once every
  // process of the job has stopped (stopWhenStopped()), and the job gets
  // the terminal back, with its modes, once we are continued.
  void onNotes();
  // A Ctrl-Z came and a process of the job has not stopped yet: the job
  // keeps the terminal, as a shell's job does until the whole of it has
  // stopped. Until then, stopWhenStopped() is to be called every few
  // milliseconds; it stops our job once that is so.
  bool stopPending() const { return stopPending_; }
  void stopWhenStopped();
  // The SIGTTIN or SIGTTOU of a stop for the terminal that we could not
  // serve, or 0.
  int refused() const { return refused_; }
  // The terminal's signal that interrupted the job, or 0. finish() passes
  // it on to our process group.
  int interrupted() const { return interrupted_; }

  // Ends every process of the group that runs (but the keeper and what
  // stays behind) and waits, briefly, until each has ended; whether any
  // was sent SIGKILL.
  bool end();
  // Whether nothing of the group runs any more, but the keeper and what
  // stays behind. Between calls, the wait can watch the members (watch)
  // and check again after nextCheck(), for one that leaves the group.
  bool empty();
  void watch(std::vector<pollfd>& pfds) const;
  std::chrono::milliseconds nextCheck();

  // The job is over: what is left of the group is ended, the terminal goes
  // back to us with our modes, the keeper goes, and a terminal's interrupt
  // is passed on to our process group, as the terminal would have sent it
  // had the job not had it. Idempotent.
  void finish();

 private:
  bool giveTerminal();
  void takeTerminalBack(bool keepJobModes);
  void stopWithTheJob();

  std::function<bool(int)> staysBehind_;
  pid_t keeper_ = -1;
  int release_ = -1;  // to the keeper: the modes to put back, and its release
  int notes_ = -1;    // from the keeper
  int refused_ = 0;
  int interrupted_ = 0;
  // The terminal, while the job has it or had it.
  int tty_ = -1;
  pid_t owner_ = -1;  // our group, which had the terminal
  bool given_ = false;
  bool stopPending_ = false;
  std::vector<pid_t> stillRunning_;  // members a pending stop waits for
  termios ours_{};     // the modes we gave it with
  termios jobs_{};     // the job's modes, where a Ctrl-Z took the terminal from it
  bool haveJobModes_ = false;
  // The members as the last look at the group found them, each with a
  // pidfd, so that a wait wakes when one ends; the group is looked at again
  // only then, or when one of them left it.
  std::vector<std::pair<pid_t, int>> watched_;
  bool scanned_ = false;
  bool allWatched_ = true;
  std::chrono::milliseconds check_{10};
};

}  // namespace corvi::base
