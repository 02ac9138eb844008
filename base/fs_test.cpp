#include "base/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/tempfiles.h"

namespace corvi::base {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = makeTempDir("", "corvi-fs-*");
    ASSERT_TRUE(dir.ok()) << dir.err().message();
    dir_ = *dir;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    EXPECT_FALSE(removeAll(dir_)) << "cleanup";
  }
  std::string path(std::string_view name) const { return joinPath(dir_, name); }
  // sticky/theirs.json, root's and writable by all, in a sticky directory
  // of root's: what a child acting as nobody cannot replace by rename.
  std::string theirsInAStickyDirectory(std::string_view content) {
    EXPECT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string sticky = path("sticky"), theirs = sticky + "/theirs.json";
    EXPECT_FALSE(mkdirAll(sticky, 0700));
    EXPECT_EQ(::chmod(sticky.c_str(), 01777), 0);
    EXPECT_FALSE(createExclusive(theirs, content, 0600));
    EXPECT_EQ(::chmod(theirs.c_str(), 0666), 0);
    return theirs;
  }
  static void makeFileWithMode(const std::string& p, mode_t mode) {
    ASSERT_FALSE(createExclusive(p, "the earlier, longer file", 0600));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  mode_t modeOf(const std::string& p) const {
    auto st = lstatPath(p);
    EXPECT_TRUE(st.ok()) << st.err().message();
    return st.ok() ? st->st_mode & 07777 : 0;
  }
  std::vector<std::string> entries() const {
    auto names = readDirNames(dir_);
    EXPECT_TRUE(names.ok());
    return names.ok() ? *names : std::vector<std::string>{};
  }
  // What opening a save to `target` (directories made) says; the writer is
  // then dropped, and the temp file it made goes with it.
  static std::string openError(const std::string& target) {
    AtomicFileWriter file;
    return file.open(target, 0600, SpecialFileTarget::WriteInto, 0700).message();
  }

  std::string dir_;
};

TEST(PathText, ErrnoTextIsGoLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EISDIR), "is a directory");
  EXPECT_EQ(errnoText(EEXIST), "file exists");
  EXPECT_EQ(errnoText(EIO), "input/output error");
}

TEST(PathText, AbsPathJoinsTheWorkingDirectoryAndCleans) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string wd = cwd;
  const std::pair<std::string, std::string> cases[] = {
      {"/a/../b//c/", "/b/c"}, {"/", "/"}, {"x/./y/..", wd == "/" ? "/x" : wd + "/x"}, {".", wd}, {"", wd},
  };
  for (const auto& [in, want] : cases) {
    auto got = absPath(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST_F(FsTest, WriteFileAtomicSetsExactModeAndReplaces) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    mode_t umaskValue;
    mode_t want;
  };
  const Case cases[] = {
      {"tightened", 0644, 022, 0600},
      {"new", std::nullopt, 022, 0600},
      {"umask does not narrow", std::nullopt, 077, 0640},
  };
  for (const auto& c : cases) {
    std::string p = path(c.name);
    if (c.existing) {
      ASSERT_FALSE(createExclusive(p, "old contents that are longer", *c.existing));
      ASSERT_FALSE(chmodPath(p, *c.existing));
    }
    mode_t old = ::umask(c.umaskValue);
    Error err = writeFileAtomic(p, "new", c.want);
    ::umask(old);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(modeOf(p), c.want) << c.name;
    auto data = readFile(p);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, "new") << c.name;
  }
  EXPECT_EQ(entries().size(), std::size(cases)) << "no temp files left";
}

TEST_F(FsTest, WriteFileAtomicFailuresLoseNothing) {
  std::string missing = path("missing/config.json");
  Error err = writeFileAtomic(missing, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(isNotExist(err));

  // A directory is refused before a temp file is made.
  ASSERT_FALSE(mkdirAll(path("target/sub"), 0700));
  err = writeFileAtomic(path("target"), "x", 0600);
  EXPECT_EQ(err.message(), "open " + path("target") + ": is a directory");
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});

  // The rename fails after the whole answer was written (a directory took
  // the name meanwhile): the answer is kept beside it, under a name no sweep
  // takes, and the error names that file.
  AtomicFileWriter file;
  ASSERT_FALSE(file.open(path("late"), 0600));
  ASSERT_FALSE(file.write("the answer"));
  ASSERT_FALSE(mkdirAll(path("late/sub"), 0700));
  err = file.commit();
  EXPECT_EQ(err.message(), "rename " + path("late") + ": is a directory (the answer is kept in " + path("late.saved") + ")");
  EXPECT_EQ(entries(), (std::vector<std::string>{"late", "late.saved", "target"}));
  EXPECT_EQ(*readFile(path("late.saved")), "the answer");
  removeAtomicWriteLeftovers(path("late"), std::chrono::seconds(0));
  EXPECT_TRUE(readFile(path("late.saved")).ok());
}

TEST_F(FsTest, WriteFileAtomicInUnwritableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory modes";
  ASSERT_FALSE(mkdirAll(path("ro"), 0700));
  ASSERT_FALSE(chmodPath(path("ro"), 0500));
  Error err = writeFileAtomic(path("ro/f"), "x", 0600);
  ::chmod(path("ro").c_str(), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + path("ro/f") + ": permission denied");
  EXPECT_TRUE(isPermission(err));
}

// An existing FIFO or device is the caller's reader: written into, never
// replaced by a regular file, its mode left alone.
TEST_F(FsTest, WriteFileAtomicWritesIntoFifosAndDevices) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(path("fifo").c_str(), path("to-fifo").c_str()), 0);
  // The null device is only ever opened for writing here, through the link.
  ASSERT_EQ(::symlink("/dev/null", path("to-null").c_str()), 0);
  struct Case {
    const char* name;
    bool fifo;
  };
  const Case cases[] = {{"fifo", true}, {"to-fifo", true}, {"to-null", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before{};
    ASSERT_EQ(::lstat(path(c.name).c_str(), &before), 0);
    int reader = c.fifo ? ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    Error err = writeFileAtomic(path(c.name), "payload", 0600);
    EXPECT_FALSE(err) << err.message();
    if (c.fifo) {
      char buf[64];
      ssize_t n = ::read(reader, buf, sizeof buf);
      ::close(reader);
      EXPECT_EQ(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(), "payload");
    }
    struct stat after{};
    ASSERT_EQ(::lstat(path(c.name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  EXPECT_EQ(modeOf(path("fifo")), 0644u);
  auto null = statPath("/dev/null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(S_ISCHR(null->st_mode));
  EXPECT_EQ(entries(), (std::vector<std::string>{"fifo", "to-fifo", "to-null"})) << "no temp files";
}

// Where the caller's own streams must not be written (/dev/stdout), only a
// new path or a regular file (a link to one too) is replaced through a temp
// file; anything else is refused before a byte is written and left alone.
TEST_F(FsTest, AtomicFileWriterCanRefuseSpecialFiles) {
  ASSERT_FALSE(createExclusive(path("regular"), "old", 0644));
  ASSERT_EQ(::symlink(path("regular").c_str(), path("to-regular").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("fifo").c_str(), path("to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", path("to-null").c_str()), 0);
  ASSERT_FALSE(mkdirAll(path("dir"), 0700));
  ASSERT_EQ(::symlink(path("dir").c_str(), path("to-dir").c_str()), 0);
  // Descriptors of this process, named through /proc: a regular file's
  // (what `>file` makes of standard output) and a pipe's.
  const int fileFd = ::open(path("descriptor-file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fileFd, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string fdDir = "/proc/self/fd/";
  ASSERT_EQ(::symlink((fdDir + std::to_string(fileFd)).c_str(), path("to-fd-file").c_str()), 0);
  ASSERT_EQ(::symlink((fdDir + std::to_string(pipeFds[1])).c_str(), path("to-fd-pipe").c_str()), 0);
  ASSERT_EQ(::symlink(("/dev/fd/" + std::to_string(fileFd)).c_str(), path("to-dev-fd").c_str()), 0);
  // A reader on the FIFO, so that a write into it would not block but show.
  const int reader = ::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const struct {
    const char* name;
    bool refused;
    const char* target;  // the file written, when it is not the path itself
  } cases[] = {
      {"new", false, nullptr},      {"regular", false, nullptr}, {"to-regular", false, "regular"},
      {"dangling", false, "missing"}, {"fifo", true, nullptr},   {"to-fifo", true, nullptr},
      {"to-null", true, nullptr},   {"dir", true, nullptr},      {"to-dir", true, nullptr},
      {"to-fd-file", true, nullptr}, {"to-fd-pipe", true, nullptr}, {"to-dev-fd", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before{};
    const bool existed = ::lstat(path(c.name).c_str(), &before) == 0;
    AtomicFileWriter file;
    Error err = file.open(path(c.name), 0600, SpecialFileTarget::Refuse);
    if (c.refused) {
      EXPECT_TRUE(is(err, errNotRegularFile())) << err.message();
      EXPECT_EQ(err.message(), "open " + path(c.name) + ": not a regular file");
      struct stat after{};
      ASSERT_EQ(::lstat(path(c.name).c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
      EXPECT_EQ(after.st_mode, before.st_mode);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(file.write("payload"));
    ASSERT_FALSE(file.commit());
    auto st = lstatPath(path(c.name));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(S_ISLNK(st->st_mode), c.target != nullptr) << "a link stays; its target is replaced";
    const std::string written = path(c.target ? c.target : c.name);
    auto data = readFile(written);
    ASSERT_TRUE(data.ok()) << data.err().message();
    EXPECT_EQ(*data, "payload");
    EXPECT_EQ(modeOf(written), 0600u);
    EXPECT_TRUE(existed || std::string(c.name) == "new");
  }
  char buf[16];
  EXPECT_EQ(::read(reader, buf, sizeof buf), -1) << "written into the FIFO";
  EXPECT_EQ(::read(pipeFds[0], buf, sizeof buf), -1) << "written into the pipe";
  ::close(reader);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(fileFd);
  EXPECT_EQ(*readFile(path("descriptor-file")), "") << "written into the descriptor's file";
  for (const auto& name : entries()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// A save through a link replaces the link's final target: its temp file
// is made and renamed in the target's own directory, and the link stays
// (a dotfile manager's link keeps pointing at the file it manages).
TEST_F(FsTest, AtomicFileWriterFollowsLinksToTheirTarget) {
  ASSERT_FALSE(mkdirAll(path("links/sub"), 0700));
  ASSERT_FALSE(mkdirAll(path("store/deep/inner"), 0700));
  ASSERT_FALSE(mkdirAll(path("other"), 0700));
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, its text (relative to the link's directory)
    const char* saved;   // the path the save is given
    const char* target;  // the file it must replace
    bool existing;       // the target is there before the save
  } cases[] = {
      {"link to a regular file", {{"links/plain", path("store/plain")}}, "links/plain", "store/plain", true},
      {"chain of links",
       {{"links/chain1", "chain2"}, {"links/chain2", path("links/chain3")}, {"links/chain3", "../store/chained"}},
       "links/chain1", "store/chained", true},
      {"relative link", {{"links/sub/rel", "../../store/relative"}}, "links/sub/rel", "store/relative", true},
      {"dangling link", {{"links/dangling", "../store/created"}}, "links/dangling", "store/created", false},
      {"link into another directory", {{"links/away", path("other/away")}}, "links/away", "other/away", true},
      // Its text's ".." is taken from where the link really is (store/deep),
      // not from the directory link the path goes through.
      {"directory link on the way",
       {{"links/jump", "../store/deep/inner"}, {"store/deep/inner/up", "../up-target"}}, "links/jump/up",
       "store/deep/up-target", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [link, text] : c.links) ASSERT_EQ(::symlink(text.c_str(), path(link).c_str()), 0) << link;
    const std::string target = path(c.target);
    const std::string targetDir = dirName(target);
    ino_t oldInode = 0;
    if (c.existing) {
      ASSERT_FALSE(createExclusive(target, "old contents that are longer", 0644));
      oldInode = lstatPath(target)->st_ino;
    }
    auto where = resolveSaveTarget(path(c.saved));
    ASSERT_TRUE(where.ok()) << where.err().message();
    EXPECT_EQ(where->path, target);
    EXPECT_FALSE(where->descriptor);

    AtomicFileWriter file;
    ASSERT_FALSE(file.open(path(c.saved), 0600));
    auto beside = readDirNames(targetDir);
    ASSERT_TRUE(beside.ok());
    const std::string tempPrefix = "." + baseName(target) + ".tmp-";
    auto isTemp = [&](const std::string& n) { return n.starts_with(tempPrefix); };
    EXPECT_EQ(std::count_if(beside->begin(), beside->end(), isTemp), 1) << "the temp file is in the target's directory";
    ASSERT_FALSE(file.write("new"));
    ASSERT_FALSE(file.commit());

    for (const auto& [link, text] : c.links) {
      auto st = lstatPath(path(link));
      ASSERT_TRUE(st.ok()) << link;
      EXPECT_TRUE(S_ISLNK(st->st_mode)) << link << " was replaced";
    }
    auto st = lstatPath(target);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(S_ISREG(st->st_mode));
    if (c.existing) {
      EXPECT_NE(st->st_ino, oldInode) << "renamed into place, not written through";
    }
    EXPECT_EQ(st->st_mode & 07777, 0600u);
    EXPECT_EQ(*readFile(target), "new");
    EXPECT_EQ(*readFile(path(c.saved)), "new");
  }
  for (const char* dir : {"links", "links/sub", "store", "store/deep", "store/deep/inner", "other"}) {
    auto names = readDirNames(path(dir));
    ASSERT_TRUE(names.ok());
    for (const auto& name : *names) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << dir << "/" << name;
  }

  // A loop ends as the kernel ends it, and nothing is created.
  ASSERT_EQ(::symlink("loop-b", path("links/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", path("links/loop-b").c_str()), 0);
  Error err = writeFileAtomic(path("links/loop-a"), "x", 0600);
  EXPECT_EQ(err.message(), "open " + path("links/loop-a") + ": too many levels of symbolic links");
  EXPECT_EQ(errnoOf(err), ELOOP);
  // A slash after a loop asks for a directory through it: still a loop.
  EXPECT_EQ(writeFileAtomic(path("links/loop-a/"), "x", 0600).message(),
            "open " + path("links/loop-a/") + ": too many levels of symbolic links");
}

// A path that names a descriptor of this process (/dev/stdout is one) is
// written into that descriptor, whatever it is open on: no temp file, no
// rename, nothing about the file changed but what is written. Only links
// inside the test's directory and descriptors the test opened are used.
TEST_F(FsTest, DescriptorPathsAreWrittenInPlace) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int fileFd = ::open(path("out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fileFd, 0);
  ASSERT_EQ(::write(fileFd, "earlier output\n", 15), 15);
  const std::string pid = std::to_string(::getpid());
  const struct {
    std::string name;
    std::string text;  // of a link in the test's directory, or empty: the path itself
    std::string fdPath;
    bool pipe;
  } cases[] = {
      {"proc self link, pipe", "x", "/proc/self/fd/", true},
      {"proc self link, file", "x", "/proc/self/fd/", false},
      {"dev fd link, file", "x", "/dev/fd/", false},
      {"proc pid link, file", "x", "/proc/" + pid + "/fd/", false},
      {"thread-self link, file", "x", "/proc/thread-self/fd/", false},
      {"proc self path, file", "", "/proc/self/fd/", false},
      {"proc self path, pipe", "", "/proc/self/fd/", true},
  };
  std::string wantFile = "earlier output\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.pipe ? pipeFds[1] : fileFd;
    const std::string fdPath = c.fdPath + std::to_string(fd);
    std::string saved = fdPath;
    if (!c.text.empty()) {
      saved = path("link" + std::to_string(++n));
      ASSERT_EQ(::symlink(fdPath.c_str(), saved.c_str()), 0);
    }
    auto where = resolveSaveTarget(saved);
    ASSERT_TRUE(where.ok()) << where.err().message();
    EXPECT_TRUE(where->descriptor);
    EXPECT_EQ(where->ownFd, fd);

    const std::string payload = c.name + "\n";
    AtomicFileWriter file;
    ASSERT_FALSE(file.open(saved, 0600));
    ASSERT_FALSE(file.write(payload));
    ASSERT_FALSE(file.commit());
    if (c.pipe) {
      char buf[128];
      ssize_t got = ::read(pipeFds[0], buf, sizeof buf);
      EXPECT_EQ(got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string(), payload);
    } else {
      wantFile += payload;
    }
    if (!c.text.empty()) {
      EXPECT_TRUE(S_ISLNK(lstatPath(saved)->st_mode)) << "the link stays";
    }
  }
  // Each write went on where the descriptor's output had got to.
  EXPECT_EQ(*readFile(path("out.txt")), wantFile);
  EXPECT_EQ(modeOf(path("out.txt")), 0644u) << "a descriptor's file keeps its mode";
  auto names = entries();
  auto isTemp = [](const std::string& name) { return name.find(".tmp-") != std::string::npos; };
  EXPECT_EQ(std::count_if(names.begin(), names.end(), isTemp), 0);
  EXPECT_EQ(names.size(), 6u) << "out.txt and the links only";
  // A descriptor that is not open is no new file to create.
  const std::string closed = "/proc/self/fd/" + std::to_string(fileFd);
  ::close(fileFd);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_EQ(::symlink(closed.c_str(), path("to-closed").c_str()), 0);
  EXPECT_TRUE(isNotExist(writeFileAtomic(path("to-closed"), "x", 0600)));
}

// Opening a save fails before anything is written; dropped, it leaves nothing.
TEST_F(FsTest, OpeningASaveFailsWhereTheTargetCannotTakeIt) {
  ASSERT_FALSE(mkdirAll(path("dir"), 0700));
  ASSERT_EQ(::symlink(path("dir").c_str(), path("to-dir").c_str()), 0);
  ASSERT_FALSE(createExclusive(path("regular"), "x", 0600));
  ASSERT_EQ(::symlink("regular", path("to-regular").c_str()), 0);
  const struct {
    const char* name;
    const char* cause;  // empty: passes
  } cases[] = {
      {"dir", "is a directory"}, {"to-dir", "is a directory"}, {"new-dir/", "is a directory"},
      {"regular", ""},           {"to-regular", ""},           {"new", ""},
      {"missing/parents/new", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = path(c.name) + (std::string(c.name).ends_with('/') ? "/" : "");
    EXPECT_EQ(openError(shown), *c.cause == '\0' ? "" : "open " + shown + ": " + c.cause);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"dir", "regular", "to-dir", "to-regular"}));
}

// Every target that could never take the answer fails when the save is
// opened, with the error the later mkdir or open would give: the request
// it guards is then never sent. A descriptor path is only ever written
// through this process's descriptor open for writing.
TEST_F(FsTest, OpeningASaveFindsTargetsThatCannotTakeTheAnswer) {
  ASSERT_FALSE(createExclusive(path("file.txt"), "x", 0600));
  ASSERT_EQ(::symlink("file.txt", path("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  ASSERT_FALSE(createExclusive(path("input.txt"), "the user's input", 0600));
  const int readOnly = ::open(path("input.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  const std::string ro = std::to_string(readOnly);
  ASSERT_EQ(::symlink(("/dev/fd/" + ro).c_str(), path("to-read-only").c_str()), 0);
  const int closedFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(closedFd, 0);
  ::close(closedFd);
  const std::string closed = std::to_string(closedFd);
  // Another process with our descriptors: written through its descriptor
  // is impossible, reopened by name would start at the file's beginning.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string otherFd = "/proc/" + std::to_string(other) + "/fd/" + ro;
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  const struct {
    std::string target;
    std::string want;  // empty: passes
  } cases[] = {
      {path("file.txt") + "/", "open " + path("file.txt") + "/: not a directory"},
      {path("to-file") + "/", "open " + path("to-file") + "/: not a directory"},
      {path("file.txt/child"), "mkdir " + path("file.txt") + ": not a directory"},
      {path("file.txt/a/b/child"), "mkdir " + path("file.txt") + ": not a directory"},
      {path("to-file/child"), "mkdir " + path("to-file") + ": not a directory"},
      {path("dangling/child"), "mkdir " + path("dangling") + ": file exists"},
      {path(tooLong), "open " + path(tooLong) + ": file name too long"},
      {path("missing/" + tooLong + "/f"), "mkdir " + path("missing/" + tooLong) + ": file name too long"},
      {"/proc/sys/corvi-new", "open /proc/sys/corvi-new: no such file or directory"},
      {"/proc/sys/corvi-missing/new", "mkdir /proc/sys/corvi-missing: permission denied"},
      {"/dev/fd/" + ro, "open /dev/fd/" + ro + ": not open for writing"},
      {"/proc/self/fd/" + ro, "open /proc/self/fd/" + ro + ": not open for writing"},
      {path("to-read-only"), "open " + path("to-read-only") + ": not open for writing"},
      {"/dev/fd/" + closed, "open /dev/fd/" + closed + ": no such file or directory"},
      {"/proc/self/fd/" + closed, "open /proc/self/fd/" + closed + ": no such file or directory"},
      {otherFd, "open " + otherFd + ": is another process's descriptor"},
      {path(longest), ""},
      {path("missing/parents/" + longest), ""},
      {"/dev/null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(openError(c.target), c.want);
  }
  AtomicFileWriter file;
  EXPECT_TRUE(is(file.open("/dev/fd/" + ro, 0600), errNotOpenForWriting()));
  EXPECT_TRUE(is(file.open(otherFd, 0600), errOtherProcessDescriptor()));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(readOnly);
  EXPECT_EQ(*readFile(path("input.txt")), "the user's input");
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "file.txt", "input.txt", "to-file", "to-read-only"}));
}

// A name that fits gets a temp file that fits too: a long one keeps a
// prefix, cut between characters, and a hash of the whole name, so two
// long names alike in their first bytes never sweep each other's.
// A file named after another (a lock beside the file it guards) keeps the
// plain name where it fits, and fits wherever the file does.
TEST_F(FsTest, FilesBesideALongNameFit) {
  EXPECT_EQ(besideFile(path("config.json"), ".lock"), path("config.json.lock"));
  EXPECT_EQ(besideFile(path(std::string(250, 'c')), ".lock"), path(std::string(250, 'c') + ".lock"));
  const std::string first = besideFile(path(std::string(252, 'c')), ".lock");
  const std::string second = besideFile(path(std::string(251, 'c') + "d"), ".lock");
  for (const auto& lock : {first, second}) {
    EXPECT_EQ(dirName(lock), dir_);
    EXPECT_LE(baseName(lock).size(), 255u);
    EXPECT_TRUE(lock.ends_with(".lock")) << lock;
    EXPECT_TRUE(lockFile(lock, 0600).ok()) << lock;
  }
  EXPECT_NE(first, second);
}

TEST_F(FsTest, LongNamesGetTempFilesThatFitAndAreTheirOwn) {
  const std::string first(250, 'a');
  const std::string second = std::string(249, 'a') + "b";
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\u00e9";
  const std::string longest(255, 'z');
  std::vector<std::string> temps;
  for (const std::string& name : {first, second, accented, longest}) {
    SCOPED_TRACE(name.size());
    const auto before = entries();
    {
      AtomicFileWriter file;
      ASSERT_FALSE(file.open(path(name), 0600));
      auto names = entries();
      std::vector<std::string> added;
      std::set_difference(names.begin(), names.end(), before.begin(), before.end(), std::back_inserter(added));
      ASSERT_EQ(added.size(), 1u);
      temps.push_back(added.front());
    }
    EXPECT_LE(temps.back().size(), 255u);
    EXPECT_EQ(temps.back().find("\xc3."), std::string::npos) << "cut inside a character";
    ASSERT_FALSE(writeFileAtomic(path(name), "answer", 0600));
    EXPECT_EQ(*readFile(path(name)), "answer");
  }
  EXPECT_NE(temps[0].substr(0, temps[0].rfind('-')), temps[1].substr(0, temps[1].rfind('-')));

  // Leftovers of the first two names, and a file that only looks like one.
  for (const auto& temp : {temps[0], temps[1]}) ASSERT_FALSE(createExclusive(path(temp), "partial", 0600));
  const std::string lookalike = temps[0].substr(0, temps[0].rfind('-') + 1) + "x1";
  ASSERT_FALSE(createExclusive(path(lookalike), "theirs", 0600));
  removeAtomicWriteLeftovers(path(first), std::chrono::seconds(0));
  EXPECT_FALSE(readFile(path(temps[0])).ok()) << "its own leftover stays";
  EXPECT_TRUE(readFile(path(temps[1])).ok()) << "another file's leftover went";
  EXPECT_TRUE(readFile(path(lookalike)).ok()) << "a file that is no leftover went";
}

TEST_F(FsTest, WriteFileAtomicSweepsOnlyItsOwnStaleTempFiles) {
  auto age = [&](const char* name, std::chrono::seconds by) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(by.count());
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  for (const char* name : {".f.tmp-11", ".f.tmp-22", ".f.tmp-x1", ".g.tmp-33", ".f.tmp-"}) {
    ASSERT_FALSE(createExclusive(path(name), "partial", 0600));
  }
  for (const char* name : {".f.tmp-11", ".f.tmp-x1", ".g.tmp-33", ".f.tmp-"}) age(name, std::chrono::seconds(120));
  age(".f.tmp-22", std::chrono::seconds(5));
  ASSERT_FALSE(writeFileAtomic(path("f"), "x", 0600));
  EXPECT_EQ(entries(), (std::vector<std::string>{".f.tmp-", ".f.tmp-22", ".f.tmp-x1", ".g.tmp-33", "f"}));

  // Without an age bound every leftover of that name goes.
  removeAtomicWriteLeftovers(path("f"), std::chrono::seconds(0));
  EXPECT_EQ(entries(), (std::vector<std::string>{".f.tmp-", ".f.tmp-x1", ".g.tmp-33", "f"}));

  // Through a link the leftovers are the target's, beside the target.
  ASSERT_FALSE(mkdirAll(path("elsewhere"), 0700));
  ASSERT_FALSE(createExclusive(path("elsewhere/.t.tmp-44"), "partial", 0600));
  ASSERT_FALSE(createExclusive(path(".link.tmp-55"), "partial", 0600));
  ASSERT_EQ(::symlink("elsewhere/t", path("link").c_str()), 0);
  removeAtomicWriteLeftovers(path("link"), std::chrono::seconds(0));
  EXPECT_EQ(*readDirNames(path("elsewhere")), std::vector<std::string>{});
  EXPECT_TRUE(readFile(path(".link.tmp-55")).ok()) << "no leftover of the file written";
  // A save opened before a long request holds its temp file: however old it
  // looks, a sweep never takes it.
  AtomicFileWriter inProgress;
  ASSERT_FALSE(inProgress.open(path("held"), 0600));
  std::string temp;
  for (const auto& name : entries()) {
    if (name.starts_with(".held.tmp-")) temp = name;
  }
  ASSERT_FALSE(temp.empty());
  age(temp.c_str(), std::chrono::seconds(600));
  removeAtomicWriteLeftovers(path("held"), std::chrono::seconds(0));
  ASSERT_FALSE(inProgress.write("the answer"));
  ASSERT_FALSE(inProgress.commit());
  EXPECT_EQ(*readFile(path("held")), "the answer");

  // A read-only file is a kept answer to the sweep: under a umask that
  // takes the owner's write bit, a temp file being written still has it,
  // so one left by a killed save is swept like any other.
  const mode_t oldMask = ::umask(0277);
  AtomicFileWriter narrow;
  const Error opened = narrow.open(path("narrow"), 0600);
  ::umask(oldMask);
  ASSERT_FALSE(opened);
  struct stat st {};
  ASSERT_EQ(::fstat(narrow.fd(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

// Another user's file in a sticky directory that is not ours either cannot
// be replaced by rename: the whole answer is copied into it in place, where
// its owner lets us write it, and fails at open where not.
TEST_F(FsTest, AnotherUsersFileInAStickyDirectoryIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string theirs = theirsInAStickyDirectory("the earlier, longer file");
  const std::string sticky = path("sticky"), closed = sticky + "/closed.json";
  ASSERT_FALSE(createExclusive(closed, "theirs alone", 0644));
  const ino_t inode = lstatPath(theirs)->st_ino;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    AtomicFileWriter file;
    if (file.open(theirs, 0600) || file.write("the answer") || file.commit()) ::_exit(3);
    if (file.open(closed, 0600).message() != "open " + closed + ": permission denied") ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(*readFile(theirs), "the answer");
  EXPECT_EQ(lstatPath(theirs)->st_ino, inode) << "replaced, not written into";
  EXPECT_EQ(*readFile(closed), "theirs alone");
  EXPECT_EQ(*readDirNames(sticky), (std::vector<std::string>{"closed.json", "theirs.json"}));
}

// A file that must exist complete under its final name or not at all is
// never copied into: another user's file in a sticky directory is refused
// when the save is opened, and stays as it was.
TEST_F(FsTest, ASaveThatRefusesCopiesInPlaceRefusesAnotherUsersStickyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string theirs = theirsInAStickyDirectory("the earlier file"), sticky = path("sticky");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    AtomicFileWriter file;
    const Error err = file.open(theirs, 0600, SpecialFileTarget::WriteInto, 0, CopyInPlace::Refused);
    if (err.message() != "cannot replace " + theirs + ": it is another user's file in a sticky directory") ::_exit(3);
    // The same target through a directory still to be made and left again.
    const std::string climbing = sticky + "/nodir/../theirs.json";
    const Error again = file.open(climbing, 0600, SpecialFileTarget::WriteInto, 0700, CopyInPlace::Refused);
    if (again.message() != "cannot replace " + climbing + ": it is another user's file in a sticky directory") {
      ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(*readFile(theirs), "the earlier file");
  EXPECT_EQ(*readDirNames(sticky), std::vector<std::string>{"theirs.json"});
}

// Copied into in place, the target holds neither its earlier content nor
// the answer until the copy is done: a signal that ends the process then
// (Ctrl-C, a closed terminal) must leave the whole answer beside it. The
// signal is made to come mid-copy: the file-size limit stops the copy with
// SIGXFSZ, whose handler ends the process with SIGTERM.
// A lock another holder has is waited for: to its release where no
// signal is held back, and, while the terminating signals are held back,
// until one of them comes (EINTR), so the caller acts before it does. A
// signal the process was started ignoring, or one blocked before the hold
// (SIGCHLD a parent left blocked, pending once a child ended), is none of
// the hold's: the wait goes on to the release, and the blocked one stays
// pending as it was left.
TEST_F(FsTest, ALockWaitEndsForASignalHeldBackMeanwhile) {
  const std::string lock = path("config.json.lock");
  FileLock other;  // another holder's: a lock of its own open file
  enum startAs { atDefault, ignored, blockedBefore };
  struct waitCase {
    std::string name;
    bool hold;
    int signal;  // sent to the waiting thread after a while; 0: none
    startAs start;
    std::string want;  // "": the release of the lock ends the wait
  };
  const std::string interrupted = "flock " + lock + ": interrupted system call";
  const waitCase cases[] = {
      {"held back: SIGTERM ends the wait", true, SIGTERM, atDefault, interrupted},
      {"held back: SIGHUP ends the wait", true, SIGHUP, atDefault, interrupted},
      {"held back, SIGINT ignored: the release ends it", true, SIGINT, ignored, ""},
      {"held back, SIGQUIT ignored: the release ends it", true, SIGQUIT, ignored, ""},
      {"held back, SIGTERM blocked before: the release ends it", true, SIGTERM, blockedBefore, ""},
      {"held back, SIGCHLD blocked before: the release ends it", true, SIGCHLD, blockedBefore, ""},
      {"held back, no signal: the release ends it", true, 0, atDefault, ""},
      {"nothing held back: the release ends it", false, 0, atDefault, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = lockFile(lock, 0600);
    ASSERT_TRUE(taken.ok()) << taken.err().message();
    other = std::move(taken.value());
    sigset_t one, mask;
    sigemptyset(&one);
    if (c.signal != 0) sigaddset(&one, c.signal);
    struct sigaction ignore{}, disposition{};
    ignore.sa_handler = SIG_IGN;
    if (c.start == ignored) { ASSERT_EQ(::sigaction(c.signal, &ignore, &disposition), 0); }
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, c.start == blockedBefore ? &one : nullptr, &mask), 0);
    const timespec none{};
    {
      heldSignals held;
      if (c.hold) held.hold();
      const pthread_t waiter = ::pthread_self();
      std::thread meanwhile([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (c.signal != 0) ::pthread_kill(waiter, c.signal);
        if (!c.want.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other = FileLock();
      });
      auto got = lockFile(lock, 0600);
      meanwhile.join();
      EXPECT_EQ(got.ok() ? "" : got.err().message(), c.want);
      // Taken here, so that the hold's release lets nothing act.
      if (c.start == atDefault && c.signal != 0) { EXPECT_EQ(::sigtimedwait(&one, nullptr, &none), c.signal); }
    }
    if (c.start == blockedBefore) {
      EXPECT_EQ(::sigtimedwait(&one, nullptr, &none), c.signal) << "what was left pending is gone";
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (c.start == ignored) ::sigaction(c.signal, &disposition, nullptr);
    other = FileLock();
  }
}

TEST_F(FsTest, ASignalDuringACopyInPlaceLeavesTheAnswerBesideTheTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string theirs = theirsInAStickyDirectory("the earlier file"), sticky = path("sticky");
  const std::string answer(1 << 20, 'a');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    AtomicFileWriter file;
    if (file.open(theirs, 0600) || file.write(answer)) ::_exit(3);
    struct sigaction toTerm{};
    toTerm.sa_handler = [](int) { ::raise(SIGTERM); };
    ::sigaction(SIGXFSZ, &toTerm, nullptr);
    const rlimit half{.rlim_cur = answer.size() / 2, .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &half) != 0) ::_exit(4);
    (void)file.commit();
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  auto kept = readFile(theirs + ".saved");
  ASSERT_TRUE(kept.ok()) << "the answer was lost";
  EXPECT_TRUE(*kept == answer);
  EXPECT_EQ(*readDirNames(sticky), (std::vector<std::string>{"theirs.json", "theirs.json.saved"}));
}

// A save that keeps the mode gives the new file the replaced file's
// permission bits (never setuid, setgid or sticky), through a link too; a
// new file, and every file of a save that does not keep it, gets the save's
// own. The temp file shows no more than that until the rename.
TEST_F(FsTest, AnExistingFilesModeIsKeptWhereTheSaveAsks) {
  const struct {
    const char* name;
    std::optional<mode_t> existing;  // none: a new file
    ExistingFileMode option;
    mode_t want;
  } cases[] = {
      {"served", 0644, ExistingFileMode::Keep, 0644},
      {"shared", 0640, ExistingFileMode::Keep, 0640},
      {"private", 0600, ExistingFileMode::Keep, 0600},
      {"read-only", 0444, ExistingFileMode::Keep, 0444},
      {"special bits", 06755, ExistingFileMode::Keep, 0755},
      {"new", std::nullopt, ExistingFileMode::Keep, 0600},
      {"replaced", 0644, ExistingFileMode::Replace, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = path(std::string(c.name) + ".real");
    const std::string link = path(c.name);
    if (c.existing) makeFileWithMode(target, *c.existing);
    ASSERT_EQ(::symlink(baseName(target).c_str(), link.c_str()), 0);
    const mode_t oldMask = ::umask(022);
    AtomicFileWriter file;
    const Error opened = file.open(link, 0600, SpecialFileTarget::WriteInto, 0, CopyInPlace::Allowed, c.option);
    ::umask(oldMask);
    ASSERT_FALSE(opened) << opened.message();
    ASSERT_FALSE(file.write("the answer"));
    struct stat temp{};
    ASSERT_EQ(::fstat(file.fd(), &temp), 0);
    EXPECT_EQ(temp.st_mode & 07777, 0600u) << "while the answer arrives";
    ASSERT_FALSE(file.commit());
    EXPECT_EQ(*readFile(target), "the answer");
    EXPECT_EQ(modeOf(target), c.want);
    EXPECT_TRUE(S_ISLNK(lstatPath(link)->st_mode));
  }
}

// The file the rename replaces may change while the answer arrives: the
// saved file gets only the bits it had both then and when the save was
// opened, and a file gone meanwhile makes it a new one.
TEST_F(FsTest, ATargetChangedMeanwhileNeverOpensTheSavedFileFurther) {
  const std::string target = path("out.json");
  const struct {
    const char* name;
    mode_t atOpen;
    std::function<void()> meanwhile;
    mode_t want;
  } cases[] = {
      {"narrowed", 0644, [&] { ASSERT_EQ(::chmod(target.c_str(), 0600), 0); }, 0600},
      {"widened", 0640, [&] { ASSERT_EQ(::chmod(target.c_str(), 0666), 0); }, 0640},
      {"swapped for a wider file",
       0640,
       [&] {
         const std::string other = path("other");
         makeFileWithMode(other, 0666);
         ASSERT_EQ(::rename(other.c_str(), target.c_str()), 0);
       },
       0640},
      {"removed", 0644, [&] { ASSERT_EQ(::unlink(target.c_str()), 0); }, 0600},
      {"swapped for a link", 0644,
       [&] {
         ASSERT_EQ(::unlink(target.c_str()), 0);
         ASSERT_EQ(::symlink("elsewhere", target.c_str()), 0);
       },
       0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(target.c_str());
    makeFileWithMode(target, c.atOpen);
    AtomicFileWriter file;
    ASSERT_FALSE(file.open(target, 0600, SpecialFileTarget::WriteInto, 0, CopyInPlace::Allowed,
                           ExistingFileMode::Keep));
    ASSERT_FALSE(file.write("the answer"));
    c.meanwhile();
    ASSERT_FALSE(file.commit());
    EXPECT_EQ(*readFile(target), "the answer");
    EXPECT_EQ(modeOf(target), c.want);
  }
}

// Root gives the new file the replaced file's owner and group. A user who
// may not give a file away keeps it, and a group they could not give gets
// no more than others had.
TEST_F(FsTest, OwnerAndGroupAreKeptWhereTheKernelAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away, and acting as another user, need root";
  const std::string owned = path("owned.json");
  makeFileWithMode(owned, 0640);
  ASSERT_EQ(::chown(owned.c_str(), 4242, 4243), 0);
  AtomicFileWriter file;
  ASSERT_FALSE(
      file.open(owned, 0600, SpecialFileTarget::WriteInto, 0, CopyInPlace::Allowed, ExistingFileMode::Keep));
  ASSERT_FALSE(file.write("the answer"));
  ASSERT_FALSE(file.commit());
  const struct stat st = *lstatPath(owned);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // root's files in a directory where anybody may replace them.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string open = path("open");
  ASSERT_FALSE(mkdirAll(open, 0700));
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::pair<const char*, mode_t> roots[] = {{"/shared.json", 0640}, {"/served.json", 0644}};
  for (const auto& [name, mode] : roots) makeFileWithMode(open + name, mode);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    for (const auto& [name, mode] : roots) {
      AtomicFileWriter save;
      if (save.open(open + name, 0600, SpecialFileTarget::WriteInto, 0, CopyInPlace::Allowed,
                    ExistingFileMode::Keep) ||
          save.write("the answer") || save.commit()) {
        ::_exit(3);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::pair<const char*, mode_t> want[] = {{"/shared.json", 0600}, {"/served.json", 0644}};
  for (const auto& [name, mode] : want) {
    const struct stat theirs = *lstatPath(open + name);
    EXPECT_EQ(theirs.st_uid, 65534u) << name;
    EXPECT_EQ(theirs.st_gid, 65534u) << name;
    EXPECT_EQ(theirs.st_mode & 07777, mode) << name;
  }
}

TEST_F(FsTest, ReadRegularFileRefusesOtherKindsAndLargeFiles) {
  ASSERT_FALSE(createExclusive(path("small"), "0123", 0600));
  ASSERT_EQ(::symlink(path("small").c_str(), path("to-small").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("fifo").c_str(), path("to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("to-zero").c_str()), 0);
  // A FIFO and a pipe whose writers stay open and idle: a read would wait forever.
  ASSERT_EQ(::mkfifo(path("idle-fifo").c_str(), 0600), 0);
  const int idleWriter = ::open(path("idle-fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(idleWriter, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const std::string procPipe = "/proc/self/fd/" + std::to_string(pipeFds[0]);
  ASSERT_EQ(::symlink(procPipe.c_str(), path("to-pipe").c_str()), 0);
  struct Case {
    const char* name;
    std::size_t maxBytes;
    std::string want;        // when it reads
    const Error* cause;      // when it is refused
    const char* op;
  };
  const Case cases[] = {
      {"small", 4, "0123", nullptr, ""},
      {"to-small", 4, "0123", nullptr, ""},
      {"small", 3, "", &errFileTooLarge(), "read"},
      {"small", SIZE_MAX, "0123", nullptr, ""},
      {"fifo", 100, "", &errNotRegularFile(), "open"},
      {"to-fifo", 100, "", &errNotRegularFile(), "open"},
      {"to-zero", 100, "", &errNotRegularFile(), "open"},
      {".", 100, "", &errNotRegularFile(), "open"},
      {"idle-fifo", 100, "", &errNotRegularFile(), "open"},
      {"to-pipe", 100, "", &errNotRegularFile(), "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.maxBytes));
    auto start = std::chrono::steady_clock::now();
    auto got = readRegularFile(path(c.name), c.maxBytes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (!c.cause) {
      ASSERT_TRUE(got.ok()) << got.err().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(is(got.err(), *c.cause)) << got.err().message();
    EXPECT_EQ(got.err().message(), std::string(c.op) + " " + path(c.name) + ": " + c.cause->message());
  }
  ::close(idleWriter);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  auto missing = readRegularFile(path("nope"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotExist(missing.err()));
}

TEST_F(FsTest, LockFileIsExclusiveAndPrivate) {
  auto first = lockFile(path("x.lock"), 0600);
  ASSERT_TRUE(first.ok()) << first.err().message();
  EXPECT_EQ(modeOf(path("x.lock")), 0600u);

  std::atomic<bool> acquired{false};
  std::thread second([&] {
    auto lock = lockFile(path("x.lock"), 0600);
    EXPECT_TRUE(lock.ok());
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired) << "taken while held";
  first = Result<FileLock>(FileLock());
  second.join();
  EXPECT_TRUE(acquired);

  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("link.lock").c_str()), 0);
  EXPECT_EQ(errnoOf(lockFile(path("link.lock"), 0600).err()), ELOOP);
  EXPECT_FALSE(statPath(path("elsewhere")).ok()) << "a link is not followed";
}

TEST_F(FsTest, ReadFileErrors) {
  auto missing = readFile(path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().message(), "open " + path("nope") + ": no such file or directory");
  EXPECT_TRUE(isNotExist(missing.err()));
  ASSERT_NE(as<PathError>(missing.err()), nullptr);
  EXPECT_EQ(as<PathError>(missing.err())->op(), "open");

  auto dir = readFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.err().message(), "read " + dir_ + ": is a directory");
}

TEST_F(FsTest, ReadFileNoFollowRefusesNonRegularFiles) {
  ASSERT_FALSE(createExclusive(path("real"), "0123456789", 0600));
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  auto viaLink = readFileNoFollow(path("link"), 100);
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(errnoOf(viaLink.err()), ELOOP);

  auto start = std::chrono::steady_clock::now();
  auto fifo = readFileNoFollow(path("fifo"), 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(is(fifo.err(), errNotRegularFile()));
  EXPECT_EQ(fifo.err().message(), "open " + path("fifo") + ": not a regular file");

  auto dir = readFileNoFollow(dir_, 100);
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(is(dir.err(), errNotRegularFile()));

  auto limited = readFileNoFollow(path("real"), 4);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(*limited, "01234") << "maxBytes+1 so callers see it is too large";
  auto whole = readFileNoFollow(path("real"), 10);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "0123456789");
}

TEST_F(FsTest, ReadRegularFileNoFollowDetectsSwappedFile) {
  ASSERT_FALSE(createExclusive(path("a"), "first", 0600));
  auto seen = lstatPath(path("a"));
  ASSERT_TRUE(seen.ok());
  auto same = readRegularFileNoFollow(path("a"), 100, &*seen);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, "first");

  ASSERT_FALSE(createExclusive(path("b"), "second", 0600));
  ASSERT_FALSE(renamePath(path("b"), path("a")));
  auto swapped = readRegularFileNoFollow(path("a"), 100, &*seen);
  ASSERT_FALSE(swapped.ok());
  EXPECT_TRUE(is(swapped.err(), errFileChanged()));
}

TEST_F(FsTest, MkdirAll) {
  ASSERT_FALSE(mkdirAll(path("a/b/c/"), 0700));
  EXPECT_TRUE(S_ISDIR(statPath(path("a/b/c"))->st_mode));
  EXPECT_FALSE(mkdirAll(path("a/b"), 0700)) << "existing directory is fine";
  EXPECT_FALSE(mkdirAll(path("a/b/."), 0700));

  ASSERT_FALSE(createExclusive(path("file"), "", 0600));
  Error err = mkdirAll(path("file/sub"), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + path("file") + ": not a directory") << "names the blocking file";
  err = mkdirAll(path("file"), 0700);
  EXPECT_EQ(err.message(), "mkdir " + path("file") + ": not a directory");
}

TEST_F(FsTest, CreateRemoveRename) {
  ASSERT_FALSE(createExclusive(path("f"), "data", 0640));
  EXPECT_EQ(modeOf(path("f")) & 0600, 0600u);
  Error again = createExclusive(path("f"), "other", 0600);
  EXPECT_EQ(again.message(), "open " + path("f") + ": file exists");
  EXPECT_TRUE(isExist(again));
  EXPECT_EQ(*readFile(path("f")), "data");

  ASSERT_FALSE(mkdirAll(path("d/inner"), 0700));
  Error notEmpty = removeFile(path("d"));
  EXPECT_EQ(notEmpty.message(), "remove " + path("d") + ": directory not empty");
  Error onDir = renamePath(path("f"), path("d"));
  EXPECT_EQ(onDir.message(), "rename " + path("f") + " " + path("d") + ": file exists");

  ASSERT_FALSE(removeFile(path("f")));
  Error gone = removeFile(path("f"));
  EXPECT_EQ(gone.message(), "remove " + path("f") + ": no such file or directory");
  EXPECT_TRUE(isNotExist(gone));
  ASSERT_FALSE(removeFile(path("d/inner")));
  ASSERT_FALSE(removeFile(path("d")));
}

TEST_F(FsTest, RemoveAllDoesNotFollowLinks) {
  ASSERT_FALSE(mkdirAll(path("keep"), 0700));
  ASSERT_FALSE(createExclusive(path("keep/precious"), "x", 0600));
  ASSERT_FALSE(mkdirAll(path("tree/a/b"), 0700));
  ASSERT_FALSE(createExclusive(path("tree/a/b/f"), "x", 0600));
  ASSERT_FALSE(chmodPath(path("tree/a/b"), 0500));  // still removable by its owner's parent
  ASSERT_EQ(::symlink(path("keep").c_str(), path("tree/a/link").c_str()), 0);

  Error err = removeAll(path("tree"));
  ::chmod(path("tree/a/b").c_str(), 0700);
  if (::geteuid() != 0) {
    // An unwritable directory cannot be emptied; the error names the entry.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "unlinkat " + path("tree/a/b/f") + ": permission denied");
    ASSERT_FALSE(removeAll(path("tree")));
  } else {
    ASSERT_FALSE(err);
  }
  EXPECT_TRUE(isNotExist(lstatPath(path("tree")).err()));
  EXPECT_TRUE(readFile(path("keep/precious")).ok());
  EXPECT_FALSE(removeAll(path("never-there")));
}

TEST(FsTemp, MakeTempDirPattern) {
  auto parent = makeTempDir("", "corvi-fs-*");
  ASSERT_TRUE(parent.ok());
  auto a = makeTempDir(*parent, "pre-*-suf");
  ASSERT_TRUE(a.ok()) << a.err().message();
  std::string name = baseName(*a);
  EXPECT_EQ(name.rfind("pre-", 0), 0u);
  EXPECT_TRUE(name.ends_with("-suf"));
  EXPECT_EQ(statPath(*a)->st_mode & 0777, 0700u);
  auto bad = makeTempDir(*parent, "a/b*");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().message(), "mkdirtemp " + *parent + "/a/b*: pattern contains path separator");
  EXPECT_FALSE(removeAll(*parent));
}

}  // namespace
}  // namespace corvi::base
