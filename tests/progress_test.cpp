// The transfer meter against a slow server: on a terminal its line appears
// after a second, its figures grow and it is gone when the command ends;
// with standard error a pipe, or the meter switched off, every byte is as
// it would be without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/pty_runner.h"
#include "tests/support/raw_server.h"

namespace corvi::testsupport {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

std::string answerOf(const std::string& contentType, const std::string& body, std::size_t declared) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(declared) +
         "\r\n\r\n" + body;
}

// What a terminal shows once the program is done: a carriage return goes
// back to the line's start, a line feed ends the line, any other byte is
// written over what stands there. Blanks at a line's end are not seen.
std::vector<std::string> screenLines(const std::string& raw) {
  std::vector<std::string> lines{""};
  std::size_t column = 0;
  for (char c : raw) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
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
    PtyOptions pty = corviPtyOptions(sandbox, options(args, std::nullopt, vars));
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
  std::string body(3 * MiB, 'z');
  body.replace(0, 2, "PK");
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

}  // namespace
}  // namespace corvi::testsupport
