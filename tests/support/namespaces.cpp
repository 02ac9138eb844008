#include "tests/support/namespaces.h"

#include <string>
#include <vector>

#include "tests/support/run_corvi.h"
#include "tests/support/temp_dir.h"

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

bool canMountTmpfs() {
  static const bool can = unshareSucceeds({"-m", "/usr/bin/mount", "-t", "tmpfs", "-o", "size=64k", "probe", "/mnt"});
  return can;
}

bool canMountOverlay() {
  static const bool can = [] {
    const TempDir dir("corvi-overlay-probe");
    for (const char* layer : {"lower", "upper", "work", "merged"}) makeDirs(dir / layer, 0700);
    return unshareSucceeds({"-m", "/bin/sh", "-c",
                            "/usr/bin/mount -t tmpfs t \"$1\" && "
                            "/usr/bin/mount -t overlay o -o \"lowerdir=$1,upperdir=$2,workdir=$3,xino=off\" \"$4\"",
                            "sh", dir / "lower", dir / "upper", dir / "work", dir / "merged"});
  }();
  return can;
}

bool canMakePidNamespace() {
  static const bool can = unshareSucceeds({"-pf", "/bin/true"});
  return can;
}

}  // namespace corvi::testsupport
