// The files corvi keeps or writes, met in unusual shapes: FIFOs and links
// as output paths, FIFOs and oversized files where config.json or a token
// file should be, and temp files an interrupted write left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

constexpr auto kNoHang = std::chrono::seconds(10);

class StateFilesTest : public corviProcessTest {
 protected:
  StateFilesTest() { timeout = kNoHang; }
};

// A reader already waits on the FIFO, as `corvi api --save fifo` in a
// pipeline would have one; the answer must reach it and the FIFO stay.
TEST_F(StateFilesTest, SaveWritesIntoAnExistingFifoOrALinkToOne) {
  const std::string body = R"({"data":"exported"})";
  server.on("GET", "/api/v1/export", Response{200, "application/json", body});
  struct saveCase {
    std::string name;
    bool viaLink;
  };
  const saveCase cases[] = {{"fifo", false}, {"link to fifo", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fifo = sandbox.path(c.name + ".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string target = fifo;
    if (c.viaLink) {
      target = sandbox.path(c.name + ".link");
      ASSERT_EQ(::symlink(fifo.c_str(), target.c_str()), 0);
    }
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    RunResult r = run({"--host", server.url(), "api", "/api/v1/export", "--save", target}, std::nullopt,
                      {{"CORVI_TOKEN", "tok"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(r.timedOut);

    char buf[256];
    ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    EXPECT_EQ(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(), body);
    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(c.viaLink ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode), true) << "not replaced";
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "a FIFO's mode is not ours to change";
  }
}

// No hang on a FIFO, no unbounded read of a huge file: a clear error that
// names the file.
TEST_F(StateFilesTest, StateFilesMustBeSmallRegularFiles) {
  const std::string config = configDir() + "/config.json";
  // base64url("default") is the token file name.
  const std::string token = configDir() + "/tokens/ZGVmYXVsdA.json";
  const std::string oversized = "{" + std::string(2 << 20, ' ') + "}";
  struct stateCase {
    std::string name;
    std::string path;
    bool fifo;
    std::string wantErr;
  };
  const stateCase cases[] = {
      {"config fifo", config, true, "not a regular file"},
      {"config too large", config, false, "file too large"},
      {"token fifo", token, true, "not a regular file"},
      {"token too large", token, false, "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeAll(configDir());
    makeDirs(configDir() + "/tokens", 0700);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    } else {
      writeFile(c.path, oversized, 0600);
    }
    RunResult r = run({"status"}, std::nullopt, {{"CORVI_STORE_KEY", "k1"}});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
  }
}

TEST_F(StateFilesTest, ConfigWritesSweepStaleTempFilesOnly) {
  makeDirs(configDir(), 0700);
  writeFile(configDir() + "/config.json", R"({"profiles":{"default":{"baseUrl":"https://a.example"}}})", 0600);
  const std::string stale = configDir() + "/.config.json.tmp-1234";
  const std::string fresh = configDir() + "/.config.json.tmp-5678";
  const std::string foreign = configDir() + "/.other.json.tmp-1234";
  for (const auto& p : {stale, fresh, foreign}) writeFile(p, "{", 0600);
  setFileAge(stale, std::chrono::seconds(120));
  setFileAge(foreign, std::chrono::seconds(120));

  RunResult r = run({"profiles", "use", "default"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fileExists(stale));
  EXPECT_TRUE(fileExists(fresh)) << "a write in progress elsewhere is left alone";
  EXPECT_TRUE(fileExists(foreign));
}

}  // namespace
}  // namespace corvi::testsupport
