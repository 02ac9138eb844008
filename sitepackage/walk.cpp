#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fs.h"
#include "sitepackage/archive.h"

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

// Walks below one directory descriptor. Every file and directory is opened
// relative to its parent without following links, and the opened object
// must be the one lstat saw, so nothing swapped for a link mid-walk is read.
class projectWalker {
 public:
  base::Error walk(int dirfd, const std::string& absDir, const std::string& relDir) {
    auto names = sortedNames(dirfd, absDir);
    if (!names.ok()) return names.err();
    for (const std::string& name : *names) {
      const std::string abs = base::joinPath(absDir, name);
      const std::string rel = relDir.empty() ? name : relDir + "/" + name;
      struct stat st;
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::pathError("lstat", abs, errno);
      }
      if (S_ISDIR(st.st_mode)) {
        if (name.front() == '.' || isForbiddenSegment(name)) continue;
        if (auto err = enterDirectory(dirfd, name, st, abs, rel)) return err;
        continue;
      }
      if (!S_ISREG(st.st_mode)) return invalid("project contains non-regular file");
      if (validatePackagePath(rel, kSchemaV2)) continue;  // not packageable: dropped silently
      if (st.st_size > kMaxFileBytes) return tooLarge("file exceeds limit");
      if (auto err = readFile(dirfd, name, st, abs, rel)) return err;
    }
    return base::Error();
  }

  FileSet files;

 private:
  base::Error enterDirectory(int dirfd, const std::string& name, const struct stat& seen, const std::string& abs,
                             const std::string& rel) {
    fdGuard sub{::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (sub.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return invalid("project contains non-regular file");
      return base::pathError("open", abs, errno);
    }
    struct stat opened;
    if (::fstat(sub.fd, &opened) != 0) return base::pathError("stat", abs, errno);
    if (!sameFile(seen, opened)) return invalid("project contains non-regular file");
    return walk(sub.fd, abs, rel);
  }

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

    // The file may grow after fstat: read at most one byte over the limit.
    std::string data;
    data.resize(static_cast<std::size_t>(opened.st_size) + 1);
    std::size_t have = 0;
    while (true) {
      if (have == data.size()) {
        if (data.size() > static_cast<std::size_t>(kMaxFileBytes)) break;
        data.resize(std::min<std::size_t>(data.size() * 2, kMaxFileBytes + 1));
      }
      const ssize_t n = ::read(f.fd, data.data() + have, data.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::pathError("read", abs, errno);
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    data.resize(have);
    if (data.size() > static_cast<std::size_t>(kMaxFileBytes)) return tooLarge("file exceeds limit");

    total_ += static_cast<std::int64_t>(data.size());
    if (total_ > kMaxUnpackedBytes || files.size() + 1 > kMaxFiles) return tooLarge("project exceeds limit");
    files.emplace(rel, std::move(data));
    return base::Error();
  }

  std::int64_t total_ = 0;
};

base::Result<std::string> absolutePath(const std::string& path) {
  if (base::isAbsPath(path)) return base::cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::pathError("getwd", ".", errno);
  return base::joinPath(buf, path);
}

}  // namespace

base::Result<FileSet> collectSourceFiles(const std::string& root) {
  auto abs = absolutePath(root);
  if (!abs.ok()) return abs.err();
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return invalid("project root is not a directory");
  fdGuard dir{::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return base::pathError("open", *abs, errno);
  projectWalker walker;
  if (auto err = walker.walk(dir.fd, *abs, "")) return err;
  return std::move(walker.files);
}

}  // namespace corvi::sitepackage
