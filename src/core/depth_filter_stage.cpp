/*
 * One mutex guards the chain, the frame size and the runner, so each frame is filtered wholly by
 * the old settings or wholly by the new; set and prepare may come in either order, the later one
 * building from what the earlier stored.
 */
#include "core/depth_filter_stage.hpp"

#include <utility>

namespace Kelvora {

void DepthFilterStage::set(const DepthFilterChain& chain) {
    // The runner is built outside the lock for the size streaming now; a
    // stream started meanwhile with another size means building it again.
    while (true) {
        uint32_t width = 0, height = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            width = width_;
            height = height_;
        }
        std::unique_ptr<DepthFilterRunner> runner;
        // Before the first prepare the size is 0 x 0: the chain is stored without a runner, and
        // prepare builds it.
        if (chain.any() && width > 0 && height > 0)
            runner = std::make_unique<DepthFilterRunner>(chain, width, height);
        std::lock_guard<std::mutex> lock(mutex_);
        if (width != width_ || height != height_) continue;
        chain_ = chain;
        on_ = chain.any();
        // The old runner moves into a local declared before the lock, so it is freed after the
        // mutex is released.
        std::swap(runner_, runner);
        return;
    }
}

bool DepthFilterStage::get(DepthFilterChain* chain) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *chain = chain_;
    return on_;
}

void DepthFilterStage::prepare(uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
    runner_.reset();
    if (on_ && width > 0 && height > 0)
        runner_ = std::make_unique<DepthFilterRunner>(chain_, width, height);
}

void DepthFilterStage::apply(float* depth, const float* amplitude, float* confidence) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a chain set but no runner, the frame stays unchanged.
    if (on_ && runner_) runner_->apply(depth, amplitude, confidence);
}

}  // namespace Kelvora
