// The transfer meter against a slow server: on a terminal its line appears
// after a second, its figures grow and it is gone when the command ends;
// with standard error a pipe, or the meter switched off, every byte is as
// it would be without it. In the background, beside an answer going into a
// pipe, and in a terminal that narrows, the screen ends up as it would
// without it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
// "ESC [ J" clears from the cursor to the end of the screen, "ESC [ n C"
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
      if (raw[end] == 'J') {
        lines[row].resize(std::min(lines[row].size(), column), ' ');
        lines.resize(row + 1);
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

  void expectGrowingMeter(const std::string& shown, const std::string& prefix) {
    const std::vector<double> figures = figuresAfter(shown, prefix);
    ASSERT_GE(figures.size(), 2u) << "no meter drawn for " << prefix << ": " << shown.substr(0, 500);
    for (std::size_t i = 1; i < figures.size(); ++i) EXPECT_GE(figures[i], figures[i - 1]);
    EXPECT_GT(figures.back(), figures.front()) << "the figures never grew";
  }
};

// A 3 MiB backup at 2 MiB/s: the line shows after a second and grows, and
// the terminal ends up showing only the confirmation, as without a meter.
// Switched off (CORVI_NO_PROGRESS, TERM=dumb), or with standard error a
// pipe, nothing of it is written.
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
  };
  for (const auto& c : std::vector<testCase>{{"a terminal", {}, true},
                                             {"CORVI_NO_PROGRESS", {{"CORVI_NO_PROGRESS", "1"}}, false},
                                             {"TERM=dumb", {{"TERM", "dumb"}}, false}}) {
    SCOPED_TRACE(c.name);
    PtySession session(onTerminal(args, c.env));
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
// does a save through standard output; a save into a file has its meter.
TEST_F(progressProcess, NoMeterBesideAnAnswerGoingIntoAPipe) {
  std::string body = "[";
  for (int i = 0; body.size() < 3 * MiB; ++i) body += "\"item-" + std::to_string(i) + "\",";
  body.back() = ']';
  rawAnswerServer slow(answerOf("application/json", body, body.size()), rawAnswerServer::afterAnswer::close,
                       {.bytesPerSecond = 2 * MiB});
  const std::string saved = sandbox.path("saved.json");
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    bool meter;
  };
  for (const auto& c : std::vector<testCase>{
           {"api", {}, false},
           {"api --all", {"--all"}, false},
           {"api --save /dev/stdout", {"--save", "/dev/stdout"}, false},
           {"api --save FILE", {"--save", saved}, true},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"api", "/api/v1/items", "--host", slow.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PtyOptions pty = onTerminal(args);
    pty.stdoutIsTerminal = false;
    PtySession session(pty);
    RunResult r = session.wait();
    EXPECT_EQ(r.exitCode, 0) << r.terminal;
    if (c.meter) {
      expectGrowingMeter(r.terminal, "downloading saved.json");
      EXPECT_EQ(screenLines(r.terminal), std::vector<std::string>{});
    } else {
      EXPECT_EQ(r.terminal, "");
      EXPECT_FALSE(r.out.empty());
    }
  }
}

// A terminal that rewraps its lines when it narrows (tmux): narrowed from
// 80 columns to 30 while the meter is drawn, it ends up showing, scrollback
// included, exactly what it shows after the same run without the meter.
TEST_F(progressProcess, ANarrowedTerminalEndsAsWithoutTheMeter) {
  const std::string tmux = findOnPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
  const std::string body = zipBody(4 * MiB);
  rawAnswerServer slow(answerOf("application/zip", body, body.size()), rawAnswerServer::afterAnswer::close,
                       {.bytesPerSecond = 2 * MiB});
  // The pane's program: lines as a shell session would have them above the
  // command (tmux moves the top rows into its scrollback when a narrower
  // width makes more rows of its lines), the command, and its status once
  // it is done; the pane stays.
  const std::string script = sandbox.path("pane.sh");
  writeFile(script,
            "#!/bin/sh\nfor i in 1 2 3 4; do echo \"earlier line $i\"; done\necho \"$ corvi sites backup\"\n"
            "\"$@\"\necho $? > \"$0.status\"\nread -r _\n",
            0755);
  writeFile(sandbox.path("tmux.conf"), "set -g status off\n");

  auto finalScreen = [&](const EnvOverrides& extra) {
    ProcessSpec spec = corviProcessSpec(
        sandbox, options({"sites", "backup", "s1", "--output", sandbox.path("out.zip"), "--host", slow.url()},
                         std::nullopt, extra));
    auto tmuxRun = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {tmux, "-S", sandbox.path("tmux.sock"), "-f", sandbox.path("tmux.conf")});
      RunResult r = runProgram({.argv = args, .env = spec.env});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      return r.out;
    };
    auto waitFor = [](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return done();
    };
    std::vector<std::string> start{"new-session", "-d", "-x", "80", "-y", "24", script};
    start.insert(start.end(), spec.argv.begin(), spec.argv.end());
    tmuxRun(start);
    const bool meter = !extra.contains("CORVI_NO_PROGRESS");
    const std::string shown = meter ? "downloading out.zip" : "$ corvi";
    EXPECT_TRUE(waitFor([&] { return tmuxRun({"capture-pane", "-p"}).find(shown) != std::string::npos; }));
    tmuxRun({"resize-window", "-x", "30"});
    if (meter) {
      // Drawn again at the new width: too narrow for the direction.
      EXPECT_TRUE(waitFor([&] { return tmuxRun({"capture-pane", "-p"}).find("\nout.zip  ") != std::string::npos; }))
          << tmuxRun({"capture-pane", "-p"});
    }
    EXPECT_TRUE(waitFor([&] { return fileExists(script + ".status"); }));
    // Rows a line filled joined again (-J), blanks at the ends dropped.
    std::vector<std::string> screen;
    std::istringstream rows(tmuxRun({"capture-pane", "-p", "-J", "-S", "-"}));
    for (std::string row; std::getline(rows, row);) screen.push_back(row.erase(row.find_last_not_of(' ') + 1));
    while (!screen.empty() && screen.back().empty()) screen.pop_back();
    tmuxRun({"kill-server"});
    std::remove((script + ".status").c_str());
    return screen;
  };
  const std::vector<std::string> plain = finalScreen({{"CORVI_NO_PROGRESS", "1"}});
  EXPECT_EQ(plain, (std::vector<std::string>{"earlier line 1", "earlier line 2", "earlier line 3", "earlier line 4",
                                              "$ corvi sites backup", "backup saved: " + sandbox.path("out.zip")}));
  EXPECT_EQ(finalScreen({}), plain);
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
