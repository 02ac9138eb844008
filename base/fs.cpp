/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and the path.
 * The stricter readers check type and identity on the opened descriptor, then take their bytes
 * through one bounded read loop. Locking repeats an attempt with growing pauses and, after about a
 * second, can name the holder by searching /proc with the same read and listing helpers. Trees are
 * removed relative to open directory descriptors, not by full path.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fdio.h"
#include "base/tempfiles.h"
#include "base/text.h"

namespace corvi::base {

namespace {

// Reads to the end, or at most `limit` bytes; returns 0 or an errno.
int readUpTo(int fd, std::size_t limit, std::string& out) {
  char buf[65536];
  while (out.size() < limit) {
    // Asking for no more than what is left keeps out within limit: with a limit of 10 and 7 bytes
    // held, the next read asks for 3.
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal before any byte arrived is no failure; the bytes gathered so far stay in out.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

// One byte past a read bound, so that a longer file shows; no bound stays none.
std::size_t oneOver(std::size_t maxBytes) {
  // Adding 1 to the largest size_t would wrap to 0 and read nothing, so that value passes through
  // as "no bound". A bound of 10 becomes 11.
  return maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
}

}  // namespace

// Built once on the first call, even if threads race for it; each later call returns the same
// object, so the reference stays usable between calls.
const Error& errNotRegularFile() {
  static const Error err = newError("not a regular file");
  return err;
}

const Error& errFileChanged() {
  static const Error err = newError("file changed during read");
  return err;
}

const Error& errFileTooLarge() {
  static const Error err = newError("file too large");
  return err;
}

const Error& errOwnStandardStream() {
  static const Error err = newError("is this process's standard input, output or error");
  return err;
}

// Device and inode identify a file whatever name or link led to it: with input redirected from a
// file, that file matches under each of its hard links. A closed standard descriptor fails fstat
// and is passed over.
bool isOwnStandardStream(const struct stat& st) {
  for (int fd : {0, 1, 2}) {
    struct stat own{};
    if (::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) return true;
  }
  return false;
}

Result<std::string> readFile(const std::string& path) { return readFileAtMost(path, static_cast<std::size_t>(-1)); }

// A file that is too long is not an error here: the result then holds maxBytes + 1 bytes, and the
// caller must check the size. With a bound of 10, a file of 25 bytes gives 11.
Result<std::string> readFileAtMost(const std::string& path, std::size_t maxBytes) {
  // O_NOCTTY keeps a terminal opened by path from becoming the controlling terminal, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  FdGuard fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return pathError("open", path, errno);
  const std::size_t limit = maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
  std::string data;
  struct stat st{};
  // The size only saves reallocations; the read loop decides the length, since /proc files report
  // 0 and a file can grow after fstat.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  }
  if (int e = readUpTo(fd.get(), limit, data)) return pathError("read", path, e);
  return data;
}

Result<std::string> readFileNoFollow(const std::string& path, std::size_t maxBytes) {
  return readRegularFileNoFollow(path, maxBytes, nullptr);
}

// O_NOFOLLOW refuses a link only as the last part of the path; links in parent directories are
// still followed. With expected set, the opened file must have the device and inode the caller saw
// earlier, else the result is errFileChanged. An overlong file comes back as maxBytes + 1 bytes
// without an error.
Result<std::string> readRegularFileNoFollow(const std::string& path, std::size_t maxBytes,
                                            const struct stat* expected) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  FdGuard fd(openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return pathError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return makeError<PathError>("open", path, errNotRegularFile());
  if (expected && (expected->st_dev != st.st_dev || expected->st_ino != st.st_ino)) {
    return makeError<PathError>("open", path, errFileChanged());
  }
  std::string data;
  if (int e = readUpTo(fd.get(), oneOver(maxBytes), data)) return pathError("read", path, e);
  return data;
}

// Follows links, and unlike the other readers turns an overlong file into an error.
Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, bool refuseOwnStreams) {
  // stat first: a device is never opened, a FIFO never waited on.
  struct stat seen{};
  if (::stat(path.c_str(), &seen) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(seen.st_mode)) return makeError<PathError>("open", path, errNotRegularFile());
  // The path may have become a FIFO since the stat; O_NONBLOCK makes that open return at once, and
  // the second type check then refuses it.
  FdGuard fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return pathError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return makeError<PathError>("open", path, errNotRegularFile());
  // Checked on the opened file: no name or link swapped in since reaches another.
  if (refuseOwnStreams && isOwnStandardStream(st)) return makeError<PathError>("open", path, errOwnStandardStream());
  std::string data;
  if (int e = readUpTo(fd.get(), oneOver(maxBytes), data)) return pathError("read", path, e);
  // The one extra byte decides: with a bound of 10, 11 bytes read means too large. Without a bound
  // this is never true.
  if (data.size() > maxBytes) return makeError<PathError>("read", path, errFileTooLarge());
  return data;
}

// The descriptor held so far is closed before the new one is taken, or it would leak and keep its
// lock. The source is left at -1, so its destructor closes nothing.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closed, never unlocked first: a child may share the locked open file
// (ProcessSpec::sharedLock), and what it left running with the descriptor
// (a wrapper's program in a session of its own) then keeps the lock after
// us, so that the next run waits until it has ended.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes an exclusive flock that lasts as long as the returned FileLock. The file is created if
// missing and stays in place afterwards; only its lock matters, its content is never read.
Result<FileLock> lockFile(const std::string& path, mode_t mode, const LockWaitNote& longWait) {
  FdGuard fd(openRetry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return makeError<PathError>("open", path, errNotRegularFile());
  // A lock file left with looser modes is tightened; failing that is harmless.
  if ((st.st_mode & 07777) != mode) (void)::fchmod(fd.get(), mode);
  // Left empty when the caller wants no note, which waitForLock takes as leave to block from the
  // first attempt.
  std::function<void()> note;
  // The search for the holder runs only when the note is due, so a short wait never pays for the
  // walk through /proc.
  if (longWait) note = [&] { longWait(lockHolder(fd.get())); };
  const int e = waitForLock(
      [&fd](bool block) { return ::flock(fd.get(), block ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }, note);
  if (e != 0) return pathError("flock", path, e);
  // release() takes the descriptor from the guard, whose destructor would otherwise close it and
  // drop the new lock.
  return FileLock(fd.release());
}

namespace {

// The whole of a small /proc file ("" when it cannot be read).
std::string readProcFile(const std::string& path) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  // A read error is ignored and the text so far returned; the cap of 1 MiB bounds the memory used.
  if (fd.get() >= 0) (void)readUpTo(fd.get(), 1 << 20, text);
  return text;
}

// Whether process `pid` has a descriptor of the file (`dev`, `ino`) that
// holds a lock on it (its fdinfo lists the lock).
bool holdsLockOn(const std::string& pid, dev_t dev, ino_t ino) {
  const std::string fdDir = "/proc/" + pid + "/fd";
  auto fds = readDirNames(fdDir);
  // The listing fails when the process has ended or may not be inspected; it then counts as no
  // holder.
  if (!fds.ok()) return false;
  for (const auto& fd : *fds) {
    struct stat st{};
    // stat follows the /proc link to the open file itself, so this works even if the file was
    // renamed or deleted.
    if (::stat((fdDir + "/" + fd).c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
    const std::string info = readProcFile("/proc/" + pid + "/fdinfo/" + fd);
    // Having the file open is not enough, as waiters have it open too; only a line that begins
    // with "lock:" counts.
    if (info.starts_with("lock:") || info.find("\nlock:") != std::string::npos) return true;
  }
  return false;
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks.
unsigned long long startTime(const std::string& pid) {
  const std::string stat = readProcFile("/proc/" + pid + "/stat");
  // The name stands in parentheses and may itself hold blanks or ')', so fields are counted from
  // the last ')'.
  const auto close = stat.rfind(')');
  // The largest value ranks an unreadable process as the youngest, so it never displaces one whose
  // start is known.
  if (close == std::string::npos) return ~0ULL;
  // From the blank before field 3 (the state, after the name) to the one before field 22.
  std::size_t at = close + 1;
  // Each turn moves to the next blank; the 19 turns from 3 to 21 end on the blank before field 22.
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  return at == std::string::npos ? ~0ULL : std::strtoull(stat.c_str() + at + 1, nullptr, 10);
}

// If the process ends before its name is read, the result still has the pid, with an empty name.
LockHolder holderOf(const std::string& pid) {
  std::string comm = readProcFile("/proc/" + pid + "/comm");
  if (comm.ends_with('\n')) comm.pop_back();
  return {static_cast<int>(std::strtol(pid.c_str(), nullptr, 10)), comm};
}

bool isPid(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Looks in two places. /proc/locks names the process that took the lock, but that one may have
// ended while a child keeps the shared open file, so the entry counts only if the process still
// has the locked descriptor. Otherwise all processes are searched and the oldest holder is taken.
// Returns nullopt when none can be seen.
std::optional<LockHolder> lockHolder(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  // The colon and the blank make the match exact: ":123 " is found neither in ":4123 " nor in
  // ":1234 ". The device is compared later, in holdsLockOn.
  const std::string ino = ":" + std::to_string(st.st_ino) + " ";
  // "1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END"; a waiter's line has "->".
  for (const auto& line : split(readProcFile("/proc/locks"), "\n")) {
    if (line.find("->") != std::string::npos || line.find(ino) == std::string::npos) continue;
    const auto words = fields(line);
    // Word 4, counted from 0, is the PID, so a shorter line or one without a plain number there is
    // skipped. This process is left out, as the caller asks who else holds the lock.
    if (words.size() < 6 || !isPid(words[4]) || words[4] == self) continue;
    if (holdsLockOn(words[4], st.st_dev, st.st_ino)) return holderOf(words[4]);
  }
  auto names = readDirNames("/proc");
  if (!names.ok()) return std::nullopt;
  std::optional<std::string> oldest;
  unsigned long long oldestStart = 0;
  for (const auto& name : *names) {
    if (!isPid(name) || name == self || !holdsLockOn(name, st.st_dev, st.st_ino)) continue;
    const unsigned long long started = startTime(name);
    // A smaller start time means older: of two holders started at ticks 500 and 300, the second is
    // taken. On a tie the first one listed stays.
    if (!oldest || started < oldestStart) {
      oldest = name;
      oldestStart = started;
    }
  }
  if (!oldest) return std::nullopt;
  return holderOf(*oldest);
}

// attempt returns 0 or an errno, and its argument tells whether it may sleep in the kernel. The
// result is 0 once locked, EINTR when a held signal is waiting, or the first errno that does not
// mean "busy".
int waitForLock(const std::function<int(bool block)>& attempt, const std::function<void()>& longWait) {
  // While signals are held, the wait must come back here to look for them, so it polls to the end
  // and never blocks.
  const bool interruptible = heldSignals::active();
  const auto start = std::chrono::steady_clock::now();
  bool noted = !longWait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    // Blocking only once nothing is left to say before the lock comes.
    const int e = attempt(!interruptible && noted);
    if (e == 0) return 0;
    // An interrupted attempt is simply repeated; only a held signal, checked below, ends the wait
    // early.
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK && e != EAGAIN && e != EACCES) return e;
    if (interruptible && heldSignals::signalWaiting()) return EINTR;
    // Said at most once. The next attempt follows without a pause, as finding the holder takes
    // time in which the lock may have come free. The steady clock keeps clock changes from
    // shifting the second.
    if (!noted && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
      noted = true;
      longWait();
      continue;
    }
    // Short at first, as the lock is held for a few steps only; never a spin.
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, which bounds the delay in noticing a free
    // lock or a signal.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// O_EXCL makes an existing name fail with EEXIST, even a dangling link, and that entry is left
// untouched. After a later failure the new file is removed, so no partial one stays behind.
Error createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  FdGuard fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  if (int e = writeAll(fd.get(), data)) {
    ::unlink(path.c_str());
    return pathError("write", path, e);
  }
  // Some file systems report a failed write only at close, so its result counts. release() first
  // keeps the guard from closing the same number again.
  if (::close(fd.release()) != 0) {
    // Saved now, because unlink may overwrite errno.
    int e = errno;
    ::unlink(path.c_str());
    return pathError("close", path, e);
  }
  return Error();
}

Result<std::string> absPath(const std::string& path) {
  if (isAbsPath(path)) return cleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return pathError("getwd", ".", errno);
  return joinPath(cwd, path);
}

// Creates missing parents first. made gets only the directories this call created, parents before
// children, so walking it backwards removes them in a valid order; after a failure it still lists
// those already created.
Error mkdirAll(const std::string& path, mode_t mode, std::vector<std::string>* made) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // Cuts off the last name: for "a/b//", i stops at 3 and j at 2, so the parent is "a". For "/a",
  // j is 1 and the recursion ends, as the root needs no creating.
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error err = mkdirAll(path.substr(0, j - 1), mode, made)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Arguments like "foo/." fail with EEXIST although the directory is there.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, e);
  }
  if (made) made->push_back(path);
  return Error();
}

Error chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return pathError("chmod", path, errno);
  return Error();
}

// The random digits replace the last '*' of the pattern, or go at the end if it has none:
// "job-*.d" gives "job-", digits, ".d".
Result<std::string> makeTempDir(const std::string& parent, std::string_view pattern) {
  std::string dir = parent;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = (tmp && *tmp) ? tmp : "/tmp";
  }
  std::string prefix(pattern), suffix;
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (pattern.find('/') != std::string_view::npos) {
    return makeError<PathError>("mkdirtemp", dir + prefix + "*" + suffix,
                                newError("pattern contains path separator"));
  }
  // mkdir creates or fails in one step, so a returned name was made by this call, open to its
  // owner only. Only a taken name is worth another try; other errors end the loop.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = dir + prefix + randomDigits() + suffix;
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return makeError<PathError>("mkdirtemp", dir + prefix + "*" + suffix,
                                                      errnoError(errno));
  }
  return makeError<PathError>("mkdirtemp", dir + prefix + "*" + suffix, errnoError(EEXIST));
}

namespace {

// Empties and removes the directory open as `fd` (entry `name` of parentFd).
Error removeTree(int parentFd, const std::string& name, const std::string& shownPath) {
  // Opened relative to the parent's descriptor and without following links, so an entry replaced
  // by a link leads to an error, not into the link's target.
  int fdRaw = ::openat(parentFd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fdRaw < 0) {
    if (errno == ENOENT) return Error();
    return pathError("openfdat", shownPath, errno);
  }
  // On success the stream owns fdRaw and closedir closes it; only on failure must it be closed by
  // hand. Each level keeps its stream open while it descends, so a deep tree uses one descriptor
  // per level.
  DIR* d = ::fdopendir(fdRaw);
  if (!d) {
    int e = errno;
    ::close(fdRaw);
    return pathError("fdopendir", shownPath, e);
  }
  // Only the first error is kept, but the loop goes on and removes whatever else it can.
  Error first;
  // All names are read before anything is removed, since changing a directory during readdir can
  // make entries be missed.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  for (const auto& n : names) {
    std::string child = shownPath + "/" + n;
    if (::unlinkat(::dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a directory gives EISDIR on Linux and EPERM by POSIX; either one leads to the
    // recursive call.
    if (errno == EISDIR || errno == EPERM) {
      Error err = removeTree(::dirfd(d), n, child);
      if (err && !first) first = err;
      continue;
    }
    if (!first) first = pathError("unlinkat", child, errno);
  }
  ::closedir(d);
  // If a child stayed behind, this fails as well, but the child's own error is the one reported.
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = pathError("unlinkat", shownPath, errno);
  }
  return first;
}

}  // namespace

// A missing path counts as success. A link is removed itself, never its target.
Error removeAll(const std::string& path) {
  if (path.empty()) return Error();
  if (path == "." || path.ends_with("/.")) return pathError("RemoveAll", path, EINVAL);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return pathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return pathError("unlink", path, errno);
  std::string parent = dirName(path);
  FdGuard parentFd(openRetry(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFd.get() < 0) return pathError("open", parent, errno);
  return removeTree(parentFd.get(), baseName(path), path);
}

// Refuses to replace an existing directory, even an empty one that rename(2) would accept. The
// exception is the same directory under another spelling, as when only letter case changes on a
// case-insensitive file system.
Error renamePath(const std::string& from, const std::string& to) {
  struct stat toSt{};
  if (::lstat(to.c_str(), &toSt) == 0 && S_ISDIR(toSt.st_mode)) {
    struct stat fromSt{};
    if (::lstat(from.c_str(), &fromSt) != 0) {
      return makeError<LinkError>("rename", from, to, errnoError(errno));
    }
    if (from == to || fromSt.st_dev != toSt.st_dev || fromSt.st_ino != toSt.st_ino) {
      return makeError<LinkError>("rename", from, to, errnoError(EEXIST));
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return makeError<LinkError>("rename", from, to, errnoError(errno));
  }
  return Error();
}

// Removes a file or an empty directory; unlike removeAll, it reports a missing path as an error.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  // rmdir of a non-directory says ENOTDIR; then unlink's error is the real one.
  if (errno != ENOTDIR) e = errno;
  return pathError("remove", path, e);
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return st;
}

// Describes a link itself, where statPath describes its target and fails if that is missing.
Result<struct stat> lstatPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  return st;
}

Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return pathError("open", path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Taken before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return pathError("readdirent", path, e);
  // Directory order is arbitrary; sorting makes the result repeatable. The order is by bytes, so
  // "10" comes before "9".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvi::base
