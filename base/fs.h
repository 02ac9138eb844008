// File-system helpers with Go's os error texts ("open PATH: no such file or
// directory"): bounded readers, locks, Go's os functions. The save
// machinery (temp file, fsync, rename) is base/savefile.h, included here
// for the many callers that write a file whole.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/savefile.h"

namespace corvi::base {

// Causes for files refused by the no-follow readers (inside a PathError).
const Error& errNotRegularFile();  // "not a regular file"
const Error& errFileChanged();     // "file changed during read"
const Error& errFileTooLarge();    // "file too large" (readRegularFile)
const Error& errOwnStandardStream();  // "is this process's standard input, output or error"
// True when `st` is the file this process's standard input, output or
// error is open on (same device and inode), whatever name reached it.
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
// must not be this process's standard input, output or error either
// ("open PATH: is this process's standard input, output or error").
Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, bool refuseOwnStreams = false);

// An exclusive advisory lock (flock) held until destruction, which lets
// it go even where a child shares the locked open file (and so where what
// the child left behind still holds it open).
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
  // The locked open file's descriptor (close-on-exec), -1 when none is held.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Who holds a lock: a process, by pid and program name (its comm).
struct LockHolder {
  int pid = 0;
  std::string program;
};

// Called once a wait for a lock has lasted about a second, with the
// process that holds it where the system names one.
using LockWaitNote = std::function<void(const std::optional<LockHolder>&)>;

// Opens (creating with exactly `mode`) the lock file at `path` and waits
// for an exclusive flock on it (see waitForLock). A link at `path` is not
// followed.
Result<FileLock> lockFile(const std::string& path, mode_t mode, const LockWaitNote& longWait = {});

// The process holding a lock on the file open as `fd`: the one /proc/locks
// names while it still holds it; else, as that names the process that took
// the lock, which may have ended and left it to what inherited its open
// file, the oldest process whose descriptor of the file holds a lock.
std::optional<LockHolder> lockHolder(int fd);

// Waits for a lock that `attempt` takes: 0, or the errno of why not
// (EWOULDBLOCK, EAGAIN or EACCES while another process holds it). It is
// asked to block until it has the lock, except while the calling thread
// holds signals back (heldSignals): then it is tried without blocking,
// again and again, and a held signal that comes (one that will end the
// process at the release; never one we were started ignoring, nor one
// blocked before we started) ends the wait with EINTR, so that the caller
// does what must come before the signal acts (revoke a session nobody
// would hold) and then lets it act.
// `longWait`, when given, is called once the wait has lasted about a
// second; until then a blocking wait tries without blocking too.
int waitForLock(const std::function<int(bool block)>& attempt, const std::function<void()>& longWait = {});

// Creates a new file (O_CREAT|O_EXCL) holding `data`; "open PATH: file
// exists" when it is already there. A partly written file is removed.
Error createExclusive(const std::string& path, std::string_view data, mode_t mode);

// filepath.Abs: `path` joined to the working directory when relative, cleaned.
Result<std::string> absPath(const std::string& path);

// os.MkdirAll ("mkdir PATH: ..."); the mode is subject to the umask. When
// `made` is given, each directory this call created is appended to it, the
// outermost first, so a caller that fails later can take back exactly those.
Error mkdirAll(const std::string& path, mode_t mode, std::vector<std::string>* made = nullptr);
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
