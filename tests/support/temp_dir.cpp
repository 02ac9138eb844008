/*
 * Creates scratch directories with unique names and reads, writes, ages and deletes files through
 * POSIX calls. A TempDir owns its directory through path_, where an empty string means it owns
 * nothing, and both its destructor and its move assignment hand the old path to removeAll. Setup
 * steps such as makeDirs and writeFile abort through fail when a call they check goes wrong, while
 * the querying helpers report trouble in their return value.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace corvi::testsupport {
namespace {

// Prints the text for the current errno, so it has to be called right after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

// A TMPDIR that is unset, empty or relative gives /tmp, so the default base does not depend on the
// working directory.
std::string tempBase() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t == '/') ? t : "/tmp";
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = tempBase() + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated copy;
  // path_ then takes the name it produced.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) fail("mkdtemp " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) removeAll(path_);
}

// The exchange leaves other.path_ empty, so the destructor of the moved-from object deletes
// nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this test a self-move would delete the directory the object still names.
  if (this != &other) {
    if (!path_.empty()) removeAll(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::string TempDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

void makeDirs(const std::string& path, mode_t mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Each round takes a longer prefix: "/a/b" gives "/a", then "/a/b" once find returns npos.
    // Searching from pos + 1 skips a leading slash.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    // EEXIST is accepted because parents usually exist already; mode applies only to directories
    // created here.
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir " + part);
  }
}

void setFileAge(const std::string& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // utimensat takes the access time first and the modification time second; both get now minus
  // age, so 60 seconds gives a file one minute old.
  times[0].tv_sec -= static_cast<time_t>(age.count());
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat " + path);
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried from the same offset, and a short write only advances done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write " + path);
    done += static_cast<std::size_t>(n);
  }
  fchmod(fd, mode);  // the umask must not narrow what the test asked for
  close(fd);
}

std::optional<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error part way drops the text read so far, so callers never get a truncated file; an
    // empty file gives an empty string, not nullopt.
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

void removeAll(const std::string& path) {
  struct stat st {};
  // lstat makes a symlink to a directory fall to the unlink branch, so its target is not emptied.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);  // a test may have locked the directory
    if (DIR* dir = opendir(path.c_str())) {
      // Names are gathered and the stream closed before recursing, so entries are not deleted
      // while readdir walks them and nested levels do not pile up open descriptors.
      std::vector<std::string> names;
      while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
      for (const auto& name : names) removeAll(path + "/" + name);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool chattr(const std::string& flags, const std::string& path) {
  const std::string command = "chattr " + flags + " '" + path + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace corvi::testsupport
