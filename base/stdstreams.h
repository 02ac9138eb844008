// The standard streams as the process found them. One that was closed is
// opened on /dev/null, so no connection or file takes its descriptor and
// receives what was meant for it; a closed standard input is remembered,
// so that reading input from it fails instead of giving an empty input
// (a script that closed it by mistake must not send an empty body).
#pragma once

#include <string>

#include "base/error.h"
#include "base/io.h"

namespace corvi::base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed and
// remembers which were. Once, first thing in main.
void openClosedStandardStreams();

// True when standard stream `fd` (0, 1 or 2) was closed at start: it is
// /dev/null now, and a path that names it names no stream of the caller's.
bool closedAtStart(int fd);

// "read standard input: it was closed": every read of a standard input
// that was closed at start fails with it.
const Error& errStandardInputClosed();

// True when standard input was closed at start and `path` names it
// (/dev/stdin, /dev/fd/0, /proc/self/fd/0, this process's /proc/PID/fd/0,
// or a link into them): such a path reads /dev/null, not the input meant.
bool namesClosedStandardInput(const std::string& path);

// Descriptor 0, or, when it was closed at start, a stream whose every
// read fails with errStandardInputClosed.
class StandardInputReader final : public Reader {
 public:
  Result<std::size_t> read(char* buf, std::size_t n) override;
  int fd() const override { return 0; }

 private:
  FdReader fd_{0};
};

}  // namespace corvi::base
