// The camera's opt-in filter stage: the depth filters a stream's frames pass
// through on the capture thread, after the depth computation and before the
// frame is queued. Off until a chain is set; the caller may set or clear it
// at any time, while a stream runs too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "KelvoraDepthFilters.hpp"

namespace Kelvora {

class DepthFilterStage {
public:
    // The chain later frames pass through (one without a filter enabled
    // turns the stage off). The runner for a running stream is built here,
    // on the caller's thread, so the capture thread never allocates.
    void set(const DepthFilterChain& chain);
    bool get(DepthFilterChain* chain) const;

    // At a stream's start: frames of width x height, a fresh history.
    void prepare(uint32_t width, uint32_t height);
    // On the capture thread: filters one frame in place when a chain is set.
    void apply(float* depth, const float* amplitude, float* confidence);

private:
    mutable std::mutex mutex_;
    DepthFilterChain chain_;
    bool on_ = false;
    uint32_t width_ = 0, height_ = 0;
    std::unique_ptr<DepthFilterRunner> runner_;
};

}  // namespace Kelvora
