#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/stdstreams.h"

namespace corvi::base {

namespace {

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int openRetry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes everything; returns 0 or an errno. A descriptor written in place
// may be another program's non-blocking one: a full one is waited for.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
        (void)::poll(&ready, 1, -1);
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads to the end, or at most `limit` bytes; returns 0 or an errno.
int readUpTo(int fd, std::size_t limit, std::string& out) {
  char buf[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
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
  return maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
}

std::string randomDigits() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(static_cast<std::uint32_t>(rng()));
}

}  // namespace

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
  static const Error err = newError("is this process's standard input or output");
  return err;
}

const Error& errNotOpenForWriting() {
  static const Error err = newError("not open for writing");
  return err;
}

const Error& errOtherProcessDescriptor() {
  static const Error err = newError("is another process's descriptor");
  return err;
}

bool isOwnStandardStream(const struct stat& st) {
  for (int fd : {0, 1}) {
    struct stat own{};
    if (::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) return true;
  }
  return false;
}

Result<std::string> readFile(const std::string& path) { return readFileAtMost(path, static_cast<std::size_t>(-1)); }

Result<std::string> readFileAtMost(const std::string& path, std::size_t maxBytes) {
  FdGuard fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return pathError("open", path, errno);
  const std::size_t limit = maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
  std::string data;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  }
  if (int e = readUpTo(fd.get(), limit, data)) return pathError("read", path, e);
  return data;
}

Result<std::string> readFileNoFollow(const std::string& path, std::size_t maxBytes) {
  return readRegularFileNoFollow(path, maxBytes, nullptr);
}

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

Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, bool refuseOwnStreams) {
  // stat first: a device is never opened, a FIFO never waited on.
  struct stat seen{};
  if (::stat(path.c_str(), &seen) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(seen.st_mode)) return makeError<PathError>("open", path, errNotRegularFile());
  FdGuard fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return pathError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return makeError<PathError>("open", path, errNotRegularFile());
  // Checked on the opened file: no name or link swapped in since reaches another.
  if (refuseOwnStreams && isOwnStandardStream(st)) return makeError<PathError>("open", path, errOwnStandardStream());
  std::string data;
  if (int e = readUpTo(fd.get(), oneOver(maxBytes), data)) return pathError("read", path, e);
  if (data.size() > maxBytes) return makeError<PathError>("read", path, errFileTooLarge());
  return data;
}

namespace {

// Older than any write still in progress could be.
constexpr std::chrono::seconds staleTempAge{60};

// The longest name a file in `dir` may have.
std::size_t nameMaxIn(const std::string& dir) {
  long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

constexpr std::string_view tempMark = ".tmp-";
constexpr std::size_t tempDigitsMax = 10;  // randomDigits: a 32-bit number
constexpr std::size_t nameHashSize = 16;

// FNV-1a of a whole name, in hex: what tells apart the temp files of long
// names that share their first bytes.
std::string nameHash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(nameHashSize, '0');
  for (std::size_t i = nameHashSize; i-- > 0; h >>= 4) out[i] = digits[h & 0xf];
  return out;
}

// At most `max` bytes of `text`, not ending inside a UTF-8 character.
std::string_view cutOnCharacter(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80; ++back) --n;
  return text.substr(0, n);
}

// The part of a name taken from `name` for a file beside it whose name adds
// `extra` bytes: `name` itself when the whole fits `limit` with `spare`
// bytes to spare, else a prefix cut between characters and "." + a hash of
// the whole name, which ends the whole 0 to 3 bytes below the limit.
std::string fittedStem(const std::string& name, std::size_t extra, std::size_t limit, std::size_t spare) {
  const std::size_t shortened = extra + 1 + nameHashSize;
  if (limit < 2 * shortened || name.size() + extra + spare <= limit) return name;
  return std::string(cutOnCharacter(name, limit - shortened)) + "." + nameHash(name);
}

// "." + name + ".tmp-", the digits to follow. A name too long for that is
// shortened, so the temp file fits wherever the file does and is no other
// file's: a plain prefix ends 20 or more bytes below the name limit, a
// shortened one 10 to 13 below, so no file's plain prefix is another's
// shortened one.
std::string tempPrefix(const std::string& path) {
  constexpr std::size_t extra = 1 + tempMark.size() + tempDigitsMax;
  return "." + fittedStem(baseName(path), extra, nameMaxIn(dirName(path)), 10) + std::string(tempMark);
}

bool isTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The kernel's bound on the links one path may go through.
constexpr int maxLinkHops = 40;
constexpr long procSuperMagic = 0x9fa0;

// A non-negative number written in digits only, or -1.
long digitsValue(std::string_view text) {
  if (text.empty() || text.size() > 9) return -1;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The directory `dir` (links resolved, "" for the working directory) is a
// descriptor table in /proc (/proc/PID/fd, /proc/PID/task/TID/fd), whose
// links name open descriptors rather than paths.
bool isDescriptorDir(const std::string& dir) {
  if (baseName(dir) != "fd") return false;
  struct statfs fs{};
  return ::statfs(dir.empty() ? "." : dir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == procSuperMagic;
}

// `dir` as written (links on the way, /dev/fd) is a descriptor table.
bool namesDescriptorTable(const std::string& dir) {
  struct statfs fs{};
  if (::statfs(dir.empty() ? "." : dir.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) != procSuperMagic) {
    return false;
  }
  char real[PATH_MAX];
  return ::realpath(dir.empty() ? "." : dir.c_str(), real) != nullptr && isDescriptorDir(real);
}

// The descriptor number when `entry` of the table `dir` is this process's.
int ownDescriptor(const std::string& dir, const std::string& entry) {
  std::string owner = dirName(dir);
  if (baseName(dirName(owner)) == "task") owner = dirName(dirName(owner));
  if (digitsValue(baseName(owner)) != static_cast<long>(::getpid())) return -1;
  return static_cast<int>(digitsValue(baseName(entry)));
}

// The directory above `dir` in a walk whose directories are links resolved.
std::string parentInWalk(const std::string& dir) {
  if (dir.empty() || baseName(dir) == "..") return dir.empty() ? ".." : dir + "/..";
  std::string parent = dirName(dir);
  return parent == "." ? "" : parent;
}

Result<std::string> readLinkText(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return errnoError(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Pushes the elements of `text` so that its first one is taken next.
void pushElements(std::vector<std::string>& rest, std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    std::size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  rest.insert(rest.end(), parts.rbegin(), parts.rend());
}

// resolveSaveTarget's walk, one element at a time, for a path whose last
// element is a link.
Result<SaveTarget> walkLinks(const std::string& path) {
  std::vector<std::string> rest;  // elements still to walk, the next one last
  pushElements(rest, path);
  std::string dir = isAbsPath(path) ? "/" : "";
  int hops = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      dir = parentInWalk(dir);
      continue;
    }
    const bool last = rest.empty();
    std::string entry = dir.empty() ? name : joinPath(dir, name);
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0) {
      const int e = errno;
      // A new file; in a descriptor table it would be a descriptor not open.
      if (e == ENOENT && last && !isDescriptorDir(dir)) return SaveTarget{.path = entry};
      return pathError("open", path, e);
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!last && !S_ISDIR(st.st_mode)) return pathError("open", path, ENOTDIR);
      dir = std::move(entry);
      continue;
    }
    if (++hops > maxLinkHops) return pathError("open", path, ELOOP);
    const bool descriptor = isDescriptorDir(dir);
    if (descriptor && last) {
      return SaveTarget{.path = entry, .descriptor = true, .ownFd = ownDescriptor(dir, entry)};
    }
    auto text = readLinkText(entry);
    if (!text.ok()) return makeError<PathError>("open", path, text.err());
    // A descriptor on the way must be a directory's, which reads as its path.
    if (descriptor && !isAbsPath(*text)) return pathError("open", path, ENOTDIR);
    if (isAbsPath(*text)) dir = "/";
    pushElements(rest, *text);
  }
  return SaveTarget{.path = dir.empty() ? "." : dir};
}

void sweepLeftovers(const std::string& file, std::chrono::seconds minAge) {
  const std::string dir = dirName(file);
  const std::string prefix = tempPrefix(file);
  auto names = readDirNames(dir);
  if (!names.ok()) return;
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  for (const auto& name : *names) {
    if (!isTempName(name, prefix)) continue;
    std::string full = joinPath(dir, name);
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (minAge.count() == 0 || modified <= cutoff) ::unlink(full.c_str());
  }
}

// What a save to `path` will do, from the checks open and checkSaveTarget share.
struct examinedTarget {
  SaveTarget where;
  bool special = false;  // exists and is neither a regular file nor a directory
};

// A descriptor path is written through this process's descriptor, never
// reopened by its name: a file opened anew is written from its start, over
// what is there (the input a `< file` descriptor reads). Another process's
// descriptor cannot be reached any other way.
Error checkDescriptorWritable(const std::string& path, const SaveTarget& where) {
  if (where.ownFd < 0) return makeError<PathError>("open", path, errOtherProcessDescriptor());
  // A standard stream closed at start is /dev/null only so that no file
  // takes its number: the answer would vanish there. It is not open.
  if (closedAtStart(where.ownFd)) return pathError("open", path, ENOENT);
  const int flags = ::fcntl(where.ownFd, F_GETFL);
  // Closed since the walk saw it: as not open as one it never saw.
  if (flags < 0) return pathError("open", path, errno == EBADF ? ENOENT : errno);
  if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) {
    return makeError<PathError>("open", path, errNotOpenForWriting());
  }
  return Error();
}

// The directory a temp file is made in, checked without writing: the
// deepest existing directory above `target` takes new names from us, and
// each name still to be made fits. With `makesDirs` the caller creates the
// missing directories, and their errors read as its mkdirAll's would;
// without, a missing directory is left for the create to report.
Error checkDirectoryFor(const std::string& path, const std::string& target, bool makesDirs) {
  std::vector<std::string> missing;  // directories still to be made, the deepest first
  std::string existing = dirName(target);
  for (;;) {
    struct stat st{};
    if (::stat(existing.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return makesDirs ? pathError("mkdir", existing, ENOTDIR) : pathError("open", path, ENOTDIR);
    }
    const int e = errno;
    if (!makesDirs) return Error();
    if (e != ENOENT && e != ENOTDIR && e != ENAMETOOLONG) return pathError("mkdir", existing, e);
    // A dangling link is no directory to make: mkdir finds the name taken.
    if (e == ENOENT && ::lstat(existing.c_str(), &st) == 0) return pathError("mkdir", existing, EEXIST);
    missing.push_back(existing);
    existing = dirName(existing);
  }
  const std::size_t limit = nameMaxIn(existing);
  for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
    if (baseName(*dir).size() > limit) return pathError("mkdir", *dir, ENAMETOOLONG);
  }
  if (baseName(target).size() > limit) return pathError("open", path, ENAMETOOLONG);
  // Also a read-only file system (EROFS), which no mode shows.
  if (::access(existing.c_str(), W_OK) != 0) {
    return missing.empty() ? pathError("open", path, errno) : pathError("mkdir", missing.back(), errno);
  }
  return Error();
}

Result<examinedTarget> examineSaveTarget(const std::string& path, SpecialFileTarget special, bool makesDirs) {
  const bool refuse = special == SpecialFileTarget::Refuse;
  auto refused = [&] { return makeError<PathError>("open", path, errNotRegularFile()); };
  if (path.ends_with('/')) {
    if (refuse) return refused();
    // As open says it: a slash after a file asks for a directory that is none.
    struct stat st{};
    return pathError("open", path, ::stat(path.c_str(), &st) != 0 && errno == ENOTDIR ? ENOTDIR : EISDIR);
  }
  auto where = resolveSaveTarget(path);
  if (!where.ok()) return where.err();
  examinedTarget t{.where = std::move(where.value())};
  if (t.where.descriptor) {
    if (refuse) return refused();
    if (auto err = checkDescriptorWritable(path, t.where)) return err;
    t.special = true;
    return t;
  }
  struct stat st{};
  if (::stat(t.where.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (refuse) return refused();
      if (S_ISDIR(st.st_mode)) return pathError("open", path, EISDIR);
      // Written in place: the FIFO or device itself must take our writes.
      if (::access(t.where.path.c_str(), W_OK) != 0) return pathError("open", path, errno);
      t.special = true;
      return t;
    }
    if (refuse && isOwnStandardStream(st)) return makeError<PathError>("open", path, errOwnStandardStream());
  }
  if (auto err = checkDirectoryFor(path, t.where.path, makesDirs)) return err;
  return t;
}

// The descriptor that writes into a special target in place: this
// process's own descriptor duplicated, so the write continues where its
// earlier output ended (and reaches a socket, which has no path to open);
// a FIFO or device opened by its path.
int openInPlace(const SaveTarget& where) {
  if (where.descriptor) return ::fcntl(where.ownFd, F_DUPFD_CLOEXEC, 0);
  return openRetry(where.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

Result<SaveTarget> resolveSaveTarget(const std::string& path) {
  // The common case costs one lstat: with no link last, the temp file
  // beside the path as written is in the target's directory already.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry of a descriptor table is a descriptor not open, no new file.
    if (errno == ENOENT && namesDescriptorTable(dirName(path))) return pathError("open", path, ENOENT);
    return SaveTarget{.path = path};
  }
  if (!S_ISLNK(st.st_mode)) return SaveTarget{.path = path};
  return walkLinks(path);
}

std::string besideFile(const std::string& path, std::string_view suffix) {
  const std::string dir = dirName(path);
  return joinPath(dir, fittedStem(baseName(path), suffix.size(), nameMaxIn(dir), 0) + std::string(suffix));
}

std::string savedFileOf(const std::string& path) {
  auto where = resolveSaveTarget(path);
  if (!where.ok() || where->descriptor) return path;
  return std::move(where->path);
}

void removeAtomicWriteLeftovers(const std::string& path, std::chrono::seconds minAge) {
  auto where = resolveSaveTarget(path);
  if (where.ok() && where->descriptor) return;
  sweepLeftovers(where.ok() ? where->path : path, minAge);
}

Error checkSaveTarget(const std::string& path, SpecialFileTarget special) {
  auto examined = examineSaveTarget(path, special, true);
  return examined.ok() ? Error() : examined.err();
}

Error requireRegularOrMissing(const std::string& path) { return checkSaveTarget(path, SpecialFileTarget::Refuse); }

AtomicFileWriter::~AtomicFileWriter() { discard(); }

Error AtomicFileWriter::open(const std::string& path, mode_t mode, SpecialFileTarget special) {
  discard();
  path_ = path;
  mode_ = mode;
  refuseOwnStreams_ = special == SpecialFileTarget::Refuse;
  // Its parents made by now, if they were to be.
  auto examined = examineSaveTarget(path, special, false);
  if (!examined.ok()) return examined.err();
  const SaveTarget& where = examined->where;
  // A descriptor, FIFO or device is the reader the caller meant; renaming
  // over it would replace it with a plain file.
  if (examined->special) {
    FdGuard fd(openInPlace(where));
    if (fd.get() < 0) return pathError("open", path, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) return pathError("open", path, EISDIR);
    // A descriptor is written whatever it is open on; a FIFO or device
    // swapped for a regular file since the stat takes the temp-file route.
    if (where.descriptor || !S_ISREG(st.st_mode)) {
      fd_ = fd.release();
      inPlace_ = true;
      return Error();
    }
  }
  target_ = where.path;
  sweepLeftovers(target_, staleTempAge);
  const std::string dir = dirName(target_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = joinPath(dir, tempPrefix(target_) + randomDigits());
    // Registered from before it exists: a signal never leaves it behind.
    fd_ = pending_.create(tmp_, O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    tmp_.clear();
    return pathError("open", path, errno);
  }
  return Error();
}

Error AtomicFileWriter::write(std::string_view data) {
  if (fd_ < 0) return pathError("write", path_, EBADF);
  if (int e = writeAll(fd_, data)) return failed("write", e);
  written_ += static_cast<std::int64_t>(data.size());
  return Error();
}

Error AtomicFileWriter::commit() {
  if (fd_ < 0) return pathError("close", path_, EBADF);
  if (inPlace_) {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return pathError("close", path_, errno);
    return Error();
  }
  if (::fsync(fd_) != 0) return failed("sync", errno);
  // The umask may have narrowed the creation mode; the result is exactly the mode asked for.
  if (::fchmod(fd_, mode_) != 0) return failed("chmod", errno);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failed("close", errno);
  // The name may have come to hold one of our own streams since open.
  struct stat existing{};
  if (refuseOwnStreams_ && ::lstat(target_.c_str(), &existing) == 0 && isOwnStandardStream(existing)) {
    discard();
    return makeError<PathError>("open", path_, errOwnStandardStream());
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return failed("rename", errno);
  pending_.release();
  tmp_.clear();
  // Best effort: the new file is in place even if the directory sync fails.
  FdGuard dirFd(openRetry(dirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return Error();
}

Error AtomicFileWriter::failed(const char* op, int errnum) {
  discard();
  return pathError(op, path_, errnum);
}

void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  pending_.release();
  tmp_.clear();
  target_.clear();
  inPlace_ = false;
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFileWriter file;
  if (auto err = file.open(path, mode)) return err;
  if (auto err = file.write(data)) return err;
  return file.commit();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> lockFile(const std::string& path, mode_t mode) {
  FdGuard fd(openRetry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return makeError<PathError>("open", path, errNotRegularFile());
  // A lock file left with looser modes is tightened; failing that is harmless.
  if ((st.st_mode & 07777) != mode) (void)::fchmod(fd.get(), mode);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return pathError("flock", path, errno);
  }
  return FileLock(fd.release());
}

Error createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  FdGuard fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  if (int e = writeAll(fd.get(), data)) {
    ::unlink(path.c_str());
    return pathError("write", path, e);
  }
  if (::close(fd.release()) != 0) {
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

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error err = mkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Arguments like "foo/." fail with EEXIST although the directory is there.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, e);
  }
  return Error();
}

Error chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return pathError("chmod", path, errno);
  return Error();
}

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
  int fdRaw = ::openat(parentFd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fdRaw < 0) {
    if (errno == ENOENT) return Error();
    return pathError("openfdat", shownPath, errno);
  }
  DIR* d = ::fdopendir(fdRaw);
  if (!d) {
    int e = errno;
    ::close(fdRaw);
    return pathError("fdopendir", shownPath, e);
  }
  Error first;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  for (const auto& n : names) {
    std::string child = shownPath + "/" + n;
    if (::unlinkat(::dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno == EISDIR || errno == EPERM) {
      Error err = removeTree(::dirfd(d), n, child);
      if (err && !first) first = err;
      continue;
    }
    if (!first) first = pathError("unlinkat", child, errno);
  }
  ::closedir(d);
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = pathError("unlinkat", shownPath, errno);
  }
  return first;
}

}  // namespace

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

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  return st;
}

Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return pathError("open", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return pathError("readdirent", path, e);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvi::base
