// The file a command saves an answer into (api --save, a backup, a
// download, an exported package): base::AtomicFileWriter, opened before the
// request, whose writes pass the terminal-safe stream when they go in place
// to a terminal. Where the target is standard output's own file, whatever
// the command prints after opening it goes to standard error instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/io.h"
#include "cmd/corvi/core/output.h"

namespace corvi::core {

struct app;

// A save written in place (/dev/tty, /dev/stdout, /dev/stderr, a link to
// one) whose end is a terminal gets the answer as standard output would:
// control characters replaced, so that saving an answer cannot write the
// clipboard or rewrite the screen where printing it cannot. Into pipes,
// files and other devices every byte passes unchanged.
//
// A save whose target is the file of standard output (the same device and
// inode: `--output /dev/stdout`, `> out.zip --output out.zip`) would get the
// command's later output ("… saved: PATH", counts, a summary) in its bytes:
// from the open on, the app's output stream is its error stream, or, where
// standard error is the target's file too (`> f 2>&1`), a stream that
// prints nothing; on a terminal (both streams one terminal) the lines still
// follow the answer there.
class saveFile final : public base::Writer {
 public:
  explicit saveFile(app& a) : a_(a) {}
  saveFile(const saveFile&) = delete;
  saveFile& operator=(const saveFile&) = delete;

  // base::AtomicFileWriter::open: before the request.
  base::Error open(const std::string& path, mode_t mode,
                   base::SpecialFileTarget special = base::SpecialFileTarget::WriteInto, mode_t dirMode = 0,
                   base::CopyInPlace copy = base::CopyInPlace::Allowed,
                   base::ExistingFileMode existing = base::ExistingFileMode::Replace);
  // The missing directories now, before the request, instead of once the
  // answer is whole.
  base::Error makeDirectories() { return file_.makeDirectories(); }
  base::Error write(std::string_view data) override;
  // Flushes what waits for the rest of a character, then puts the file in place.
  base::Error commit();
  // Bytes of the answer taken, as given (before any replacement).
  std::int64_t size() const { return taken_; }
  // Written in place to a terminal: the answer is shown there.
  bool toTerminal() const { return safe_ != nullptr; }
  int fd() const override { return file_.fd(); }

 private:
  app& a_;
  base::AtomicFileWriter file_;
  std::unique_ptr<terminalSafeWriter> safe_;  // when in place on a terminal
  std::int64_t taken_ = 0;
};

}  // namespace corvi::core
