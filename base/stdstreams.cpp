#include "base/stdstreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace corvi::base {

namespace {

// Written once by main before any other thread exists.
bool closedStreams[3] = {false, false, false};

}  // namespace

void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closedStreams[fd] = true;
    (void)::open("/dev/null", O_RDWR);
  }
}

bool closedAtStart(int fd) { return fd >= 0 && fd <= 2 && closedStreams[fd]; }

const Error& errStandardInputClosed() {
  static const Error err = newError("read standard input: it was closed");
  return err;
}

bool namesClosedStandardInput(const std::string& path) {
  if (!closedAtStart(0)) return false;
  // The walk of a save stops at a descriptor's /proc entry: following it
  // would end at /dev/null, which the descriptor now is.
  auto target = resolveSaveTarget(path);
  return target.ok() && target->descriptor && target->ownFd == 0;
}

Result<std::size_t> StandardInputReader::read(char* buf, std::size_t n) {
  if (closedAtStart(0)) return errStandardInputClosed();
  return fd_.read(buf, n);
}

}  // namespace corvi::base
