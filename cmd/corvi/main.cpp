// Process entry: build the application context and the command tree, run
// the command line, render a failure once on standard error.
#include <signal.h>

#include <string>
#include <vector>

#include "base/heap.h"
#include "base/io.h"
#include "base/process.h"
#include "base/stdstreams.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/errorlines.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/commands/tree.h"

int main(int argc, char** argv) {
  using namespace corvi;
  // A closed standard stream would be the first descriptor a connection
  // or file gets, and output meant for it would go there, into a server's
  // socket say: it reads and writes /dev/null instead.
  base::openClosedStandardStreams();
  // Started with SIGCHLD ignored, our children would be reaped behind our
  // back and never seen to end.
  base::waitForOwnChildren();
  // A write past `ulimit -f` fails with EFBIG and ends as any failed write
  // does, with a "fatal:" line and its temp file removed, instead of the
  // signal ending the process in the middle of the save.
  base::ignoreSignal(SIGXFSZ);
  // Only standard output and error end the process when their reader
  // leaves; a save into a pipe whose reader left is an error it reports.
  base::takeBrokenPipeSignal();
  // Before anything allocates: also the threads a command starts end with
  // a "fatal:" line when memory runs out, never with an abort.
  base::exitOnAllocationFailure();
  base::StandardInputReader in;
  base::FdWriter out(1);
  base::FdWriter errOut(2);
  auto a = core::newApp(in, out, errOut);
  a->stamp = core::executableBuildStamp;
  std::vector<std::string> args(argv + 1, argv + argc);
  a->commandArgs = [args] { return args; };

  auto tree = commands::newCommandTree(*a);
  base::Error err = tree.root->execute(args, base::Context::background());
  // What the output streams still hold goes before the error line.
  a->flushOutput();
  if (!err) return 0;
  if (!core::isSilentExit(err)) (void)errOut.write(core::formatCLIErrorFor(a.get(), err, tree.options.get()) + "\n");
  return core::exitCodeForError(err);
}
