// Test labels: threads
// Callers blocked in requestFrame when the stream ends: stop, close, a new
// start and the camera's destruction wake every one of them with null, and
// the pool is never freed under a caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "support/camera_probe.hpp"
#include "support/memory_seam.hpp"
#include "support/scripted_devices.hpp"

using namespace Kelvora;
using namespace std::chrono;
using Kelvora::Testing::ScriptedDevice;
using Kelvora::Testing::ScriptedTransport;

namespace {

enum class Ending { Stop, Close, Destroy, Restart };

struct WakeCase {
    const char* name;
    bool streaming;  // whether a stream runs when the waiters block, or none ever ran
    Ending ending;
};

// A hang is what this catches: the bound is far above the few milliseconds
// a wake takes, even under ThreadSanitizer on a loaded machine.
constexpr auto kHangDeadline = seconds(10);
constexpr int kWaiters = 2;
constexpr int kRounds = 1000;

std::unique_ptr<KelvoraTOFCamera> gatedCamera() {
    auto cam = std::make_unique<KelvoraTOFCamera>();
    auto t = std::make_unique<ScriptedTransport>();
    t->gated = true;  // no frame is ever let through
    t->gate_timeout = milliseconds(2);
    CameraProbe::openWith(*cam, std::move(t));
    // Small planes: a round's cost is the pool's allocation, not the wake.
    CameraProbe::installDevice(*cam, std::make_unique<ScriptedDevice>(nullptr, FrameSize{2, 16, 48},
                                                                      FrameSize{2, 16, 12}));
    cam->setControl(CameraCtrl::AUTO_FRAME_RATE, 0);
    return cam;
}

int waitingIn(KelvoraTOFCamera& cam) {
    FramePool* pool = CameraProbe::pool(cam);
    std::lock_guard<std::mutex> lock(pool->mutex);
    return pool->waiting;
}

// Ends the process when a round does not finish in time: the blocked threads
// could never be joined.
class Watchdog {
public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }
    void round(const char* what) {
        std::lock_guard<std::mutex> lock(mutex_);
        what_ = what;
        deadline_ = steady_clock::now() + kHangDeadline;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (steady_clock::now() > deadline_) {
                std::fprintf(stderr, "%s: still blocked after %lld s\n", what_,
                             static_cast<long long>(kHangDeadline.count()));
                std::fflush(stderr);
                std::_Exit(1);
            }
            cond_.wait_for(lock, milliseconds(50));
        }
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    const char* what_ = "";
    steady_clock::time_point deadline_ = steady_clock::now() + kHangDeadline;
    std::thread thread_;
};

// Threads that call requestFrame(-1) on the camera of each round and hand
// back what it returned; kept across rounds, so a round costs no thread
// start but the capture thread's.
class Waiters {
public:
    Waiters() {
        for (int i = 0; i < kWaiters; ++i) threads_.emplace_back([this] { run(); });
    }
    ~Waiters() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        cond_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void begin(KelvoraTOFCamera* cam) {
        std::lock_guard<std::mutex> lock(mutex_);
        cam_ = cam;
        results_.clear();
        ++round_;
        cond_.notify_all();
    }
    // What each waiter's requestFrame returned, once all have returned.
    std::vector<KelvoraFrameBuffer*> results() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return results_.size() == threads_.size(); });
        return results_;
    }

private:
    void run() {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cond_.wait(lock, [&] { return quit_ || round_ != seen; });
            if (quit_) return;
            seen = round_;
            KelvoraTOFCamera* cam = cam_;
            lock.unlock();
            KelvoraFrameBuffer* got = cam->requestFrame(-1);
            lock.lock();
            results_.push_back(got);
            cond_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    KelvoraTOFCamera* cam_ = nullptr;
    uint64_t round_ = 0;
    bool quit_ = false;
    std::vector<KelvoraFrameBuffer*> results_;
    std::vector<std::thread> threads_;
};

class WakeTest : public ::testing::TestWithParam<WakeCase> {
protected:
    ScopedSeam seam_{std::make_shared<Testing::MemoryFileSeam>()};
};

}  // namespace

TEST_P(WakeTest, EveryWaiterReturnsNullAndNothingHangs) {
    const WakeCase& c = GetParam();
    Watchdog watchdog;
    Waiters waiters;
    microseconds slowest{0};
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        watchdog.round(c.name);
        std::unique_ptr<KelvoraTOFCamera> cam = gatedCamera();
        // A stopped camera's pool is built as start builds it, without the
        // capture thread a start and stop would cost.
        if (c.streaming) {
            ASSERT_EQ(cam->start(FrameType::RAW), KelvoraSuccess);
        } else {
            ASSERT_EQ(CameraProbe::setOutputType(*cam, FrameType::RAW), KelvoraSuccess);
        }
        waiters.begin(cam.get());
        while (waitingIn(*cam) < kWaiters) std::this_thread::sleep_for(microseconds(100));

        const auto t0 = steady_clock::now();
        TofErrorCode ended = KelvoraSuccess;
        switch (c.ending) {
            case Ending::Stop: ended = cam->stop(); break;
            case Ending::Close: ended = cam->close(); break;
            case Ending::Restart: ended = cam->start(FrameType::DEPTH); break;
            case Ending::Destroy: cam.reset(); break;
        }
        const std::vector<KelvoraFrameBuffer*> got = waiters.results();
        slowest = std::max(slowest, duration_cast<microseconds>(steady_clock::now() - t0));
        EXPECT_EQ(ended, KelvoraSuccess) << "round " << round;
        EXPECT_EQ(got, std::vector<KelvoraFrameBuffer*>(kWaiters, nullptr))
            << "round " << round << ": no frame ever came";
        if (cam && CameraProbe::streaming(*cam)) cam->stop();
    }
    std::printf("%s: slowest return of the ending and its %d waiters in %d rounds: %.1f ms\n",
                c.name, kWaiters, kRounds, slowest.count() / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Endings, WakeTest,
                         ::testing::Values(WakeCase{"StopWhileStreaming", true, Ending::Stop},
                                           WakeCase{"CloseWhileStreaming", true, Ending::Close},
                                           WakeCase{"DestroyWhileStreaming", true, Ending::Destroy},
                                           WakeCase{"CloseWhenStopped", false, Ending::Close},
                                           WakeCase{"DestroyWhenStopped", false, Ending::Destroy},
                                           WakeCase{"StartWhenStopped", false, Ending::Restart}),
                         [](const ::testing::TestParamInfo<WakeCase>& info) {
                             return std::string(info.param.name);
                         });

// A frame queued when the stream stops is still delivered: the wake only
// ends waits that have nothing to take.
TEST(WakeRules, FramesQueuedBeforeTheStopAreStillDelivered) {
    ScopedSeam seam{std::make_shared<Testing::MemoryFileSeam>()};
    auto cam = std::make_unique<KelvoraTOFCamera>();
    auto t = std::make_unique<ScriptedTransport>();
    ScriptedTransport* transport = t.get();
    t->gated = true;
    t->gate_timeout = milliseconds(2);
    CameraProbe::openWith(*cam, std::move(t));
    CameraProbe::installDevice(*cam, std::make_unique<ScriptedDevice>());
    ASSERT_EQ(cam->start(FrameType::RAW), KelvoraSuccess);
    transport->allowFrames(1);
    ASSERT_TRUE(transport->waitFramesRead(1));
    ASSERT_EQ(cam->stop(), KelvoraSuccess);
    KelvoraFrameBuffer* frame = cam->requestFrame(1000);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(cam->releaseFrame(frame), KelvoraSuccess);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(cam->requestFrame(50), nullptr);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(45)) << "a later wait keeps its time-out";
}
