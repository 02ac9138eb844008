#include "tests/support/namespaces.h"

#include <string>
#include <vector>

#include "tests/support/run_corvi.h"

namespace corvi::testsupport {
namespace {

// Runs the rows' unshare with `args`, every program named by its path and
// an empty environment, so nothing of the caller's PATH takes part.
bool unshareSucceeds(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/unshare"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return runProgram(spec).exitCode == 0;
}

}  // namespace

bool canMakeMountNamespace() {
  static const bool can = unshareSucceeds({"-m", "/usr/bin/mount", "--bind", "/", "/mnt"});
  return can;
}

bool canMakePidNamespace() {
  static const bool can = unshareSucceeds({"-pf", "/bin/true"});
  return can;
}

}  // namespace corvi::testsupport
