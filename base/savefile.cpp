#include "base/savefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/fdio.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/stdstreams.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace corvi::base {

const Error& errNotOpenForWriting() {
  static const Error err = newError("not open for writing");
  return err;
}

const Error& errOtherProcessDescriptor() {
  static const Error err = newError("is another process's descriptor");
  return err;
}

namespace {

// Older than any write still in progress could be.
constexpr std::chrono::seconds staleTempAge{60};
// The kernel's bound on the links one path may go through.
constexpr int maxLinkHops = 40;
constexpr long procSuperMagic = 0x9fa0;

// The longest name a file in the directory open as `dirFd` may have.
std::size_t nameMaxAt(int dirFd) {
  long n = ::fpathconf(dirFd, _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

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
std::string tempPrefix(const std::string& name, std::size_t limit) {
  constexpr std::size_t extra = 1 + tempMark.size() + tempDigitsMax;
  return "." + fittedStem(name, extra, limit, 10) + std::string(tempMark);
}

bool isTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

Result<std::string> readLinkAt(int dirFd, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name, text.data(), text.size());
    if (n < 0) return errnoError(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The directory open as `dirFd` as the kernel names it ("" when /proc
// cannot say).
std::string kernelPathOf(int dirFd) {
  auto text = readLinkAt(AT_FDCWD, ("/proc/self/fd/" + std::to_string(dirFd)).c_str());
  return text.ok() ? std::move(text.value()) : std::string();
}

// The directory open as `dirFd` is a descriptor table in /proc
// (/proc/PID/fd, /proc/PID/task/TID/fd), whose links name open descriptors
// rather than paths; its path as the kernel names it, or "".
std::string descriptorTableOf(int dirFd) {
  struct statfs fs{};
  if (::fstatfs(dirFd, &fs) != 0 || static_cast<long>(fs.f_type) != procSuperMagic) return "";
  std::string dir = kernelPathOf(dirFd);
  return baseName(dir) == "fd" ? dir : "";
}

// The descriptor number when `entry` of the table `dir` is this process's.
// The process is the one /proc/self names, not getpid(): in a PID
// namespace that shares the host's /proc the two differ.
int ownDescriptor(const std::string& dir, const std::string& entry) {
  std::string owner = dirName(dir);
  if (baseName(dirName(owner)) == "task") owner = dirName(dirName(owner));
  auto self = readLinkAt(AT_FDCWD, "/proc/self");
  if (!self.ok() || digitsValue(baseName(owner)) != digitsValue(*self) || digitsValue(*self) < 0) return -1;
  return static_cast<int>(digitsValue(entry));
}

// A descriptor path is written through this process's descriptor, never
// reopened by its name: a file opened anew is written from its start, over
// what is there (the input a `< file` descriptor reads). Another process's
// descriptor cannot be reached any other way.
Error checkDescriptorWritable(const std::string& path, int ownFd) {
  if (ownFd < 0) return makeError<PathError>("open", path, errOtherProcessDescriptor());
  // A standard stream closed at start is /dev/null only so that no file
  // takes its number: the answer would vanish there. It is not open.
  if (closedAtStart(ownFd)) return pathError("open", path, ENOENT);
  const int flags = ::fcntl(ownFd, F_GETFL);
  // Closed since the walk saw it: as not open as one it never saw.
  if (flags < 0) return pathError("open", path, errno == EBADF ? ENOENT : errno);
  if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) {
    return makeError<PathError>("open", path, errNotOpenForWriting());
  }
  return Error();
}

// Where a save to a path lands: its directory held open, the name in it.
struct located {
  // The target's directory as the walk lands on it; when `landingMade`, the
  // existing directory that the first of the directories still to be made
  // on the way to it is made in.
  FdGuard dir;
  bool landingMade = false;
  FdGuard base;  // the deepest existing directory the path's text names
  std::vector<std::string> missing;       // directories still to make below `base`
  std::vector<std::string> missingShown;  // each as the path names it, for errors
  std::string name;
  bool exists = false;  // `st` is the target's (no link)
  struct stat st{};
  bool descriptor = false;
  int ownFd = -1;
  std::string table;  // the descriptor table's path, when `descriptor`
};

// The deepest existing directory on the way to `dirText`, which open found
// missing, and the directories still to make below it. The walk follows
// links as open does, one element at a time.
Error findMissing(const std::string& path, const std::string& dirText, located& at) {
  FdGuard cur(openRetry(isAbsPath(dirText) ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return pathError("open", path, errno);
  std::string shown = isAbsPath(dirText) ? "/" : "";
  std::string_view rest = dirText;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    shown = shown.empty() ? name : shown.ends_with('/') ? shown + name : shown + "/" + name;
    if (!at.missing.empty()) {
      at.missing.push_back(name);
      at.missingShown.push_back(shown);
      continue;
    }
    const int fd = openAtRetry(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      cur.reset(fd);
      continue;
    }
    const int e = errno;
    if (e == ENOTDIR) return pathError("mkdir", shown, ENOTDIR);
    if (e != ENOENT && e != ENAMETOOLONG) return pathError("open", path, e);
    // A dangling link is no directory to make: mkdir finds the name taken.
    struct stat st{};
    if (e == ENOENT && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return pathError("mkdir", shown, EEXIST);
    }
    at.missing.push_back(name);
    at.missingShown.push_back(shown);
  }
  at.base = std::move(cur);
  return Error();
}

// The walk the kernel will take once the missing directories are made,
// taken now with each of them standing for the directory it will be (so
// "nodir/.." is the directory that holds nodir), with the checks that need
// no directory made: every name still to be made fits, and each existing
// directory that gets a new entry from us takes it (write and search; also
// a read-only file system, which no mode shows). Sets `at.dir` to the
// directory the walk lands on or, when that one is still to be made, to the
// existing directory the first of its line is made in.
Error walkMissing(const std::string& path, located& at) {
  FdGuard real(::fcntl(at.base.get(), F_DUPFD_CLOEXEC, 0));
  if (real.get() < 0) return pathError("open", path, errno);
  std::size_t depth = 0;  // directories to be made below `real` at this point
  for (std::size_t i = 0; i < at.missing.size(); ++i) {
    const std::string& name = at.missing[i];
    if (name == ".") continue;
    if (name == ".." && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) {
      const int fd = openAtRetry(real.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        real.reset(fd);
        continue;
      }
      if (errno == ENOTDIR) return pathError("mkdir", at.missingShown[i], ENOTDIR);
      // A dangling link is no directory to make: mkdir finds the name taken.
      struct stat st{};
      if (errno == ENOENT && ::fstatat(real.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return pathError("mkdir", at.missingShown[i], EEXIST);
      }
    }
    if (name.size() > nameMaxAt(real.get())) return pathError("mkdir", at.missingShown[i], ENAMETOOLONG);
    if (depth++ == 0 && ::faccessat(real.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
      return pathError("mkdir", at.missingShown[i], errno);
    }
  }
  if (at.name.size() > nameMaxAt(real.get())) return pathError("open", path, ENAMETOOLONG);
  if (depth == 0 && ::faccessat(real.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return pathError("open", path, errno);
  at.landingMade = depth > 0;
  at.dir = std::move(real);
  return Error();
}

// Splits `path` at its last '/' only, opens its directory as the kernel
// resolves it and follows a final link to its target, in the target's own
// directory. With `makesDirs`, missing directories are left for later, and
// the walk goes on as it will once they are made.
Result<located> locate(const std::string& path, bool makesDirs) {
  if (path.ends_with('/')) {
    // As open says it: a slash after a file asks for a directory that is
    // none, and a loop stays a loop.
    struct stat st{};
    return pathError("open", path, ::stat(path.c_str(), &st) != 0 && errno != ENOENT ? errno : EISDIR);
  }
  located at;
  const std::size_t slash = path.rfind('/');
  const std::string dirText = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  at.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (at.name == "." || at.name == "..") return pathError("open", path, EISDIR);
  at.dir.reset(openRetry(dirText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.dir.get() < 0) {
    const int e = errno;
    if ((e != ENOENT && e != ENOTDIR) || !makesDirs) return pathError("open", path, e);
    if (auto err = findMissing(path, dirText, at)) return err;
    if (at.missing.empty()) {
      at.dir = std::move(at.base);
    } else {
      if (auto err = walkMissing(path, at)) return err;
      // A directory still to be made holds nothing yet; an existing one the
      // walk lands on is judged as any other: links, kinds, flags, mounts.
      if (at.landingMade) return at;
    }
  }
  for (int hops = 0;;) {
    if (at.name == "." || at.name == "..") return pathError("open", path, EISDIR);
    struct stat st{};
    if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      // A new file; in a descriptor table it would be a descriptor not open.
      if (e == ENOENT && descriptorTableOf(at.dir.get()).empty()) return at;
      return pathError("open", path, e);
    }
    if (!S_ISLNK(st.st_mode)) {
      at.exists = true;
      at.st = st;
      return at;
    }
    if (std::string table = descriptorTableOf(at.dir.get()); !table.empty()) {
      at.descriptor = true;
      at.table = table;
      at.ownFd = ownDescriptor(table, at.name);
      // The number of the directory held for this walk was no open
      // descriptor when the path was given.
      if (at.ownFd == at.dir.get()) return pathError("open", path, ENOENT);
      return at;
    }
    if (++hops > maxLinkHops) return pathError("open", path, ELOOP);
    auto text = readLinkAt(at.dir.get(), at.name.c_str());
    if (!text.ok()) return makeError<PathError>("open", path, text.err());
    if (text->empty()) return pathError("open", path, ENOENT);
    if (text->ends_with('/')) {
      // The link names a directory (or, after a file, none).
      return pathError("open", path, ::fstatat(at.dir.get(), at.name.c_str(), &st, 0) != 0 && errno != ENOENT
                                         ? errno
                                         : EISDIR);
    }
    const std::size_t cut = text->rfind('/');
    if (cut != std::string::npos) {
      const std::string dir = cut == 0 ? "/" : text->substr(0, cut);
      // Relative text is relative to the link's own directory.
      const int fd = openAtRetry(at.dir.get(), dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return pathError("open", path, errno);
      at.dir.reset(fd);
      at.name = text->substr(cut + 1);
    } else {
      at.name = std::move(text.value());
    }
  }
}

// Immutable and append-only, as statx reports them, or FS_IOC_GETFLAGS where
// the file system does not report them there. `name` empty: the directory.
struct fileAttributes {
  bool immutable = false;
  bool appendOnly = false;
  bool mountRoot = false;
  bool mountRootKnown = false;  // the kernel reports it (5.8 and later)
};

fileAttributes attributesOf(int dirFd, const std::string& name) {
  fileAttributes a;
  struct statx sx{};
  const int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(dirFd, name.c_str(), flags, STATX_BASIC_STATS, &sx) != 0) return a;
  a.mountRootKnown = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  a.mountRoot = a.mountRootKnown && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  const std::uint64_t both = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if ((sx.stx_attributes_mask & both) == both) {
    a.immutable = (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    a.appendOnly = (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
    return a;
  }
  FdGuard fd(openAtRetry(dirFd, name.empty() ? "." : name.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (name.empty() ? O_DIRECTORY : O_NOFOLLOW)));
  int attr = 0;
  if (fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &attr) == 0) {
    a.immutable = (attr & FS_IMMUTABLE_FL) != 0;
    a.appendOnly = (attr & FS_APPEND_FL) != 0;
  }
  return a;
}

bool hasCapability(int cap) {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

Error cannotSave(const char* what, const std::string& path, const char* why) {
  return newError(std::string("cannot ") + what + " " + path + ": " + why);
}

// The temp files of earlier interrupted saves in the directory open as
// `dirFd`, named with `prefix`, at least `minAge` old. One whose writer
// still holds its lock is in use, one of our own standard streams is no
// leftover, and a read-only one is a kept answer (keepTemp), whatever its
// name: a temp file being written is always its owner's to write.
void sweepAt(int dirFd, const std::string& prefix, std::chrono::seconds minAge) {
  const int listFd = openAtRetry(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    if (isTempName(ent->d_name, prefix)) names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  for (const auto& name : names) {
    FdGuard fd(openAtRetry(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || isOwnStandardStream(st) ||
        (st.st_mode & S_IWUSR) == 0) {
      continue;
    }
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (minAge.count() != 0 && modified > cutoff) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file looked at, not one renamed onto its name since.
    struct stat now{};
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev) {
      continue;
    }
    ::unlinkat(dirFd, name.c_str(), 0);
  }
}

}  // namespace

Result<SaveTarget> resolveSaveTarget(const std::string& path) {
  auto at = locate(path, false);
  if (!at.ok()) return at.err();
  if (at->descriptor) return SaveTarget{.path = joinPath(at->table, at->name), .descriptor = true, .ownFd = at->ownFd};
  std::string dir = kernelPathOf(at->dir.get());
  if (dir.empty()) dir = dirName(path);
  return SaveTarget{.path = joinPath(dir, at->name)};
}

std::string savedFileOf(const std::string& path) {
  auto where = resolveSaveTarget(path);
  if (!where.ok() || where->descriptor) return path;
  return std::move(where->path);
}

std::string besideFile(const std::string& path, std::string_view suffix) {
  const std::string dir = dirName(path);
  return joinPath(dir, fittedStem(baseName(path), suffix.size(), nameMaxIn(dir), 0) + std::string(suffix));
}

void removeAtomicWriteLeftovers(const std::string& path, std::chrono::seconds minAge) {
  auto at = locate(path, false);
  if (!at.ok() || at->descriptor) return;
  sweepAt(at->dir.get(), tempPrefix(at->name, nameMaxAt(at->dir.get())), minAge);
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

namespace {

// A name ending in ".saved" or ".saved-N" beside the target, for an answer
// whole but not in place: beyond the sweep's pattern, never another file's.
constexpr long keptNamesTried = 100000;

// renameat2 without replacing; where the file system cannot do that, a
// hard link and the old name removed, which never replaces either.
int renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dirFd, from.c_str(), 0);
  return 0;
}

// Waits for the lock on the whole file open as `fd` that every copy into it
// holds from its first write to its last: two saves never interleave. An
// open file description lock, or flock where the kernel has none; 0 or errno.
// The wait ends early for a signal held back meanwhile (waitForLock).
int lockForCopy(int fd) {
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const int e = waitForLock([&](bool block) {
    return ::fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &whole) == 0 ? 0 : errno;
  });
  if (e != EINVAL) return e;
  return waitForLock([fd](bool block) { return ::flock(fd, block ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
}

}  // namespace

Error AtomicFileWriter::open(const std::string& path, mode_t mode, SpecialFileTarget special, mode_t dirMode,
                             CopyInPlace copy, ExistingFileMode existing) {
  discard();
  path_ = path;
  mode_ = mode;
  keepsMode_ = false;
  dirMode_ = dirMode;
  written_ = 0;
  synced_ = false;
  targetKnown_ = false;
  refuseOwnStreams_ = special == SpecialFileTarget::Refuse;
  auto refused = [&] { return makeError<PathError>("open", path, errNotRegularFile()); };
  auto remember = [&](const struct stat& st) {
    targetKnown_ = true;
    targetDev_ = st.st_dev;
    targetIno_ = st.st_ino;
  };
  auto at = locate(path, dirMode != 0);
  if (!at.ok()) return at.err();
  if (at->descriptor) {
    if (refuseOwnStreams_) return refused();
    if (auto err = checkDescriptorWritable(path, at->ownFd)) return err;
    // This process's own descriptor duplicated, so the write continues where
    // its earlier output ended (and reaches a socket, which has no path).
    fd_ = ::fcntl(at->ownFd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return pathError("open", path, errno);
    inPlace_ = true;
    if (struct stat st{}; ::fstat(fd_, &st) == 0) remember(st);
    return Error();
  }
  dirFd_ = at->dir.release();
  landingMade_ = at->landingMade;
  baseFd_ = at->base.release();
  name_ = std::move(at->name);
  missing_ = std::move(at->missing);
  missingShown_ = std::move(at->missingShown);

  if (at->exists) {
    struct stat st = at->st;
    if (!S_ISREG(st.st_mode)) {
      if (refuseOwnStreams_) return discard(), refused();
      if (S_ISDIR(st.st_mode)) return failed("open", EISDIR);
      // A FIFO, device or socket is the reader the caller meant; renaming
      // over it would replace it with a plain file. Opened now, so a FIFO's
      // wait for its reader comes before any request.
      FdGuard fd(openAtRetry(dirFd_, name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
      if (fd.get() < 0) return failed("open", errno);
      if (::fstat(fd.get(), &st) != 0) return failed("stat", errno);
      if (S_ISDIR(st.st_mode)) return failed("open", EISDIR);
      if (!S_ISREG(st.st_mode)) {
        fd_ = fd.release();
        inPlace_ = true;
        remember(st);
        return Error();
      }
      // Swapped for a regular file since: the temp-file route.
    }
    if (refuseOwnStreams_ && isOwnStandardStream(st)) {
      discard();
      return makeError<PathError>("open", path, errOwnStandardStream());
    }
    remember(st);
    const fileAttributes attrs = attributesOf(dirFd_, name_);
    if (attrs.immutable) return discard(), cannotSave("replace", path, "it is immutable");
    if (attrs.appendOnly) return discard(), cannotSave("replace", path, "it is append-only");
    struct stat dirSt{};
    if (::fstat(dirFd_, &dirSt) != 0) return failed("stat", errno);
    // What rename cannot replace but the file itself takes: a mount point,
    // and another user's file in a sticky directory not ours. A device
    // other than the directory's only stands in for a kernel that cannot
    // say: an overlay without xino gives a file its layer's device.
    const bool mountPoint = attrs.mountRootKnown ? attrs.mountRoot : st.st_dev != dirSt.st_dev;
    const bool stickyNotOurs = (dirSt.st_mode & S_ISVTX) != 0 && dirSt.st_uid != ::geteuid() &&
                               st.st_uid != ::geteuid() && !hasCapability(CAP_FOWNER);
    if ((mountPoint || stickyNotOurs) && copy == CopyInPlace::Refused) {
      discard();
      return cannotSave("replace", path,
                        mountPoint ? "it is a mount point" : "it is another user's file in a sticky directory");
    }
    if (mountPoint || stickyNotOurs) {
      // Non-blocking: a FIFO swapped in since the look above must fail
      // here, never hold the open (no effect on the regular file meant).
      targetFd_ = openAtRetry(dirFd_, name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
      if (targetFd_ < 0) return failed("open", errno);
      struct stat opened{};
      if (::fstat(targetFd_, &opened) != 0) return failed("stat", errno);
      if (!S_ISREG(opened.st_mode)) return failed("open", S_ISDIR(opened.st_mode) ? EISDIR : ENXIO);
      if (refuseOwnStreams_ && isOwnStandardStream(opened)) {
        discard();
        return makeError<PathError>("open", path, errOwnStandardStream());
      }
      remember(opened);
    } else if (existing == ExistingFileMode::Keep) {
      keepsMode_ = true;
      keptMode_ = st.st_mode & 0777;
      keptUid_ = st.st_uid;
      keptGid_ = st.st_gid;
    }
  }
  // Also where the target's directory is still to be made: the temp file is
  // then made here and renamed out of this directory.
  const fileAttributes dirAttrs = attributesOf(dirFd_, "");
  if (dirAttrs.immutable) return discard(), cannotSave("save", path, "its directory is immutable");
  if (dirAttrs.appendOnly && targetFd_ < 0) return discard(), cannotSave("save", path, "its directory is append-only");
  return createTemp();
}

bool AtomicFileWriter::targetIsFileOf(int fd) const {
  struct stat st{};
  return targetKnown_ && fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == targetDev_ && st.st_ino == targetIno_;
}

Error AtomicFileWriter::createTemp() {
  const std::string prefix = tempPrefix(name_, nameMaxAt(dirFd_));
  sweepAt(dirFd_, prefix, staleTempAge);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = prefix + randomDigits();
    // Registered from before it exists: a signal never leaves it behind.
    // Readable too: a copy into the target reads it back.
    fd_ = pending_.createAt(dirFd_, tmp_, O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode_);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    tmp_.clear();
    return failed("open", errno);
  }
  // Held until the rename: a sweep never takes a temp file still being written.
  (void)::flock(fd_, LOCK_EX | LOCK_NB);
  // Writable by its owner whatever the umask: a read-only one is a kept
  // answer to the sweep (keepTemp), and a leftover must not pass for one.
  if (struct stat st{}; ::fstat(fd_, &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    (void)::fchmod(fd_, (st.st_mode & 07777) | S_IWUSR);
  }
  return Error();
}

Error AtomicFileWriter::makeDirectories() { return makeDirs(false); }

// The missing directories, made along the path as the kernel walks it.
// With `answerWhole`, a failure keeps the answer, in a file the error names.
Error AtomicFileWriter::makeDirs(bool answerWhole) {
  if (missing_.empty()) return Error();
  FdGuard cur(::fcntl(baseFd_, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return answerWhole ? keepAnswer("open", errno) : failed("open", errno);
  for (std::size_t i = 0; i < missing_.size(); ++i) {
    const std::string& name = missing_[i];
    int e = 0;
    if (name != "." && name != ".." && ::mkdirat(cur.get(), name.c_str(), dirMode_) != 0 && errno != EEXIST) {
      e = errno;
    } else if (const int fd = openAtRetry(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      cur.reset(fd);
      continue;
    } else {
      e = errno;
    }
    const std::string shown = missingShown_[i];
    if (answerWhole) return keptError("mkdir", e, keepTemp(), shown);
    discard();
    return pathError("mkdir", shown, e);
  }
  missing_.clear();
  missingShown_.clear();
  if (landingMade_) madeDirFd_ = cur.release();
  return Error();
}

Error AtomicFileWriter::write(std::string_view data) {
  if (fd_ < 0) return pathError("write", path_, EBADF);
  synced_ = false;
  if (int e = writeAll(fd_, data)) return failed("write", e);
  written_ += static_cast<std::int64_t>(data.size());
  return Error();
}

Error AtomicFileWriter::sync() {
  if (inPlace_) return Error();
  if (fd_ < 0) return pathError("sync", path_, EBADF);
  if (::fsync(fd_) != 0) return failed("sync", errno);
  synced_ = true;
  if (targetFd_ < 0) return Error();
  const char* op = "";
  if (int e = readyCopy(op)) return failed(op, e);
  return Error();
}

// What a copy into the target could still fail on half way, done before
// its first byte: the copy's lock, and room for the whole answer, reserved
// past the target's end (FALLOC_FL_KEEP_SIZE: the file reads as before).
// 0, or the errno of the step that failed, named in `op`; once done, a
// call again does nothing. A file system that cannot reserve leaves it to
// the copy.
int AtomicFileWriter::readyCopy(const char*& op) {
  if (!copyLocked_) {
    op = "lock";
    if (int e = lockForCopy(targetFd_)) return e;
    copyLocked_ = true;
  }
  if (written_ <= reserved_) return 0;
  if (reserved_ == 0) {
    struct stat st{};
    blocksBefore_ = ::fstat(targetFd_, &st) == 0 ? st.st_blocks : 0;
  }
  // Set first: what a reservation cut short took is given back by discard.
  reserved_ = written_;
  op = "write";
  while (::fallocate(targetFd_, FALLOC_FL_KEEP_SIZE, 0, written_) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    if (errno != EINTR) return errno;
  }
  return 0;
}

Error AtomicFileWriter::commit() {
  if (inPlace_) {
    // Directories the path climbs out of again ("nodir/../fifo") are made
    // as for any other save, once the answer went through.
    if (auto err = makeDirs(false)) return err;
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return failed("close", EBADF);
    const int closed = ::close(fd);
    const int e = errno;
    discard();
    if (closed != 0) return pathError("close", path_, e);
    return Error();
  }
  if (fd_ < 0) return pathError("close", path_, EBADF);
  if (!synced_ && ::fsync(fd_) != 0) return failed("sync", errno);
  // Only now that the answer is whole: a cut answer leaves no directory.
  if (auto err = makeDirs(true)) return err;
  if (targetFd_ >= 0) return copyIntoTarget();
  // What the rename will replace, looked at as late as can be.
  struct stat existing{};
  const bool exists = ::fstatat(targetDir(), name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  // The name may have come to hold one of our own streams since open.
  if (refuseOwnStreams_ && exists && isOwnStandardStream(existing)) {
    discard();
    return makeError<PathError>("open", path_, errOwnStandardStream());
  }
  if (auto err = setMode(exists ? &existing : nullptr)) return err;
  if (::renameat(dirFd_, tmp_.c_str(), targetDir(), name_.c_str()) != 0) return keepAnswer("rename", errno);
  pending_.release();
  tmp_.clear();
  // Best effort: the new file is in place even if the directory sync fails.
  FdGuard dirFd(openAtRetry(targetDir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  discard();
  return Error();
}

// The temp file's mode, owner and group before the rename, so the file
// never shows another under its name. The umask may have narrowed the
// creation mode: the result is exactly the mode asked for, or, where an
// existing file's is kept, the bits that `replaced` (the file there now)
// has and had when the save was opened. Its owner and group are given
// where they are the same as then and the kernel lets us (root; a group we
// are in). A group we could not give gets no more than others had: its
// members were others to the file replaced, or, where also in its group,
// had the group's bits.
Error AtomicFileWriter::setMode(const struct stat* replaced) {
  mode_t mode = mode_;
  if (keepsMode_ && replaced != nullptr && S_ISREG(replaced->st_mode)) {
    mode = keptMode_ & replaced->st_mode & 0777;
    struct stat mine{};
    if (::fstat(fd_, &mine) != 0) return failed("stat", errno);
    const bool giveOwner = replaced->st_uid == keptUid_ && replaced->st_uid != mine.st_uid;
    const bool giveGroup = replaced->st_gid == keptGid_ && replaced->st_gid != mine.st_gid;
    if (giveOwner || giveGroup) {
      // Refused (EPERM) where we may not: the file stays ours.
      if (::fchown(fd_, giveOwner ? replaced->st_uid : static_cast<uid_t>(-1),
                   giveGroup ? replaced->st_gid : static_cast<gid_t>(-1)) != 0 &&
          giveOwner && giveGroup) {
        (void)::fchown(fd_, static_cast<uid_t>(-1), replaced->st_gid);
      }
      if (::fstat(fd_, &mine) != 0) return failed("stat", errno);
    }
    if (mine.st_gid != replaced->st_gid) mode &= ~static_cast<mode_t>(S_IRWXG) | ((mode & S_IRWXO) << 3);
  }
  if (::fchmod(fd_, mode) != 0) return failed("chmod", errno);
  return Error();
}

// The whole answer, safe in the temp file, written over the target from its
// start and cut to its length: for a target rename cannot replace. From the
// first byte on the target holds neither its earlier content nor the
// answer, so the answer is kept first, under the name a failed rename keeps
// it under, which a signal ending the copy (or the wait for another copy)
// leaves, and removed once the copy is whole. The lock on the target is
// held from the first write to the last, so another save's copy waits, and
// room for the whole answer is reserved before the first (readyCopy, unless
// sync did both already).
Error AtomicFileWriter::copyIntoTarget() {
  const std::string kept = keepTemp();
  const char* op = "";
  if (int e = readyCopy(op)) return keptError(op, e, kept);
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return keptError("read", errno, kept);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(targetFd_, buf + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return keptError("write", errno, kept);
      done += w;
    }
    at += n;
  }
  if (::ftruncate(targetFd_, at) != 0) return keptError("truncate", errno, kept);
  if (::fsync(targetFd_) != 0) return keptError("sync", errno, kept);
  if (!kept.empty()) ::unlinkat(dirFd_, kept.c_str(), 0);
  // Closing the target releases its lock.
  discard();
  return Error();
}

// The answer arrived whole but could not take the target's place: it stays
// in a file beside the target that no sweep takes, which the error names.
Error AtomicFileWriter::keepAnswer(const char* op, int errnum) { return keptError(op, errnum, keepTemp()); }

// The temp file, no longer removed by discard or a signal, under a name in
// its directory that no sweep takes (NAME.saved, NAME.saved-N for the first
// N free), or its own where it cannot be renamed at all, made read-only so
// that no sweep takes it there either; "" when it is gone (its directory
// may have gone with it).
std::string AtomicFileWriter::keepTemp() {
  if (keepNothing_) {
    // Its descriptor still reads it, for a copy into the target.
    if (!tmp_.empty()) ::unlinkat(dirFd_, tmp_.c_str(), 0);
    pending_.release();
    tmp_.clear();
    return "";
  }
  const std::size_t limit = nameMaxAt(dirFd_);
  std::string kept;
  auto tryName = [&](const std::string& suffix) {
    const std::string candidate = fittedStem(name_, suffix.size(), limit, 0) + suffix;
    if (renameNoReplace(dirFd_, tmp_, candidate) != 0) return false;
    kept = candidate;
    return true;
  };
  bool taken = true;  // every name tried so far exists
  for (long n = 0; n < keptNamesTried && taken; ++n) {
    if (tryName(n == 0 ? ".saved" : ".saved-" + std::to_string(n))) break;
    taken = errno == EEXIST;
  }
  // As many kept answers as that: a name no count reaches.
  for (int attempt = 0; kept.empty() && taken && attempt < 100; ++attempt) {
    if (tryName(".saved-" + randomDigits())) break;
    taken = errno == EEXIST;
  }
  pending_.release();  // a signal from here on leaves it, whatever its name
  struct stat st{};
  if (kept.empty() && ::fstatat(dirFd_, tmp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    kept = tmp_;
    if (fd_ >= 0) (void)::fchmod(fd_, S_IRUSR);
  }
  tmp_.clear();
  return kept;
}

// The error of a step that failed with the answer kept in `kept`, which it
// names; the step's path is `shownPath` (the target's when empty).
Error AtomicFileWriter::keptError(const char* op, int errnum, const std::string& kept, const std::string& shownPath) {
  const std::string failedPath = shownPath.empty() ? path_ : shownPath;
  if (kept.empty()) {
    discard();
    return pathError(op, failedPath, errnum);
  }
  std::string dir = kernelPathOf(dirFd_);
  if (dir.empty()) dir = dirName(path_);
  const std::string shown = joinPath(dir, kept);
  discard();
  return makeError<PathError>(op, failedPath, makeError<AnswerKeptError>(errnoError(errnum), shown, keptWhat_));
}

Error AtomicFileWriter::failed(const char* op, int errnum) {
  discard();
  return pathError(op, path_, errnum);
}

void AtomicFileWriter::discard() {
  // Room reserved for a copy that did not happen is given back: only past
  // the target's end, which holds no byte of it, and to the end of the
  // block the reservation ended in, since a hole frees whole blocks only.
  if (struct stat st{}; reserved_ > 0 && targetFd_ >= 0 && ::fstat(targetFd_, &st) == 0 && reserved_ > st.st_size) {
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    const off_t end = (reserved_ + block - 1) / block * block;
    (void)::fallocate(targetFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, end - st.st_size);
    // ext4 punches no further than the page the file ends in: there only a
    // truncation to the file's own size (under the copy's lock, so no other
    // copy is cut) frees what lies past its end.
    if (struct stat now{}; ::fstat(targetFd_, &now) == 0 && now.st_blocks > blocksBefore_ && now.st_size == st.st_size) {
      (void)::ftruncate(targetFd_, st.st_size);
    }
  }
  reserved_ = 0;
  copyLocked_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty() && dirFd_ >= 0) ::unlinkat(dirFd_, tmp_.c_str(), 0);
  pending_.release();
  tmp_.clear();
  for (int* fd : {&targetFd_, &dirFd_, &madeDirFd_, &baseFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  landingMade_ = false;
  missing_.clear();
  missingShown_.clear();
  inPlace_ = false;
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, FailedSave failed) {
  AtomicFileWriter file;
  if (failed == FailedSave::KeepsNothing) file.keepNothing();
  if (auto err = file.open(path, mode)) return err;
  if (auto err = file.write(data)) return err;
  return file.commit();
}

}  // namespace corvi::base
