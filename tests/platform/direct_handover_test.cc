// DirectHandover: calls run on the worker's thread, never beside the front end's `done`, and a
// change is seen with or without a Wake.
#include "platform/direct_handover.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(DirectHandover, RunsTheCallOnTheCallingThreadAndPassesItsException) {
  plat::DirectHandover handover;
  std::thread::id ran_on;
  std::thread worker([&] {
    handover.Synchronize([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_THROW(handover.Synchronize([] { throw std::runtime_error("front end failed"); }),
                 std::runtime_error);
    // A call that hands over again runs that one directly.
    int depth = 0;
    handover.Synchronize([&] { handover.Synchronize([&] { depth = 2; }); });
    EXPECT_EQ(depth, 2);
  });
  worker.join();
}

TEST(DirectHandover, DoneNeverRunsDuringACall) {
  plat::DirectHandover handover;
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<int> overlaps{0}, looks{0};
  std::thread worker([&] {
    // Calls that take most of the time, and Wakes among them, so that `done` is asked often
    // while one could be running.
    for (int i = 0; i < 4000; ++i) {
      handover.Synchronize([&] {
        inside = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
        inside = false;
      });
      if (i % 20 == 0) handover.Wake();
    }
    finished = true;
    handover.Wake();
  });
  handover.ServeUntil([&] {
    ++looks;
    if (inside) ++overlaps;
    return finished.load();
  });
  worker.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GE(looks, 1);
}

TEST(DirectHandover, SeesAChangeWithoutAWake) {
  plat::DirectHandover handover;
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });  // as a signal handler would: no Wake
  handover.ServeUntil([&] { return flag.load(); });
  setter.join();
  SUCCEED();
}

// A stop must not wait for the worker's calls: `urgent` runs again and again while a call holds
// the lock that `done` waits for. The call here ends only once `urgent` has run twice (or after
// 5 s, and the test fails).
TEST(DirectHandover, UrgentRunsWhileACallIsUnderWay) {
  plat::DirectHandover handover;
  std::atomic<bool> in_call{false}, urgent_ran{false}, finished{false}, seen_in_call{false};
  std::thread worker([&] {
    handover.Synchronize([&] {
      in_call = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!urgent_ran.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      seen_in_call = urgent_ran.load();
    });
    finished = true;
    handover.Wake();
  });
  // The call is underway when the front end first looks; `urgent` counts from its second run,
  // which must not wait for the call to end.
  while (!in_call.load()) std::this_thread::yield();
  int runs = 0;
  handover.ServeUntil([&] { return finished.load(); },
                      [&] {
                        if (++runs >= 2) urgent_ran = true;
                      });
  worker.join();
  EXPECT_TRUE(seen_in_call.load());
}

}  // namespace
