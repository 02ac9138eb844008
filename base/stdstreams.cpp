#include "base/stdstreams.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace corvi::base {

namespace {

// Written once by main before any other thread exists.
bool stdinClosedAtStart = false;

// /proc/PID/fd of this process, or of one of its threads, as realpath
// gives it (/proc/self and /proc/thread-self resolve to these).
bool isOwnDescriptorDir(const std::string& dir) {
  const std::string own = "/proc/" + std::to_string(::getpid());
  if (dir == own + "/fd") return true;
  const std::string tasks = own + "/task/";
  if (dir.rfind(tasks, 0) != 0 || dir.size() <= tasks.size() + 3) return false;
  const std::string rest = dir.substr(tasks.size());
  const auto slash = rest.find('/');
  return slash != std::string::npos && rest.substr(slash) == "/fd";
}

}  // namespace

void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) stdinClosedAtStart = true;
    (void)::open("/dev/null", O_RDWR);
  }
}

const Error& errStandardInputClosed() {
  static const Error err = newError("read standard input: it was closed");
  return err;
}

bool namesClosedStandardInput(const std::string& path) {
  if (!stdinClosedAtStart) return false;
  // Links are followed one at a time: resolving the whole path would end
  // at /dev/null, which the descriptor now is.
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    const std::string dir = dirName(current);
    char real[PATH_MAX];
    if (baseName(current) == "0" && ::realpath(dir.c_str(), real) != nullptr && isOwnDescriptorDir(real)) {
      return true;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
    const std::string next(target, static_cast<std::size_t>(n));
    current = isAbsPath(next) ? next : joinPath(dir, next);
  }
  return false;
}

Result<std::size_t> StandardInputReader::read(char* buf, std::size_t n) {
  if (stdinClosedAtStart) return errStandardInputClosed();
  return fd_.read(buf, n);
}

}  // namespace corvi::base
