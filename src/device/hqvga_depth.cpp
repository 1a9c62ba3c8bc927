/*
 * Turns one capture into measurement planes or into a raw image, with both paths decoding words
 * through decodeSample. Plane requests go through computeDepth to a kernel that is picked on first
 * use and kept for the life of the process. That pick takes the front of the list of runnable
 * kernels, and falls back to the scalar loop here when the list is empty. The functions write into
 * the caller's buffers and keep no state between captures.
 */
#include "device/hqvga_depth.hpp"

#include <cmath>
#include <cstring>

#include "device/hqvga_depth_kernels.hpp"
#include "platform/cpu_features.hpp"

namespace Kelvora::hqvga {

namespace {

// Word `index` of the capture; captures come at whatever alignment the
// transport's buffer has.
uint16_t captureWord(const uint8_t* capture, size_t index) {
    uint16_t v;
    std::memcpy(&v, capture + sizeof(uint16_t) * index, sizeof v);
    return v;
}

}  // namespace

void computeDepthReference(const uint8_t* capture, const DepthSettings& settings,
                           const DepthPlanes& out) {
    const PhasePairing pairing = phasePairing(settings.range);
    const float metres_per_radian = metresPerRadian(settings.mod_freq);
    auto sample = [&](int frame, int pixel) {
        return decodeSample(captureWord(capture, static_cast<size_t>(frame) * kPixels + pixel),
                            settings.sample_shift);
    };
    for (int i = 0; i < kPixels; ++i) {
        const int y = sample(pairing.y_plus, i) - sample(pairing.y_minus, i);
        const int x = sample(pairing.x_plus, i) - sample(pairing.x_minus, i);
        float phase =
            static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
        // atan2 gives -pi..pi, so negative angles move up one turn to keep depth non-negative.
        // With y = -16, x = 0 at 37.5 MHz, -pi/2 becomes 3 pi/2, and 4.712 x 0.6366 x 1000 is
        // about 3000 mm.
        if (phase < 0.0f) phase += kTwoPi;
        // The grouping matters: multiplying the two constants first could round differently from
        // the vector kernels.
        out.depth[i] = (phase * metres_per_radian) * kMillimetresPerMetre;
        const double xd = x;
        const double yd = y;
        const float a = static_cast<float>(0.5 * std::sqrt(xd * xd + yd * yd));
        out.amplitude[i] = a;
        out.confidence[i] = a;
    }
}

std::vector<DepthKernel> availableDepthKernels() {
    std::vector<DepthKernel> kernels;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
#endif
#if defined(KELVORA_HQVGA_KERNEL_AVX512)
    // Push order is preference order, since selectedDepthKernel takes the front; a new kernel
    // belongs at its rank by width.
    if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", computeDepthAvx512});
#endif
#if defined(KELVORA_HQVGA_KERNEL_AVX2)
    // Built with fused multiply-add, which every processor with AVX2 in
    // practice has; one without it falls back to SSE2.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        kernels.push_back({"avx2", computeDepthAvx2});
    }
#endif
#if defined(KELVORA_HQVGA_KERNEL_SSE2)
    // SSE2 is part of every x86-64 processor.
    kernels.push_back({"sse2", computeDepthSse2});
#endif
#if defined(KELVORA_HQVGA_KERNEL_NEON)
    if (processorHasNeon()) kernels.push_back({"neon", computeDepthNeon});
#endif
    return kernels;
}

const DepthKernel& selectedDepthKernel() {
    // The static is initialised once, even with concurrent first callers. It holds a copy because
    // the vector dies with the lambda.
    static const DepthKernel selected = [] {
        const std::vector<DepthKernel> kernels = availableDepthKernels();
        return kernels.empty() ? DepthKernel{"reference", computeDepthReference} : kernels.front();
    }();
    return selected;
}

void computeDepth(const uint8_t* capture, const DepthSettings& settings, const DepthPlanes& out) {
    selectedDepthKernel().compute(capture, settings, out);
}

void interleaveRaw(const uint8_t* capture, unsigned sample_shift, int16_t* raw) {
    constexpr size_t kRowBytes = sizeof(uint16_t) * kWidth;
    for (int r = 0; r < kHeight; ++r) {
        for (int k = 0; k < kPhaseFrames; ++k) {
            uint16_t words[kWidth];
            std::memcpy(words, capture + kRowBytes * (static_cast<size_t>(k) * kHeight + r),
                        kRowBytes);
            // Row r = 2 of frame k = 1 is read from word (180 + 2) x 240 = 43 680 and lands in
            // output row 9, at raw + 2160. The caller's buffer must hold kRawHeight x kWidth
            // samples.
            int16_t* dst = raw + static_cast<size_t>(kPhaseFrames * r + k) * kWidth;
            for (int c = 0; c < kWidth; ++c) dst[c] = decodeSample(words[c], sample_shift);
        }
    }
}

}  // namespace Kelvora::hqvga
