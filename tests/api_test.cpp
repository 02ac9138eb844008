// `corvi api` against the fake server: output modes, session cookie and
// CSRF header, saving, redaction, --all paging, errors and redirects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "tests/support/ports.h"
#include "tests/support/process_fixture.h"
#include "tests/support/proxy_cases.h"
#include "tests/support/pty_runner.h"
#include "tests/support/raw_server.h"
#include "tests/support/sanitizer.h"

namespace corvi::testsupport {
namespace {

// Every run against the fake server with a session token from the environment.
class APIProcessTest : public corviProcessTest {
 protected:
  APIProcessTest() {
    useServerHost();
    useToken("tok-123");
  }
};

TEST_F(APIProcessTest, RawModePrintsTheBodyByteForByte) {
  const std::string body = "{\"b\": 1,   \"a\":[ ]}\n\n  ";
  server.on("GET", "/api/v1/meta/discovery", Response{200, "application/json", body});
  auto r = run({"api", "/api/v1/meta/discovery", "--anonymous"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, body);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_FALSE(req.hasHeader("Cookie"));
  EXPECT_FALSE(req.hasHeader("X-Corvane-CSRF"));
}

TEST_F(APIProcessTest, RawModeOutputIsTheAnswerAsSentWhateverItsKindAndSize) {
  struct testCase {
    std::string name;
    int status;
    std::string contentType;
    std::string body;
  };
  std::string large;
  for (int i = 0; large.size() < (std::size_t{3} << 20); ++i) large += "{\"row\":" + std::to_string(i) + "},";
  const testCase cases[] = {
      {"JSON", 200, "application/json", R"({"data":{"z":1,"a":[1.50, 2]}})"},
      {"bytes", 200, "application/octet-stream", std::string("\x1f\x8b\0\xff\r\n\xe2\x80", 8)},
      {"empty", 200, "", ""},
      {"three megabytes", 200, "application/json", large},
      {"error status", 404, "application/json", jsonEnvelope(404, "null", "gone")},
  };
  for (const auto& c : cases) {
    server.on("GET", "/api/v1/answer", Response{c.status, c.contentType, c.body});
    auto r = run({"api", "/api/v1/answer"});
    EXPECT_EQ(r.exitCode, c.status < 400 ? 0 : 1) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out == c.body) << c.name << ": " << r.out.size() << " bytes, want " << c.body.size();
  }
}

TEST_F(APIProcessTest, SummariesOfGetAndPost) {
  server.on("*", "/api/v1/items",
            Response{200, "application/json", R"({"data":[1,2,3]})", {{"X-Request-ID", " req-7 "}}});
  auto get = run({"api", "/api/v1/items?page=2&token=abc", "--summary"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "Method: GET\nURL: " + server.url("/api/v1/items?page=2&token=%5BREDACTED%5D") +
                         "\nStatus: 200 OK\nContent-Type: application/json\nBytes: 16\nRequest ID: req-7\n");

  writeFile(sandbox.path("body.json"), R"({"name":"x"})");
  auto post = run({"api", "post", "/api/v1/items", "-i", sandbox.path("body.json"), "--summary"});
  EXPECT_EQ(post.exitCode, 0) << post.err;
  EXPECT_EQ(post.out, "Method: POST\nURL: " + server.url("/api/v1/items") +
                          "\nStatus: 200 OK\nContent-Type: application/json\nBytes: 16\nRequest ID: req-7\n");
  auto req = server.requests().at(1);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"name":"x"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(APIProcessTest, CSRFHeaderOnlyOnUnsafeRequestsWithTheSessionCookie) {
  server.on("*", "/api/v1/x", jsonResponse(200));
  ASSERT_EQ(run({"api", "POST", "/api/v1/x", "-H", "Cookie: theme=dark"}).exitCode, 0);
  ASSERT_EQ(run({"api", "GET", "/api/v1/x"}).exitCode, 0);
  ASSERT_EQ(run({"api", "DELETE", "/api/v1/x", "--anonymous"}).exitCode, 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headerValues("Cookie"), std::vector<std::string>{"theme=dark; corvane-token=tok-123"});
  EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(reqs[1].cookie("corvane-token"), "tok-123");
  EXPECT_FALSE(reqs[1].hasHeader("X-Corvane-CSRF"));
  EXPECT_FALSE(reqs[2].hasHeader("Cookie"));
  EXPECT_FALSE(reqs[2].hasHeader("X-Corvane-CSRF"));
}

TEST_F(APIProcessTest, ATokenThatIsNoCookieValueIsNeverSent) {
  server.on("*", "/api/v1/x", jsonResponse(200));
  useToken("tok en;x=1");
  auto r = run({"api", "/api/v1/x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("session token cannot be sent as a cookie"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("tok en"), std::string::npos) << r.err;
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(APIProcessTest, SaveWritesTheFileOnlyAndKeepsItsMode) {
  server.on("GET", "/api/v1/export", Response{200, "application/json", R"({"data":"all"})"});
  std::string path = sandbox.path("out/export.json");
  writeFile(path, "previous longer content", 0644);
  auto r = run({"api", "/api/v1/export", "--save", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(path), R"({"data":"all"})");
  EXPECT_EQ(fileMode(path), 0644);
}

// Ctrl-C, SIGTERM, a closed terminal or SIGQUIT during a save removes the
// temp file beside the target, keeps the earlier file and ends the process
// by that signal.
TEST_F(APIProcessTest, AnInterruptedSaveLeavesNoTempFile) {
  // A 200 that promises more body than it sends and then stays silent: a save in progress.
  rawAnswerServer stalled(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"partial\":",
      rawAnswerServer::afterAnswer::holdOpen);
  const std::string dir = sandbox.path("out");
  const std::string path = dir + "/export.json";
  const std::pair<int, const char*> signals[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    writeFile(path, "earlier export", 0600);
    RunOptions opts = options({"api", "/api/v1/export", "--save", path, "--host", stalled.url()});
    PtySession session(corviPtyOptions(sandbox, opts));
    auto tempFiles = [&] {
      std::vector<std::string> found;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename() != "export.json") found.push_back(entry.path().filename());
      }
      return found;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tempFiles().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(tempFiles().size(), 1u) << "the save never started";
    ASSERT_EQ(::kill(session.pid(), sig), 0);
    RunResult r = session.wait(std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, sig);
    EXPECT_EQ(r.exitCode, 128 + sig);
    EXPECT_EQ(tempFiles(), std::vector<std::string>{});
    EXPECT_EQ(readFile(path), "earlier export");
  }
}

// A reader that waits while the program runs short of memory: the answer
// waits for the reader, it is neither cut nor ended with "out of memory".
TEST_F(APIProcessTest, ASlowReaderUnderAMemoryLimitGetsTheWholeAnswer) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer needs more address space than this limit";
  std::string body(50'000'000, 'x');
  body.front() = '[';
  body.back() = ']';
  server.on("GET", "/api/v1/big", Response{200, "application/json", body});
  // The program starts in about 20 MB: this leaves room for a part of the
  // answer, not for all of it.
  RunOptions opts = options({});
  opts.addressSpaceLimit = std::size_t{60'000} * 1024;
  opts.program = "/bin/bash";
  opts.args = {"-c", "set -o pipefail; " + corviBinary() + " api GET /api/v1/big --host " + server.url() +
                         " | { /bin/sleep 1; /usr/bin/wc -c; }"};
  RunResult r = runCorvi(sandbox, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "50000000\n") << r.err;
  EXPECT_EQ(r.err, "");
}

// A closed standard output is not a descriptor the connection may take:
// the answer meant for it must not go into the server's socket.
TEST_F(APIProcessTest, AClosedStandardOutputDiscardsTheAnswer) {
  server.on("GET", "/api/v1/x", Response{200, "application/json", std::string(1 << 20, 'x')});
  RunOptions opts = options({});
  opts.program = "/bin/sh";
  opts.args = {"-c", "exec " + corviBinary() + " api GET /api/v1/x --host " + server.url() + " >&-"};
  RunResult r = runCorvi(sandbox, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(server.requestCount(), 1u);
}

TEST_F(APIProcessTest, RedactMasksTheSensitiveWords) {
  server.on("GET", "/api/v1/me",
            Response{200, "application/json",
                     R"({"data":{"userEmail":"a@b","phone":"1","apiToken":"t","password":"p","clientSecret":"s",)"
                     R"("cookie":"c","ipAddress":"x","iban":"DE","bic":"B","name":"Ann"}})"});
  auto r = run({"api", "/api/v1/me", "--redact"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"apiToken\": \"[REDACTED]\",\n    \"bic\": \"[REDACTED]\",\n"
            "    \"clientSecret\": \"[REDACTED]\",\n    \"cookie\": \"[REDACTED]\",\n    \"iban\": \"[REDACTED]\",\n"
            "    \"ipAddress\": \"[REDACTED]\",\n    \"name\": \"Ann\",\n    \"password\": \"[REDACTED]\",\n"
            "    \"phone\": \"[REDACTED]\",\n    \"userEmail\": \"[REDACTED]\"\n  }\n}\n");
}

std::string page(std::string items, int next) {
  return R"({"meta":{"pagination":{"nextOffset":)" + std::to_string(next) + R"(}},"data":[)" + items + "]}";
}

TEST_F(APIProcessTest, AllMergesThreePages) {
  server.on("GET", "/api/v1/items", [](const Request& r) {
    std::string offset = r.query("offset");
    if (offset == "0") return Response{200, "application/json", page("1,2", 100)};
    if (offset == "100") return Response{200, "application/json", page("3", 200)};
    return Response{200, "application/json", page("4", 0)};
  });
  auto r = run({"api", "/api/v1/items", "--all"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"data\": [\n    1,\n    2,\n    3,\n    4\n  ],\n  \"meta\": {\n    \"pagesFetched\": 3,\n"
            "    \"items\": 4,\n    \"pagination\": {}\n  }\n}\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].rawQuery, "count=100&offset=0");
  EXPECT_EQ(reqs[2].rawQuery, "count=100&offset=200");
  EXPECT_EQ(reqs[2].cookie("corvane-token"), "tok-123");

  auto summary = run({"api", "/api/v1/items", "--all", "--max-pages", "2", "--summary"});
  EXPECT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_NE(summary.out.find("Pages: 2\nItems: 3\nTruncated: true\n"), std::string::npos) << summary.out;
}

TEST_F(APIProcessTest, AllStopsOnARepeatedOffset) {
  server.on("GET", "/api/v1/items", [](const Request& r) {
    std::string offset = r.query("offset");
    if (offset == "0") return Response{200, "application/json", page("1", 100)};
    if (offset == "100") return Response{200, "application/json", page("2", 200)};
    return Response{200, "application/json", page("3", 100)};
  });
  auto r = run({"api", "/api/v1/items", "--all"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fatal: api pagination loop detected at offset 100\n");
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(APIProcessTest, ErrorStatusesPrintTheBodyThenTheMappedError) {
  struct testCase {
    int status;
    std::string err;
  };
  const testCase cases[] = {
      {401,
       "fatal: API request session was rejected\n"
       "hint: run `corvi login` for the selected profile or provide a valid `CORVI_TOKEN`\n"},
      {403,
       "fatal: API request is not allowed for the selected session\n"
       "hint: use a profile with the required permissions for this operation\n"},
      {404,
       "fatal: API request endpoint is not available on this Corvane server\n"
       "hint: verify that the selected `--host` and `--tenant` point to the expected Corvane server\n"
       "hint: the server may be older than this corvi command; deploy a server build that exposes the endpoint\n"},
      {500,
       "fatal: API request request did not complete\nhint: server returned HTTP status 500\n"
       "hint: server error code: boom\n"},
  };
  for (const auto& c : cases) {
    std::string body = jsonEnvelope(c.status, "null", "msg", c.status == 500 ? "boom" : "");
    server.on("GET", "/api/v1/fail", Response{c.status, "application/json", body});
    auto r = run({"api", "/api/v1/fail"});
    EXPECT_EQ(r.exitCode, 1) << c.status;
    EXPECT_EQ(r.out, body) << c.status;
    EXPECT_EQ(r.err, c.err) << c.status;
  }
}

// An endless or oversized body file ends the command before any request;
// the bound of a JSON body is 64 MiB.
TEST_F(APIProcessTest, ABodyPastItsBoundIsRefusedBeforeAnyRequest) {
  // Reading 64 MiB under ThreadSanitizer outlasts a run's time limit; the
  // bound is also tested in process, with a small one (readBodyFile).
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer reads 64 MiB too slowly";
  server.on("*", "/api/v1/items", jsonResponse(200));
  // Sparse: one byte past the bound costs no disk.
  const std::string big = sandbox.path("big.json");
  writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), (off_t{64} << 20) + 1), 0);
  for (const std::string& input : {std::string("/dev/zero"), big}) {
    auto r = run({"api", "POST", "/api/v1/items", "--input", input});
    EXPECT_EQ(r.exitCode, 1) << input;
    EXPECT_EQ(r.termSignal, 0) << input;
    EXPECT_EQ(r.err, "fatal: request body from " + input + " exceeds the limit of 64 MiB\n") << input;
    EXPECT_TRUE(server.requests().empty()) << input;
  }
}

// A body from standard input or from a pipe the user set up still arrives
// whole: named as "-", as /dev/stdin, or as a FIFO written by another process.
TEST_F(APIProcessTest, BodiesFromStandardInputAndPipesArriveWhole) {
  server.on("*", "/api/v1/items", jsonResponse(200));
  const std::string body = R"({"name":"piped"})";
  for (const std::string input : {"-", "/dev/stdin"}) {
    auto r = run({"api", "POST", "/api/v1/items", "--input", input}, body);
    EXPECT_EQ(r.exitCode, 0) << input << ": " << r.err;
  }
  const std::string fifo = sandbox.path("body.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, body.data(), body.size());
    ::close(fd);
  });
  auto piped = run({"api", "POST", "/api/v1/items", "--input", fifo});
  // Should corvi never have opened the FIFO, a reader lets the writer finish.
  int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (unblock >= 0) ::close(unblock);
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  auto reqs = server.requests("POST", "/api/v1/items");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) EXPECT_EQ(req.body, body);
}

TEST_F(APIProcessTest, ARedirectToAnotherPortArrivesWithoutCredentials) {
  FakeServer other;
  other.on("*", "/landing", jsonResponse(200, R"("other")"));
  server.redirect("*", "/api/v1/moved", other.url("/landing"), 307);
  server.redirect("*", "/api/v1/local", "/api/v1/here", 302);
  server.on("*", "/api/v1/here", jsonResponse(200, R"("here")"));

  auto away = run({"api", "POST", "/api/v1/moved", "-H", "Authorization: Bearer b"});
  EXPECT_EQ(away.exitCode, 0) << away.err;
  auto landed = other.requests().at(0);
  EXPECT_EQ(landed.method, "POST");
  EXPECT_FALSE(landed.hasHeader("Cookie"));
  EXPECT_FALSE(landed.hasHeader("Authorization"));
  EXPECT_FALSE(landed.hasHeader("X-Corvane-CSRF"));

  auto local = run({"api", "POST", "/api/v1/local"});
  EXPECT_EQ(local.exitCode, 0) << local.err;
  auto here = server.requests("GET", "/api/v1/here").at(0);
  EXPECT_EQ(here.cookie("corvane-token"), "tok-123");
}

// A 307 or 308 sends the body again: a password in it must not reach
// another origin (another port is another origin).
TEST_F(APIProcessTest, ARedirectThatWouldResendTheBodyElsewhereIsNotFollowed) {
  FakeServer other;
  other.on("*", "/landing", jsonResponse(200, R"("other")"));
  writeFile(sandbox.path("body.json"), R"({"password":"hunter2"})");
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    server.redirect("*", "/api/v1/moved", other.url("/landing"), status);
    auto r = run({"api", "POST", "/api/v1/moved", "--input", sandbox.path("body.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "fatal: Post \"" + server.url("/api/v1/moved") + "\": refusing to follow the " +
                         std::to_string(status) + " redirect to " + other.url("/landing") +
                         ": it would send the request body to another origin\n");
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(other.requestCount(), 0u);

  // On the same origin the body goes along as before.
  server.redirect("*", "/api/v1/moved", server.url("/api/v1/here"), 308);
  server.on("*", "/api/v1/here", jsonResponse(200, R"("here")"));
  auto local = run({"api", "POST", "/api/v1/moved", "--input", sandbox.path("body.json")});
  EXPECT_EQ(local.exitCode, 0) << local.err;
  EXPECT_EQ(server.requests("POST", "/api/v1/here").at(0).body, R"({"password":"hunter2"})");
}

// A save past the file-size limit (`ulimit -f`) is a failed write like any
// other: a "fatal:" line and exit 1, not death by SIGXFSZ with the temp
// file left beside the earlier one.
TEST_F(APIProcessTest, ASavePastTheFileSizeLimitFailsAndLeavesNoTempFile) {
  server.on("GET", "/api/v1/export", Response{200, "application/json", std::string(1 << 20, 'x')});
  const std::string dir = sandbox.path("out");
  const std::string path = dir + "/export.json";
  writeFile(path, "earlier export", 0600);
  RunOptions opts = options({"api", "/api/v1/export", "--save", path});
  // 64 blocks: 32 or 64 KiB, whichever unit the shell counts in.
  opts.args.insert(opts.args.begin(), {"-c", "ulimit -f 64 && exec \"$0\" \"$@\"", corviBinary()});
  opts.program = "/bin/sh";
  RunResult r = runCorvi(sandbox, opts);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err.rfind("fatal: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
  EXPECT_EQ(entryNames(dir), std::vector<std::string>{"export.json"});
  EXPECT_EQ(readFile(path), "earlier export");
}

// Standard output redirected to a file past `ulimit -f`: the failed write
// names the stream, as any failed write names its file.
TEST_F(APIProcessTest, AWritePastTheFileSizeLimitNamesStandardOutput) {
  server.on("GET", "/api/v1/export", Response{200, "application/json", std::string(1 << 20, 'x')});
  RunOptions opts = options({"api", "/api/v1/export"});
  opts.args.insert(opts.args.begin(),
                   {"-c", "out=$1; shift; ulimit -f 64 && exec \"$0\" \"$@\" >\"$out\"", corviBinary(),
                    sandbox.path("out.json")});
  opts.program = "/bin/sh";
  RunResult r = runCorvi(sandbox, opts);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, "fatal: write /dev/stdout: file too large\n");
}

// Input read from a standard input that was closed (`<&-`) is an error,
// never an empty body or token: whatever names standard input, nothing is
// sent. (A closed descriptor reads /dev/null, which would look like an
// empty input.)
TEST_F(APIProcessTest, InputFromAClosedStandardInputIsAnError) {
  server.setFallback([](const Request&) { return jsonResponse(200); });
  const std::string link = sandbox.path("body.json");
  ASSERT_EQ(::symlink("/dev/stdin", link.c_str()), 0);
  const std::string closed = "read standard input: it was closed";
  struct testCase {
    std::vector<std::string> args;
    int exitCode = 1;
    EnvOverrides env{};
    std::string err = "read standard input: it was closed";
  };
  const testCase cases[] = {
      {{"api", "PUT", "/api/v1/x", "--input", "-"}},
      {{"api", "PUT", "/api/v1/x", "--input", "/dev/stdin"}},
      {{"api", "PUT", "/api/v1/x", "--input", "/proc/self/fd/0"}},
      {{"api", "PUT", "/api/v1/x", "--input", "/dev/fd/0"}},
      {{"api", "PUT", "/api/v1/x", "--input", link}},
      {{"sites", "restore", "s1", "--input", "-", "--apply"}},
      {{"guides", "check", "g1", "--input", "/dev/stdin"}, 3},  // the family's own exit code
      {{"login", "--local", "--email", "a@b.c", "--password-stdin"}, 1, {{"CORVI_STORE_KEY", "k"}}},
      {{"system", "applications", "invite", "shop-app", "--email-stdin"}},
      {{"sites", "store", "review", "list", "--operator-token-stdin"}},
      {{"sites", "install", "plan", "s1", "--publisher", "acme", "--site", "shop", "--version", "1.0.0",
        "--purchase-id", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "--delivery-token-stdin"},
       1,
       {},
       "Tessary installation token could not be read from stdin: " + closed},
  };
  for (const auto& c : cases) {
    const std::string name = c.args[0] + " " + c.args[1] + " " + c.args.back();
    RunOptions opts = options(c.args, std::nullopt, c.env);
    opts.args.insert(opts.args.begin(), {"-c", "exec \"$0\" \"$@\" <&-", corviBinary()});
    opts.program = "/bin/sh";
    RunResult r = runCorvi(sandbox, opts);
    EXPECT_EQ(r.exitCode, c.exitCode) << name;
    EXPECT_EQ(r.err, "fatal: " + c.err + "\n") << name;
    EXPECT_EQ(server.requestCount(), 0u) << name;
    server.clearRequests();
  }
}

// A proxy setting's password stays out of what a run prints, whether the
// error is ours or curl's.
TEST_F(APIProcessTest, AProxyPasswordIsNeverPrinted) {
  const std::string port = closedLoopbackPort();
  ASSERT_FALSE(port.empty());

  leadingArgs.clear();
  const std::string target = "http://corvane.test/api/v1/x";  // never resolved: the proxy fails first
  for (const auto& c : proxyPasswordCases(port)) {
    auto r = run({"api", "/api/v1/x", "--host", "http://corvane.test"}, std::nullopt, {{"HTTP_PROXY", c.proxy}});
    EXPECT_EQ(r.exitCode, 1) << c.proxy;
    EXPECT_EQ(r.err, "fatal: Get \"" + target + "\": " + c.wantErr + "\n") << c.proxy;
    EXPECT_EQ(r.err.find("s3"), std::string::npos) << r.err;
  }
}

// A proxy whose password holds an escaped line feed is used: the request
// reaches it, and never goes past it to the server with the session cookie.
TEST_F(APIProcessTest, AProxyIsNeverSkippedForItsPassword) {
  const std::string answer = R"({"via":"proxy"})";
  rawAnswerServer proxy("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
  leadingArgs.clear();
  // 0.0.0.0 is no loopback name, so the proxy rule applies; on Linux it
  // reaches the fake server on 127.0.0.1 all the same.
  std::string host = server.url();
  host.replace(host.find("127.0.0.1"), 9, "0.0.0.0");
  std::string setting = proxy.url();
  setting.insert(std::string_view("http://").size(), "alice:pw%0a@");
  auto r = run({"api", "/api/v1/x", "--host", host}, std::nullopt, {{"HTTP_PROXY", setting}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, answer);
  EXPECT_EQ(server.requestCount(), 0u) << "the proxy was skipped";
}

// A gzip answer whose check value does not match is no answer: the save
// keeps the earlier file and leaves no temporary file behind.
TEST_F(APIProcessTest, ACompressedAnswerThatFailsItsCheckIsNeverSaved) {
  // One stored block, whole, then a trailer with a CRC-32 that cannot match.
  const std::string data = "{\"data\":\"" + std::string(1000, 'z') + "\"}";
  const auto size = static_cast<std::uint16_t>(data.size());
  std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x01", 11);
  for (std::uint16_t v : {size, static_cast<std::uint16_t>(~size)}) {
    gzip += static_cast<char>(v & 0xff);
    gzip += static_cast<char>(v >> 8);
  }
  gzip += data;
  gzip += std::string(4, '\0');  // CRC-32
  for (int shift = 0; shift < 32; shift += 8) gzip += static_cast<char>((data.size() >> shift) & 0xff);
  // A type the fake server does not compress again itself.
  server.on("GET", "/api/v1/export",
            Response{200, "application/octet-stream", gzip, {{"Content-Encoding", "gzip"}}});

  const std::string dir = sandbox.path("out");
  const std::string path = dir + "/export.json";
  writeFile(path, "earlier export", 0600);
  auto r = run({"api", "/api/v1/export", "--save", path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: gzip: invalid checksum\n");
  EXPECT_EQ(readFile(path), "earlier export");
  EXPECT_EQ(entryNames(dir), std::vector<std::string>{"export.json"}) << "a temporary file stayed behind";
}

// An answer exists only once the blank line after its fields arrived. A
// server that closes inside its head (a backend that died while writing
// it) fails the request: nothing is printed, and a save keeps the earlier
// file with its mode.
TEST_F(APIProcessTest, AnAnswerWhoseHeadNeverEndsIsNoAnswer) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le",
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
  };
  const std::string dir = sandbox.path("out");
  const std::string path = dir + "/answer.json";
  writeFile(path, "earlier answer", 0644);
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    rawAnswerServer cut(head);
    leadingArgs = {"--host", cut.url()};
    for (const bool save : {false, true}) {
      std::vector<std::string> args{"api", "/api/v1/x"};
      if (save) args.insert(args.end(), {"--save", path});
      RunResult r = run(args);
      EXPECT_EQ(r.exitCode, 1) << (save ? "--save" : "stdout");
      EXPECT_EQ(r.out, "") << (save ? "--save" : "stdout");
      EXPECT_EQ(r.err, "fatal: Get \"" + cut.url() +
                           "/api/v1/x\": net/http: HTTP/1.x transport connection broken: unexpected EOF\n");
    }
    EXPECT_EQ(readFile(path), "earlier answer");
    EXPECT_EQ(fileMode(path), 0644);
    EXPECT_EQ(entryNames(dir), std::vector<std::string>{"answer.json"}) << "a temporary file stayed behind";
  }
}

// No byte of a body reaches standard output or a save before corvi has
// seen its head end where libcurl does: a header line that begins with CR
// (the end of the head to libcurl) fails the answer as Go's reader does,
// and a 101 to a request that asked for no upgrade is, as Go reads it, a
// final answer without a body, whatever follows its head.
TEST_F(APIProcessTest, NoByteOfABodyArrivesBeforeItsHeadEnded) {
  struct testCase {
    std::string name;
    std::string answer;
    std::string wantErr;    // after `fatal: Get "URL": `; "" for success
    std::string wantSaved;  // the file after a save
    rawAnswerPacing pace{};  // 0: the answer in one write
  };
  // Heads of 307,201 and 307,202 bytes: only their blank line crosses
  // libcurl's bound of 307,200, and the answer is refused all the same.
  const std::string tooLarge =
      "net/http: HTTP/1.x transport connection broken: net/http: server response headers exceeded 307200 bytes; "
      "aborted";
  // A first line that is no status line, longer than libcurl's bound on a
  // line: Go names it, however the server split it into writes.
  const std::string longLine = "{" + std::string(120000 - 4, 'a') + "}";
  const std::string longLineRefused =
      "net/http: HTTP/1.x transport connection broken: malformed HTTP response \"" + longLine + "\"";
  const testCase cases[] = {
      {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n{\"data\":\"after the head\"}", "", ""},
      {"a 101 whose blank line crosses the heads' bound",
       headOfSize("HTTP/1.1 101 Switching Protocols\r\n", 307201) + "{}", tooLarge, "earlier answer"},
      {"a 200 whose blank line crosses the heads' bound", headOfSize("HTTP/1.1 200 OK\r\n", 307202) + "{}",
       tooLarge, "earlier answer"},
      {"a CR-led line", "HTTP/1.1 200 OK\r\nContent-Length: 2, 5\r\n\rX-A: 1\r\n\r\n{\"data\":1}",
       "net/http: HTTP/1.x transport connection broken: malformed MIME header line: \\rX-A: 1", "earlier answer"},
      // libcurl takes such an answer for HTTP/0.9, all of it a body.
      {"a blank line before the status line", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"data\":1}",
       "net/http: HTTP/1.x transport connection broken: malformed HTTP response \"\"", "earlier answer"},
      {"a long first line that is no status line, in one write", longLine + "\r\n", longLineRefused,
       "earlier answer"},
      {"a long first line that is no status line, in writes of 60,000 bytes", longLine + "\r\n", longLineRefused,
       "earlier answer", {1200000}},
  };
  const std::string dir = sandbox.path("out");
  const std::string path = dir + "/answer.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, "earlier answer", 0644);
    rawAnswerServer server(c.answer, rawAnswerServer::afterAnswer::close, c.pace);
    leadingArgs = {"--host", server.url()};
    for (const bool save : {false, true}) {
      std::vector<std::string> args{"api", "/api/v1/x"};
      if (save) args.insert(args.end(), {"--save", path});
      RunResult r = run(args);
      EXPECT_EQ(r.exitCode, c.wantErr.empty() ? 0 : 1) << (save ? "--save" : "stdout");
      EXPECT_EQ(r.out, "") << (save ? "--save" : "stdout");
      EXPECT_EQ(r.err, c.wantErr.empty() ? "" : "fatal: Get \"" + server.url() + "/api/v1/x\": " + c.wantErr + "\n");
    }
    EXPECT_EQ(readFile(path), c.wantSaved);
    EXPECT_EQ(fileMode(path), 0644);
    EXPECT_EQ(entryNames(dir), std::vector<std::string>{"answer.json"}) << "a temporary file stayed behind";
  }
}

// A TLS connection to a service that does not speak TLS (a port typo)
// says what answered, as Go does: an answer in plain HTTP by its first five
// bytes, anything else as no TLS handshake.
TEST_F(APIProcessTest, ATLSConnectionToAServiceThatIsNotTLS) {
  using when = rawAnswerServer::answerWhen;
  struct testCase {
    std::string name;
    std::string answer;
    when written;
    std::string wantErr;  // after `fatal: Get "URL": `
  };
  const std::string httpAnswer = "http: server gave HTTP response to HTTPS client";
  const std::string notTLS = "tls: first record does not look like a TLS handshake";
  const testCase cases[] = {
      {"an HTTP server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", when::afterFirstBytes,
       httpAnswer},
      {"an HTTP/1.0 server", "HTTP/1.0 400 Bad Request\r\n\r\n", when::afterFirstBytes, httpAnswer},
      {"an SSH server", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", when::onConnect, notTLS},
      {"a mail server", "220 mail.example ESMTP ready\r\n", when::onConnect, notTLS},
      {"HTTP in lower case", "http/1.1 400 Bad Request\r\n\r\n", when::afterFirstBytes, notTLS},
      {"a bare status line", "HTTP 400 Bad Request\r\n\r\n", when::afterFirstBytes, notTLS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawAnswerServer server(c.answer, rawAnswerServer::afterAnswer::holdOpen, {}, c.written);
    std::string url = server.url();
    url.replace(0, std::string_view("http").size(), "https");
    RunResult r = run({"api", "/api/v1/x", "--host", url});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fatal: Get \"" + url + "/api/v1/x\": " + c.wantErr + "\n");
  }
}

// An https:// target through a proxy: each CONNECT (to host:port) opens a
// tunnel to that port on 127.0.0.1, piped both ways until either end
// closes. Counts the tunnels. It may be told to close every open tunnel,
// and to answer later CONNECTs otherwise.
class tunnellingProxy {
 public:
  // `established`: its answer to a CONNECT that opens a tunnel.
  explicit tunnellingProxy(std::string established = "HTTP/1.1 200 Connection established\r\n\r\n")
      : established_(std::move(established)) {
    listen_ = listenOnLoopback(port_);
    EXPECT_GE(listen_, 0) << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { serve(); });
  }
  ~tunnellingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_; }

  // From now on, once `tunnels` more tunnels were opened, every CONNECT gets
  // `answer` and its connection is closed ("": closed unanswered); none:
  // every CONNECT opens a tunnel.
  void refuseAfter(int tunnels, std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    tunnels_ = 0;
    tunnelsBeforeRefusal_ = tunnels;
    refusal_ = std::move(answer);
  }
  // Closes both ends of every open tunnel, without a word; returns once done.
  void closeTunnels() {
    closeRequested_ = true;
    for (int i = 0; closeRequested_ && i < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(closeRequested_) << "the proxy did not close its tunnels";
  }

 private:
  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  std::optional<std::string> refusalNow() {
    std::lock_guard lock(mu_);
    return tunnels_ >= tunnelsBeforeRefusal_ ? refusal_ : std::nullopt;
  }
  // A tunnel to the port the CONNECT line names, or -1 (refused or unreadable).
  int openTunnel(int client) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
    if (const std::optional<std::string> refusal = refusalNow()) {
      sendAll(client, refusal->data(), refusal->size());
      // Closed with a FIN, never a reset: what the client sends on is read
      // until it leaves, so every run sees the same close.
      ::shutdown(client, SHUT_WR);
      pollfd p{client, POLLIN, 0};
      while (::poll(&p, 1, 5000) > 0 && ::read(client, &c, 1) == 1) {
      }
      return -1;
    }
    const auto colon = head.find(':');
    const auto space = head.find(' ', colon);
    if (!head.starts_with("CONNECT ") || colon == std::string::npos || space == std::string::npos) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1, space - colon - 1))));
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !sendAll(client, established_.data(), established_.size())) {
      ::close(upstream);
      return -1;
    }
    return upstream;
  }
  void serve() {
    std::vector<std::pair<int, int>> pipes;  // client, upstream
    const auto closePipe = [](std::pair<int, int>& p) {
      ::close(p.first);
      ::close(p.second);
      p = {-1, -1};
    };
    while (!stop_) {
      if (closeRequested_) {
        for (auto& p : pipes) closePipe(p);
        pipes.clear();
        closeRequested_ = false;
      }
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const auto& [client, upstream] : pipes) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({upstream, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < pipes.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          if (fds[1 + 2 * i + side].revents == 0 || pipes[i].first < 0) continue;
          const int from = side == 0 ? pipes[i].first : pipes[i].second;
          const int to = side == 0 ? pipes[i].second : pipes[i].first;
          char buf[65536];
          const ssize_t n = ::read(from, buf, sizeof buf);
          if (n <= 0 || !sendAll(to, buf, static_cast<std::size_t>(n))) closePipe(pipes[i]);
        }
      }
      std::erase_if(pipes, [](const auto& p) { return p.first < 0; });
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (const int upstream = openTunnel(client); upstream >= 0) {
        pipes.emplace_back(client, upstream);
        std::lock_guard lock(mu_);
        ++tunnels_;
      } else {
        ::close(client);
      }
    }
    for (auto& p : pipes) closePipe(p);
  }

  std::string established_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeRequested_{false};
  std::mutex mu_;
  std::atomic<int> tunnels_{0};
  int tunnelsBeforeRefusal_ = 0;
  std::optional<std::string> refusal_;
  std::thread thread_;
};

// Through a tunnel, a target that does not speak TLS reads the same: the
// first record read is the target's, never the proxy's answer to CONNECT.
TEST_F(APIProcessTest, ATLSConnectionThroughATunnelToAServiceThatIsNotTLS) {
  using when = rawAnswerServer::answerWhen;
  const std::pair<rawAnswerServer::answerWhen, std::string> cases[] = {
      {when::afterFirstBytes, "http: server gave HTTP response to HTTPS client"},
      {when::onConnect, "tls: first record does not look like a TLS handshake"},
  };
  for (const auto& [written, wantErr] : cases) {
    SCOPED_TRACE(wantErr);
    const std::string answer =
        written == when::onConnect ? "SSH-2.0-OpenSSH_9.2p1\r\n" : "HTTP/1.1 400 Bad Request\r\n\r\n";
    rawAnswerServer server(answer, rawAnswerServer::afterAnswer::holdOpen, {}, written);
    tunnellingProxy proxy;
    // 0.0.0.0 is no loopback name, so the proxy rule applies.
    std::string url = server.url();
    url.replace(0, std::string_view("http://127.0.0.1").size(), "https://0.0.0.0");
    RunResult r = run({"api", "/api/v1/x", "--host", url}, std::nullopt, {{"HTTPS_PROXY", proxy.url()}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "fatal: Get \"" + url + "/api/v1/x\": " + wantErr + "\n");
    EXPECT_EQ(proxy.tunnels(), 1);
  }
}

// Through a proxy, the heads' bound counts the proxy's answer to CONNECT
// with the server's heads, as libcurl counts them: a 101 past it fails
// where a 200 does, as the server's answer, and an answer to CONNECT past
// it alone fails on the proxy's leg. No save is touched.
TEST_F(APIProcessTest, AnAnswerToCONNECTCountsTowardTheHeadsBound) {
  struct testCase {
    std::string name;
    std::size_t connectBytes;  // the proxy's answer to CONNECT, in lines under libcurl's 16 KiB
    std::string answer;        // the server's
    std::string wantErr;       // after `fatal: Get "URL": `, with {proxy}; "" for success
    std::string wantSaved;
  };
  const std::string tooLarge = "net/http: server response headers exceeded 307200 bytes; aborted";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
  const testCase cases[] = {
      {"a 200 that fills the bound", 200000, headOfSize(ok, 107200) + "{}", "", "{}"},
      {"a 200 whose blank line crosses the bound", 200000, headOfSize(ok, 107201) + "{}",
       "net/http: HTTP/1.x transport connection broken: " + tooLarge, "earlier answer"},
      {"a 101 whose blank line crosses the bound", 200000, headOfSize(switching, 107201) + "{}",
       "net/http: HTTP/1.x transport connection broken: " + tooLarge, "earlier answer"},
      {"an answer to CONNECT past the bound", 307201, headOfSize(ok, 100) + "{}",
       "proxyconnect tcp: proxy {proxy}: " + tooLarge, "earlier answer"},
  };
  const std::string dir = sandbox.path("out");
  const std::string path = dir + "/answer.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, "earlier answer", 0644);
    rawAnswerServer server(rawAnswerServer::overTLS{}, c.answer);
    tunnellingProxy proxy(headOfSize("HTTP/1.1 200 Connection established\r\n", c.connectBytes, 16000));
    // 0.0.0.0 is no loopback name, so the proxy rule applies.
    const std::string host = "https://0.0.0.0:" + std::to_string(server.port());
    // libcurl reads an answer to CONNECT a byte at a time: one run a case.
    RunResult r = run({"api", "/api/v1/x", "--host", host, "--save", path}, std::nullopt,
                      {{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", server.caCertPath()}});
    EXPECT_EQ(r.exitCode, c.wantErr.empty() ? 0 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr.empty() ? ""
                                       : "fatal: Get \"" + host + "/api/v1/x\": " +
                                             base::replaceAll(c.wantErr, "{proxy}", proxy.url()) + "\n");
    EXPECT_EQ(readFile(path), c.wantSaved);
    EXPECT_EQ(fileMode(path), 0644);
  }
}

class APIThroughATunnelTest : public corviProcessTest {
 protected:
  APIThroughATunnelTest() : corviProcessTest(FakeServer::Scheme::Https) { useToken("tok-123"); }
};

// Pages through one tunnel kept alive: the answer on the reused tunnel is
// read as its own, status included, so an error there fails the run.
TEST_F(APIThroughATunnelTest, AnAnswerOnAReusedTunnelKeepsItsStatus) {
  server.on("GET", "/api/v1/items", [](const Request& r) {
    if (r.query("offset") == "0") return Response{200, "application/json", page("1,2", 100)};
    return jsonResponse(500, "null", "", "internal");
  });
  tunnellingProxy proxy;
  // 0.0.0.0 is no loopback name, so the proxy rule applies; the server's
  // certificate names it.
  std::string host = server.url();
  host.replace(host.find("127.0.0.1"), 9, "0.0.0.0");
  EnvOverrides extra{{"HTTPS_PROXY", proxy.url()}};
  for (const auto& [k, v] : server.tlsEnv()) extra[k] = v;
  auto r = run({"api", "/api/v1/items", "--all", "--host", host}, std::nullopt, extra);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.err.find("server returned HTTP status 500"), std::string::npos) << r.err;
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(proxy.tunnels(), 1);
}

// A proxy's interim answer to CONNECT is its whole answer, as Go reads one,
// though a final 200 follows and the proxy holds the tunnel open behind it:
// the failure names the proxy (its password hidden) and that status, and
// nothing reaches the server.
TEST_F(APIThroughATunnelTest, AnInterimAnswerToCONNECTRefusesTheTunnel) {
  std::string host = server.url();
  host.replace(host.find("127.0.0.1"), 9, "0.0.0.0");
  EnvOverrides extra;
  for (const auto& [k, v] : server.tlsEnv()) extra[k] = v;
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", "100 Continue"},
      {"HTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n", "102 Processing"},
      {"HTTP/1.1 199 Whatever It Is\r\n\r\n", "199 Whatever It Is"},
  };
  for (const auto& [interim, status] : cases) {
    SCOPED_TRACE(status);
    tunnellingProxy proxy(interim + "HTTP/1.1 200 Connection established\r\n\r\n");
    std::string proxyURL = proxy.url();
    extra["HTTPS_PROXY"] = proxyURL.replace(0, 7, "http://u:s3cret@");
    RunResult r = run({"api", "/api/v1/x", "--host", host}, std::nullopt, extra);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fatal: Get \"" + host + "/api/v1/x\": proxyconnect tcp: proxy " +
                         base::replaceAll(proxyURL, "s3cret", "xxxxx") + " answered CONNECT with " + status + "\n");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// A page asked for again on a new connection, after the server closed the
// reused tunnel with the request read, reads and fails as on a first
// connection: the proxy's refusal of the new CONNECT, or its close, names
// the proxy; the server's close of the new tunnel too names the page.
TEST_F(APIThroughATunnelTest, ARequestSentAgainThroughANewTunnelReadsAsOnAFirstConnection) {
  tunnellingProxy proxy;
  server.on("GET", "/api/v1/items", [&proxy](const Request& r) {
    if (r.query("offset") == "0") return Response{200, "application/json", page("1,2", 100)};
    proxy.closeTunnels();  // the request is read; its tunnel goes without an answer
    return Response{200, "application/json", page("3", 0)};
  });
  std::string host = server.url();
  host.replace(host.find("127.0.0.1"), 9, "0.0.0.0");
  EnvOverrides extra{{"HTTPS_PROXY", proxy.url()}};
  for (const auto& [k, v] : server.tlsEnv()) extra[k] = v;
  struct testCase {
    std::string name;
    std::optional<std::string> laterConnects;  // the proxy's answer to a CONNECT past the first; none: a tunnel
    std::string wantErr;  // after `Get "URL": `; "" for whatever a first connection gives
  };
  const std::string named = "proxyconnect tcp: proxy " + proxy.url();
  const testCase cases[] = {
      {"the new CONNECT refused", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       named + " answered CONNECT with 407 Proxy Authentication Required"},
      {"the proxy closes before it answers", "", named + ": unexpected EOF"},
      {"the new tunnel closes before TLS", "HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"the server closes the new tunnel too", std::nullopt, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    proxy.refuseAfter(1, c.laterConnects);
    RunResult again = run({"api", "/api/v1/items", "--all", "--host", host}, std::nullopt, extra);
    ASSERT_GE(server.requestCount(), 2u) << again.err;
    const std::string target = server.requests()[1].target;
    proxy.refuseAfter(0, c.laterConnects);
    RunResult first = run({"api", target, "--host", host}, std::nullopt, extra);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, first.err);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(again.err, "fatal: Get \"" + host + target + "\": " + c.wantErr + "\n");
    }
  }
}

}  // namespace
}  // namespace corvi::testsupport
