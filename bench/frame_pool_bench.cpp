// Cost of the frame pool's hand-over: a poll with no frame ready, and one
// frame signalled by one thread and claimed by another.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "core/frame_pool.hpp"

namespace {

using namespace Kelvora;

// The pool of a 240 x 180 depth stream: four phase frames a capture.
const CameraInfo kDepthStream = [] {
    CameraInfo info{};
    info.width = 240;
    info.height = 180 * 4;
    info.type = FrameType::DEPTH;
    return info;
}();

// requestFrame(0) on a stream whose next frame has not come yet.
void BM_PoolPollEmpty(benchmark::State& state) {
    FramePool pool(kDepthStream, FrameSize{2, 240, 180});
    for (auto _ : state) benchmark::DoNotOptimize(pool.claimReady(0));
}

// The capture thread's signal and a waiting caller's claim, round trip.
void BM_PoolHandOver(benchmark::State& state) {
    FramePool pool(kDepthStream, FrameSize{2, 240, 180});
    std::atomic<bool> done{false};
    std::thread caller([&] {
        while (!done.load()) {
            if (LinkNode* node = pool.claimReady(100)) pool.nodes->releaseLent(node);
        }
    });
    for (auto _ : state) {
        LinkNode* node = pool.nodes->popFree();
        while (!node) {
            std::this_thread::yield();
            node = pool.nodes->popFree();
        }
        pool.nodes->appendReady(node);
        pool.signalReady();
    }
    done = true;
    pool.wakeWaiters();
    caller.join();
}

BENCHMARK(BM_PoolPollEmpty);
BENCHMARK(BM_PoolHandOver)->UseRealTime();

}  // namespace
