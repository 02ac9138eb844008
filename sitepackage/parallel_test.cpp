#include "sitepackage/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace corvi::sitepackage {
namespace {

// Pins the calling thread to `cpus` of the CPUs it may use now; the old
// mask comes back at the end of the scope.
class pinnedThread {
 public:
  explicit pinnedThread(int cpus) {
    ok_ = sched_getaffinity(0, sizeof(old_), &old_) == 0;
    cpu_set_t want;
    CPU_ZERO(&want);
    int taken = 0;
    for (int cpu = 0; ok_ && cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &want);
        ++taken;
      }
    }
    ok_ = ok_ && taken == cpus && sched_setaffinity(0, sizeof(want), &want) == 0;
  }
  ~pinnedThread() {
    if (ok_) sched_setaffinity(0, sizeof(old_), &old_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

TEST(ThreadCountTest, OnePerUsableCPUNotPerCoreOfTheMachine) {
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof(usable), &usable), 0);
  if (CPU_COUNT(&usable) < 3) GTEST_SKIP() << "needs three usable CPUs or more";
  for (int cpus : {1, 2}) {
    pinnedThread pinned(cpus);
    ASSERT_TRUE(pinned.ok()) << cpus;
    EXPECT_EQ(threadCount(0, 1000), static_cast<unsigned>(cpus)) << cpus;
    // Asked for, never capped by the CPUs; capped by the jobs.
    EXPECT_EQ(threadCount(5, 1000), 5u) << cpus;
    EXPECT_EQ(threadCount(0, 1), 1u) << cpus;
  }
}

}  // namespace
}  // namespace corvi::sitepackage
