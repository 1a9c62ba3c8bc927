// Test labels: threads
// The capture thread's pauses between failed reads: what a failure costs
// when the device is still there and when it is gone, and the stop that
// ends a pause in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/read_back_off.hpp"

using namespace Kelvora;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

TEST(ReadBackOff, OneFailureCostsNoTimeAndRepeatedOnesOfADeviceStillThereOneMillisecond) {
    ReadBackOff back_off;
    for (bool gone : {false, true}) {
        EXPECT_EQ(back_off.afterFailure(gone), 0ms) << "gone " << gone;
        back_off.afterSuccess();
    }
    back_off.afterFailure(false);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(back_off.afterFailure(false), 1ms) << i;
}

// A gone device fails every read at once, for as long as the program runs.
TEST(ReadBackOff, AGoneDeviceIsReadAFewTimesASecondUntilItAnswersAgain) {
    ReadBackOff back_off;
    milliseconds last{0}, waited{0};
    int reads_in_first_second = 0;
    for (int i = 0; i < 1000; ++i) {
        const milliseconds pause = back_off.afterFailure(true);
        ASSERT_GE(pause, last) << "pauses never shrink, failure " << i;
        ASSERT_LE(pause, 500ms) << "a device that answers again is read again soon";
        if (waited < 1s) ++reads_in_first_second;
        waited += pause;
        last = pause;
    }
    EXPECT_GE(last, 100ms);
    EXPECT_LE(reads_in_first_second, 15);

    // The device answers: a failure that is not its absence, or a good read,
    // and the pauses begin again from none.
    EXPECT_LE(back_off.afterFailure(false), 1ms);
    EXPECT_LE(back_off.afterFailure(true), 1ms);
    back_off.afterSuccess();
    EXPECT_EQ(back_off.afterFailure(true), 0ms);
}

// A stop that lands before the pause begins, or while it runs, ends it: a
// pause that missed its wake would last a minute, far past the deadline.
TEST(StopWait, AStopEndsThePauseWhetherItCameFirstOrSecond) {
    constexpr int kRounds = 200;
    const auto deadline = steady_clock::now() + 20s;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> stopped{false};
        StopWait wait(stopped);
        std::thread pausing([&] { wait.pause(1min); });
        if (round % 2) std::this_thread::sleep_for(microseconds(100 * (round % 7)));
        stopped.store(true);
        wait.wake();
        pausing.join();
        ASSERT_LT(steady_clock::now(), deadline) << "round " << round;
    }
}

TEST(StopWait, APauseWithoutAStopRunsItsTime) {
    std::atomic<bool> stopped{false};
    StopWait wait(stopped);
    const auto t0 = steady_clock::now();
    wait.pause(20ms);
    EXPECT_GE(steady_clock::now() - t0, 20ms);
}

}  // namespace
