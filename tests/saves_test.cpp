// Saves met through links, directories and descriptors: a link's target is
// the file replaced and the link stays, a link into a descriptor
// (/dev/stdout) is written into that descriptor, and a target that can
// never take the answer (a directory, a file where a directory must be, a
// name too long, a descriptor not open for writing) fails before the request.
// Every link lives in the sandbox: a save that replaced links instead of
// following them would only ever replace those.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/mcp_session.h"
#include "tests/support/namespaces.h"
#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"
#include "tests/support/raw_server.h"
#include "tests/support/stored_zip.h"

namespace corvi::testsupport {
namespace {

using namespace std::string_literals;

const std::string siteFiles = "/api/v1/cms/sites/s1/files/";

bool isLink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void makeLink(const std::string& text, const std::string& link) {
  ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0) << link;
}

const std::string snapshotPath = "/api/v1/telemetry/errors/snapshot";
const std::string snapshotManifest =
    R"({"schemaVersion":"telemetry-snapshot-v1","generatedAt":"2026-12-01T10:00:00Z","tenantId":"t-1",)"
    R"("truncate":true,"reason":"r","counts":{"groups":4,"instances":97}})";

class savesProcess : public corviProcessTest {
 protected:
  savesProcess() {
    useServerHost();
    useToken("tok-1");
  }

  // The server's answers to every command that saves one (`snapshot` for
  // telemetry snapshot, `answer` for the rest; the image's with an ETag),
  // and "project", a Site Package project to build.
  void serveEverySave(const std::string& answer, const std::string& snapshot) {
    server.on("GET", "/api/v1/export", Response{200, "application/json", answer});
    server.on("GET", siteFiles + "backup", Response{200, "application/zip", answer});
    server.on("GET", siteFiles + "images", Response{200, "image/png", answer, {{"ETag", "\"v1\""}}});
    server.on("POST", "/api/v1/cms/sites/s1/site-package-export", Response{200, "application/zip", answer});
    server.on("POST", snapshotPath, Response{200, "application/zip", snapshot});
    writeFile(sandbox.path("project/pages/index.html"), "<h1>Shop</h1>\n");
    RunResult init =
        run({"sites", "package", "init", "project", "--publisher", "acme", "--site", "shop", "--license", "MIT"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
  }

  // `corvi ARGS >out`: standard output is the regular file `out`.
  RunResult runWithStandardOutputIn(const std::string& out, const std::vector<std::string>& args) {
    return runWithFileOn(">", out, args);
  }

  // `corvi ARGS REDIRECTfile`, e.g. "<" for `<in.txt`, "1<" for `1<ro.txt`,
  // followed by `more` (" 2>&1").
  RunResult runWithFileOn(const std::string& redirect, const std::string& file,
                          const std::vector<std::string>& args, const std::string& more = "") {
    RunOptions opts = options(args);
    std::vector<std::string> shell{"-c", "f=$1; shift; exec \"$@\" " + redirect + "\"$f\"" + more, "sh", file,
                                   corviBinary()};
    shell.insert(shell.end(), opts.args.begin(), opts.args.end());
    opts.program = "/bin/sh";
    opts.args = std::move(shell);
    return runCorvi(sandbox, opts);
  }
};

// The save replaces the file the link names, in that file's directory; the
// link keeps naming it.
TEST_F(savesProcess, ASaveThroughALinkReplacesItsTargetAndKeepsTheLink) {
  const std::string answer = "PK\x03\x04\0answer"s;
  server.on("GET", "/api/v1/export", Response{200, "application/json", answer});
  server.on("GET", siteFiles + "backup", Response{200, "application/zip", answer});
  server.on("GET", siteFiles + "images", Response{200, "image/png", answer});
  makeDirs(sandbox.path("links"), 0700);
  makeDirs(sandbox.path("kept"), 0700);
  const struct {
    const char* name;
    std::vector<std::string> args;  // the link's path follows
  } cases[] = {
      {"api", {"api", "/api/v1/export", "--save"}},
      {"api-summary", {"api", "/api/v1/export", "--summary", "--save"}},
      {"backup", {"sites", "backup", "s1", "--output"}},
      {"image", {"sites", "files", "image-get", "s1", "i.png", "--output"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = sandbox.path("links/"s + c.name);
    const std::string target = sandbox.path("kept/"s + c.name + ".real");
    writeFile(target, "the earlier, longer file", 0644);
    makeLink("../kept/"s + c.name + ".real", link);
    std::vector<std::string> args = c.args;
    args.push_back(link);
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(isLink(link)) << "the link was replaced";
    EXPECT_EQ(readFile(target), answer);
    EXPECT_EQ(fileMode(target), 0644) << "the target keeps its mode";
  }
  EXPECT_EQ(entryNames(sandbox.path("links")), (std::vector<std::string>{"api", "api-summary", "backup", "image"}));
  EXPECT_EQ(entryNames(sandbox.path("kept")),
            (std::vector<std::string>{"api-summary.real", "api.real", "backup.real", "image.real"}));
}

// A dotfile manager keeps config.json as a link: a command that rewrites it
// writes the managed file, which it also locks, and sweeps old temp files
// beside it.
TEST_F(savesProcess, AConfigKeptAsALinkStaysALink) {
  leadingArgs.clear();
  const std::string managed = sandbox.path("dotfiles/corvi.json");
  writeFile(managed, R"({"profiles":{"default":{"baseUrl":"https://a.example"}}})", 0644);
  const std::string stale = sandbox.path("dotfiles/.corvi.json.tmp-1234");
  writeFile(stale, "{", 0600);
  setFileAge(stale, std::chrono::seconds(120));
  makeDirs(configDir(), 0700);
  makeLink("../../../dotfiles/corvi.json", configPath());

  RunResult r = run({"profiles", "use", "default"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(isLink(configPath())) << "config.json was replaced";
  auto written = readFile(managed);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("\"activeProfile\": \"default\""), std::string::npos) << *written;
  EXPECT_EQ(fileMode(managed), 0600);
  EXPECT_EQ(entryNames(sandbox.path("dotfiles")), (std::vector<std::string>{"corvi.json", "corvi.json.lock"}));
  EXPECT_EQ(entryNames(configDir()), std::vector<std::string>{"config.json"});
}

// A config.json that links to a file whose name is as long as names go
// takes saves: its lock file, named after it, fits beside it too.
TEST_F(savesProcess, AConfigLinkedToALongNameTakesSaves) {
  leadingArgs.clear();
  const std::string managed = sandbox.path("dotfiles/" + std::string(252, 'c'));
  writeFile(managed, R"({"profiles":{"default":{"baseUrl":"https://a.example"}}})", 0600);
  makeDirs(configDir(), 0700);
  makeLink(managed, configPath());

  RunResult r = run({"profiles", "use", "default"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(isLink(configPath())) << "config.json was replaced";
  EXPECT_NE(readFile(managed).value_or("").find("\"activeProfile\": \"default\""), std::string::npos);
  EXPECT_EQ(entryNames(sandbox.path("dotfiles")).size(), 2u) << "the file and its lock, no temp file";
}

// A link to standard output, in whatever form, is written into standard
// output, whether a pipe or the regular file `>out` made of it.
TEST_F(savesProcess, ASaveThroughALinkToStandardOutputPrintsTheAnswer) {
  const std::string answer = R"({"data":"exported"})";
  server.on("GET", "/api/v1/export", Response{200, "application/json", answer});
  makeDirs(sandbox.path("links"), 0700);
  const struct {
    const char* name;
    const char* text;
    bool toFile;
  } cases[] = {
      {"dev-stdout-file", "/dev/stdout", true},
      {"proc-fd-file", "/proc/self/fd/1", true},
      {"dev-fd-file", "/dev/fd/1", true},
      {"dev-stdout-pipe", "/dev/stdout", false},
  };
  std::vector<std::string> links;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = sandbox.path("links/"s + c.name);
    makeLink(c.text, link);
    links.push_back(c.name);
    const std::vector<std::string> args{"api", "/api/v1/export", "--save", link};
    if (!c.toFile) {
      RunResult r = run(args);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, answer);
    } else {
      const std::string out = sandbox.path("out/"s + c.name + ".txt");
      writeFile(out, "", 0640);
      RunResult r = runWithStandardOutputIn(out, args);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(readFile(out), answer);
      EXPECT_EQ(fileMode(out), 0640) << "the descriptor's file keeps its mode";
    }
    EXPECT_TRUE(isLink(link)) << "the link was replaced";
  }
  std::sort(links.begin(), links.end());
  EXPECT_EQ(entryNames(sandbox.path("links")), links) << "no temp file, no rename";
}

// In a PID namespace that shares the host's /proc, getpid() and /proc/self
// name different numbers: a descriptor path is ours by what /proc/self names.
TEST_F(savesProcess, ASaveToStandardOutputWorksInAPidNamespace) {
  if (!canMakePidNamespace()) GTEST_SKIP() << "no PID namespace can be made here";
  const std::string answer = R"({"data":"exported"})";
  server.on("GET", "/api/v1/export", Response{200, "application/json", answer});
  RunOptions opts = options({"api", "/api/v1/export", "--save", "/dev/stdout"});
  opts.args.insert(opts.args.begin(), {"-pf", corviBinary()});
  opts.program = "/usr/bin/unshare";
  RunResult r = runCorvi(sandbox, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, answer);
}

// A directory can never take the answer: the run fails with the open's
// error before anything is asked of the server.
TEST_F(savesProcess, ASaveToADirectoryFailsBeforeTheRequest) {
  server.setFallback([](const Request&) { return Response{200, "application/json", "{}"}; });
  const std::string dir = sandbox.path("existing-dir");
  makeDirs(dir, 0700);
  makeLink(dir, sandbox.path("to-dir"));
  const struct {
    const char* name;
    std::vector<std::string> args;  // the target follows
    std::string target;
  } cases[] = {
      {"api", {"api", "/api/v1/export", "--save"}, dir},
      {"api through a link", {"api", "/api/v1/export", "--save"}, sandbox.path("to-dir")},
      {"api new directory", {"api", "/api/v1/export", "--save"}, sandbox.path("new-dir/")},
      {"api --all", {"api", "/api/v1/export", "--all", "--save"}, dir},
      {"api --redact", {"api", "/api/v1/export", "--redact", "--save"}, dir},
      {"backup", {"sites", "backup", "s1", "--output"}, dir},
      {"image", {"sites", "files", "image-get", "s1", "i.png", "--output"}, dir},
      {"package export",
       {"sites", "package", "export", "s1", "--publisher", "acme", "--site", "shop", "--version", "1.2.0",
        "--license", "MIT", "--output"},
       dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(c.target);
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fatal: open " + c.target + ": is a directory\n");
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(entryNames(dir).empty());
  EXPECT_FALSE(fileExists(sandbox.path("new-dir")));
}

// A target that can never take the answer fails before the request: for a
// POST, the order is never placed with its answer lost. Descriptor 7 is
// not open in the run; /proc/sys takes no new files, not even from root.
TEST_F(savesProcess, ATargetThatCanNeverTakeTheAnswerSendsNothing) {
  server.setFallback([](const Request&) { return Response{201, "application/json", R"({"id":"o1"})"}; });
  writeFile(sandbox.path("order.json"), R"({"sku":"A1"})", 0600);
  writeFile(sandbox.path("file.txt"), "a file", 0600);
  const std::string tooLong = sandbox.path(std::string(256, 'n'));
  const struct {
    const char* name;
    std::string target;
    std::string error;
  } cases[] = {
      {"descriptor not open", "/dev/fd/7", "open /dev/fd/7: no such file or directory"},
      {"parent is a file", sandbox.path("file.txt/child"), "mkdir " + sandbox.path("file.txt") + ": not a directory"},
      {"slash after a file", sandbox.path("file.txt/"), "open " + sandbox.path("file.txt/") + ": not a directory"},
      {"name too long", tooLong, "open " + tooLong + ": file name too long"},
      {"directory that takes no new files", "/proc/sys/corvi-order", "open /proc/sys/corvi-order: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run({"api", "POST", "/api/v1/orders", "--input", sandbox.path("order.json"), "--save", c.target});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fatal: " + c.error + "\n");
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(readFile(sandbox.path("file.txt")), "a file");

  // A long name that fits keeps the answer: its temp file fits as well.
  const std::string longName = sandbox.path(std::string(250, 'o'));
  RunResult r = run({"api", "POST", "/api/v1/orders", "--input", sandbox.path("order.json"), "--save", longName});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(longName), R"({"id":"o1"})");
  EXPECT_EQ(server.requestCount(), 1u);
}

// A descriptor open for reading only (`<in.txt`, `1<ro.txt`) is never
// reopened for writing by its name: that wrote the answer over the start
// of the user's file. It fails before the request, the file untouched.
TEST_F(savesProcess, ADescriptorOpenForReadingOnlyIsNoSaveTarget) {
  server.setFallback([](const Request&) { return Response{200, "application/zip", "PK\x03\x04 answer"}; });
  const std::string input = "the user's own input, longer than any answer";
  const struct {
    const char* name;
    const char* redirect;
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {"api --save /dev/stdin", "<", {"api", "GET", "/x", "--save", "/dev/stdin"}, "/dev/stdin"},
      {"api --save /dev/stdout", "1<", {"api", "GET", "/x", "--save", "/dev/stdout"}, "/dev/stdout"},
      {"api --save /proc/self/fd/0", "<", {"api", "GET", "/x", "--save", "/proc/self/fd/0"}, "/proc/self/fd/0"},
      {"backup --output /dev/stdin", "<", {"sites", "backup", "s1", "--output", "/dev/stdin"}, "/dev/stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = sandbox.path("in.txt");
    writeFile(file, input, 0600);
    RunResult r = runWithFileOn(c.redirect, file, c.args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.err, "fatal: open " + c.shown + ": not open for writing\n");
    EXPECT_EQ(readFile(file), input);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// A standard stream closed at start is /dev/null only so that no file
// takes its number; a save that names it names a descriptor not open, and
// fails before the request instead of losing the answer there.
TEST_F(savesProcess, AStandardStreamClosedAtStartIsNoSaveTarget) {
  server.setFallback([](const Request&) { return Response{201, "application/json", R"({"id":"o1"})"}; });
  writeFile(sandbox.path("order.json"), R"({"sku":"A1"})", 0600);
  const struct {
    const char* closed;
    const char* target;
  } cases[] = {{"<&-", "/dev/stdin"}, {"<&-", "/proc/self/fd/0"}, {">&-", "/dev/stdout"}, {">&-", "/dev/fd/1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.closed) + " " + c.target);
    RunOptions opts = options({"api", "POST", "/api/v1/orders", "--input", sandbox.path("order.json"), "--save", c.target});
    std::vector<std::string> shell{"-c", std::string("exec \"$@\" ") + c.closed, "sh", corviBinary()};
    shell.insert(shell.end(), opts.args.begin(), opts.args.end());
    opts.program = "/bin/sh";
    opts.args = std::move(shell);
    RunResult r = runCorvi(sandbox, opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string("fatal: open ") + c.target + ": no such file or directory\n");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// Whether a socket's address holds `path`: a long TMPDIR puts the sandbox
// out of its reach, the one reason a socket row skips.
bool socketAddressHolds(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// A socket file at `path`, which socketAddressHolds; a failure is the row's own.
::testing::AssertionResult makeSocketFile(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool made = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (made) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no socket file could be made at " << path << ": " << std::strerror(error);
}

// What a row of a table needs that not every machine gives. Each row is a
// test of its own, so where one is missing that row alone is skipped.
enum class rowNeeds { nothing, socket, attributes, mountNamespace };

// A save target. Paths lie in the sandbox unless absolute; kLongPath
// stands for a path of 4,085 bytes.
constexpr const char* kLongPath = "(a path of 4,085 bytes)";
enum saveCommand { apiSave, snapshotSave };
struct saveCase {
  const char* name;  // the test's
  saveCommand command;
  const char* target;
  const char* savedIn;  // where the answer must be; empty: nothing is sent
  const char* error;    // the cause after "fatal: ", %s standing for the target's path
  rowNeeds needs = rowNeeds::nothing;
};
void PrintTo(const saveCase& c, std::ostream* os) { *os << c.name; }
std::string saveCaseName(const ::testing::TestParamInfo<saveCase>& info) { return info.param.name; }

class savesRowTest : public savesProcess, public ::testing::WithParamInterface<saveCase> {
 protected:
  // `chattr FLAGS path`, undone after the test whatever its outcome, so
  // that the sandbox can be removed.
  bool setAttribute(const std::string& flags, const std::string& path) {
    attributed_.push_back(path);
    return chattr(flags, path);
  }
  void TearDown() override {
    for (const auto& path : attributed_) chattr("-ia", path);
  }
  // The error `c` names for the target at `path`.
  static std::string errorFor(const saveCase& c, const std::string& path) {
    std::string error = c.error;
    error.replace(error.find("%s"), 2, path);
    return error;
  }

 private:
  std::vector<std::string> attributed_;
};

// The save is opened before the request, on the directory the kernel
// resolves, instead of predicting what open and rename will do: each
// target either takes the answer where the kernel resolves its path, or
// fails with nothing sent. The request is a POST, whose answer is lost for
// good if it cannot be kept.
struct savesTargetRow : savesRowTest {};

TEST_P(savesTargetRow, EveryTargetTakesTheAnswerOrNothingIsSent) {
  const saveCase& c = GetParam();
  const std::string answer = R"({"id":"o1"})";
  server.setFallback([&](const Request&) { return Response{201, "application/json", answer}; });
  writeFile(sandbox.path("order.json"), R"({"sku":"A1"})", 0600);
  makeDirs(sandbox.path("far/inner"), 0700);
  makeDirs(sandbox.path("here"), 0700);
  makeLink(sandbox.path("far/inner"), sandbox.path("here/lnk"));
  // A path of about 4,085 bytes whose every name fits: its temp file's
  // path is longer than any path may be, but it is never built.
  std::string deep = sandbox.path("deep");
  while (deep.size() < 3800) deep += "/" + std::string(200, 'd');
  makeDirs(deep, 0700);
  const std::string longPath = deep + "/" + std::string(4085 - deep.size() - 1, 'f');
  const std::string immutable = sandbox.path("immutable.json"), appendOnly = sandbox.path("append-only.json");
  writeFile(immutable, "the earlier file", 0600);
  writeFile(appendOnly, "the earlier file", 0600);
  // A writable directory in one that is immutable: ".." out of a directory
  // still to be made puts the temp file in the immutable one.
  const std::string immutableDir = sandbox.path("immutable-dir");
  makeDirs(immutableDir + "/w", 0700);
  // A file bind-mounted over the target, as `docker -v ./out.json:/out.json`
  // does: rename cannot replace it, the answer is copied into it.
  const std::string mounted = sandbox.path("mounted.json");
  writeFile(mounted, "the earlier, longer file", 0644);
  writeFile(sandbox.path("here/out-mounted.json"), "", 0644);
  auto path = [&](const std::string& p) { return p == kLongPath ? longPath : p.starts_with("/") ? p : sandbox.path(p); };
  const std::string target = path(c.target);
  if (c.needs == rowNeeds::socket) {
    if (!socketAddressHolds(target)) GTEST_SKIP() << "the sandbox's path is too long for a socket's address";
    ASSERT_TRUE(makeSocketFile(target));
  }
  if (c.needs == rowNeeds::attributes &&
      !(setAttribute("+i", immutable) && setAttribute("+a", appendOnly) && setAttribute("+i", immutableDir))) {
    GTEST_SKIP() << "chattr is refused here";
  }
  if (c.needs == rowNeeds::mountNamespace && !canMakeMountNamespace()) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }

  RunOptions opts =
      options(c.command == apiSave
                  ? std::vector<std::string>{"api", "POST", "/api/v1/orders", "--input", sandbox.path("order.json"),
                                             "--save", target}
                  : std::vector<std::string>{"telemetry", "snapshot", "--truncate", "--reason", "r", "--output", target});
  // A session of its own: no controlling terminal, as under cron or CI.
  opts.args.insert(opts.args.begin(), {"-w", corviBinary()});
  opts.program = "/usr/bin/setsid";
  if (c.needs == rowNeeds::mountNamespace) {
    opts.args.insert(opts.args.begin(), {"-m", "/bin/sh", "-c",
                                         "/usr/bin/mount --bind \"$1\" \"$2\" && shift 2 || " + kSetUpFailedExit +
                                             "; exec /usr/bin/setsid \"$@\"",
                                         "sh", mounted, target});
    opts.program = "/usr/bin/unshare";
  }
  RunResult r = runCorvi(sandbox, opts);
  ASSERT_TRUE(setUpRan(r));
  if (*c.savedIn == '\0') {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "fatal: " + errorFor(c, target) + "\n");
    EXPECT_EQ(server.requestCount(), 0u) << "a request was sent";
  } else {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(path(c.savedIn)), answer);
  }
  EXPECT_FALSE(fileExists(sandbox.path("here/out.json"))) << "saved where the path was cleaned as text";
  if (c.needs == rowNeeds::attributes) {
    EXPECT_EQ(readFile(immutable), "the earlier file");
    EXPECT_EQ(readFile(appendOnly), "the earlier file");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, savesTargetRow,
    ::testing::Values(
        // ".." after a link is the link's target's parent, as the kernel has it.
        saveCase{"LinkThenDotDot", apiSave, "here/lnk/../out.json", "far/out.json", ""},
        saveCase{"MissingDirectoryThenDotDot", apiSave, "nodir/../x.json", "x.json", ""},
        saveCase{"LongPath", apiSave, kLongPath, kLongPath, ""},
        saveCase{"SocketFile", apiSave, "sock", "", "open %s: no such device or address", rowNeeds::socket},
        saveCase{"TerminalWithoutAControllingOne", apiSave, "/dev/tty", "", "open %s: no such device or address"},
        saveCase{"ProcAsRoot", apiSave, "/proc/corvi-order.json", "", "open %s: no such file or directory"},
        saveCase{"Immutable", apiSave, "immutable.json", "", "cannot replace %s: it is immutable", rowNeeds::attributes},
        saveCase{"AppendOnly", apiSave, "append-only.json", "", "cannot replace %s: it is append-only",
                 rowNeeds::attributes},
        saveCase{"SnapshotToImmutable", snapshotSave, "immutable.json", "", "cannot replace %s: it is immutable",
                 rowNeeds::attributes},
        saveCase{"MissingDirectoryThenDotDotOutOfIt", apiSave, "immutable-dir/w/nodir/../../x.json", "",
                 "open %s: operation not permitted", rowNeeds::attributes},
        saveCase{"MountPoint", apiSave, "here/out-mounted.json", "mounted.json", "", rowNeeds::mountNamespace},
        // Its file exists complete under its final name or not at all.
        saveCase{"SnapshotToAMountPoint", snapshotSave, "here/out-mounted.json", "",
                 "cannot replace %s: it is a mount point", rowNeeds::mountNamespace}),
    saveCaseName);

// Without xino, an overlay reports a file of a layer on another file system
// with that layer's device, not its directory's: no mount point for all
// that. The file is replaced as any other: a telemetry snapshot, which
// refuses a mount point and sets its own mode, is saved there, private,
// never written in place with the mode it had.
TEST_F(savesProcess, AnOverlayFileFromAnotherFileSystemIsReplaced) {
  if (!canMakeMountNamespace()) GTEST_SKIP() << "no mount namespace can be made here";
  if (!canMountOverlay()) GTEST_SKIP() << "no overlay can be mounted here";
  const std::string answer = storedZip({{"manifest.json", snapshotManifest}});
  server.on("POST", snapshotPath, Response{200, "application/zip", answer});
  for (const char* dir : {"lower", "upper", "work", "merged"}) makeDirs(sandbox.path(dir), 0700);
  RunOptions opts = options(
      {"telemetry", "snapshot", "--truncate", "--reason", "r", "--output", sandbox.path("merged/out.json")});
  opts.args.insert(opts.args.begin(),
                   {"-m", "/bin/sh", "-c",
                    "/usr/bin/mount -t tmpfs t \"$1\" && umask 022 && printf earlier >\"$1/out.json\" && "
                    "/usr/bin/mount -t overlay o -o \"lowerdir=$1,upperdir=$2,workdir=$3,xino=off\" \"$4\" && "
                    "shift 4 || " + kSetUpFailedExit + "; exec \"$@\"",
                    "sh", sandbox.path("lower"), sandbox.path("upper"), sandbox.path("work"), sandbox.path("merged"),
                    corviBinary()});
  opts.program = "/usr/bin/unshare";
  RunResult r = runCorvi(sandbox, opts);
  ASSERT_TRUE(setUpRan(r));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // What the overlay wrote lands in its upper layer, which outlives the mount.
  EXPECT_EQ(readFile(sandbox.path("upper/out.json")), answer);
  EXPECT_EQ(fileMode(sandbox.path("upper/out.json")), 0600);
}

// A FIFO is opened before the request: its wait for a reader is no part of
// the exchange, whose time limit it could otherwise use up.
TEST_F(savesProcess, AFifoIsOpenedBeforeTheRequest) {
  const std::string answer(1 << 20, 'a');
  server.on("GET", "/api/v1/export", Response{200, "application/octet-stream", answer});
  const std::string fifo = sandbox.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::size_t sentBeforeReader = 99;
  std::string read;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sentBeforeReader = server.requestCount();
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) read.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  RunResult r = run({"api", "/api/v1/export", "--save", fifo});
  reader.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sentBeforeReader, 0u) << "the request went out before the FIFO had a reader";
  EXPECT_EQ(read.size(), answer.size());
  EXPECT_TRUE(read == answer);
}

// `nodir/../T` is T once nodir is made: every check judges T, with its
// link, kind and flags, before the request, and a target refused leaves no
// directory made. The telemetry snapshot's POST is never sent for one.
struct savesClimbOutRow : savesRowTest {};

TEST_P(savesClimbOutRow, AClimbOutOfAMissingDirectoryJudgesTheTargetItLandsOn) {
  const saveCase& c = GetParam();
  const std::string answer = R"({"id":"o1"})";
  server.setFallback([&](const Request&) { return Response{200, "application/json", answer}; });
  makeDirs(sandbox.path("far"), 0700);
  writeFile(sandbox.path("far/real.json"), "the earlier file", 0644);
  makeLink("far/real.json", sandbox.path("link"));
  makeLink("far/new.json", sandbox.path("dangling"));
  ASSERT_EQ(::mkfifo(sandbox.path("fifo").c_str(), 0600), 0);
  makeDirs(sandbox.path("adir"), 0700);
  writeFile(sandbox.path("immutable.json"), "the earlier file", 0600);
  if (c.needs == rowNeeds::socket) {
    const std::string socket = sandbox.path(c.target);
    if (!socketAddressHolds(socket)) GTEST_SKIP() << "the sandbox's path is too long for a socket's address";
    ASSERT_TRUE(makeSocketFile(socket));
  }
  if (c.needs == rowNeeds::attributes && !setAttribute("+i", sandbox.path("immutable.json"))) {
    GTEST_SKIP() << "chattr is refused here";
  }

  const std::string path = sandbox.path("nodir/../"s + c.target);
  // The FIFO's reader is there from the start; the answer fits its buffer.
  const int reader =
      c.target == "fifo"s ? ::open(sandbox.path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  RunResult r = run(c.command == apiSave
                        ? std::vector<std::string>{"api", "/api/v1/export", "--save", path}
                        : std::vector<std::string>{"telemetry", "snapshot", "--truncate", "--reason", "r", "--output",
                                                   path});
  std::string read;
  char buf[4096];
  for (ssize_t n; reader >= 0 && (n = ::read(reader, buf, sizeof buf)) > 0;) read.append(buf, static_cast<std::size_t>(n));
  if (reader >= 0) ::close(reader);
  if (*c.savedIn == '\0') {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "fatal: " + errorFor(c, path) + "\n");
    EXPECT_EQ(server.requestCount(), 0u) << "a request was sent";
    EXPECT_FALSE(fileExists(sandbox.path("nodir"))) << "a directory was made for a target refused";
  } else {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(c.target == "fifo"s ? read : readFile(sandbox.path(c.savedIn)).value_or(""), answer);
  }
  EXPECT_TRUE(isLink(sandbox.path("link")));
  EXPECT_TRUE(isLink(sandbox.path("dangling")));
  struct stat st{};
  EXPECT_TRUE(::lstat(sandbox.path("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(readFile(sandbox.path("immutable.json")), "the earlier file");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, savesClimbOutRow,
    ::testing::Values(saveCase{"Link", apiSave, "link", "far/real.json", ""},
                      saveCase{"DanglingLink", apiSave, "dangling", "far/new.json", ""},
                      saveCase{"Fifo", apiSave, "fifo", "fifo", ""},
                      saveCase{"Socket", apiSave, "sock", "", "open %s: no such device or address", rowNeeds::socket},
                      saveCase{"Directory", apiSave, "adir", "", "open %s: is a directory"},
                      saveCase{"SnapshotToADirectory", snapshotSave, "adir", "", "open %s: is a directory"},
                      saveCase{"Immutable", apiSave, "immutable.json", "", "cannot replace %s: it is immutable",
                               rowNeeds::attributes}),
    saveCaseName);

// Two saves into one bind-mounted file, each copying its answer in place:
// a copy waits for the one in progress (here the test holds that lock), so
// the file ends with one whole answer, and each answer is kept beside the
// target until its copy is whole.
TEST_F(savesProcess, TwoCopiesInPlaceNeverInterleave) {
  if (!canMakeMountNamespace()) GTEST_SKIP() << "no mount namespace can be made here";
  const std::string first(3 << 20, 'a'), second(2 << 20, 'b');
  server.on("GET", "/api/v1/first", Response{200, "application/octet-stream", first});
  server.on("GET", "/api/v1/second", Response{200, "application/octet-stream", second});
  makeDirs(sandbox.path("here"), 0700);
  const std::string mounted = sandbox.path("mounted.bin"), target = sandbox.path("here/out.bin");
  writeFile(mounted, "the earlier file", 0644);
  writeFile(target, "", 0644);
  const int held = ::open(mounted.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
  auto save = [&](const std::string& apiPath) {
    RunOptions opts = options({"api", apiPath, "--save", target});
    opts.args.insert(opts.args.begin(), {"-m", "/bin/sh", "-c",
                                         "/usr/bin/mount --bind \"$1\" \"$2\" && shift 2 || " + kSetUpFailedExit +
                                             "; exec \"$@\"",
                                         "sh", mounted, target, corviBinary()});
    opts.program = "/usr/bin/unshare";
    return runCorvi(sandbox, opts);
  };
  RunResult r1, r2;
  std::atomic<int> ended{0};
  std::thread t1([&] { r1 = save("/api/v1/first"); ++ended; });
  std::thread t2([&] { r2 = save("/api/v1/second"); ++ended; });
  const std::vector<std::string> waiting{"out.bin", "out.bin.saved", "out.bin.saved-1"};
  // A run whose set-up failed ends at once: no wait for what never comes.
  for (int i = 0; i < 200 && ended < 2 && entryNames(sandbox.path("here")) != waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<std::string> whileHeld = entryNames(sandbox.path("here"));
  const std::optional<std::string> heldFile = readFile(mounted);
  ::close(held);
  t1.join();
  t2.join();
  ASSERT_TRUE(setUpRan(r1));
  ASSERT_TRUE(setUpRan(r2));
  EXPECT_EQ(whileHeld, waiting) << "both answers wait, kept beside the target";
  EXPECT_EQ(heldFile, "the earlier file") << "written while another copy held the file";
  EXPECT_EQ(r1.exitCode, 0) << r1.err;
  EXPECT_EQ(r2.exitCode, 0) << r2.err;
  const std::string saved = readFile(mounted).value_or("");
  EXPECT_TRUE(saved == first || saved == second) << "the file holds " << saved.size() << " bytes of two answers";
  EXPECT_EQ(entryNames(sandbox.path("here")), std::vector<std::string>{"out.bin"}) << "a kept answer stayed";
}

// With NAME.saved to NAME.saved-9 taken, a whole answer that cannot take
// the target's place goes to the next free name, never to the temp file's,
// which a later sweep takes.
TEST_F(savesProcess, AKeptAnswerTakesTheNextFreeNameBeyondTheNinth) {
  const std::string answer = R"({"data":"exported"})";
  const std::string target = sandbox.path("out.json");
  for (int n = 0; n < 10; ++n) writeFile(target + (n == 0 ? ".saved" : ".saved-" + std::to_string(n)), "earlier", 0600);
  // A directory takes the name while the answer arrives: the rename fails.
  server.on("GET", "/api/v1/export", [&](const Request&) {
    makeDirs(target, 0700);
    return Response{200, "application/json", answer};
  });
  RunResult r = run({"api", "/api/v1/export", "--save", target});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: rename " + target + ": is a directory (the answer is kept in " + target + ".saved-10)\n");
  EXPECT_EQ(readFile(target + ".saved-10"), answer);
  for (const auto& name : entryNames(sandbox.root())) EXPECT_FALSE(name.starts_with(".out.json.tmp-")) << name;
}

// Where no name beyond the sweep's pattern can be had (the directory refuses
// every rename), the answer stays under its temp name, marked kept (read
// only), and the error says where: a later save's sweep leaves it alone.
TEST_F(savesProcess, AnAnswerKeptUnderItsTempNameIsNeverSwept) {
  const std::string answer = R"({"data":"exported"})";
  const std::string dir = sandbox.path("here");
  const std::string target = dir + "/out.json";
  makeDirs(dir, 0700);
  if (!chattr("+i", dir) || !chattr("-i", dir)) GTEST_SKIP() << "chattr is refused here";
  server.on("GET", "/api/v1/export", [dir, answer](const Request&) {
    chattr("+i", dir);
    return Response{200, "application/json", answer};
  });
  RunResult r = run({"api", "/api/v1/export", "--save", target});
  chattr("-i", dir);
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> names = entryNames(dir);
  ASSERT_EQ(names.size(), 1u) << r.err;
  const std::string kept = dir + "/" + names.front();
  EXPECT_TRUE(names.front().starts_with(".out.json.tmp-")) << names.front();
  EXPECT_EQ(r.err, "fatal: rename " + target + ": operation not permitted (the answer is kept in " + kept + ")\n");
  struct stat st{};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "a kept answer is read-only";

  // Old enough for any sweep; the next save to the same target sweeps.
  const timespec longAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), longAgo, 0), 0);
  server.on("GET", "/api/v1/export", Response{200, "application/json", "later"});
  r = run({"api", "/api/v1/export", "--save", target});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(target), "later");
  EXPECT_EQ(readFile(kept), answer) << "the kept answer was swept";
}

// A save writes through its own descriptor: a FIFO whose reader left is the
// error "broken pipe", never a silent end by SIGPIPE, and for a snapshot
// whose rows the server removed the hint says that the snapshot is lost.
TEST_F(savesProcess, AFifoWhoseReaderLeftIsABrokenPipe) {
  const std::string fifo = sandbox.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> readerGone{false};
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    readerGone = true;
  });
  server.on("POST", snapshotPath, [&](const Request&) {
    for (int i = 0; i < 500 && !readerGone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Response{200, "application/zip", storedZip({{"manifest.json", snapshotManifest}})};
  });
  RunResult r = run({"telemetry", "snapshot", "--truncate", "--reason", "r", "--output", fifo});
  reader.join();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err,
            "fatal: the server already removed the captured telemetry rows, but their snapshot could not be saved: "
            "write " + fifo + ": broken pipe\n"
            "hint: the snapshot is lost: the reader of the output left before it had the whole snapshot, and the "
            "removed rows cannot be downloaded again\n"
            "hint: check free space and permissions at the output path before the next snapshot, which will hold "
            "only rows captured from now on\n");
  EXPECT_EQ(server.requestCount(), 1u);
}

// SIGPIPE as Go has it: the command's own printing to standard output ends
// by the signal when the reader left, but a save through its own duplicate
// of /dev/stdout is the error "broken pipe", exit 1.
TEST_F(savesProcess, APipeWhoseReaderLeftEndsOnlyStandardOutputBySignal) {
  // Slow enough for `true` to have left the pipe before anything is written.
  server.on("GET", "/api/v1/export", [](const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Response{200, "application/json", R"({"data":"exported"})"};
  });
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"printed", {"api", "/api/v1/export"}, "status 141\n"},
      {"saved", {"api", "/api/v1/export", "--save", "/dev/stdout"}, "fatal: write /dev/stdout: broken pipe\nstatus 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts = options(c.args);
    std::vector<std::string> shell{"-c", "\"$@\" | true; echo \"status ${PIPESTATUS[0]}\" >&2", "bash", corviBinary()};
    shell.insert(shell.end(), opts.args.begin(), opts.args.end());
    opts.program = "/bin/bash";
    opts.args = std::move(shell);
    RunResult r = runCorvi(sandbox, opts);
    EXPECT_EQ(r.err, c.err);
  }
}

// Saved into standard output's own file (`--output /dev/stdout >out`), the
// answer is the file's whole content: what the command prints after the
// save goes to standard error instead, and nowhere where standard error is
// that file too (`2>&1`); a fatal: line still goes there, as ever.
TEST_F(savesProcess, AConfirmationNeverLandsInTheSavedBytes) {
  const std::string answer = "PK\x03\x04\0answer"s;
  const std::string snapshot = storedZip({{"manifest.json", snapshotManifest}});
  ASSERT_NO_FATAL_FAILURE(serveEverySave(answer, snapshot));
  const std::vector<std::string> snapshotArgs = {"telemetry", "snapshot", "--truncate", "--reason", "r", "--output",
                                                 "/dev/stdout"};
  std::vector<std::string> snapshotJSON = snapshotArgs;
  snapshotJSON.push_back("--json");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string saved;  // empty: a Site Package built here
    std::string err;    // what standard error must begin with
  } cases[] = {
      {"api --summary", {"api", "/api/v1/export", "--summary", "--save", "/dev/stdout"}, answer, "Method: GET\n"},
      {"backup", {"sites", "backup", "s1", "--output", "/dev/stdout"}, answer, "backup saved: /dev/stdout\n"},
      {"image-get",
       {"sites", "files", "image-get", "s1", "i.png", "--output", "/dev/stdout"},
       answer,
       "image saved: /dev/stdout\netag: \"v1\"\n"},
      {"package export",
       {"sites", "package", "export", "s1", "--publisher", "acme", "--site", "shop", "--version", "1.2.0",
        "--license", "MIT", "--output", "/dev/stdout"},
       answer,
       "Site Package saved: /dev/stdout\n"},
      {"package build",
       {"sites", "package", "build", "project", "--version", "1.0.0", "--output", "/dev/stdout"},
       "",
       "Site Package saved: /dev/stdout\n"},
      {"telemetry snapshot", snapshotArgs, snapshot, "telemetry snapshot saved: /dev/stdout\ngroups: 4\ninstances: 97\n"},
      {"telemetry snapshot --json", snapshotJSON, snapshot, "{\n"},
  };
  for (const bool bothStreams : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bothStreams ? " 2>&1" : ""));
      const std::string out = sandbox.path("out.zip");
      writeFile(out, "", 0600);
      RunResult r = runWithFileOn(">", out, c.args, bothStreams ? " 2>&1" : "");
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err.rfind(bothStreams ? "" : c.err, 0), 0u) << r.err;
      if (!c.saved.empty()) {
        EXPECT_EQ(readFile(out), c.saved);
        continue;
      }
      RunResult validate = run({"sites", "package", "validate", out});
      EXPECT_EQ(validate.exitCode, 0) << validate.err;
    }
  }
  // A terminal that is both streams keeps nothing a line could spoil: the
  // confirmation follows the answer there.
  PtySession shown(corviPtyOptions(sandbox, options({"sites", "backup", "s1", "--output", "/dev/stdout"})));
  RunResult onTerminal = shown.wait();
  EXPECT_EQ(onTerminal.exitCode, 0) << onTerminal.terminal;
  EXPECT_NE(onTerminal.terminal.find("backup saved: /dev/stdout"), std::string::npos) << onTerminal.terminal;

  server.on("GET", "/api/v1/missing", Response{404, "application/json", answer});
  const std::string out = sandbox.path("out.json");
  RunResult r = runWithFileOn(">", out, {"api", "/api/v1/missing", "--summary", "--save", "/dev/stdout"}, " 2>&1");
  EXPECT_EQ(r.exitCode, 1);
  const std::string saved = readFile(out).value_or("");
  EXPECT_EQ(saved.substr(0, answer.size()), answer);
  EXPECT_EQ(saved.find("Method:"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("fatal: "), answer.size()) << saved;
}

// --config-dir is used where the kernel resolves it: "lnk/.." is the
// parent of the link's target, not the directory holding the link.
TEST_F(savesProcess, AConfigDirectoryIsWhereTheKernelResolvesIt) {
  leadingArgs.clear();
  makeDirs(sandbox.path("far/inner"), 0700);
  makeDirs(sandbox.path("here"), 0700);
  makeLink(sandbox.path("far/inner"), sandbox.path("here/lnk"));
  writeFile(sandbox.path("far/config.json"), R"({"profiles":{"default":{"baseUrl":"https://a.example"}}})", 0600);
  RunResult r = run({"--config-dir", sandbox.path("here/lnk/.."), "profiles", "use", "default"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(readFile(sandbox.path("far/config.json")).value_or("").find("\"activeProfile\": \"default\""),
            std::string::npos);
  EXPECT_FALSE(fileExists(sandbox.path("here/config.json"))) << "the path was cleaned as text";

  // Its token files too: a token file that this run cannot open (no key)
  // stops logout there, where a textual reading would find none and say
  // "Logged out" over a live session.
  makeDirs(sandbox.path("far/tokens"), 0700);
  writeFile(sandbox.path("far/tokens/ZGVmYXVsdA.json"), "{}", 0600);
  RunResult out = run({"--config-dir", sandbox.path("here/lnk/.."), "logout"}, std::nullopt,
                      {{"CORVI_TOKEN", std::nullopt}, {"CORVI_STORE_KEY", std::nullopt}});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  EXPECT_NE(out.err.find("holds a stored session in a token file"), std::string::npos) << out.err;
  EXPECT_TRUE(fileExists(sandbox.path("far/tokens/ZGVmYXVsdA.json")));
}

// Missing directories are made once the answer is whole: an answer that
// breaks off leaves none behind.
TEST_F(savesProcess, ACutAnswerMakesNoDirectory) {
  rawAnswerServer broken("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 100\r\n\r\npartial");
  leadingArgs = {"--host", broken.url()};
  const std::vector<std::string> cases[] = {
      {"api", "/api/v1/export", "--save", sandbox.path("new/a/x.json")},
      {"sites", "backup", "s1", "--output", sandbox.path("new/b/x.zip")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("unexpected EOF"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(sandbox.path("new"))) << "a directory was made for a cut answer";
  }
}

// A saved answer, a backup, an image, an exported or built package and the
// agent's backup replace an existing file with one of that file's mode: a
// file a web server or a group reads stays readable there. A new file is
// private. The telemetry snapshot and config.json are private whatever the
// file was.
TEST_F(savesProcess, AnExistingFileKeepsItsModeWhereTheSaveSaysSo) {
  const std::string answer = "PK\x03\x04\0answer"s;
  const std::string snapshot = storedZip({{"manifest.json", snapshotManifest}});
  ASSERT_NO_FATAL_FAILURE(serveEverySave(answer, snapshot));
  auto octal = [](mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return std::string(text);
  };
  auto withOutput = [](std::vector<std::string> args) {
    return [args](const std::string& path) {
      std::vector<std::string> all = args;
      all.push_back(path);
      return std::pair{all, std::optional<std::string>()};
    };
  };
  const struct {
    const char* name;
    std::function<std::pair<std::vector<std::string>, std::optional<std::string>>(const std::string&)> command;
    bool keepsMode;
  } cases[] = {
      {"api", withOutput({"api", "/api/v1/export", "--save"}), true},
      {"backup", withOutput({"sites", "backup", "s1", "--output"}), true},
      {"image", withOutput({"sites", "files", "image-get", "s1", "i.png", "--output"}), true},
      {"package export",
       withOutput({"sites", "package", "export", "s1", "--publisher", "acme", "--site", "shop", "--version", "1.2.0",
                   "--license", "MIT", "--output"}),
       true},
      {"package build", withOutput({"sites", "package", "build", "project", "--version", "1.0.0", "--output"}), true},
      {"agent backup",
       [](const std::string& path) {
         return std::pair{std::vector<std::string>{"mcp", "serve"},
                          std::optional(mcpHandshake(0) +
                                        mcpToolCall(1, "corvane_site_backup_save",
                                                    R"({"siteId":"s1","output":")" + path + R"(","approved":true})"))};
       },
       true},
      {"telemetry snapshot", withOutput({"telemetry", "snapshot", "--truncate", "--reason", "r", "--output"}), false},
  };
  makeDirs(sandbox.path("modes"), 0700);
  for (const auto& c : cases) {
    for (const mode_t mode : {0644, 0640, 0600, 0}) {  // 0: no file there before
      SCOPED_TRACE(std::string(c.name) + " over " + (mode != 0 ? octal(mode) : "nothing"));
      const std::string path = sandbox.path("modes/" + std::string(c.name) + "-" + octal(mode));
      if (mode != 0) writeFile(path, "the earlier, longer file", mode);
      auto [args, input] = c.command(path);
      RunResult r = run(args, input);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      auto saved = readFile(path);
      ASSERT_TRUE(saved) << r.out;
      EXPECT_NE(*saved, "the earlier, longer file") << r.out;
      EXPECT_EQ(fileMode(path), c.keepsMode && mode != 0 ? mode : 0600);
    }
  }
  leadingArgs.clear();
  for (const mode_t mode : {0644, 0640}) {
    SCOPED_TRACE("config.json over " + octal(mode));
    writeConfig(R"({"profiles":{"default":{"baseUrl":"https://a.example"}}})");
    ASSERT_EQ(::chmod(configPath().c_str(), mode), 0);
    RunResult r = run({"profiles", "use", "default"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(readConfig().value_or("").find("\"activeProfile\": \"default\""), std::string::npos);
    EXPECT_EQ(fileMode(configPath()), 0600);
  }
}

}  // namespace
}  // namespace corvi::testsupport
