#include "meeting-helper/audio/pulse_main_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PulseMainLoop, RunReturnsTheCodeGivenToQuitAndRunUntilStopsAtItsLimit) {
  PulseMainLoop loop;
  auto start = Clock::now();
  EXPECT_FALSE(loop.runUntil([] { return false; }, 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  LoopTimer timer(loop.api(), [&] { loop.quit(7); });
  timer.start(1ms);
  EXPECT_EQ(loop.run(), 7);
}

TEST(LoopTimer, RepeatsOnTheLoopsThreadUntilStopped) {
  PulseMainLoop loop;
  int fires = 0;
  bool offThread = false;
  const auto thread = std::this_thread::get_id();
  LoopTimer timer(loop.api(), [&] {
    if (std::this_thread::get_id() != thread) offThread = true;
    ++fires;
  });
  timer.start(10ms, 10ms);
  EXPECT_TRUE(loop.runUntil([&] { return fires == 3; }, 20s));
  timer.stop();
  loop.runUntil([] { return false; }, 50ms);
  EXPECT_EQ(fires, 3);
  EXPECT_FALSE(offThread);

  // Stopped, with a fire already due: it does not run.
  timer.start(1ms);
  std::this_thread::sleep_for(20ms);
  timer.stop();
  loop.runUntil([] { return false; }, 50ms);
  EXPECT_EQ(fires, 3);

  // Once without an interval.
  timer.start(1ms);
  loop.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(fires, 4);
}

TEST(LoopTimer, FiresMissedWhileTheLoopWasBusyAreMergedAndTheGridIsKept) {
  PulseMainLoop loop;
  std::vector<Clock::time_point> fires;
  LoopTimer timer(loop.api(), [&] { fires.push_back(Clock::now()); });
  // The loop is busy for far longer than several intervals before it runs; the timer then
  // fires once for all the deadlines it missed, not once per deadline in a burst.
  timer.start(20ms, 20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(loop.runUntil([&] { return fires.size() >= 3; }, 20s));
  ASSERT_GE(fires.size(), 3u);
  // The first fire comes at once and the third one interval after the next grid point.
  EXPECT_GT(fires[2] - fires[0], 10ms);
}

TEST(DeferredCall, RunsOnceAfterTheCallbackThatScheduledItUnlessCancelled) {
  PulseMainLoop loop;
  std::vector<std::string> order;
  DeferredCall later(loop.api(), [&] { order.push_back("deferred"); });
  LoopTimer timer(loop.api(), [&] {
    later.schedule();
    later.schedule();
    order.push_back("scheduler");
  });
  timer.start(1ms);
  loop.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(order, (std::vector<std::string>{"scheduler", "deferred"}));

  later.schedule();
  later.cancel();
  loop.runUntil([] { return false; }, 50ms);
  EXPECT_EQ(order.size(), 2u);
}

}  // namespace
}  // namespace mirelo
