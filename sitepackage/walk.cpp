#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "sitepackage/archive.h"
#include "sitepackage/parallel.h"

namespace corvi::sitepackage {
namespace {

// Closes a descriptor on every path.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

base::Result<std::vector<std::string>> sortedNames(int dirfd, const std::string& path) {
  const int fd = ::dup(dirfd);
  if (fd < 0) return base::pathError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return base::pathError("open", path, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return base::pathError("readdirent", path, e);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads opened files on a few threads while the walk goes on: filling
// fresh memory is mostly page faults, and those run in parallel. Results
// are judged in walk order, so the first failure is the one a walk that
// read every file itself would meet.
class fileReader {
 public:
  struct task {
    int fd;
    std::string abs;
    std::string* out;  // the FileSet entry, filled in by a worker
    off_t size;        // as fstat saw it
    base::Error err;
  };

  explicit fileReader(unsigned threads) {
    try {
      for (unsigned i = 1; i < threads; ++i) pool_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~fileReader() { finish(); }
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;

  // Takes the descriptor; waits while too many files are open.
  void submit(int fd, std::string abs, std::string* out, off_t size) {
    if (pool_.empty()) {
      tasks_.push_back({fd, std::move(abs), out, size, {}});
      run(tasks_.back());
      return;
    }
    bool wake;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (pending_ >= kMaxOpen) {
        submitterWaits_ = true;
        roomFree_.wait(lock, [this] { return pending_ < kMaxOpen; });
        submitterWaits_ = false;
      }
      tasks_.push_back({fd, std::move(abs), out, size, {}});
      ++pending_;
      wake = idle_ > 0;
    }
    if (wake) workReady_.notify_one();
  }

  // Waits for every read; the tasks in the order they were submitted.
  const std::deque<task>& finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    workReady_.notify_all();
    for (std::thread& t : pool_) t.join();
    pool_.clear();
    return tasks_;
  }

 private:
  static constexpr std::size_t kMaxOpen = 64;

  void work() {
    while (true) {
      task* t;
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (next_ == tasks_.size() && !closing_) {
          ++idle_;
          workReady_.wait(lock);
          --idle_;
        }
        if (next_ == tasks_.size()) return;
        t = &tasks_[next_++];  // a deque keeps elements in place as it grows
      }
      run(*t);
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mu_);
        --pending_;
        wake = submitterWaits_;
      }
      if (wake) roomFree_.notify_one();
    }
  }

  static void run(task& t) {
    fdGuard f{t.fd};
    t.err = readOpened(f.fd, t.abs, t.size, *t.out);
  }

  // The file may grow after fstat: reads at most one byte over the limit.
  static base::Error readOpened(int fd, const std::string& abs, off_t size, std::string& data) {
    data.resize(static_cast<std::size_t>(size) + 1);
    std::size_t have = 0;
    while (true) {
      if (have == data.size()) {
        if (data.size() > static_cast<std::size_t>(kMaxFileBytes)) break;
        data.resize(std::min<std::size_t>(data.size() * 2, kMaxFileBytes + 1));
      }
      const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::pathError("read", abs, errno);
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    data.resize(have);
    if (data.size() > static_cast<std::size_t>(kMaxFileBytes)) return tooLarge("file exceeds limit");
    return base::Error();
  }

  // Wake-ups are aimed: a worker only when one is idle, the walk only when
  // it waits for room.
  std::mutex mu_;
  std::condition_variable workReady_;
  std::condition_variable roomFree_;
  std::size_t idle_ = 0;
  bool submitterWaits_ = false;
  std::deque<task> tasks_;
  std::size_t next_ = 0;     // the first task no worker has taken
  std::size_t pending_ = 0;  // submitted, not yet read
  bool closing_ = false;
  std::vector<std::thread> pool_;
};

// What the walk takes: it never enters hidden directories or forbidden
// segments, and it drops regular files whose path may not stand in a package.
bool walkSkipsDirectory(const std::string& name) { return name.front() == '.' || isForbiddenSegment(name); }
bool walkDropsFile(const std::string& rel) { return static_cast<bool>(validatePackagePath(rel, kSchemaV2)); }

// The walk the build reads the project with, and the one its memory
// estimate looks at it with: the same order, the same entries skipped,
// dropped or refused and the same limits, so the estimate never looks
// further than the build would read (one file past the limit ends both).
// Every file and directory is opened relative to its parent without
// following links, and the opened directory must be the one lstat saw.
struct walkTally {
  std::size_t files = 0;
  std::int64_t bytes = 0;  // as lstat sees them
};

// `onFile(dirfd, name, st, abs, rel)` is called for each regular file the
// package takes, once the limits hold with it counted.
//
// The walk keeps its own stack, so no depth of tree can overflow the
// program's, and one path buffer each for the absolute and the package
// path, cut back as it climbs: memory grows with the depth, not with its
// square. Only the directory being read is open; the walk climbs back
// through ".." and makes sure it arrives where it came from, so a deep tree
// needs no descriptor per level.
template <typename OnFile>
base::Error walkProject(int rootfd, const std::string& root, walkTally& tally, OnFile& onFile) {
  struct level {
    struct stat st;  // to know the directory again when the walk climbs back
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t absLen = 0;  // this directory's paths are these prefixes
    std::size_t relLen = 0;
  };
  std::string abs = root;
  std::string rel;
  fdGuard dir{::dup(rootfd)};
  if (dir.fd < 0) return base::pathError("open", abs, errno);
  std::vector<level> stack(1);
  if (::fstat(dir.fd, &stack[0].st) != 0) return base::pathError("stat", abs, errno);
  {
    auto names = sortedNames(dir.fd, abs);
    if (!names.ok()) return names.err();
    stack[0].names = std::move(names).value();
    stack[0].absLen = abs.size();
  }
  while (true) {
    level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      if (stack.empty()) return base::Error();
      abs.resize(stack.back().absLen);
      rel.resize(stack.back().relLen);
      fdGuard up{::openat(dir.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (up.fd < 0) return base::pathError("open", abs, errno);
      struct stat seen;
      if (::fstat(up.fd, &seen) != 0) return base::pathError("stat", abs, errno);
      // Moved while the walk was below it: no longer the directory it read.
      if (!sameFile(seen, stack.back().st)) return invalid("project contains non-regular file");
      std::swap(dir.fd, up.fd);
      continue;
    }
    const std::string& name = top.names[top.next++];
    abs.resize(top.absLen);
    if (abs.empty() || abs.back() != '/') abs += '/';
    abs += name;
    rel.resize(top.relLen);
    if (!rel.empty()) rel += '/';
    rel += name;
    struct stat st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::pathError("lstat", abs, errno);
    if (S_ISDIR(st.st_mode)) {
      if (walkSkipsDirectory(name)) continue;
      fdGuard sub{::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (sub.fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return invalid("project contains non-regular file");
        return base::pathError("open", abs, errno);
      }
      struct stat opened;
      if (::fstat(sub.fd, &opened) != 0) return base::pathError("stat", abs, errno);
      if (!sameFile(st, opened)) return invalid("project contains non-regular file");
      auto names = sortedNames(sub.fd, abs);
      if (!names.ok()) return names.err();
      // Climbing back through ".." takes search permission, which reading
      // the names does not: an empty directory is not entered, and one with
      // names was searched for each of them.
      if (names->empty()) continue;
      // `top` and `name` are not used past this point: the stack may move.
      stack.push_back({opened, std::move(names).value(), 0, abs.size(), rel.size()});
      std::swap(dir.fd, sub.fd);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return invalid("project contains non-regular file");
    if (walkDropsFile(rel)) continue;  // not packageable: dropped silently
    if (st.st_size > kMaxFileBytes) return tooLarge("file exceeds limit");
    // Stops where a walk that read every file itself would have stopped at
    // the latest, so a huge tree is never read, nor looked at, in whole.
    tally.bytes += st.st_size;
    if (tally.bytes > kMaxUnpackedBytes || ++tally.files > kMaxFiles) return tooLarge("project exceeds limit");
    if (auto err = onFile(dir.fd, name, st, abs, rel)) return err;
  }
}

// The build's walk: hands each file to the reader threads.
class projectWalker {
 public:
  explicit projectWalker(unsigned threads) : reader_(threads) {}

  base::Error walk(int dirfd, const std::string& absDir) {
    auto onFile = [this](int dir, const std::string& name, const struct stat& seen, const std::string& abs,
                         const std::string& rel) { return readFile(dir, name, seen, abs, rel); };
    walkTally tally;
    return walkProject(dirfd, absDir, tally, onFile);
  }

  FileSet files;

 private:
  base::Error readFile(int dirfd, const std::string& name, const struct stat& seen, const std::string& abs,
                       const std::string& rel) {
    // O_NONBLOCK: a FIFO swapped in must not block the open.
    fdGuard f{::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) {
      if (errno == ELOOP) return invalid("project contains non-regular file");
      return base::pathError("open", abs, errno);
    }
    struct stat opened;
    if (::fstat(f.fd, &opened) != 0) return base::pathError("stat", abs, errno);
    if (!S_ISREG(opened.st_mode) || !sameFile(seen, opened)) return invalid("project contains non-regular file");
    if (opened.st_size > kMaxFileBytes) return tooLarge("file exceeds limit");
    std::string* out = &files.emplace(rel, std::string()).first->second;
    reader_.submit(f.fd, abs, out, opened.st_size);
    f.fd = -1;  // the reader closes it
    return base::Error();
  }

 public:
  // The walk's result: the first failure in walk order, reads included
  // (a file may have grown since lstat: the limits again, on what was read).
  base::Result<FileSet> finish(base::Error walkErr) {
    std::int64_t total = 0;
    std::size_t count = 0;
    for (const fileReader::task& t : reader_.finish()) {
      if (t.err) return t.err;
      total += static_cast<std::int64_t>(t.out->size());
      if (total > kMaxUnpackedBytes || ++count > kMaxFiles) return tooLarge("project exceeds limit");
    }
    if (walkErr) return walkErr;
    return std::move(files);
  }

 private:
  fileReader reader_;
};

}  // namespace

buildMemory estimateBuildMemory(const std::string& root) {
  buildMemory total;
  // Where the walk fails the build fails there too: what was counted by
  // then is the estimate.
  auto onFile = [&total](int, const std::string&, const struct stat& st, const std::string&, const std::string& rel) {
    const std::int64_t size = st.st_size;
    total.unpacked += size;
    // Two headers, the name in each and in the manifest with its digest
    // and size, and deflate's worst case (zlib's compressBound).
    total.archive += 256 + 3 * static_cast<std::int64_t>(rel.size()) + size + (size >> 12) + (size >> 14) +
                     (size >> 25) + 13;
    return base::Error();
  };
  fdGuard dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  walkTally tally;
  if (dir.fd >= 0) (void)walkProject(dir.fd, root, tally, onFile);
  total.unpacked = std::min(total.unpacked, kMaxUnpackedBytes);
  total.archive = std::min(total.archive, kMaxArchiveBytes);
  return total;
}

base::Result<FileSet> collectSourceFiles(const std::string& root, unsigned threads) {
  auto abs = base::absPath(root);
  if (!abs.ok()) return abs.err();
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return invalid("project root is not a directory");
  fdGuard dir{::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return base::pathError("open", *abs, errno);
  projectWalker walker(threadCount(threads, kMaxFiles));
  return walker.finish(walker.walk(dir.fd, *abs));
}

}  // namespace corvi::sitepackage
