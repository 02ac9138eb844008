/*
 * Checks the error chain and Result: identity against equal text, searches by sentinel and by
 * kind, exit codes found along a chain, and the abort when a failed result is read. codeError
 * stands for a kind defined outside the error module.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvi::base {
namespace {

// Carries both a code and a cause, so one node can be found by as<T>() and still be passed through
// by a search for something deeper.
class codeError final : public ErrorNode {
 public:
  codeError(int code, Error cause) : code_(code), cause_(std::move(cause)) {}
  std::string message() const override { return "code " + std::to_string(code_); }
  const Error* unwrap() const override { return cause_ ? &cause_ : nullptr; }
  std::optional<int> exitCode() const override { return code_; }

 private:
  int code_;
  Error cause_;
};

// The first exit code found along the chain, as the process entry looks it up.
std::optional<int> chainExitCode(const Error& err) {
  for (const Error* e = &err; e != nullptr && *e; e = e->unwrap()) {
    if (auto code = e->node()->exitCode()) return code;
  }
  return std::nullopt;
}

TEST(Error, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(none.unwrap(), nullptr);
  EXPECT_TRUE(is(none, Error()));
  EXPECT_FALSE(is(newError("x"), Error()));
}

TEST(Error, IdentityNotText) {
  Error a = newError("same");
  Error b = newError("same");
  // The copy shares its node with a, which is what makes the two the same error.
  Error copy = a;
  EXPECT_TRUE(is(a, a));
  EXPECT_TRUE(is(copy, a));
  EXPECT_FALSE(is(b, a));
  EXPECT_FALSE(is(Error(), a));
}

TEST(Error, WrapChains) {
  Error sentinel = newError("not found");
  Error mid = wrapError("lookup: not found", sentinel);
  Error top = makeError<codeError>(3, mid);
  // The chain is now outer, top, mid, sentinel.
  Error outer = wrapError("run: code 3", top);

  EXPECT_EQ(outer.message(), "run: code 3");
  EXPECT_TRUE(is(outer, sentinel));
  EXPECT_TRUE(is(outer, mid));
  // The search goes inwards only: top wraps mid, so mid cannot find top.
  EXPECT_FALSE(is(mid, top));
  ASSERT_NE(outer.unwrap(), nullptr);
  EXPECT_EQ(*outer.unwrap(), top);

  const codeError* found = as<codeError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message(), "code 3");
  // mid lies below the codeError, so the kind is not in its chain.
  EXPECT_EQ(as<codeError>(mid), nullptr);
  EXPECT_EQ(as<codeError>(Error()), nullptr);

  EXPECT_EQ(chainExitCode(outer), 3);
  EXPECT_EQ(chainExitCode(mid), std::nullopt);
  // The outermost code wins.
  EXPECT_EQ(chainExitCode(makeError<codeError>(9, outer)), 9);

  // Wrapping no error ends the chain there.
  Error lone = wrapError("text", Error());
  EXPECT_EQ(lone.unwrap(), nullptr);
}

TEST(Error, Result) {
  Result<int> good = 5;
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Error e = newError("bad");
  Result<std::string> bad = e;
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.err(), e);
}

TEST(ErrorDeathTest, ValueOfAFailedResultAborts) {
  // Being const, it sends the next three calls to the const forms; the temporary in the last line
  // takes the rvalue form of value().
  const Result<std::string> bad = newError("no such profile");
  const std::string want = "value of a failed result taken: no such profile";
  EXPECT_DEATH((void)bad.value(), want);
  EXPECT_DEATH((void)*bad, want);
  EXPECT_DEATH((void)bad->size(), want);
  EXPECT_DEATH((void)Result<int>(newError("no such profile")).value(), want);
}

}  // namespace
}  // namespace corvi::base
