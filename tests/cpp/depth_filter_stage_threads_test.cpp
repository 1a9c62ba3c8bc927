// Test labels: threads
// The camera's opt-in filter stage: frames arrive filtered once a chain is
// set, unfiltered by default and after it is cleared, and the chain can be
// changed from another thread while frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KelvoraDepthFilters.hpp"
#include "support/virtual_board_fixture.hpp"
#include "virtual/board/scene.hpp"

namespace Kelvora {
namespace {

constexpr int kW = 240, kH = 180, kN = kW * kH;

struct Streaming {
    // Mixed pixels along the box's edges, no noise: every frame the same.
    Testing::VirtualCamera v{"raspberry-pi-5,rays=4,fps=100"};
    Streaming() {
        EXPECT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
        EXPECT_EQ(v.camera.start(FrameType::DEPTH), KelvoraSuccess);
    }
    ~Streaming() { v.camera.stop(); }

    // The depth plane of the next frame.
    std::vector<float> depth() {
        KelvoraFrameBuffer* frame = v.camera.requestFrame(2000);
        if (!frame) return {};
        const float* d = static_cast<const float*>(frame->getData(FrameType::DEPTH));
        std::vector<float> copy(d, d + kN);
        v.camera.releaseFrame(frame);
        return copy;
    }
    // Depth of a frame taken after the last change has surely reached the
    // capture thread (frames queued before it are passed over).
    std::vector<float> settled() {
        for (int i = 0; i < 4; ++i) depth();
        return depth();
    }
};

std::vector<uint8_t> mixedPixels() {
    Virtual::SceneOptions scene;
    scene.faults.rays = 4;
    std::vector<uint8_t> mixed(kN);
    Virtual::sceneGroundTruth(scene, kW, kH, nullptr, mixed.data());
    return mixed;
}

DepthFilterChain flyingOnly() {
    DepthFilterChain chain;
    chain.threshold.enabled = true;
    chain.flying.enabled = true;
    return chain;
}

TEST(DepthFilterStage, FramesArriveFilteredOnlyWhileAChainIsSet) {
    Streaming s;
    const std::vector<uint8_t> mixed = mixedPixels();
    const std::vector<float> raw = s.settled();
    ASSERT_EQ(raw.size(), static_cast<size_t>(kN));
    EXPECT_FALSE(s.v.camera.getDepthFilter(nullptr)) << "off by default";

    const DepthFilterChain chain = flyingOnly();
    ASSERT_EQ(s.v.camera.setDepthFilter(&chain), KelvoraSuccess);
    const std::vector<float> filtered = s.settled();
    int mixed_left = 0, changed = 0;
    for (int i = 0; i < kN; ++i) {
        if (mixed[i])
            mixed_left += filtered[i] > 0.0f;
        else
            changed += filtered[i] != raw[i];
    }
    EXPECT_EQ(mixed_left, 0);
    EXPECT_EQ(changed, 0) << "a still, noise-free scene loses no other pixel";
    DepthFilterChain got;
    EXPECT_TRUE(s.v.camera.getDepthFilter(&got));
    EXPECT_TRUE(got.flying.enabled);

    DepthFilterChain wrong = chain;
    wrong.flying.ratio = -1.0f;
    EXPECT_EQ(s.v.camera.setDepthFilter(&wrong), KelvoraInvalidParameter);
    EXPECT_TRUE(s.v.camera.getDepthFilter(&got));
    EXPECT_EQ(got.flying.ratio, chain.flying.ratio) << "a refused chain changes nothing";

    ASSERT_EQ(s.v.camera.setDepthFilter(nullptr), KelvoraSuccess);
    EXPECT_EQ(s.settled(), raw);
}

// A chain set before the stream starts, and one changed back and forth
// from another thread while frames are read.
TEST(DepthFilterStage, ChainChangesWhileStreamingAreSafe) {
    Testing::VirtualCamera v("raspberry-pi-5,rays=4,fps=100");
    const DepthFilterChain chain = DepthFilterChain::defaults();
    ASSERT_EQ(v.camera.setDepthFilter(&chain), KelvoraSuccess);
    ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
    ASSERT_EQ(v.camera.start(FrameType::DEPTH), KelvoraSuccess);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        const DepthFilterChain flying = flyingOnly();
        for (int i = 0; !done.load(); ++i) {
            v.camera.setDepthFilter(i % 3 == 0 ? nullptr : i % 3 == 1 ? &flying : &chain);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int frames = 0;
    for (int i = 0; i < 20; ++i) {
        KelvoraFrameBuffer* frame = v.camera.requestFrame(2000);
        if (!frame) continue;
        ++frames;
        v.camera.releaseFrame(frame);
    }
    done.store(true);
    changer.join();
    v.camera.stop();
    EXPECT_GT(frames, 10);
}

}  // namespace
}  // namespace Kelvora
