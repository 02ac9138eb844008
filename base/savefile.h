// Saving a file so that a crash never leaves it half-written: a temp file
// beside it, written, fsynced, renamed over it. What can be done before the
// data exists is done when the save is opened (before a request is sent),
// instead of being predicted: the target's directory is opened once, as
// the kernel resolves it, and every later step (missing directories, the
// temp file, the rename, the sweep) is relative to that descriptor, so no
// path longer than the caller's own is ever built.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/tempfiles.h"

namespace corvi::base {

// Causes for a save to a descriptor path that cannot be written through
// that descriptor (inside a PathError).
const Error& errNotOpenForWriting();       // "not open for writing"
const Error& errOtherProcessDescriptor();  // "is another process's descriptor"

// The cause of a save that failed with the whole answer kept in a file
// beside the target, under a name no sweep takes: "CAUSE (the answer is
// kept in PATH)", inside the PathError of the step that failed; `what`
// says what the file holds where it is no server's answer.
class AnswerKeptError final : public ErrorNode {
 public:
  AnswerKeptError(Error cause, std::string kept, std::string what = "the answer")
      : cause_(std::move(cause)), kept_(std::move(kept)), what_(std::move(what)) {}
  std::string message() const override { return cause_.message() + " (" + what_ + " is kept in " + kept_ + ")"; }
  const Error* unwrap() const override { return &cause_; }
  const std::string& kept() const { return kept_; }

 private:
  Error cause_;
  std::string kept_;
  std::string what_;
};

// What AtomicFileWriter::open does with an existing path that is neither a
// regular file nor a directory (a FIFO, a device, a link to one), or that
// names a descriptor.
enum class SpecialFileTarget {
  WriteInto,  // the reader the caller meant: written in place
  // "open PATH: not a regular file", a directory too: for a process whose own
  // standard streams (/dev/stdout, /proc/self/fd/1) must never be written.
  // The path itself is never opened as one; a regular file that is this
  // process's standard input, output or error, by any name, is refused too
  // (errOwnStandardStream), when opened and again just before the rename.
  Refuse,
};

// What AtomicFileWriter::open does with an existing regular file that a
// rename cannot replace (a mount point, another user's file in a sticky
// directory not ours).
enum class CopyInPlace {
  Allowed,  // the whole answer is copied into it at commit
  // "cannot replace PATH: …": for a file that must exist complete under its
  // final name or not at all.
  Refused,
};

// What a save that replaces an existing regular file by rename does with
// that file's mode. A new file gets the save's own mode either way, and a
// file written in place or copied into keeps its own.
enum class ExistingFileMode {
  // The save's own mode: a file that must stay private (config.json, a
  // token) is made so again on every save.
  Replace,
  // The replaced file's permission bits (0777: never setuid, setgid or
  // sticky), and its owner and group where the kernel lets us give them,
  // set on the temp file before the rename: a saved answer that a web
  // server or a group reads stays readable there. Only bits the file had
  // both when the save was opened and just before the rename, so a file
  // swapped or loosened meanwhile never makes the saved one more open than
  // the file was; a group not given gets no more than others.
  Keep,
};

// Where a save to a path lands once its symbolic links are followed.
struct SaveTarget {
  // The final target (it may not exist yet), its directory as the kernel
  // names it; when `descriptor`, the /proc entry that names the descriptor.
  std::string path;
  bool descriptor = false;
  int ownFd = -1;  // this process's descriptor number, when it names one of ours
};

// Follows the links of `path` as the kernel does and stops at a
// descriptor's /proc entry: its link text ("pipe:[…]", a file's name) is
// no path to follow. Errors are "open PATH: CAUSE"; a missing directory
// is one.
Result<SaveTarget> resolveSaveTarget(const std::string& path);

// The file a save to `path` replaces: resolveSaveTarget's path, or `path`
// itself when it names a descriptor or cannot be resolved. What a lock
// that belongs to the saved file is placed beside.
std::string savedFileOf(const std::string& path);

// The path of a file beside `path` named after it: its name + `suffix`
// ("config.json.lock"). A name that would pass the file system's limit
// keeps a prefix of itself, cut between characters, and a hash of the
// whole, so the file fits wherever `path` does.
std::string besideFile(const std::string& path, std::string_view suffix);

// A save in three steps: open before the data exists, write as often as
// needed, commit. open does everything that can fail without the data:
//  - the target is split at its last '/' (never cleaned as text) and its
//    directory opened as the kernel resolves it; a final symbolic link is
//    followed to its target, in the target's own directory;
//  - where directories are missing (and `dirMode` asks that they be made),
//    the walk goes on as the kernel's will once they are made ("nodir/.."
//    is the directory holding nodir): each existing directory that gets
//    one must take new entries from us (write and search), every name
//    still to be made must fit, and a target the walk lands on in an
//    existing directory is judged as below, wherever the path's text ends;
//    the directories are made at commit, once the answer is whole (or by
//    makeDirectories());
//  - the temp file is created in the target's directory or, while that is
//    still to be made, in the existing one it will be made in;
//  - a path that names a descriptor of this process (/dev/stdout,
//    /dev/fd/N, /proc/self/fd/N, a link to one) is written through that
//    descriptor; an existing FIFO, device or socket is opened for writing
//    now (a FIFO waits here for its reader), and what cannot be opened
//    fails with the error open gave;
//  - what would make the final rename fail is checked: an immutable or
//    append-only target or directory fails ("cannot replace PATH: it is
//    immutable"); a target that is a mount point, or that a sticky
//    directory keeps us from replacing, is opened for writing now and gets
//    the whole answer copied into it at commit (CopyInPlace::Allowed), under
//    a lock that another save's copy into it waits for, so the file always
//    holds one whole answer.
// Until the commit the target is untouched; dropped without a commit (or
// after a failed write) the temp file is removed, and a signal that ends
// the process removes it too. If the rename still fails at commit, the
// answer is kept in a file beside the target that no sweep takes, and the
// error names it; a copy into the target keeps it there until it is done,
// so a copy cut short, by a signal too, leaves the answer in that file.
// Writes go through a descriptor of the save's own: a pipe whose reader
// left is the error EPIPE, never the signal.
class AtomicFileWriter final : public Writer {
 public:
  AtomicFileWriter() = default;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter() override;

  // `mode` is the saved file's, exactly, unless `existing` keeps the mode
  // of a file it replaces; `dirMode` that of directories made on the way
  // (subject to the umask), 0 to make none ("no such file or directory").
  Error open(const std::string& path, mode_t mode, SpecialFileTarget special = SpecialFileTarget::WriteInto,
             mode_t dirMode = 0, CopyInPlace copy = CopyInPlace::Allowed,
             ExistingFileMode existing = ExistingFileMode::Replace);
  // Makes the missing directories now instead of at commit: for a save
  // whose answer could not be asked for again.
  Error makeDirectories();
  Error write(std::string_view data) override;
  // Flushes what was written to the disk now, so that a commit after it
  // has little left to fail on but the rename (a full disk shows here or
  // in write). For a target the answer is copied into, it also reserves
  // the answer's size on the target's file system (a quota is charged
  // too) and takes the copy's lock, waiting for another copy in progress:
  // a full disk, a quota or a lock that cannot be had fails here, before
  // the target is touched. A file system that cannot reserve space leaves
  // that to the copy. Nothing to do for a save written in place.
  Error sync();
  Error commit();
  std::int64_t size() const { return written_; }
  // The descriptor written: the temp file's, or the target's when written in place.
  int fd() const override { return fd_; }
  // Written straight into the target (a descriptor, FIFO or device), not a temp file.
  bool inPlace() const { return inPlace_; }
  // What a failed commit's error says the kept file holds: "the answer"
  // unless set ("the new configuration is kept in PATH").
  void describeKept(std::string what) { keptWhat_ = std::move(what); }
  // For a secret that must not outlive a failed save (a session token
  // whose session the caller then revokes): a failed commit keeps nothing,
  // and a copy into the target keeps no copy aside while it runs. Its
  // error is the failed step's alone.
  void keepNothing() { keepNothing_ = true; }
  // The target as open found it is the file open as `fd` (same device and
  // inode): what is printed there after the save would land in the saved bytes.
  bool targetIsFileOf(int fd) const;

 private:
  Error failed(const char* op, int errnum);
  Error createTemp();
  int targetDir() const { return landingMade_ ? madeDirFd_ : dirFd_; }
  Error keepAnswer(const char* op, int errnum);
  std::string keepTemp();
  Error keptError(const char* op, int errnum, const std::string& kept, const std::string& shownPath = "");
  Error makeDirs(bool answerWhole);
  Error setMode(const struct stat* replaced);
  int readyCopy(const char*& op);
  Error copyIntoTarget();
  void discard();

  std::string path_;  // as the caller named it, for errors
  // The directory of the temp file: the target's, or, while that is still
  // to be made (landingMade_), the existing one its line is made in.
  int dirFd_ = -1;
  bool landingMade_ = false;
  int madeDirFd_ = -1;  // the target's directory once made, when landingMade_
  int baseFd_ = -1;     // the deepest existing directory the path names
  std::vector<std::string> missing_;  // directories still to make below baseFd_
  std::vector<std::string> missingShown_;  // each as the path names it, for errors
  std::string name_;                  // the target's name in its directory
  std::string tmp_;                   // the temp file's name; empty when there is none
  pendingTempFile pending_;           // tmp_, removed if a signal ends the process first
  mode_t mode_ = 0600;
  // The file the rename replaces, as open found it, when its mode is kept.
  bool keepsMode_ = false;
  mode_t keptMode_ = 0;
  uid_t keptUid_ = 0;
  gid_t keptGid_ = 0;
  mode_t dirMode_ = 0;
  int fd_ = -1;
  int targetFd_ = -1;  // a target the answer is copied into at commit
  bool copyLocked_ = false;   // the copy's lock on targetFd_ is held
  std::int64_t reserved_ = 0;  // bytes of targetFd_ asked to be reserved (readyCopy)
  blkcnt_t blocksBefore_ = 0;  // the blocks targetFd_ had before its reservation
  std::string keptWhat_ = "the answer";
  bool keepNothing_ = false;
  bool inPlace_ = false;
  bool refuseOwnStreams_ = false;
  bool targetKnown_ = false;  // targetDev_/targetIno_ are the target's
  dev_t targetDev_ = 0;
  ino_t targetIno_ = 0;
  std::int64_t written_ = 0;
  bool synced_ = false;  // sync() ran and nothing was written since
};

// What a failed save of writeFileAtomic leaves beside the file.
enum class FailedSave {
  KeepsData,     // the data, in a file the error names (AtomicFileWriter)
  KeepsNothing,  // nothing (AtomicFileWriter::keepNothing)
};

// Replaces `path` with `data` (AtomicFileWriter: no directories made), then
// fsyncs the directory (best effort). Errors name `path`.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      FailedSave failed = FailedSave::KeepsData);

// Removes the temp files AtomicFileWriter leaves when it is interrupted
// ("." + name + ".tmp-" + digits, a long name cut short and marked with a
// hash of the whole) beside the file a save to `path` replaces, whose
// modification time is at least `minAge` old (zero: all of them). A temp
// file still being written (its writer holds a lock on it) and a file that
// is this process's standard input, output or error are never removed.
// Best effort.
void removeAtomicWriteLeftovers(const std::string& path, std::chrono::seconds minAge);

}  // namespace corvi::base
