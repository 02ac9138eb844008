// Whether a test may run a program in a namespace of its own. The rows
// that need one run /usr/bin/unshare by its path, so the probe asks that
// very program, never whichever `unshare` comes first on PATH: a probe that
// asked another could skip a row that would have run, and hide its failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_corvi.h"

namespace corvi::testsupport {

// A mount namespace in which a bind mount can be made: not in an
// unprivileged container, nor in a chroot whose root is no mount point.
bool canMakeMountNamespace();
// A tmpfs can be mounted in such a namespace.
bool canMountTmpfs();
// An overlay can be mounted in such a namespace over a tmpfs, with its upper
// layer where the tests' scratch directories lie: not where that is itself
// an overlay (a container's root), nor without the kernel's overlay.
bool canMountOverlay();
// A PID namespace with a process of its own in it.
bool canMakePidNamespace();

// What a row's shell exits with where a step of its own set-up failed
// before corvi ran: a copy, or a mount that the probes above found
// possible. Only the probes skip a row; this fails it (setUpRan). corvi
// itself never ends with 99.
inline constexpr int kSetUpFailed = 99;
// The shell's command for it: `STEP && STEP || ` kSetUpFailedExit.
inline const std::string kSetUpFailedExit = "exit " + std::to_string(kSetUpFailed);

// Whether the shell in front of corvi got through its set-up.
inline ::testing::AssertionResult setUpRan(const RunResult& r) {
  if (r.exitCode != kSetUpFailed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the row's own set-up failed before corvi ran: " << r.err;
}

}  // namespace corvi::testsupport
