// corvi against a real desktop keyring: Debian's secret-tool talking to a
// fresh gnome-keyring-daemon on a private D-Bus session bus.
//
// Nothing here reaches the user's own bus, keyring or home: the bus is
// started by the test with a configuration that has no service directories
// (nothing is ever activated behind our back), and every program runs with
// the sandbox's HOME and XDG directories. Where the machine lacks the
// programs or the daemon cannot start (no D-Bus in a container), the tests
// say so and skip; `scripts/install-deps` installs what they need.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/session_hosts.h"

extern char** environ;

namespace corvi::testsupport {
namespace {

constexpr const char* kRealKeyringPath = "/usr/bin:/bin";
const KeyringAttributes kRealKeyringEntry = {{"application", "corvi"}, {"profile", "default"}};

// A session bus without service directories: the daemon we start is the
// only secret service there is.
constexpr const char* kPrivateBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// dbus-run-session in a process group of its own. Its child holds the
// session open until our end of a pipe closes, so the bus (and the keyring
// daemon, which leaves with its bus) goes away with the test, even when the
// test dies.
class privateSessionBus {
 public:
  privateSessionBus(const Sandbox& sandbox, std::string* why) {
    std::string config = sandbox.path("bus.conf");
    writeFile(config, kPrivateBusConfig, 0600);
    std::string addressFile = sandbox.path("bus.address");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      *why = "pipe failed";
      return;
    }
    holdOpen_ = fds[1];

    std::vector<std::string> argv = {
        "/usr/bin/dbus-run-session", "--config-file=" + config, "--", "/bin/sh", "-c",
        "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec cat > /dev/null",
        addressFile};
    std::vector<std::string> env = buildEnv(sandbox.baseEnv(), {{"PATH", kRealKeyringPath}});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
      pid_ = -1;
      *why = "dbus-run-session did not start";
      return;
    }
    for (int i = 0; i < 100 && address_.empty(); ++i) {
      if (auto text = readFile(addressFile); text && !text->empty()) {
        address_ = text->substr(0, text->find('\n'));
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (address_.empty()) *why = "the private session bus did not come up";
  }
  ~privateSessionBus() {
    if (holdOpen_ >= 0) ::close(holdOpen_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  privateSessionBus(const privateSessionBus&) = delete;
  privateSessionBus& operator=(const privateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int holdOpen_ = -1;
  std::string address_;
};

// A sandbox whose PATH holds the real secret-tool and nothing else.
struct realKeyringTest : corviProcessTest {
  void SetUp() override {
    for (const char* program : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool",
                                "/usr/bin/dbus-send"}) {
      if (!executable(program)) {
        GTEST_SKIP() << program << " is missing: install dbus, gnome-keyring and libsecret-tools";
      }
    }
    std::string why;
    bus_.emplace(sandbox, &why);
    if (bus_->address().empty()) GTEST_SKIP() << "no private D-Bus session here: " << why;
    ASSERT_EQ(::chmod(sandbox.path("runtime").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/usr/bin/secret-tool", (tools.binDir() + "/secret-tool").c_str()), 0);
    env["CORVI_DISABLE_SECRET_TOOL"] = std::nullopt;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();

    serveHeadlessLogin(server);
    server.on("POST", "/api/v1/auth/headless/login",
              jsonResponse(200, R"({"state":"ready_session","identityId":"id-1","activeTenantId":"t-1",
                "session":{"token":"keyring-tok","expiresAt":"2030-01-01T00:00:00Z"}})"));
    server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
    server.on("GET", "/api/v1/me", jsonResponse(200, R"({"id":"u1"})"));
  }

  // A system program on the private bus with the sandbox's home.
  RunResult systemTool(std::vector<std::string> argv, std::optional<std::string> stdinData = std::nullopt) {
    RunOptions opts{.stdinData = std::move(stdinData), .timeout = std::chrono::seconds(20)};
    opts.env = {{"PATH", kRealKeyringPath}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
    auto spec = corviProcessSpec(sandbox, opts);
    spec.argv = std::move(argv);
    return runProgram(spec);
  }

  // A fresh login keyring, unlocked with a throw-away password. The daemon
  // forks away; its output goes to a file so no pipe of ours stays open.
  void startUnlockedKeyring() {
    auto r = systemTool({"/bin/sh", "-c",
                     "exec gnome-keyring-daemon --unlock --components=secrets --daemonize >\"$0\" 2>&1",
                     sandbox.path("keyring-daemon.log")},
                    "throwaway-password");
    ASSERT_EQ(r.exitCode, 0) << readFile(sandbox.path("keyring-daemon.log")).value_or("");
    // The daemon answers before its login collection is unlocked: wait for it.
    for (int i = 0; i < 100; ++i) {
      auto locked = systemTool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
                                "string:org.freedesktop.Secret.Collection", "string:Locked"});
      if (locked.exitCode == 0 && locked.out.find("boolean false") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the login keyring was not unlocked: "
           << readFile(sandbox.path("keyring-daemon.log")).value_or("");
  }

  void lockLoginCollection() {
    auto r = systemTool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                     "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // What `secret-tool search` finds under the attributes the token store uses.
  std::string search(const KeyringAttributes& attrs) {
    std::vector<std::string> argv = {"secret-tool", "search"};
    for (const auto& [name, value] : attrs) {
      argv.push_back(name);
      argv.push_back(value);
    }
    auto r = systemTool(argv);
    return r.out + r.err;
  }

  std::optional<privateSessionBus> bus_;
};

TEST_F(realKeyringTest, LoginStoresStatusShowsApiSendsLogoutRemoves) {
  startUnlockedKeyring();
  auto login = run({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw");
  ASSERT_EQ(login.exitCode, 0) << login.err;
  EXPECT_EQ(login.out, "Logged in to " + server.url() + " as profile default using secret-tool token storage\n");

  std::string found = search(kRealKeyringEntry);
  EXPECT_NE(found.find("secret = keyring-tok\n"), std::string::npos) << found;
  EXPECT_NE(found.find("label = corvi default\n"), std::string::npos) << found;
  EXPECT_NE(found.find("attribute.application = corvi\n"), std::string::npos) << found;
  EXPECT_NE(found.find("attribute.profile = default\n"), std::string::npos) << found;

  auto status = run({"status"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("Session: available (secret-tool)\n"), std::string::npos) << status.out;

  auto api = run({"api", "GET", "/api/v1/me"});
  ASSERT_EQ(api.exitCode, 0) << api.err;
  auto calls = server.requests("GET", "/api/v1/me");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].header("Cookie").find("=keyring-tok"), std::string::npos) << calls[0].header("Cookie");

  auto logout = run({"logout"});
  ASSERT_EQ(logout.exitCode, 0) << logout.err;
  auto revoked = server.requests("POST", "/api/v1/auth/headless/logout");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].body, R"({"sessionToken":"keyring-tok"})");
  EXPECT_EQ(search(kRealKeyringEntry).find("keyring-tok"), std::string::npos);

  // The real clear of a missing entry exits 1, as a locked keyring's does:
  // a second logout finds nothing listed and succeeds.
  auto again = run({"logout"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Logged out profile default\n");
}

// A keyring that cannot answer reads as no token, within the helper's
// deadline, whether it is locked or not there at all.
TEST_F(realKeyringTest, LockedOrAbsentKeyringReadsAsNoToken) {
  writeConfig(R"({"activeProfile":"default","profiles":{"default":{"baseUrl":")" + server.url() +
              R"("},"p2":{"baseUrl":"http://127.0.0.1:9"}}})");
  auto expectNoToken = [&](const char* what) {
    SCOPED_TRACE(what);
    auto started = std::chrono::steady_clock::now();
    auto r = run({"status"});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Session: not available\n"), std::string::npos) << r.out;
    EXPECT_LT(took, std::chrono::seconds(8));
  };
  expectNoToken("no keyring daemon on the bus");

  startUnlockedKeyring();
  auto login = run({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw");
  ASSERT_EQ(login.exitCode, 0) << login.err;
  lockLoginCollection();
  expectNoToken("locked keyring");

  // The session stays in the locked keyring, so logout must not say it is gone.
  const auto before = readConfig();
  auto logout = run({"logout"});
  EXPECT_EQ(logout.exitCode, 1);
  EXPECT_EQ(logout.out, "");
  EXPECT_NE(logout.err.find("could not be removed from secret-tool"), std::string::npos) << logout.err;
  EXPECT_TRUE(server.requests("POST", "/api/v1/auth/headless/logout").empty());
  EXPECT_EQ(readConfig(), before);

  // `default`'s record names that session, and a lookup of the locked
  // keyring cannot tell it from none: `use` clears, and the search after
  // the failed clear still lists the entry, so it stops before any change,
  // rather than leave the session in the keyring named by no record.
  auto use = run({"profiles", "use", "p2"});
  EXPECT_EQ(use.exitCode, 1);
  EXPECT_EQ(use.out, "");
  EXPECT_NE(use.err.find("secret-tool clear failed"), std::string::npos) << use.err;
  EXPECT_NE(search(kRealKeyringEntry).find("label = corvi default\n"), std::string::npos);
  EXPECT_EQ(readConfig(), before);
}

// Over ssh, in a container, wherever no session bus runs, Debian's
// secret-tool fails every call (exit 1, "Cannot autolaunch D-Bus"), its
// search too. No bus means no keyring of anyone's is reached.
struct realKeyringWithoutBusTest : corviProcessTest {
  void SetUp() override {
    if (!executable("/usr/bin/secret-tool")) GTEST_SKIP() << "secret-tool is missing: install libsecret-tools";
    ASSERT_EQ(::symlink("/usr/bin/secret-tool", (tools.binDir() + "/secret-tool").c_str()), 0);
    env["CORVI_DISABLE_SECRET_TOOL"] = std::nullopt;
    serveHeadlessLogin(server);
    server.on("POST", "/api/v1/auth/headless/login",
              jsonResponse(200, R"({"state":"ready_session","session":{"token":"tok"}})"));
    server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  }
};

// A failed store says only that, and is followed by no clear. Where a
// clear is reported as failed, the hint says the keyring cannot be reached
// and how to do without it, never to unlock it.
TEST_F(realKeyringWithoutBusTest, TheKeyringIsSaidToBeOutOfReach) {
  const std::string unreachable =
      "hint: the keyring cannot be reached (no D-Bus session or secret service); set CORVI_DISABLE_SECRET_TOOL=1 to "
      "work without it, with CORVI_STORE_KEY set to keep tokens in encrypted files\n";
  const std::vector<std::string> login = {"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()};

  RunResult fresh = run(login, "pw");
  EXPECT_EQ(fresh.exitCode, 1);
  EXPECT_EQ(fresh.err, "fatal: secret-tool store failed\n");
  EXPECT_EQ(server.requests("POST", "/api/v1/auth/headless/logout").size(), 1u) << "the unkept session is revoked";

  writeConfig(R"({"profiles":{"default":{"baseUrl":"http://127.0.0.1:9","tokenSha256":"ab12"}}})");
  RunResult moved = run(login, "pw");
  EXPECT_EQ(moved.exitCode, 1);
  EXPECT_EQ(moved.err, "fatal: secret-tool store failed\n");
  EXPECT_EQ(server.requests("POST", "/api/v1/auth/headless/logout").size(), 2u);

  RunResult logout = run({"logout"});
  EXPECT_EQ(logout.exitCode, 1);
  EXPECT_EQ(logout.err,
            "fatal: the stored session of profile `default` could not be removed from secret-tool: secret-tool clear "
            "failed\n" + unreachable);
}

// The processes whose environment holds `entry` ("HOME=..."): what a test
// started with its sandbox's home, however far it went from the test.
std::vector<pid_t> processesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& name : entryNames("/proc")) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto environ = readFile("/proc/" + name + "/environ");
    if (!environ) continue;
    const std::string text = '\0' + *environ;
    if (text.find('\0' + entry + '\0') != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The program process `pid` runs, by its executable's name.
std::string programOf(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : exe.filename().string();
}

// No session bus, but an X display: Debian's secret-tool then has libdbus
// start one itself (autolaunch), and the bus starts the keyring daemon,
// all with the sandbox's home, where a login keyring without a password
// (kept unencrypted, so never locked) waits. The display is a private Xvfb
// of the test's; when it goes, the bus and the daemon go with it.
struct autolaunchedKeyringTest : corviProcessTest {
  void SetUp() override {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/dbus-launch", "/usr/bin/gnome-keyring-daemon",
                                "/usr/bin/secret-tool"}) {
      if (!executable(program)) GTEST_SKIP() << program << " is missing: install xvfb, dbus-x11, gnome-keyring and libsecret-tools";
    }
    if (::access("/etc/machine-id", R_OK) != 0 && ::access("/var/lib/dbus/machine-id", R_OK) != 0) {
      GTEST_SKIP() << "no machine id, which a bus started on a display is named by";
    }
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x200x8"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> xenv = buildEnv(sandbox.baseEnv(), {{"PATH", kRealKeyringPath}});
    for (auto& e : xenv) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&xvfb_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      xvfb_ = -1;
      GTEST_SKIP() << "Xvfb did not start";
    }
    std::string display;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(fds[0]);
    if (display.empty()) GTEST_SKIP() << "Xvfb gave no display";
    display_ = ":" + display;

    const std::string keyrings = sandbox.home() + "/.local/share/keyrings";
    makeDirs(keyrings, 0700);
    writeFile(keyrings + "/default", "login", 0600);
    writeFile(keyrings + "/login.keyring",
              "[keyring]\ndisplay-name=Login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n", 0600);
    ASSERT_EQ(::chmod(sandbox.path("runtime").c_str(), 0700), 0);
    // The library runs dbus-launch from PATH. secret-tool notes when each
    // call starts, then is Debian's, the very process corvi started.
    ASSERT_EQ(::symlink("/usr/bin/dbus-launch", (tools.binDir() + "/dbus-launch").c_str()), 0);
    writeFile(tools.binDir() + "/secret-tool",
              "#!/bin/sh\necho \"$1 $(/bin/date +%s%N)\" >>'" + sandbox.path("keyring-calls") +
                  "'\nexec /usr/bin/secret-tool \"$@\"\n",
              0755);
    env["CORVI_DISABLE_SECRET_TOOL"] = std::nullopt;
    env["DISPLAY"] = display_;

    serveHeadlessLogin(server);
    server.on("POST", "/api/v1/auth/headless/login",
              jsonResponse(200, R"({"state":"ready_session","identityId":"id-1","activeTenantId":"t-1",
                "session":{"token":"keyring-tok","expiresAt":"2030-01-01T00:00:00Z"}})"));
    server.on("POST", "/api/v1/auth/headless/logout", jsonResponse(200, "{}"));
  }

  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    // The bus, its launcher and the keyring daemon, should any outlive the display.
    for (pid_t pid : processesWithEnv("HOME=" + sandbox.home())) ::kill(pid, SIGKILL);
    corviProcessTest::TearDown();
  }

  // secret-tool itself, as a user would run it beside corvi.
  std::string lookup() {
    RunOptions opts{.timeout = std::chrono::seconds(20)};
    opts.env = {{"PATH", kRealKeyringPath}, {"DISPLAY", display_}};
    auto spec = corviProcessSpec(sandbox, opts);
    spec.argv = {"secret-tool", "lookup", "application", "corvi", "profile", "default"};
    return runProgram(spec).out;
  }

  // The keyring calls so far: what each did (store, lookup, ...) and when it started.
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> keyringCalls() {
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> calls;
    std::istringstream lines(readFile(sandbox.path("keyring-calls")).value_or(""));
    std::string verb;
    long long ns = 0;
    while (lines >> verb >> ns) {
      calls.emplace_back(verb, std::chrono::system_clock::time_point(
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::nanoseconds(ns))));
    }
    return calls;
  }

  // Runs corvi and checks that each keyring call it made, from its start to
  // the next one's or the run's end, stayed clear of the keyring's 5-second
  // limit: a call that waited for the bus would last until it. Only the
  // calls are timed, not the rest of the run (corvi's start, its requests),
  // which a loaded machine may make as slow as it will. The bound leaves
  // the limit a second, for the time between its start in corvi and the
  // call's note.
  RunResult runTimingKeyringCalls(const std::vector<std::string>& args, std::optional<std::string> stdinData = {}) {
    const std::size_t before = keyringCalls().size();
    RunResult r = run(args, std::move(stdinData));
    const auto ended = std::chrono::system_clock::now();
    const auto calls = keyringCalls();
    EXPECT_GT(calls.size(), before) << "no keyring call";
    for (std::size_t i = before; i < calls.size(); ++i) {
      const auto end = i + 1 < calls.size() ? calls[i + 1].second : ended;
      EXPECT_LT(end - calls[i].second, std::chrono::seconds(4)) << "the " << calls[i].first << " waited for the bus";
    }
    return r;
  }

  // The bus launcher the keyring's library started, if it still runs.
  bool busLauncherRuns() {
    for (pid_t pid : processesWithEnv("HOME=" + sandbox.home())) {
      if (programOf(pid) == "dbus-launch") return true;
    }
    return false;
  }

  pid_t xvfb_ = -1;
  std::string display_;
};

// The launcher that keeps the bus stays in the call's process group, and
// is the bus's, not the call's: neither waited for (each keyring call of a
// login or logout ends well within the keyring's 5-second limit) nor ended
// (the bus is found again by the next call), and the keyring is left right.
TEST_F(autolaunchedKeyringTest, LoginAndLogoutWorkWithTheBusTheKeyringStartsItself) {
  auto login = runTimingKeyringCalls({"login", "--email", "a@b.c", "--password-stdin", "--host", server.url()}, "pw");
  ASSERT_EQ(login.exitCode, 0) << login.err;
  EXPECT_EQ(login.out, "Logged in to " + server.url() + " as profile default using secret-tool token storage\n");
  EXPECT_TRUE(busLauncherRuns()) << "the bus's launcher was ended with the call";
  EXPECT_EQ(lookup(), "keyring-tok");

  auto logout = runTimingKeyringCalls({"logout"});
  ASSERT_EQ(logout.exitCode, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out profile default\n");
  auto revoked = server.requests("POST", "/api/v1/auth/headless/logout");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].body, R"({"sessionToken":"keyring-tok"})");
  EXPECT_EQ(lookup(), "");
  EXPECT_TRUE(busLauncherRuns());
}

}  // namespace
}  // namespace corvi::testsupport
