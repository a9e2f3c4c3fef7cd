// The I/O pool: when the file system is judged slow, that operations handed to it wait side by
// side, and that a spread over many items does each exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/iopool.hpp"

namespace {

using namespace std::chrono_literals;

struct Judgment : ::testing::Test {
  void SetUp() override { plat::io::judgeSlow(false); }
  void TearDown() override { plat::io::judgeSlow(false); }
};

void operations(int n, std::chrono::microseconds each) {
  for (int i = 0; i < n; ++i) {
    const plat::io::Timed timed;
    if (each.count() > 0) std::this_thread::sleep_for(each);
  }
}

TEST_F(Judgment, FastOperationsNeverMakeItSlow) {
  operations(100000, 0us);
  EXPECT_FALSE(plat::io::slow());
}

// A thread descheduled now and then on a busy machine is no slow file system.
TEST_F(Judgment, AFewLongOperationsAmongFastOnesDoNot) {
  for (int i = 0; i < 40; ++i) {
    operations(1, 2ms);
    operations(2, 0us);
  }
  EXPECT_FALSE(plat::io::slow());
}

TEST_F(Judgment, OperationsThatWaitRoundTripsDoAndItLasts) {
  operations(40, 1ms);
  EXPECT_TRUE(plat::io::slow());
  operations(1000, 0us);
  EXPECT_TRUE(plat::io::slow());
}

// Tasks that can only end once all of them have started: the pool must grow to run them all
// at once, as operations that each wait a round trip must.
TEST(Pool, RunsAsManyTasksAtOnceAsArePosted) {
  constexpr int kTasks = 24;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0, together = 0, ended = 0;
  for (int i = 0; i < kTasks; ++i) {
    plat::io::post([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      if (changed.wait_for(lock, 20s, [&] { return started == kTasks; })) ++together;
      ++ended;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return ended == kTasks; });
  EXPECT_EQ(together, kTasks);
}

TEST_F(Judgment, ASpreadDoesEveryItemOnceOnEitherPath) {
  for (const bool slow : {false, true}) {
    plat::io::judgeSlow(slow);
    for (const std::size_t n : {0u, 1u, 2u, 3u, 127u, 5000u}) {
      std::vector<std::atomic<int>> seen(n);
      std::atomic<bool> scratchShared{false};
      {
        plat::io::Spread spread(n, [&](std::size_t i, std::string& scratch) {
          // Each thread's scratch is its own: what one wrote, no other finds.
          if (!scratch.empty() &&
              scratch != std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())))
            scratchShared = true;
          scratch = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
          ++seen[i];
        });
        // What the caller does meanwhile; the items are all done once finish() returns.
        spread.finish();
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i << (slow ? " slow" : "");
      }
      EXPECT_FALSE(scratchShared);
    }
  }
}

// Items that each wait a round trip: once they show the file system to be slow, the items
// left are shared among many more threads than the processors.
TEST_F(Judgment, ASpreadThatFindsTheFileSystemSlowWidens) {
  std::atomic<int> now{0}, most{0};
  plat::io::Spread(400, [&](std::size_t, std::string&) {
    const int at = ++now;
    int seen = most.load();
    while (at > seen && !most.compare_exchange_weak(seen, at)) {
    }
    std::this_thread::sleep_for(1ms);
    --now;
  }).finish();
  EXPECT_TRUE(plat::io::slow());
  EXPECT_GE(most.load(), 8);
}

}  // namespace
