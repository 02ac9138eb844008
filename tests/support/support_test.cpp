// Self-tests of the shared test support.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/fake_server.h"
#include "tests/support/pty_runner.h"
#include "tests/support/run_corvi.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes to 127.0.0.1:port and returns the whole answer.
std::string rawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  (void)!write(fd, request.data(), request.size());
  // Reads until the peer closes the connection, so the request has to ask for that ("Connection:
  // close"); on a kept-alive connection the loop would wait for more.
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

// The libcurl write callback: a body may arrive in several pieces, so each is appended, and
// returning anything but the full byte count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// A GET through libcurl (what corvi uses); returns the status or -curl code.
long curlGet(const std::string& url, const std::string& caFile, std::string* body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Bypasses any proxy named in the environment, which could not reach this machine's loopback
  // server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // With an empty caFile libcurl keeps its default trust store, which is how the TLS test gets its
  // refused connection.
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The sign tells the two apart: an HTTP 200 comes back as 200, a failed certificate check (curl
  // code 60) as -60.
  return rc == CURLE_OK ? status : -static_cast<long>(rc);
}

TEST(FakeServer, RecordsRequestsAndAnswersFromRoutes) {
  FakeServer server;
  // The handler copies the request body into its answer, so the client's check of {"got":"hi"}
  // shows that the route saw the body as well as that the status and extra header got back.
  server.on("POST", "/api/v1/cms/sites/s1/build", [](const Request& r) {
    return Response{202, "application/json", R"({"got":")" + r.body + "\"}", {{"X-Trace", "t1"}}};
  });
  httplib::Client client("127.0.0.1", server.port());
  httplib::Headers headers{{"X-Corvane-CSRF", "1"}, {"Cookie", "a=1; session=tok"}};
  auto res = client.Post("/api/v1/cms/sites/s1/build?force=true&tag=a%20b&tag=c%26d", headers, "hi",
                         "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, R"({"got":"hi"})");
  EXPECT_EQ(res->get_header_value("X-Trace"), "t1");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/cms/sites/s1/build");
  // The raw query stays encoded while queryValues() decodes. Splitting has to come before
  // decoding, or the %26 in "c%26d" would turn into a separator and cut the value short.
  EXPECT_EQ(r.rawQuery, "force=true&tag=a%20b&tag=c%26d");
  EXPECT_EQ(r.queryValues("tag"), (std::vector<std::string>{"a b", "c&d"}));
  EXPECT_EQ(r.query("force"), "true");
  // Sent as "X-Corvane-CSRF" and asked for in lower case: header names compare without regard to
  // case.
  EXPECT_EQ(r.header("x-corvane-csrf"), "1");
  EXPECT_EQ(r.cookie("session"), "tok");
  EXPECT_FALSE(r.cookie("missing"));
  EXPECT_EQ(r.header("content-type"), "text/plain");
  // cpp-httplib's server adds this name to the headers itself; the client did not send it, so the
  // record must not show it.
  EXPECT_FALSE(r.hasHeader("REMOTE_ADDR"));
  EXPECT_EQ(r.body, "hi");
}

TEST(FakeServer, DefaultNotFoundSequencesRedirectsAndOverrides) {
  FakeServer server;
  httplib::Client client("127.0.0.1", server.port());
  auto missing = client.Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"meta":{"status":404,"message":"not found","errorCode":"not_found"},"data":null})");

  // Two answers for three requests: the last answer of a sequence repeats once the others are used
  // up, so a polling client keeps seeing "done".
  server.onSequence("GET", "/job", {jsonResponse(200, R"({"state":"running"})"),
                                     jsonResponse(200, R"({"state":"done"})")});
  EXPECT_EQ(client.Get("/job")->body, jsonEnvelope(200, R"({"state":"running"})"));
  EXPECT_EQ(client.Get("/job")->body, jsonEnvelope(200, R"({"state":"done"})"));
  EXPECT_EQ(client.Get("/job")->body, jsonEnvelope(200, R"({"state":"done"})"));

  // The httplib client does not follow redirects unless told to, so the 307 itself can be examined
  // here.
  server.redirect("GET", "/old", server.url("/new"), 307);
  auto moved = client.Get("/old");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(moved->get_header_value("Location"), server.url("/new"));
  EXPECT_FALSE(moved->has_header("Content-Type"));
  EXPECT_EQ(moved->body, "");

  // "*" stands for any method, and the handler answers with the method it saw, so the body tells
  // which route and which method were matched.
  server.onPrefix("*", "/files/", [](const Request& r) { return Response{200, "text/plain", r.method}; });
  EXPECT_EQ(client.Delete("/files/a/b")->body, "DELETE");
  server.onRegex("GET", "/files/[0-9]+", [](const Request&) { return Response{200, "text/plain", "num"}; });
  EXPECT_EQ(client.Get("/files/42")->body, "num");  // the later route wins
  // "x" does not fit the digits of the newer route, so the request falls back to the earlier
  // prefix route.
  EXPECT_EQ(client.Get("/files/x")->body, "GET");

  // Two headers of the same name must both arrive; a map keyed by name would keep one cookie and
  // lose the other.
  server.on("GET", "/bare", Response{200, "", "abc", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}});
  auto bare = client.Get("/bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "abc");
  EXPECT_EQ(bare->get_header_value("Content-Type"), "text/plain");  // the library's default
  EXPECT_EQ(bare->get_header_value_count("Set-Cookie"), 2u);

  EXPECT_EQ(server.requests("GET", "/job").size(), 3u);
  auto all = server.requests();
  // Numbers run across all routes in order of arrival, so each request's seq is its index in the
  // full list.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, i);
}

TEST(FakeServer, RecordsTheRawPathAndDelaysAnswers) {
  FakeServer server;
  // The route is registered with the escape still in it: matching works on the path as sent, where
  // %2F is not a separator.
  server.on("GET", "/a%2Fb", Response{200, "text/plain", "raw", {}, 300ms});
  auto start = std::chrono::steady_clock::now();
  // Written by hand on a socket, since a client library might re-encode the path or merge the two
  // headers that differ only in case.
  std::string answer = rawExchange(server.port(),
                                   "GET /a%2Fb?q=%41&p=a+b HTTP/1.1\r\nHost: x\r\nX-Dup: 1\r\nx-dup: 2\r\n"
                                   "Connection: close\r\n\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("raw"), std::string::npos);
  ASSERT_TRUE(server.waitForRequests(1, 1s));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.path, "/a%2Fb");
  EXPECT_EQ(r.target, "/a%2Fb?q=%41&p=a+b");
  // Query values are decoded although the target is kept raw: %41 becomes "A" and the plus in
  // "a+b" a space.
  EXPECT_EQ(r.query("q"), "A");
  EXPECT_EQ(r.query("p"), "a b");
  EXPECT_TRUE(r.hasQuery("p"));
  EXPECT_FALSE(r.hasQuery("z"));
  EXPECT_EQ(r.headerValues("X-DUP"), (std::vector<std::string>{"1", "2"}));
  // No second request is coming, so the wait has to run out and report false rather than count the
  // first one again.
  EXPECT_FALSE(server.waitForRequests(2, 50ms));
}

TEST(FakeServer, ServesTlsWithTheGeneratedCertificate) {
  FakeServer server(FakeServer::Scheme::Https);
  server.on("GET", "/ping", jsonResponse(200, "true"));
  ASSERT_TRUE(server.isTls());
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the URL has this prefix.
  EXPECT_EQ(server.url("/ping").rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_TRUE(fileExists(server.caCertPath()));

  httplib::SSLClient client("127.0.0.1", server.port());
  client.set_ca_cert_path(server.caCertPath().c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/ping");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);

  std::string body;
  // The same request through libcurl, whose certificate checks are separate from httplib's: the CA
  // file has to work for both clients.
  EXPECT_EQ(curlGet(server.url("/ping"), server.caCertPath(), &body), 200);
  EXPECT_EQ(body, jsonEnvelope(200, "true"));
  std::string ignored;
  EXPECT_LT(curlGet(server.url("/ping"), "", &ignored), 0) << "the test CA must not be trusted by default";
  // The certificate must be valid for the name as well as for the address, as curl compares it
  // with the host in the URL.
  EXPECT_EQ(curlGet("https://localhost:" + std::to_string(server.port()) + "/ping", server.caCertPath(),
                    &ignored),
            200);
  // One request came from httplib and two from curl, by address and by name.
  EXPECT_EQ(server.requestCount(), 3u);  // the refused handshake never became a request
}

ProcessSpec toolSpec(const StandInPrograms& tools, std::vector<std::string> argv,
                     std::optional<std::string> input = std::nullopt) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = {"PATH=" + tools.path(), "HOME=/nonexistent"};
  spec.stdinData = std::move(input);
  spec.timeout = 10s;
  return spec;
}

TEST(StandIns, SecretToolKeepsAKeyring) {
  StandInPrograms tools;
  tools.addSecretTool();
  KeyringAttributes attrs{{"application", "corvi"}, {"profile", "my profile"}};

  // Goes in through the program and is read back through direct access to the keyring, so the two
  // ways must agree on how an entry is kept.
  auto store = runProgram(toolSpec(tools, {"secret-tool", "store", "--label", "corvi my profile", "application",
                                           "corvi", "profile", "my profile"},
                                   std::string("tok 1")));
  EXPECT_EQ(store.exitCode, 0) << store.err;
  EXPECT_EQ(tools.keyringSecret(attrs), "tok 1");
  // The order of the pairs does not matter: the same attributes turned round name the same entry.
  // The lookup below does this through the program.
  EXPECT_EQ(tools.keyringSecret({{"profile", "my profile"}, {"application", "corvi"}}), "tok 1");
  EXPECT_EQ(tools.keyringSize(), 1u);

  auto lookup = runProgram(toolSpec(tools, {"secret-tool", "lookup", "profile", "my profile", "application", "corvi"}));
  EXPECT_EQ(lookup.exitCode, 0);
  EXPECT_EQ(lookup.out, "tok 1");

  auto clear = runProgram(toolSpec(tools, {"secret-tool", "clear", "application", "corvi", "profile", "my profile"}));
  EXPECT_EQ(clear.exitCode, 0);
  EXPECT_FALSE(tools.keyringSecret(attrs));
  auto gone = runProgram(toolSpec(tools, {"secret-tool", "lookup", "application", "corvi", "profile", "my profile"}));
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.out, "");

  // The other direction: an entry put in place directly must be found by the program.
  tools.putKeyringSecret({{"application", "corvi"}, {"profile", "default"}}, "preset");
  EXPECT_EQ(runProgram(toolSpec(tools, {"secret-tool", "lookup", "application", "corvi", "profile", "default"})).out,
            "preset");
  tools.setKeyringFailing(true);
  EXPECT_EQ(runProgram(toolSpec(tools, {"secret-tool", "lookup", "application", "corvi", "profile", "default"})).exitCode,
            1);

  auto calls = tools.invocations("secret-tool");
  // Store, lookup, clear and three more lookups make six. The direct keyring calls start no
  // program and leave no record, while the lookup on the failing keyring is recorded like the
  // others.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"store", "--label", "corvi my profile", "application", "corvi",
                                                     "profile", "my profile"}));
  EXPECT_EQ(calls[0].stdinData, "tok 1");
  EXPECT_EQ(calls[0].env.at("PATH"), tools.path());
  EXPECT_EQ(calls[1].argv.at(0), "lookup");
}

// The real secret-tool (libsecret, gnome-keyring) answers a missing entry
// and a locked keyring alike, except for store and search.
TEST(StandIns, SecretToolAnswersAsTheRealOne) {
  StandInPrograms tools;
  tools.addSecretTool();
  const std::vector<std::string> entry = {"application", "corvi", "profile", "p"};
  // Completes a short command line: {"lookup"} becomes secret-tool lookup application corvi
  // profile p. A store that brings its own arguments is left as it is, since its label and
  // attributes are already there.
  auto call = [&](std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    argv.insert(argv.begin(), "secret-tool");
    if (argv.at(1) != "store" || argv.size() == 2) argv.insert(argv.end(), entry.begin(), entry.end());
    return runProgram(toolSpec(tools, argv, std::move(input)));
  };
  struct row {
    std::string name;
    std::vector<std::string> argv;
    int exitCode;
    std::string out;
    std::string err;
  };
  const std::vector<std::string> store = {"store", "--label", "corvi p", "application", "corvi", "profile", "p"};
  // A search that finds nothing still exits 0, unlike lookup and clear, so its exit code cannot
  // tell whether an entry exists.
  const row missing[] = {
      {"lookup", {"lookup"}, 1, "", ""},
      {"clear", {"clear"}, 1, "", ""},
      {"search", {"search"}, 0, "", ""},
  };
  for (const auto& r : missing) {
    SCOPED_TRACE(std::string("missing entry: ") + r.name);
    auto got = call(r.argv);
    EXPECT_EQ(got.exitCode, r.exitCode);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
  }
  // This entry also serves the locked cases below, which need something in the keyring to refuse
  // access to.
  ASSERT_EQ(call(store, std::string("tok")).exitCode, 0);
  EXPECT_EQ(call({"search"}).out,
            "[/1]\nlabel = corvi p\nsecret = tok\nattribute.application = corvi\nattribute.profile = p\n");
  tools.setKeyringFailing(true);
  const row locked[] = {
      {"lookup", {"lookup"}, 1, "", ""},
      {"clear", {"clear"}, 1, "", ""},
      {"store", store, 1, "", "secret-tool: Cannot create an item in a locked collection\n"},
      {"search", {"search"}, 0, "[/1]\nlabel = corvi p\nattribute.application = corvi\nattribute.profile = p\n",
       "secret-tool: Cannot get secret of a locked object\n"},
  };
  for (const auto& r : locked) {
    SCOPED_TRACE(std::string("locked: ") + r.name);
    // The input differs from the stored "tok", so a store that wrote despite its error would show
    // in the keyring check after the loop.
    auto got = call(r.argv, std::string("other"));
    EXPECT_EQ(got.exitCode, r.exitCode);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
  }
  // Read directly, past the lock: neither the refused clear nor the refused store may have touched
  // the entry.
  EXPECT_EQ(tools.keyringSecret({{"application", "corvi"}, {"profile", "p"}}), "tok");
  // "--help" stands where the profile's value belongs and still wins, so a profile of that name
  // cannot be looked up this way.
  auto help = runProgram(toolSpec(tools, {"secret-tool", "lookup", "application", "corvi", "profile", "--help"}));
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
}

TEST(StandIns, GenericProgramAnswersAsConfiguredAndRecords) {
  StandInPrograms tools;
  tools.add("xdg-open", {.exitCode = 3, .stdoutText = "opened\n", .stderrText = "warn\n"});
  // The space inside one argument and the empty last argument are there to show that the record
  // keeps argument boundaries.
  auto r = runProgram(toolSpec(tools, {"xdg-open", "https://x.test/a b", ""}));
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "opened\n");
  EXPECT_EQ(r.err, "warn\n");
  auto calls = tools.invocations("xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"https://x.test/a b", ""}));
  EXPECT_EQ(calls[0].stdinData, "");
  EXPECT_EQ(calls[0].env.at("HOME"), "/nonexistent");

  // Long enough for the stand-in to record its call on a loaded machine.
  tools.addSshfs({.sleepSeconds = 30});
  auto start = std::chrono::steady_clock::now();
  auto spec = toolSpec(tools, {"sshfs", "x"});
  // Far below the 30 s sleep, so the runner has to kill the program; the 10 s bound below shows
  // that it did not wait for the sleep to end.
  spec.timeout = 2s;
  auto slow = runProgram(spec);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.termSignal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The call is recorded before the sleep begins, so even a killed run leaves its record.
  EXPECT_EQ(tools.invocations("sshfs").size(), 1u);

  tools.remove("xdg-open");
  // 127 is the status shells use for a command that was not found.
  EXPECT_EQ(runProgram(toolSpec(tools, {"xdg-open"})).exitCode, 127);
}

TEST(StandIns, RecordTheDescriptorsTheyStartWith) {
  StandInPrograms tools;
  tools.addXdgOpen();
  const std::string program = tools.binDir() + "/xdg-open";
  // Forked by hand so that the test decides exactly which descriptors the program inherits.
  const pid_t pid = ::fork();
  // The order matters in the child: everything above 2 is closed first and 7 made afterwards, or
  // the closing would take it too. A descriptor made by dup2 is not close-on-exec, so it survives
  // execl.
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDWR), 0);
    ::close_range(3, ~0U, 0);
    ::dup2(0, 7);  // a descriptor that crosses exec
    ::execl(program.c_str(), "xdg-open", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto calls = tools.invocations("xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].descriptors, (std::vector<int>{0, 1, 2, 7}));
}

TEST(RunCorvi, RunsTheBuiltBinary) {
  RunResult r = runCorvi({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_FALSE(r.timedOut);
}

TEST(RunCorvi, BuildsTheEnvironmentFromScratch) {
  Sandbox sandbox;
  // A shell takes corvi's place and prints what it was given. ${TERM-none} yields "none" only for
  // an unset variable, so an empty TERM would show up as a difference.
  RunOptions opts{.args = {"-c", "echo \"$HOME|$XDG_CONFIG_HOME|${TERM-none}|${USER-none}|$EXTRA|$(pwd)\"; "
                                 "cat; echo err >&2; exit 7"},
                  .stdinData = "in put\n",
                  .program = "/bin/sh"};
  opts.env["EXTRA"] = "x y";
  opts.env["LANG"] = std::nullopt;
  opts.env["PATH"] = "/usr/bin:/bin";  // the script's own tools
  RunResult r = runCorvi(sandbox, opts);
  EXPECT_EQ(r.exitCode, 7);
  // The last field is the working directory, the sandbox's root; the line after it is the standard
  // input passed through cat.
  EXPECT_EQ(r.out, sandbox.home() + "|" + sandbox.xdgConfigHome() + "|none|none|x y|" + sandbox.root() +
                       "\nin put\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(sandbox.defaultConfigDir(), sandbox.xdgConfigHome() + "/corvi");
}

TEST(PtyRunner, StdinIsATerminal) {
  // Only standard output is taken off the terminal, so the text lands in r.out, and with plain
  // line feeds, as no terminal turns them into CR LF.
  PtySession s({.argv = {"/bin/sh", "-c", "test -t 0 && echo tty; test -t 1 || echo notty-out"},
                .env = {"PATH=/usr/bin:/bin"},
                .stdoutIsTerminal = false});
  RunResult r = s.wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tty\nnotty-out\n");
}

TEST(PtyRunner, AnswersAPromptWithoutEcho) {
  Sandbox sandbox;
  PtySession s(corviPtyOptions(
      sandbox, {.args = {"-c", "printf 'Password: ' >&2; stty -echo; read x; stty echo; echo >&2; "
                               "echo \"got ${#x} chars, TERM=$TERM\"; read y; echo \"[$y]\""},
                .env = {{"PATH", "/usr/bin:/bin"}},  // the script's own tools
                .program = "/bin/sh"}));
  // The prompt is printed before stty runs, so seeing it does not mean that echo is off. Sending
  // the answer without the second wait could put "secret" on the terminal and fail the check
  // below.
  ASSERT_TRUE(s.expect("Password: "));
  ASSERT_TRUE(s.waitForEcho(false));
  s.send("secret\n");
  ASSERT_TRUE(s.expect("got 6 chars, TERM=xterm-256color"));
  // The second read gets end of input and leaves y empty, which the script prints as "[]".
  s.sendEof();
  RunResult r = s.wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.terminal.find("secret"), std::string::npos) << r.terminal;
  // The terminal writes each line feed as CR LF, so the text is normalized before the search.
  EXPECT_NE(normalizeNewlines(r.terminal).find("[]\n"), std::string::npos) << r.terminal;
}

TEST(PtyRunner, KillsOnTimeout) {
  PtySession s({.argv = {"/bin/sh", "-c", "echo started; sleep 30"}, .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(s.expect("started"));
  // An expect that runs out of time just returns false; the session goes on and can still be
  // waited for.
  EXPECT_FALSE(s.expect("never", 100ms));
  // The script would sleep for 30 s, so the wait must give up after 300 ms and kill it.
  RunResult r = s.wait(300ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(TempDir, RemovesEverythingEvenLockedDirectories) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    writeFile(dir / "a/b/c.txt", "x", 0600);
    EXPECT_EQ(fileMode(dir / "a/b/c.txt"), 0600);
    EXPECT_EQ(readFile(dir / "a/b/c.txt"), "x");
    // Without permissions the directory can be neither listed nor entered by an ordinary user, so
    // the destructor, which runs at the closing brace, has to restore access before it can delete
    // c.txt.
    chmod((dir / "a/b").c_str(), 0);
  }
  EXPECT_FALSE(fileExists(path));
}

}  // namespace
}  // namespace corvi::testsupport
