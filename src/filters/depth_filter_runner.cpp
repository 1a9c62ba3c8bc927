/*
 * Chooses filter kernels for the running processor, checks a filter chain's parameters and runs
 * the chain over depth frames in place. ChainRun holds the chain, the temporal history that
 * carries over from frame to frame, and a scratch plane; DepthFilterRunner forwards to a ChainRun
 * built with the selected kernels. Within a frame the order is fixed: threshold and temporal, then
 * flying, spatial and fill.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "KelvoraDepthFilters.hpp"
#include "filters/depth_filters.hpp"

namespace Kelvora {

namespace filters {

// The order of the pushes matters: selectedFilterKernels takes the front element, so a wider set
// must be added before a narrower one.
std::vector<const FilterKernels*> availableFilterKernels() {
    std::vector<const FilterKernels*> kernels;
#if defined(__x86_64__) || defined(__i386__)
    // Fills in the processor data that __builtin_cpu_supports reads, which matters if this runs
    // during static initialisation.
    __builtin_cpu_init();
#endif
#if defined(KELVORA_FILTER_KERNEL_AVX512)
    if (__builtin_cpu_supports("avx512f")) kernels.push_back(&avx512::kKernels);
#endif
#if defined(KELVORA_FILTER_KERNEL_AVX2)
    if (__builtin_cpu_supports("avx2")) kernels.push_back(&avx2::kKernels);
#endif
#if defined(KELVORA_FILTER_KERNEL_SSE2)
    // SSE2 is part of every x86-64 processor.
    kernels.push_back(&sse2::kKernels);
#endif
#if defined(KELVORA_FILTER_KERNEL_NEON)
    // Advanced SIMD is part of every arm64 processor.
    kernels.push_back(&neon::kKernels);
#endif
    return kernels;
}

const FilterKernels& selectedFilterKernels() {
    // Initialised once, even with concurrent first calls. The pointer refers to a global kernel
    // table, not into the local vector, so it outlives the lambda.
    static const FilterKernels* selected = [] {
        const std::vector<const FilterKernels*> kernels = availableFilterKernels();
        return kernels.empty() ? &kReferenceKernels : kernels.front();
    }();
    return *selected;
}

}  // namespace filters

DepthFilterChain DepthFilterChain::defaults() {
    DepthFilterChain chain;
    chain.threshold.enabled = true;
    chain.flying.enabled = true;
    chain.temporal.enabled = true;
    return chain;
}

bool DepthFilterChain::any() const {
    return threshold.enabled || flying.enabled || spatial.enabled || temporal.enabled ||
           fill.enabled;
}

namespace {

// One rule per parameter: the range it must lie in.
struct Bound {
    const char* name;
    float value;
    float lo, hi;
    bool open_below;  // lo itself refused
};

}  // namespace

// Checks the ranges of disabled filters too, and stops at the first value out of range. `error`
// may be null and is written only on failure.
bool validDepthFilterChain(const DepthFilterChain& c, std::string* error) {
    const Bound bounds[] = {
        {"threshold min_amplitude", c.threshold.min_amplitude, 0.0f, 1e9f, false},
        {"threshold min_depth_mm", c.threshold.min_depth_mm, 0.0f, 1e6f, false},
        {"threshold max_depth_mm", c.threshold.max_depth_mm, 0.0f, 1e6f, false},
        {"threshold min_confidence", c.threshold.min_confidence, 0.0f, 1.0f, false},
        {"flying ratio", c.flying.ratio, 0.0f, 10.0f, true},
        {"spatial ratio", c.spatial.ratio, 0.0f, 10.0f, true},
        {"temporal alpha", c.temporal.alpha, 0.0f, 1.0f, true},
        {"temporal ratio", c.temporal.ratio, 0.0f, 10.0f, true},
        {"temporal persistence", static_cast<float>(c.temporal.persistence), 0.0f, 255.0f, false},
    };
    for (const Bound& b : bounds) {
        // The comparisons are negated so that NaN, which fails every comparison, is refused. An
        // alpha of 0 is refused because !(0 > 0) holds, while a min_amplitude of 0 passes because
        // !(0 >= 0) does not.
        const bool low = b.open_below ? !(b.value > b.lo) : !(b.value >= b.lo);
        if (low || !(b.value <= b.hi)) {
            if (error) {
                char line[160];
                std::snprintf(line, sizeof line, "%s must be %s %g %s %g, not %g", b.name,
                              b.open_below ? "above" : "from", static_cast<double>(b.lo),
                              b.open_below ? "and at most" : "to", static_cast<double>(b.hi),
                              static_cast<double>(b.value));
                *error = line;
            }
            return false;
        }
    }
    // Bounds that leave no depth to keep would empty every frame without a word.
    const float low = c.threshold.min_depth_mm, high = c.threshold.max_depth_mm;
    // A maximum of 0 means no upper bound, so 500 with 0 passes while 500 with 300 is refused.
    // Equal bounds pass, since both ends are inclusive.
    if (c.threshold.enabled && high > 0.0f && low > high) {
        if (error) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "threshold min_depth_mm %g is above threshold max_depth_mm %g: no "
                          "pixel would be kept",
                          static_cast<double>(low), static_cast<double>(high));
            *error = line;
        }
        return false;
    }
    return true;
}

namespace filters {

// Copies the chain but keeps only the address of `kernels`, which must outlive this object.
ChainRun::ChainRun(const DepthFilterChain& chain, int width, int height,
                   const FilterKernels& kernels)
    : chain_(chain), width_(width), height_(height), kernels_(&kernels) {
    // Widened before multiplying, so the product is not computed in int.
    const size_t pixels = static_cast<size_t>(width) * height;
    // The neighbourhood filters that run as passes of their own write here.
    if ((chain.flying.enabled && !fused()) || chain.spatial.enabled || chain.fill.enabled)
        scratch_.resize(pixels);
    if (chain.temporal.enabled) {
        // A history of 0 reads as no history, so a pixel's first valid depth passes through
        // unsmoothed.
        history_.assign(pixels, 0.0f);
        missing_.assign(pixels, 0.0f);
    }
}

// Both refusals come before any kernel runs, so a refused frame leaves its planes and the history
// untouched.
bool ChainRun::apply(float* depth, const float* amplitude, float* confidence) {
    const DepthFilterChain& c = chain_;
    const bool by_confidence = c.threshold.enabled && c.threshold.min_confidence > 0.0f;
    if (c.threshold.enabled && !amplitude) return false;
    if (by_confidence && !confidence) return false;
    const FilterKernels& k = *kernels_;
    // The neighbourhood filters go back and forth between the frame's plane
    // and the scratch plane; the result ends in the frame's.
    float* current = depth;
    // Null or unused when no pass needs it: the passes below that write here are the ones for
    // which the constructor sized the plane.
    float* other = scratch_.data();
    // The threshold and the temporal filter, both per pixel, share one pass,
    // and the flying filter joins it when it follows them.
    const Planes planes{current, amplitude, confidence, width_, height_};
    const ThresholdFilter* threshold = c.threshold.enabled ? &c.threshold : nullptr;
    const TemporalHistory history{history_.data(), missing_.data()};
    if (fused())
        k.temporal_flying(planes, threshold, history, c.temporal, c.flying.ratio);
    else if (c.temporal.enabled)
        k.temporal(planes, threshold, history, c.temporal);
    else if (threshold)
        k.threshold(planes, *threshold);
    // The fused pass has already left its result in `depth`, so it needs no swap. Each separate
    // pass swaps afterwards, so `current` holds the latest result and input and output stay
    // distinct.
    if (c.flying.enabled && !fused()) {
        k.flying(current, other, confidence, width_, height_, c.flying.ratio);
        std::swap(current, other);
    }
    if (c.spatial.enabled) {
        k.spatial(current, other, width_, height_, c.spatial.ratio);
        std::swap(current, other);
    }
    // Fill is not given the confidence plane, so a pixel rejected earlier and filled here keeps
    // confidence 0.
    if (c.fill.enabled) {
        k.fill(current, other, width_, height_);
        std::swap(current, other);
    }
    // Copies only after an odd number of swaps: spatial alone ends in scratch, while spatial and
    // fill together end back in `depth`.
    if (current != depth)
        std::memcpy(depth, current, sizeof(float) * static_cast<size_t>(width_) * height_);
    return true;
}

// Returns to the constructor's starting state, so the next frame is treated as the first. Without
// the temporal filter both vectors are empty and this does nothing. Scratch needs no clearing, as
// a pass writes it before it is read.
void ChainRun::reset() {
    std::fill(history_.begin(), history_.end(), 0.0f);
    std::fill(missing_.begin(), missing_.end(), 0.0f);
}

}  // namespace filters

struct DepthFilterRunner::State {
    filters::ChainRun run;
};

// The kernels count pixels in int, so width times height must fit in one. The selected kernels
// have static lifetime, as ChainRun's stored pointer requires.
DepthFilterRunner::DepthFilterRunner(const DepthFilterChain& chain, uint32_t width, uint32_t height)
    : state_(new State{filters::ChainRun(chain, static_cast<int>(width), static_cast<int>(height),
                                         filters::selectedFilterKernels())}) {}

DepthFilterRunner::~DepthFilterRunner() = default;

bool DepthFilterRunner::apply(float* depth, const float* amplitude, float* confidence) {
    return state_->run.apply(depth, amplitude, confidence);
}

void DepthFilterRunner::reset() {
    state_->run.reset();
}

// Refers to the copy held by the run, so the reference is valid only as long as that state.
const DepthFilterChain& DepthFilterRunner::chain() const {
    return state_->run.chain();
}

uint32_t DepthFilterRunner::width() const {
    return static_cast<uint32_t>(state_->run.width());
}

uint32_t DepthFilterRunner::height() const {
    return static_cast<uint32_t>(state_->run.height());
}

}  // namespace Kelvora
