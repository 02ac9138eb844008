#include "cmd/corvi/core/savefile.h"

#include "base/term.h"
#include "cmd/corvi/core/app.h"

namespace corvi::core {

namespace {

// What the command prints on standard output from now on goes to standard
// error, which takes its terminal probe along (colours, terminal-safe text).
void printOnStandardError(app& a) {
  a.out = a.errOut;
  a.outIsTTY = a.errIsTTY;
}

// Where standard error is the saved file too (`> f 2>&1`), what the command
// prints on standard output from now on has nowhere to go but into the
// saved bytes: it is not printed. fatal: and hint: lines are written to the
// process's standard error by the entry point, as ever.
void printNothing(app& a) {
  static base::DiscardWriter nowhere;
  a.out = &nowhere;
  a.outIsTTY = [] { return false; };
}

}  // namespace

base::Error saveFile::open(const std::string& path, mode_t mode, base::SpecialFileTarget special, mode_t dirMode,
                           base::CopyInPlace copy, base::ExistingFileMode existing) {
  safe_.reset();
  taken_ = 0;
  if (auto err = file_.open(path, mode, special, dirMode, copy, existing)) return err;
  if (a_.out != nullptr && a_.errOut != nullptr && file_.targetIsFileOf(a_.out->fd())) {
    // A terminal keeps no bytes that a later line could spoil: there the
    // confirmation follows the answer, on standard error.
    if (file_.targetIsFileOf(a_.errOut->fd()) && !base::isTerminal(file_.fd())) {
      printNothing(a_);
    } else {
      printOnStandardError(a_);
    }
  }
  // A temp file is never a terminal; only a write in place can reach one.
  if (file_.inPlace() && base::isTerminal(file_.fd())) {
    // The locale is read here, before the request: the writes of a
    // streamed answer read and allocate nothing for it.
    safe_ = std::make_unique<terminalSafeWriter>(
        file_, [] { return true; }, [utf8 = localeSupportsUTF8(&a_)] { return utf8; });
  }
  return base::Error();
}

base::Error saveFile::write(std::string_view data) {
  if (auto err = safe_ ? safe_->write(data) : file_.write(data)) return err;
  taken_ += static_cast<std::int64_t>(data.size());
  return base::Error();
}

base::Error saveFile::commit() {
  if (safe_) {
    if (auto err = safe_->flush()) return err;
  }
  return file_.commit();
}

}  // namespace corvi::core
