// Whether a test may run a program in a namespace of its own. The rows
// that need one run /usr/bin/unshare by its path, so the probe asks that
// very program, never whichever `unshare` comes first on PATH: a probe that
// asked another could skip a row that would have run, and hide its failure.
#pragma once

namespace corvi::testsupport {

// A mount namespace in which a bind mount can be made: not in an
// unprivileged container, nor in a chroot whose root is no mount point.
bool canMakeMountNamespace();
// A PID namespace with a process of its own in it.
bool canMakePidNamespace();

}  // namespace corvi::testsupport
