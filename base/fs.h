// File-system helpers with Go's os error texts ("open PATH: no such file or
// directory") and the atomic-write rule for configuration, tokens and
// server answers: temp file in the same directory, fsync, rename.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/tempfiles.h"

namespace corvi::base {

// Causes for files refused by the no-follow readers (inside a PathError).
const Error& errNotRegularFile();  // "not a regular file"
const Error& errFileChanged();     // "file changed during read"
const Error& errFileTooLarge();    // "file too large" (readRegularFile)
const Error& errOwnStandardStream();  // "is this process's standard input or output"
// Causes for a save to a descriptor path that cannot be written through
// that descriptor (inside a PathError).
const Error& errNotOpenForWriting();   // "not open for writing"
const Error& errOtherProcessDescriptor();  // "is another process's descriptor"

// True when `st` is the file this process's standard input or output is
// open on (same device and inode), whatever name reached it.
bool isOwnStandardStream(const struct stat& st);

// os.ReadFile.
Result<std::string> readFile(const std::string& path);
// os.ReadFile of at most maxBytes+1 bytes, so a result longer than maxBytes
// means "too large". For a file the user named: links are followed and a
// FIFO or pipe (`<(jq ...)`, /dev/stdin) is read as it comes.
Result<std::string> readFileAtMost(const std::string& path, std::size_t maxBytes);

// Reads a regular file without following a final symbolic link; a FIFO,
// device or directory is refused without blocking. Reads at most
// maxBytes+1 bytes, so a result longer than maxBytes means "too large".
Result<std::string> readFileNoFollow(const std::string& path, std::size_t maxBytes);
// The same, and when `expected` is given the opened file must be the one an
// earlier lstat saw (same st_dev and st_ino), so a link swapped in after a
// walk looked at the path is not followed.
Result<std::string> readRegularFileNoFollow(const std::string& path, std::size_t maxBytes,
                                            const struct stat* expected);

// Reads a file that is (or a link resolves to) a regular file of at most
// maxBytes; a FIFO or device is refused without being read or waited on
// ("open PATH: not a regular file"), a longer file gives
// "read PATH: file too large". With `refuseOwnStreams`, the opened file
// must not be this process's standard input or output either
// ("open PATH: is this process's standard input or output").
Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, bool refuseOwnStreams = false);

// Replaces `path` with `data` so that a crash never leaves a half-written
// file: a temp file beside it, written, fsynced, set to exactly `mode`,
// renamed over the target, then the directory fsynced (best effort). The
// temp file is removed on every failure. Errors name `path`.
// A symbolic link at `path` is followed to its final target, which is the
// file replaced (its temp file made and renamed in the target's own
// directory); the link stays, and a dangling one creates its target.
// A path that names a descriptor of this process (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, a link to one) is written through that descriptor,
// whatever it is open on, and so is an existing path that is neither a
// regular file nor a directory (a FIFO, a device): no temp file, mode
// untouched. A descriptor open for reading only is "open PATH: not open for
// writing", another process's is refused. A directory gives
// "open PATH: is a directory". Temp files of earlier interrupted writes to
// the same file that are older than a minute are removed first.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Where a save to a path lands once its symbolic links are followed.
struct SaveTarget {
  // The final target (it may not exist yet); when `descriptor`, the /proc
  // entry that names the descriptor, itself never followed.
  std::string path;
  bool descriptor = false;
  int ownFd = -1;  // this process's descriptor number, when it names one of ours
};

// Follows the links of `path` as the kernel would (relative link text is
// relative to the link's directory, directories on the way may be links,
// at most 40 links, else ELOOP) and stops at a descriptor's /proc entry:
// its link text ("pipe:[…]", a file's name) is no path to follow. A path
// whose last element is no link comes back as written. Errors are
// "open PATH: CAUSE".
Result<SaveTarget> resolveSaveTarget(const std::string& path);

// The file a save to `path` replaces: resolveSaveTarget's path, or `path`
// itself when it names a descriptor or cannot be resolved. What a lock or a
// sweep that belongs to the saved file is placed beside.
std::string savedFileOf(const std::string& path);

// The path of a file beside `path` named after it: its name + `suffix`
// ("config.json.lock"). A name that would pass the file system's limit
// keeps a prefix of itself, cut between characters, and a hash of the
// whole, so the file fits wherever `path` does.
std::string besideFile(const std::string& path, std::string_view suffix);

// Passes when `path` is missing or is (or a link resolves to) a regular
// file; anything else, a descriptor path too, gives "open PATH: not a
// regular file".
Error requireRegularOrMissing(const std::string& path);

// What AtomicFileWriter::open does with an existing path that is neither a
// regular file nor a directory (a FIFO, a device, a link to one), or that
// names a descriptor.
enum class SpecialFileTarget {
  WriteInto,  // writeFileAtomic's rule: the reader the caller meant
  // "open PATH: not a regular file", a directory too: for a process whose own
  // standard streams (/dev/stdout, /proc/self/fd/1) must never be written.
  // The path itself is never opened, only the temp file beside its target;
  // a regular file that is this process's standard input or output, by any
  // name, is refused too (errOwnStandardStream), when opened and again just
  // before the rename would replace it.
  Refuse,
};

// Every check a save to `path` can make without writing, with the error
// the later mkdir or open would give, for a caller that creates missing
// parent directories and must fail before a request is sent:
//  - a directory, or a path ending in "/", is "open PATH: is a directory"
//    ("not a directory" when "/" follows a file, as open says); a link loop
//    is ELOOP;
//  - an existing component above the file that is no directory is
//    "mkdir DIR: not a directory";
//  - every name still to be created fits the file system's limit (the temp
//    file's name always fits where the file's does): ENAMETOOLONG;
//  - the deepest existing directory is writable (EACCES, EROFS), a FIFO or
//    device is writable by us;
//  - a descriptor path names a descriptor of this process that is open for
//    writing (errNotOpenForWriting, errOtherProcessDescriptor), and one
//    that is not open is ENOENT.
// With Refuse, anything but a regular file or a new path is
// "open PATH: not a regular file". AtomicFileWriter::open makes the same
// checks again, its parents made by then.
Error checkSaveTarget(const std::string& path, SpecialFileTarget special = SpecialFileTarget::WriteInto);

// writeFileAtomic for data that arrives in pieces: open, write as often as
// needed, commit. Until the commit the path is untouched; dropped without a
// commit (or after a failed write) the temp file is removed.
class AtomicFileWriter final : public Writer {
 public:
  AtomicFileWriter() = default;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter() override;

  Error open(const std::string& path, mode_t mode, SpecialFileTarget special = SpecialFileTarget::WriteInto);
  Error write(std::string_view data) override;
  Error commit();
  std::int64_t size() const { return written_; }
  // The temp file's (or, written in place, the target's) descriptor.
  int fd() const override { return fd_; }
  // Opened on the target itself (a descriptor, FIFO or device), not a temp file.
  bool inPlace() const { return inPlace_; }

 private:
  Error failed(const char* op, int errnum);
  void discard();

  std::string path_;    // as the caller named it, for errors
  std::string target_;  // the file replaced: path_ with its links followed
  std::string tmp_;  // empty when writing in place or after the rename
  pendingTempFile pending_;  // tmp_, removed if a signal ends the process first
  mode_t mode_ = 0600;
  int fd_ = -1;
  bool inPlace_ = false;
  bool refuseOwnStreams_ = false;
  std::int64_t written_ = 0;
};

// Removes the temp files writeFileAtomic leaves when it is interrupted
// ("." + name + ".tmp-" + digits, a long name cut short and marked with a
// hash of the whole, so it fits and is no other file's) beside the file it
// writes for `path`
// (savedFileOf: a link's target) whose modification time is at least
// `minAge` old; zero removes them all. Best effort.
void removeAtomicWriteLeftovers(const std::string& path, std::chrono::seconds minAge);

// An exclusive advisory lock (flock) held until destruction.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens (creating with exactly `mode`) the lock file at `path` and waits
// for an exclusive flock on it. A link at `path` is not followed.
Result<FileLock> lockFile(const std::string& path, mode_t mode);

// Creates a new file (O_CREAT|O_EXCL) holding `data`; "open PATH: file
// exists" when it is already there. A partly written file is removed.
Error createExclusive(const std::string& path, std::string_view data, mode_t mode);

// filepath.Abs: `path` joined to the working directory when relative, cleaned.
Result<std::string> absPath(const std::string& path);

// os.MkdirAll ("mkdir PATH: ..."); the mode is subject to the umask.
Error mkdirAll(const std::string& path, mode_t mode);
// os.Chmod ("chmod PATH: ...").
Error chmodPath(const std::string& path, mode_t mode);
// os.MkdirTemp: a new directory (mode 0700) in `parent` (the temp directory
// when empty) named by `pattern` with its last '*' (or its end) replaced by
// a random number. Returns the directory's path.
Result<std::string> makeTempDir(const std::string& parent, std::string_view pattern);
// os.RemoveAll: a missing path is success; symbolic links are removed, not
// followed.
Error removeAll(const std::string& path);
// os.Rename ("rename OLD NEW: ...").
Error renamePath(const std::string& from, const std::string& to);
// os.Remove: a file or an empty directory; a missing path gives a
// PathError for which isNotExist holds.
Error removeFile(const std::string& path);
// os.Stat / os.Lstat ("stat PATH: ...", "lstat PATH: ...").
Result<struct stat> statPath(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);
// The entry names of a directory, sorted by bytes, without "." and "..".
Result<std::vector<std::string>> readDirNames(const std::string& path);

}  // namespace corvi::base
