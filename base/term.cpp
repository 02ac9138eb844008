/*
 * Reads a line from a terminal with echo off, and probes descriptors for being a terminal and for
 * its size. The read saves the current mode, sets a quiet copy of it, then hands the saved one to
 * a guard whose destructor covers each later return.
 */
#include "base/term.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace corvi::base {

bool isTerminal(int fd) {
  termios t{};
  return fd >= 0 && ::tcgetattr(fd, &t) == 0;
}

const Error& errEndOfInput() {
  static const Error err = newError("EOF");
  return err;
}

namespace {

// Puts the saved terminal mode back when the read ends, however it ends.
class ModeRestore {
 public:
  ModeRestore(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~ModeRestore() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  ModeRestore(const ModeRestore&) = delete;
  ModeRestore& operator=(const ModeRestore&) = delete;

 private:
  int fd_;
  termios saved_;
};

}  // namespace

Result<std::string> readPasswordNoEcho(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return errnoError(errno);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  // Enter usually sends '\r', which the loop below drops; mapped to '\n' it ends the line.
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return errnoError(errno);
  // Built only once the quiet mode is set, so the failures above leave nothing to undo.
  ModeRestore restore(fd, saved);

  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // A signal handler that returned interrupted the wait; the bytes read so far are kept.
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    if (n == 0) {
      if (line.empty()) return errEndOfInput();
      return line;
    }
    switch (c) {
      case '\b':
        if (!line.empty()) line.pop_back();
        break;
      case '\n':
        return line;
      case '\r':
        break;
      default:
        line.push_back(c);
    }
  }
}

std::optional<std::pair<int, int>> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return std::make_pair(static_cast<int>(ws.ws_col), static_cast<int>(ws.ws_row));
}

}  // namespace corvi::base
