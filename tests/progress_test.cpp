// The transfer meter against a slow server: on a terminal its line appears
// after a second, its figures grow and it is gone when the command ends;
// with standard error a pipe, or the meter switched off, every byte is as
// it would be without it. In the background (a job of the shell's, or of a
// script's), beside an answer going into a pipe, in a window dragged
// narrower, in one narrowed once the meter is gone (after Ctrl-C too) and
// with names whose vowel signs take columns of their own, the screen ends
// up as it would without it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"
#include "tests/support/raw_server.h"

namespace corvi::testsupport {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// An archive's bytes as a backup takes them: "PK" first.
std::string zipBody(std::size_t size) {
  std::string body(size, 'z');
  body.replace(0, 2, "PK");
  return body;
}

std::string answerOf(const std::string& contentType, const std::string& body, std::size_t declared) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(declared) +
         "\r\n\r\n" + body;
}

// What a terminal `columns` wide shows once the program is done: a
// carriage return goes back to the line's start, a line feed ends the line,
// "ESC [ K" clears from the cursor to the end of its line, "ESC [ J" to
// the end of the screen, "ESC [ n C"
// moves the cursor n columns to the right, text that
// reaches past the last column goes on at the next line's start, and any
// other byte is written over what stands there. Blanks at a line's end are
// not seen.
std::vector<std::string> screenLines(const std::string& raw, std::size_t columns = 80) {
  std::vector<std::string> lines{""};
  std::size_t row = 0, column = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (++row == lines.size()) lines.emplace_back();
      column = 0;
    } else if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      std::size_t end = i + 2, n = 0;
      for (; end < raw.size() && std::isdigit(static_cast<unsigned char>(raw[end])); ++end) n = n * 10 + (raw[end] - '0');
      if (end == raw.size()) break;
      if (raw[end] == 'J' || raw[end] == 'K') {
        lines[row].resize(std::min(lines[row].size(), column), ' ');
        if (raw[end] == 'J') lines.resize(row + 1);
      } else if (raw[end] == 'C') {
        column = std::min(column + std::max<std::size_t>(n, 1), columns - 1);
      }
      i = end;
    } else {
      if (column == columns) {
        if (++row == lines.size()) lines.emplace_back();
        column = 0;
      }
      std::string& line = lines[row];
      if (column >= line.size()) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  for (auto& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The bytes done of every meter line drawn for `prefix` ("downloading
// out.zip"), in order.
std::vector<double> figuresAfter(const std::string& raw, const std::string& prefix) {
  std::vector<double> done;
  for (std::size_t at = raw.find(prefix); at != std::string::npos; at = raw.find(prefix, at + 1)) {
    const char* figure = raw.c_str() + at + prefix.size() + 2;
    char* unit = nullptr;
    double value = std::strtod(figure, &unit);
    const std::string_view rest(unit);
    if (rest.starts_with(" KiB")) value *= 1024;
    if (rest.starts_with(" MiB")) value *= 1024 * 1024;
    done.push_back(value);
  }
  return done;
}

// Waits, polling, until `done` holds; false after `limit`.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A tmux server of the test's own (its socket in the sandbox, no status
// line), a terminal that re-wraps its lines on a resize, as desktop
// terminals do; each session runs one program.
class tmuxServer {
 public:
  tmuxServer(const Sandbox& sandbox, std::string tmux, std::vector<std::string> env)
      : tmux_(std::move(tmux)), socket_(sandbox.path("tmux.sock")), conf_(sandbox.path("tmux.conf")),
        env_(std::move(env)) {
    writeFile(conf_, "set -g status off\n");
  }
  ~tmuxServer() { run({"kill-server"}, false); }
  tmuxServer(const tmuxServer&) = delete;
  tmuxServer& operator=(const tmuxServer&) = delete;

  std::string run(std::vector<std::string> args, bool check = true) {
    args.insert(args.begin(), {tmux_, "-S", socket_, "-f", conf_});
    RunResult r = runProgram({.argv = args, .env = env_});
    if (check) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    return r.out;
  }
  // A session `name`, `columns` wide and 24 rows high, running `argv`
  // with `env` added to the server's environment.
  void start(const std::string& name, int columns, const EnvOverrides& env, const std::vector<std::string>& argv) {
    std::vector<std::string> args{"new-session", "-d", "-s", name, "-x", std::to_string(columns), "-y", "24"};
    for (const auto& [key, value] : env) {
      if (value) args.insert(args.end(), {"-e", key + "=" + *value});
    }
    args.insert(args.end(), argv.begin(), argv.end());
    run(args);
  }
  // Everything the session's program writes to its terminal from now on,
  // raw, into the file at `path`.
  void record(const std::string& name, const std::string& cat, const std::string& path) {
    run({"pipe-pane", "-t", name, "-o", cat + " > '" + path + "'"});
  }
  void resize(const std::string& name, int columns) {
    run({"resize-window", "-t", name, "-x", std::to_string(columns)});
  }
  std::string screen(const std::string& name) { return run({"capture-pane", "-p", "-t", name}); }
  // The screen with its scrollback, the rows a line filled joined again
  // and blanks at the ends dropped.
  std::vector<std::string> history(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream rows(run({"capture-pane", "-p", "-J", "-S", "-", "-t", name}));
    for (std::string row; std::getline(rows, row);) lines.push_back(row.erase(row.find_last_not_of(' ') + 1));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // The screen with its scrollback, row by row as the terminal holds them:
  // a row that is blank only where a line left cells behind counts.
  std::vector<std::string> rows(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream rows(run({"capture-pane", "-p", "-S", "-", "-t", name}));
    for (std::string row; std::getline(rows, row);) lines.push_back(row);
    return lines;
  }
  void sendKeys(const std::string& name, const std::string& keys) { run({"send-keys", "-t", name, keys}); }

 private:
  std::string tmux_;
  std::string socket_;
  std::string conf_;
  std::vector<std::string> env_;
};

// Whether a pane's program wrote its status line into `path`.
bool statusWritten(const std::string& path) { return readFile(path).value_or("").ends_with("\n"); }

// Text only a meter line holds.
bool holdsMeterText(std::string_view text) {
  return text.find("MiB") != std::string_view::npos || text.find("KiB") != std::string_view::npos ||
         text.find("downloading") != std::string_view::npos;
}

struct progressProcess : corviProcessTest {
  progressProcess() { useToken("tok"); }

  PtyOptions onTerminal(const std::vector<std::string>& args, const EnvOverrides& extra = {}) {
    EnvOverrides vars{{"NO_COLOR", "1"}, {"LANG", "C.UTF-8"}};
    vars.insert(extra.begin(), extra.end());
    // Standard input an empty pipe: /dev/null there would make corvi a
    // script's background job, which draws no meter.
    PtyOptions pty = corviPtyOptions(sandbox, options(args, std::string(), vars));
    pty.stdinIsTerminal = false;
    return pty;
  }

  // A pane's program: lines as a shell session would have them above the
  // command (tmux moves the top rows into its scrollback when a narrower
  // width makes more rows of its lines), the command, and its status, into
  // the file named first, once it is done; the pane stays, also after a
  // Ctrl-C. On the top row: the screen cleared, as `clear` does, just
  // before the command.
  std::string paneScript(bool onTopRow = false) {
    const std::string script = sandbox.path(onTopRow ? "pane-top.sh" : "pane.sh");
    if (!fileExists(script)) {
      writeFile(script,
                std::string("#!/bin/sh\nstatus=$1\nshift\ntrap : INT\nfor i in 1 2 3 4; do echo \"earlier line $i\"; done\n") +
                    (onTopRow ? "printf '\\033[H\\033[2J'\n" : "echo \"$ corvi sites backup\"\n") +
                    "\"$@\"\necho $? > \"$status\"\nread -r _\n",
                0755);
    }
    return script;
  }

  // A directory of the sandbox for one pane, named as its session.
  std::string paneDir(const std::string& session) {
    const std::string dir = sandbox.path(session);
    makeDirs(dir, 0700);
    return dir;
  }

  // A server for one pane alone: `body` at 2 MiB/s, unless told slower.
  static std::unique_ptr<rawAnswerServer> slowServer(const std::string& contentType, const std::string& body,
                                                     std::size_t bytesPerSecond = 2 * MiB) {
    return std::make_unique<rawAnswerServer>(answerOf(contentType, body, body.size()),
                                             rawAnswerServer::afterAnswer::close,
                                             rawAnswerPacing{.bytesPerSecond = bytesPerSecond});
  }

  void expectGrowingMeter(const std::string& shown, const std::string& prefix) {
    const std::vector<double> figures = figuresAfter(shown, prefix);
    ASSERT_GE(figures.size(), 2u) << "no meter drawn for " << prefix << ": " << shown.substr(0, 500);
    for (std::size_t i = 1; i < figures.size(); ++i) EXPECT_GE(figures[i], figures[i - 1]);
    EXPECT_GT(figures.back(), figures.front()) << "the figures never grew";
  }
};

// A 3 MiB backup at 2 MiB/s: the line shows after a second and grows, and
// the terminal ends up showing only the confirmation, as without a meter.
// Switched off (CORVI_NO_PROGRESS, TERM=dumb), started as a script's
// background job, or with standard error a pipe, nothing of it is written.
TEST_F(progressProcess, ADownloadShowsAMeterOnlyOnATerminal) {
  const std::string body = zipBody(3 * MiB);
  rawAnswerServer slow(answerOf("application/zip", body, body.size()), rawAnswerServer::afterAnswer::close,
                       {.bytesPerSecond = 2 * MiB});
  const std::string out = sandbox.path("out.zip");
  const std::vector<std::string> args{"sites", "backup", "s1", "--output", out, "--host", slow.url()};
  const std::string confirmation = "backup saved: " + out;

  struct testCase {
    std::string name;
    EnvOverrides env;
    bool meter;
    // Started as a shell starts a script's job in the background.
    bool interruptIgnored = false;
    bool inputFromDevNull = false;
  };
  for (const auto& c : std::vector<testCase>{{"a terminal", {}, true},
                                             {"CORVI_NO_PROGRESS", {{"CORVI_NO_PROGRESS", "1"}}, false},
                                             {"TERM=dumb", {{"TERM", "dumb"}}, false},
                                             {"SIGINT ignored", {}, false, true, false},
                                             {"input from /dev/null", {}, false, false, true}}) {
    SCOPED_TRACE(c.name);
    PtyOptions pty = onTerminal(args, c.env);
    pty.ignoreInterrupt = c.interruptIgnored;
    if (c.inputFromDevNull) pty.stdinData.reset();
    PtySession session(pty);
    RunResult r = session.wait();
    EXPECT_EQ(r.exitCode, 0) << r.terminal;
    EXPECT_EQ(readFile(out), body);
    if (c.meter) {
      expectGrowingMeter(r.terminal, "downloading out.zip");
      EXPECT_NE(r.terminal.find(" / 3.0 MiB  "), std::string::npos) << "no total: " << r.terminal.substr(0, 500);
    } else {
      EXPECT_EQ(r.terminal, confirmation + "\r\n");
    }
    EXPECT_EQ(screenLines(r.terminal), std::vector<std::string>{confirmation});
  }

  RunResult piped = run(args);
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.out, confirmation + "\n");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(readFile(out), body);
}

// A 12 MiB restore read by the server at 6 MiB/s: the upload's line grows,
// and the summary that follows stands on clean lines; through pipes the
// output is exactly the summary.
TEST_F(progressProcess, AnUploadShowsAMeterOnlyOnATerminal) {
  const std::string archive = sandbox.path("site-backup.zip");
  writeFile(archive, std::string(12 * MiB, 'u'), 0600);
  const std::string answer = R"({"meta":{"status":200},"data":{"plan":[]}})";
  rawAnswerServer slow(answerOf("application/json", answer, answer.size()), rawAnswerServer::afterAnswer::close,
                       {.bytesPerSecond = 6 * MiB});
  const std::vector<std::string> args{"sites", "restore", "s1", "--input", archive, "--host", slow.url()};

  RunResult piped = run(args);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_NE(piped.out.find("Bytes: " + std::to_string(answer.size()) + "\n"), std::string::npos) << piped.out;

  PtySession session(onTerminal(args));
  RunResult r = session.wait();
  EXPECT_EQ(r.exitCode, 0) << r.terminal;
  expectGrowingMeter(r.terminal, "uploading site-backup.zip");
  std::vector<std::string> want;
  for (std::size_t at = 0; at < piped.out.size();) {
    const std::size_t end = piped.out.find('\n', at);
    want.push_back(piped.out.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(screenLines(r.terminal), want);
}

// A download that breaks off after a second and a half: the error starts
// at the start of a clean line, nothing of the meter beside it.
TEST_F(progressProcess, AFailureMidTransferStartsOnACleanLine) {
  const std::string part(2 * MiB, 'z');
  rawAnswerServer broken(answerOf("application/zip", part, 3 * MiB), rawAnswerServer::afterAnswer::close,
                         {.bytesPerSecond = 3 * MiB / 2});
  const std::string out = sandbox.path("out.zip");
  PtySession session(onTerminal({"sites", "backup", "s1", "--output", out, "--host", broken.url()}));
  RunResult r = session.wait();
  EXPECT_EQ(r.exitCode, 1) << r.terminal;
  expectGrowingMeter(r.terminal, "downloading out.zip");
  const std::vector<std::string> lines = screenLines(r.terminal);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("fatal: ")) << lines.front();
  for (const auto& line : lines) EXPECT_EQ(line.find("MiB"), std::string::npos) << line;
  EXPECT_FALSE(readFile(out).has_value()) << "a broken download is never saved";
}

// Started in the background (its process group not the one the terminal
// serves), a backup draws nothing: no line over the shell's prompt, no
// stop on SIGTTOU. Its confirmation goes to a pipe, so the terminal shows
// all that standard error had.
TEST_F(progressProcess, ABackgroundJobDrawsNothing) {
  const std::string body = zipBody(3 * MiB);
  rawAnswerServer slow(answerOf("application/zip", body, body.size()), rawAnswerServer::afterAnswer::close,
                       {.bytesPerSecond = 2 * MiB});
  const std::string out = sandbox.path("out.zip");
  PtyOptions pty = onTerminal({"sites", "backup", "s1", "--output", out, "--host", slow.url()});
  pty.stdoutIsTerminal = false;
  pty.foreground = false;
  PtySession session(pty);
  RunResult r = session.wait();
  EXPECT_EQ(r.exitCode, 0) << r.terminal;
  EXPECT_EQ(r.out, "backup saved: " + out + "\n");
  EXPECT_EQ(r.terminal, "");
  EXPECT_EQ(readFile(out), body);
}

// The answer on its way into a pipe, whose reader may write to the same
// terminal at any moment: `api` and `api --all` draw nothing, and neither
// does a save through standard output; a save into a file has its meter,
// named by the file, also where standard output is redirected into it.
TEST_F(progressProcess, NoMeterBesideAnAnswerGoingIntoAPipe) {
  std::string body = "[";
  for (int i = 0; body.size() < 3 * MiB; ++i) body += "\"item-" + std::to_string(i) + "\",";
  body.back() = ']';
  rawAnswerServer slow(answerOf("application/json", body, body.size()), rawAnswerServer::afterAnswer::close,
                       {.bytesPerSecond = 2 * MiB});
  const std::string saved = sandbox.path("saved.json");
  const std::string redirected = sandbox.path("answer.bin");
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    std::string meter;  // the name it shows; empty: none
    std::string stdoutFile = "";
  };
  for (const auto& c : std::vector<testCase>{
           {"api", {}, ""},
           {"api --all", {"--all"}, ""},
           {"api --save /dev/stdout", {"--save", "/dev/stdout"}, ""},
           {"api --save FILE", {"--save", saved}, "saved.json"},
           {"api > FILE: named by the file", {}, "answer.bin", redirected},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"api", "/api/v1/items", "--host", slow.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PtyOptions pty = onTerminal(args);
    pty.stdoutIsTerminal = false;
    pty.stdoutPath = c.stdoutFile;
    PtySession session(pty);
    RunResult r = session.wait();
    EXPECT_EQ(r.exitCode, 0) << r.terminal;
    if (!c.stdoutFile.empty()) {
      EXPECT_EQ(readFile(c.stdoutFile), body);
    }
    if (!c.meter.empty()) {
      expectGrowingMeter(r.terminal, "downloading " + c.meter);
      EXPECT_EQ(screenLines(r.terminal), std::vector<std::string>{});
    } else {
      EXPECT_EQ(r.terminal, "");
      EXPECT_FALSE(r.out.empty());
    }
  }
}

// A window dragged narrower, one column every 50 ms from 80 to 40, in a
// terminal that re-wraps its lines (tmux): the line goes at the first
// change and comes back only once the width has held, so the screen and
// its scrollback end up as after the same run without the meter.
TEST_F(progressProcess, AWindowDraggedNarrowerEndsAsWithoutTheMeter) {
  const std::string tmux = findOnPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
  const std::string body = zipBody(12 * MiB);
  const std::string answer = answerOf("application/zip", body, body.size());
  rawAnswerServer slow(answer, rawAnswerServer::afterAnswer::close, {.bytesPerSecond = 5 * MiB / 2});
  rawAnswerServer fast(answer);
  const std::string out = sandbox.path("out.zip");
  const std::string status = sandbox.path("status");
  const ProcessSpec base = corviProcessSpec(sandbox, options({}));
  tmuxServer panes(sandbox, tmux, base.env);
  auto start = [&](const std::string& name, const rawAnswerServer& server, const EnvOverrides& env) {
    std::remove(status.c_str());
    std::vector<std::string> argv{paneScript(), status};
    const ProcessSpec spec =
        corviProcessSpec(sandbox, options({"sites", "backup", "s1", "--output", out, "--host", server.url()}));
    argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
    panes.start(name, 80, env, argv);
  };
  auto finish = [&](const std::string& name) {
    EXPECT_TRUE(waitFor([&] { return statusWritten(status); }));
    EXPECT_EQ(readFile(status), "0\n");
    EXPECT_EQ(readFile(out), body);
    return panes.history(name);
  };

  // Without the meter, narrowed once it is done.
  start("plain", fast, {{"CORVI_NO_PROGRESS", "1"}});
  EXPECT_TRUE(waitFor([&] { return statusWritten(status); }));
  panes.resize("plain", 40);
  const std::vector<std::string> plain = finish("plain");
  EXPECT_EQ(plain, (std::vector<std::string>{"earlier line 1", "earlier line 2", "earlier line 3", "earlier line 4",
                                              "$ corvi sites backup", "backup saved: " + out}));

  start("meter", slow, {});
  ASSERT_TRUE(waitFor([&] { return panes.screen("meter").find("downloading out.zip") != std::string::npos; }));
  const auto dragStart = std::chrono::steady_clock::now();
  for (int columns = 79; columns >= 40; --columns) {
    panes.resize("meter", columns);
    std::this_thread::sleep_until(dragStart + (80 - columns) * std::chrono::milliseconds(50));
  }
  // Drawn again once the width has held, unless the transfer ended first
  // (a slow drag on a loaded machine).
  const auto dragEnd = std::chrono::steady_clock::now();
  bool redrawn = false;
  waitFor([&] { return (redrawn = holdsMeterText(panes.screen("meter"))) || statusWritten(status); });
  if (!redrawn) {
    EXPECT_LT(std::chrono::steady_clock::now() - dragEnd, std::chrono::seconds(1))
        << "no meter drawn again after the drag";
  }
  EXPECT_EQ(finish("meter"), plain);
}

// A save (`api --save`, which prints nothing after it) in a 120-column
// window, after earlier output and on the top row of a cleared screen, run
// to its end or stopped by Ctrl-C (the terminal's "^C" stays), then the
// window narrowed to 40 columns: the screen and its scrollback hold the
// same rows, row for row, as after the same run without the meter. No
// blank row comes back from the meter's cells, and the erase on the top
// row moved nothing into the scrollback.
TEST_F(progressProcess, ANarrowingAfterTheMeterBringsNothingBack) {
  const std::string tmux = findOnPath("tmux");
  const std::string cat = findOnPath("cat");
  if (tmux.empty() || cat.empty()) GTEST_SKIP() << "tmux or cat is not installed";
  const std::string body(4 * MiB, 'z');
  struct pane {
    std::string session;
    bool onTopRow;
    bool interrupted;
    bool meter;
    std::string dir{};
    std::unique_ptr<rawAnswerServer> server{};
  };
  std::vector<pane> panes;
  for (bool onTopRow : {false, true}) {
    for (bool interrupted : {false, true}) {
      for (bool meter : {true, false}) {
        panes.push_back({std::string(onTopRow ? "top" : "after") + (interrupted ? "-ctrlc" : "") +
                             (meter ? "-meter" : "-plain"),
                         onTopRow, interrupted, meter});
      }
    }
  }
  const ProcessSpec base = corviProcessSpec(sandbox, options({}));
  tmuxServer tmuxPanes(sandbox, tmux, base.env);
  // All at once, each against a slow server of its own: 2 seconds, or until Ctrl-C.
  for (pane& p : panes) {
    p.dir = paneDir(p.session);
    // A run that Ctrl-C stops lasts until it comes, however slow the
    // machine is to show the meter.
    p.server = slowServer("application/octet-stream", body, p.interrupted ? MiB / 8 : 2 * MiB);
    std::vector<std::string> argv{paneScript(p.onTopRow), p.dir + "/status"};
    const ProcessSpec spec = corviProcessSpec(
        sandbox, options({"api", "/api/v1/items", "--save", p.dir + "/out.bin", "--host", p.server->url()}));
    argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
    EnvOverrides env;
    if (!p.meter) env["CORVI_NO_PROGRESS"] = "1";
    tmuxPanes.start(p.session, 120, env, argv);
    tmuxPanes.record(p.session, cat, p.dir + "/terminal.raw");
  }
  // Ctrl-C once the meter shows, in its pane and in the one without it.
  for (bool onTopRow : {false, true}) {
    const std::string session = onTopRow ? "top-ctrlc" : "after-ctrlc";
    EXPECT_TRUE(waitFor([&] { return holdsMeterText(tmuxPanes.screen(session + "-meter")); })) << session;
    tmuxPanes.sendKeys(session + "-meter", "C-c");
    tmuxPanes.sendKeys(session + "-plain", "C-c");
  }
  EXPECT_TRUE(waitFor([&] {
    return std::all_of(panes.begin(), panes.end(), [](const pane& p) { return statusWritten(p.dir + "/status"); });
  }));
  for (pane& p : panes) {
    SCOPED_TRACE(p.session);
    EXPECT_EQ(readFile(p.dir + "/status"), p.interrupted ? "130\n" : "0\n");
    EXPECT_EQ(readFile(p.dir + "/out.bin"), p.interrupted ? std::nullopt : std::optional<std::string>(body));
    EXPECT_EQ(holdsMeterText(readFile(p.dir + "/terminal.raw").value_or("")), p.meter);
    tmuxPanes.resize(p.session, 40);
  }
  std::map<std::string, std::vector<std::string>> shown;
  for (pane& p : panes) shown[p.session] = tmuxPanes.rows(p.session);
  for (const pane& p : panes) {
    if (!p.meter) continue;
    SCOPED_TRACE(p.session);
    const std::vector<std::string>& rows = shown.at(p.session);
    EXPECT_EQ(rows, shown.at(p.session.substr(0, p.session.size() - 6) + "-plain"));
    if (p.interrupted) {
      EXPECT_NE(std::find(rows.begin(), rows.end(), "^C"), rows.end());
    }
  }
}

// Names whose vowel signs take a column each (Devanagari, Bengali), in
// windows 30 to 80 columns wide: the line never wraps, so the screen and
// its scrollback end up as after the same run without the meter.
TEST_F(progressProcess, IndicNamesLeaveTheScreenAsWithoutTheMeter) {
  const std::string tmux = findOnPath("tmux");
  const std::string cat = findOnPath("cat");
  if (tmux.empty() || cat.empty()) GTEST_SKIP() << "tmux or cat is not installed";
  const std::string body = zipBody(3 * MiB);
  const std::vector<std::string> names{
      "\u0935\u093e\u0930\u094d\u0937\u093f\u0915_\u0930\u093f\u092a\u094b\u0930\u094d\u091f_\u0968\u0966\u0968\u096c_"
      "\u092c\u0948\u0915\u0905\u092a_\u0926\u093f\u0938\u0902\u092c\u0930_\u0905\u0902\u0924\u093f\u092e_"
      "\u0938\u0902\u0938\u094d\u0915\u0930\u0923.zip",
      "\u09b8\u09be\u09aa\u09cd\u09a4\u09be\u09b9\u09bf\u0995_\u09aa\u09cd\u09b0\u09a4\u09bf\u09ac\u09c7\u09a6\u09a8_"
      "\u09ac\u09cd\u09af\u09be\u0995\u0986\u09aa_\u09a1\u09bf\u09b8\u09c7\u09ae\u09cd\u09ac\u09b0.zip",
  };
  struct pane {
    std::string session;
    int columns;
    std::string dir;
    std::string out;
    std::unique_ptr<rawAnswerServer> server;
  };
  std::vector<pane> cases;
  for (std::size_t n = 0; n < names.size(); ++n) {
    for (int columns : {30, 40, 60, 80}) {
      const std::string session = "n" + std::to_string(n) + "w" + std::to_string(columns);
      const std::string dir = paneDir(session);
      cases.push_back({session, columns, dir, dir + "/" + names[n], slowServer("application/zip", body)});
    }
  }
  const ProcessSpec base = corviProcessSpec(sandbox, options({}));
  tmuxServer panes(sandbox, tmux, base.env);
  rawAnswerServer fast(answerOf("application/zip", body, body.size()));
  // All at once, each with its own slow server, then all again without
  // the meter, at once; each pane's screen and scrollback, by session.
  auto runAll = [&](const std::string& prefix, const EnvOverrides& env) {
    const bool meter = env.empty();
    for (const pane& c : cases) {
      std::remove((c.out).c_str());
      std::vector<std::string> argv{paneScript(), c.dir + "/status"};
      const ProcessSpec spec = corviProcessSpec(
          sandbox, options({"sites", "backup", "s1", "--output", c.out, "--host", (meter ? *c.server : fast).url()}));
      argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
      std::remove((c.dir + "/status").c_str());
      panes.start(prefix + c.session, c.columns, env, argv);
      panes.record(prefix + c.session, cat, c.dir + "/" + prefix + ".raw");
    }
    EXPECT_TRUE(waitFor([&] {
      return std::all_of(cases.begin(), cases.end(), [](const pane& c) { return statusWritten(c.dir + "/status"); });
    }));
    std::map<std::string, std::vector<std::string>> screens;
    for (const pane& c : cases) {
      EXPECT_EQ(readFile(c.dir + "/status"), "0\n") << c.session;
      EXPECT_EQ(readFile(c.out), body) << c.session;
      screens[c.session] = panes.history(prefix + c.session);
      EXPECT_EQ(holdsMeterText(readFile(c.dir + "/" + prefix + ".raw").value_or("")), meter) << c.session;
    }
    return screens;
  };
  const auto withMeter = runAll("m", {});
  const auto plain = runAll("p", {{"CORVI_NO_PROGRESS", "1"}});
  for (const pane& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(withMeter.at(c.session), plain.at(c.session));
    EXPECT_EQ(plain.at(c.session).back(), "backup saved: " + c.out);
  }
}

// A script's job in the background (`cmd &`, `( cmd ) &`, run by bash and
// by dash) shares the terminal's foreground with the script, which goes on
// printing: no meter text ever shows, and the file is whole.
TEST_F(progressProcess, AScriptsBackgroundJobDrawsNothing) {
  const std::string tmux = findOnPath("tmux");
  const std::string sleep = findOnPath("sleep");
  const std::string cat = findOnPath("cat");
  if (tmux.empty() || sleep.empty() || cat.empty()) GTEST_SKIP() << "tmux, sleep or cat is not installed";
  std::string body = "[";
  for (int i = 0; body.size() < 4 * MiB; ++i) body += "\"item-" + std::to_string(i) + "\",";
  body.back() = ']';
  struct job {
    std::string session;
    std::string shell;
    std::string start;  // how the script starts corvi, its argv as "$@"
    std::string dir{};
    std::unique_ptr<rawAnswerServer> server{};
  };
  std::vector<job> jobs;
  for (const std::string shell : {"bash", "dash"}) {
    const std::string path = findOnPath(shell);
    if (path.empty()) {
      ADD_FAILURE() << shell << " is not installed";
      continue;
    }
    jobs.push_back({shell + "-plain", path, "\"$@\" &"});
    jobs.push_back({shell + "-subshell", path, "( \"$@\" ) &"});
  }
  const ProcessSpec base = corviProcessSpec(sandbox, options({}));
  tmuxServer panes(sandbox, tmux, base.env);
  for (job& j : jobs) {
    j.dir = paneDir(j.session);
    j.server = slowServer("application/json", body);
    const std::string script = j.dir + "/script.sh";
    writeFile(script,
              "status=$1\nshift\n" + j.start + "\ni=1\nwhile [ $i -le 14 ]; do echo \"step $i of the script\"; " +
                  sleep + " 0.2; i=$((i+1)); done\nwait\necho \"script done\"\necho 0 > \"$status\"\nread -r _\n",
              0644);
    const ProcessSpec spec = corviProcessSpec(
        sandbox, options({"api", "/api/v1/items", "--save", j.dir + "/saved.json", "--host", j.server->url()}));
    std::vector<std::string> argv{j.shell, script, j.dir + "/status"};
    argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
    panes.start(j.session, 80, {}, argv);
    panes.record(j.session, cat, j.dir + "/terminal.raw");
  }
  EXPECT_TRUE(waitFor([&] {
    return std::all_of(jobs.begin(), jobs.end(), [](const job& j) { return statusWritten(j.dir + "/status"); });
  }));
  for (const job& j : jobs) {
    SCOPED_TRACE(j.session);
    const std::string raw = readFile(j.dir + "/terminal.raw").value_or("");
    EXPECT_NE(raw.find("step 14 of the script"), std::string::npos) << "nothing recorded";
    EXPECT_FALSE(holdsMeterText(raw)) << raw;
    const std::vector<std::string> lines = panes.history(j.session);
    for (const auto& line : lines) EXPECT_FALSE(holdsMeterText(line)) << line;
    for (int i = 1; i <= 14; ++i) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "step " + std::to_string(i) + " of the script"), lines.end())
          << "step " << i;
    }
    EXPECT_EQ(readFile(j.dir + "/saved.json"), body);
  }
}

// Ctrl-C mid-transfer: the line goes, the terminal's own "^C" stays, as
// without the meter, and the process ends by the signal.
TEST_F(progressProcess, CtrlCLeavesTheTerminalsEchoAndNothingOfTheMeter) {
  const std::string body = zipBody(3 * MiB);
  rawAnswerServer slow(answerOf("application/zip", body, body.size()), rawAnswerServer::afterAnswer::close,
                       {.bytesPerSecond = MiB});
  PtyOptions pty = onTerminal({"sites", "backup", "s1", "--output", sandbox.path("out.zip"), "--host", slow.url()});
  pty.stdinIsTerminal = true;
  PtySession session(pty);
  ASSERT_TRUE(session.expect("downloading out.zip"));
  session.send("\x03");
  RunResult r = session.wait();
  EXPECT_EQ(r.termSignal, SIGINT) << r.terminal;
  EXPECT_EQ(screenLines(r.terminal), std::vector<std::string>{"^C"});
  EXPECT_FALSE(readFile(sandbox.path("out.zip")).has_value());
}

}  // namespace
}  // namespace corvi::testsupport
