/*
 * Checks how deadlines are inherited, how they expire and how wall-clock times are converted. The
 * tests read the real clock without sleeping, so bounds on the time left are loose.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace corvi::base {
namespace {

using namespace std::chrono;

TEST(Context, BackgroundHasNoDeadline) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx.deadline().has_value());
  EXPECT_FALSE(ctx.remaining().has_value());
  EXPECT_TRUE(ctx.err().ok());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto parent = Context::background().withTimeout(seconds{10});
  auto later = parent.withTimeout(hours{1});
  auto sooner = parent.withTimeout(seconds{1});
  // Asking for an hour changes nothing: the copied deadline is the very same time point.
  EXPECT_EQ(later.deadline(), parent.deadline());
  EXPECT_LT(*sooner.deadline(), *parent.deadline());
  EXPECT_LE(*later.remaining(), seconds{10});
  // Leaves five seconds of slack for a slow machine.
  EXPECT_GT(*later.remaining(), seconds{5});
  EXPECT_TRUE(later.err().ok());
}

TEST(Context, PassedDeadlineReportsTheSentinel) {
  // One case for each way to set a deadline. The second expires at once because err() compares
  // with >=.
  const Context cases[] = {
      Context::background().withTimeout(-seconds{1}),
      Context::background().withDeadline(Context::clock::now()),
      Context::background().withWallDeadline(system_clock::now() - minutes{1}),
  };
  for (const auto& ctx : cases) {
    Error err = ctx.err();
    ASSERT_TRUE(err);
    EXPECT_TRUE(is(err, errDeadlineExceeded()));
    EXPECT_EQ(err.message(), "context deadline exceeded");
    // Exactly zero, since remaining() clamps negative spans.
    EXPECT_EQ(*ctx.remaining(), nanoseconds::zero());
  }
}

TEST(Context, WallDeadlineInTheFuture) {
  auto ctx = Context::background().withWallDeadline(system_clock::now() + minutes{1});
  EXPECT_TRUE(ctx.err().ok());
  EXPECT_GT(*ctx.remaining(), seconds{50});
}

}  // namespace
}  // namespace corvi::base
