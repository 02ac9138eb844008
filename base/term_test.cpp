/*
 * Drives the terminal functions over a pseudo-terminal, with pipes standing for descriptors that
 * are no terminal. A password read blocks the test's thread, so a second thread types on the
 * master side once it sees echo go off on the slave. Each test then joins that thread before it
 * checks the result.
 */
#include "base/term.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace corvi::base {
namespace {

// A pseudo-terminal pair without libutil.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // An early return leaves slave_ at -1, so ok() is false and the destructor closes only what
    // was opened.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name) slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }

  bool echoOn() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Types `input` once the reader has switched echo off.
  std::thread typeWhenQuiet(std::string input) const {
    // The thread uses this object's descriptors through `this`, so it must be joined before the
    // Pty goes away.
    return std::thread([this, input] {
      // The wait is bounded: if echo never goes off, the input is typed after five seconds anyway.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (echoOn() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      (void)!::write(master_, input.data(), input.size());
    });
  }
  // Whatever the terminal echoed back so far.
  std::string echoed() const {
    std::string text;
    // Without O_NONBLOCK the last read would wait for more output instead of ending the loop.
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::fcntl(master_, F_SETFL, flags);
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(Term, IsTerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(isTerminal(p[0]));
  EXPECT_FALSE(isTerminal(-1));
  Pty pty;
  ASSERT_TRUE(pty.ok());
  EXPECT_TRUE(isTerminal(pty.slave()));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Term, ReadPasswordWithoutEchoAndRestoresMode) {
  struct Case {
    const char* typed;
    const char* want;
  };
  // In "pa\bss" the '\b' takes back the 'a', which leaves "pss". In "with blank\r\n" ICRNL has
  // already made the '\r' a '\n', so the line ends there.
  const Case cases[] = {
      {"s3cret\n", "s3cret"},
      {"pa\bss\n", "pss"},
      {"with blank\r\n", "with blank"},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // Were echo off from the start, the typist would not wait for the reader.
    ASSERT_TRUE(pty.echoOn());
    std::thread typist = pty.typeWhenQuiet(c.typed);
    auto got = readPasswordNoEcho(pty.slave());
    // Joined before the assertion, since a failed ASSERT returns and destroying a joinable thread
    // ends the process.
    typist.join();
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(pty.echoOn()) << "mode restored";
    EXPECT_EQ(pty.echoed(), "") << "nothing echoed for " << c.want;
  }
}

TEST(Term, ReadPasswordEndOfInput) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &t), 0);
  // The end-of-file character, typed on an empty line in canonical mode, makes read return 0.
  std::thread typist = pty.typeWhenQuiet(std::string(1, static_cast<char>(t.c_cc[VEOF])));
  auto got = readPasswordNoEcho(pty.slave());
  typist.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.err(), errEndOfInput()));
  EXPECT_TRUE(pty.echoOn());
}

TEST(Term, ReadPasswordNeedsTerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto got = readPasswordNoEcho(p[0]);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().message(), "inappropriate ioctl for device");
}

TEST(Term, TerminalSize) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(pty.master(), TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(terminalSize(pty.slave()), std::make_pair(100, 30));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(terminalSize(p[0]), std::nullopt);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace corvi::base
