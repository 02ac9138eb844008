#include "base/savefile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace corvi::base {
namespace {

class SaveModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = makeTempDir("", "corvi-savemode-*");
    ASSERT_TRUE(dir.ok()) << dir.err().message();
    dir_ = *dir;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    EXPECT_FALSE(removeAll(dir_)) << "cleanup";
  }
  std::string path(std::string_view name) const { return joinPath(dir_, name); }
  static struct stat statOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  static void makeFile(const std::string& p, mode_t mode) {
    ASSERT_FALSE(createExclusive(p, "the earlier, longer file", 0600));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  std::string dir_;
};

// A save that keeps the mode gives the new file the replaced file's
// permission bits (never setuid, setgid or sticky), through a link too; a
// new file, and every file of a save that does not keep it, gets the save's
// own. The temp file shows no more than that until the rename.
TEST_F(SaveModeTest, AnExistingFilesModeIsKeptWhereTheSaveAsks) {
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
    if (c.existing) makeFile(target, *c.existing);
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
    EXPECT_EQ(statOf(target).st_mode & 07777, c.want);
    EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  }
}

// The file the rename replaces may change while the answer arrives: the
// saved file gets only the bits it had both then and when the save was
// opened, and a file gone meanwhile makes it a new one.
TEST_F(SaveModeTest, ATargetChangedMeanwhileNeverOpensTheSavedFileFurther) {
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
         makeFile(other, 0666);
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
    makeFile(target, c.atOpen);
    AtomicFileWriter file;
    ASSERT_FALSE(file.open(target, 0600, SpecialFileTarget::WriteInto, 0, CopyInPlace::Allowed,
                           ExistingFileMode::Keep));
    ASSERT_FALSE(file.write("the answer"));
    c.meanwhile();
    ASSERT_FALSE(file.commit());
    EXPECT_EQ(*readFile(target), "the answer");
    EXPECT_EQ(statOf(target).st_mode & 07777, c.want);
  }
}

// Root gives the new file the replaced file's owner and group. Another
// user cannot: the file is theirs, and a group they could not give gets
// no more than others had.
TEST_F(SaveModeTest, OwnerAndGroupAreKeptWhereTheKernelAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away, and acting as another user, need root";
  const std::string owned = path("owned.json");
  makeFile(owned, 0640);
  ASSERT_EQ(::chown(owned.c_str(), 4242, 4243), 0);
  AtomicFileWriter file;
  ASSERT_FALSE(
      file.open(owned, 0600, SpecialFileTarget::WriteInto, 0, CopyInPlace::Allowed, ExistingFileMode::Keep));
  ASSERT_FALSE(file.write("the answer"));
  ASSERT_FALSE(file.commit());
  const struct stat st = statOf(owned);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // root's files in a directory where anybody may replace them.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string open = path("open");
  ASSERT_FALSE(mkdirAll(open, 0700));
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::pair<const char*, mode_t> roots[] = {{"/shared.json", 0640}, {"/served.json", 0644}};
  for (const auto& [name, mode] : roots) makeFile(open + name, mode);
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
    const struct stat theirs = statOf(open + name);
    EXPECT_EQ(theirs.st_uid, 65534u) << name;
    EXPECT_EQ(theirs.st_gid, 65534u) << name;
    EXPECT_EQ(theirs.st_mode & 07777, mode) << name;
  }
}

}  // namespace
}  // namespace corvi::base
