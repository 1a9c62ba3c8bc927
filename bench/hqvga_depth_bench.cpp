// Cost of one 240 x 180 frame: the reference depth, the depth as the model
// computes it, each vector kernel on its own, the raw interleave, and the
// memory floor (the same bytes read and written with no arithmetic).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_inputs.hpp"
#include "device/KelvoraDeviceHQVGA.hpp"
#include "device/hqvga_depth.hpp"

namespace {

using namespace Kelvora;
using hqvga::kPixels;

using Frame = bench::DepthFrame;

// Runs after the timed loop, so nothing here is measured. Both rates cover one frame per
// iteration: the items are pixels, the bytes are the capture read plus three floats written per
// pixel, 12 bytes each.
void finish(benchmark::State& state, Frame& frame) {
    benchmark::DoNotOptimize(frame.depth.data());
    benchmark::ClobberMemory();
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(hqvga::kCaptureBytes +
                                                                      3 * sizeof(float) * kPixels));
}

// Times the path through the model, which is built once outside the loop. Compare it with the bare
// kernels to see what the model's call adds.
void BM_HqvgaDepth(benchmark::State& state) {
    Frame frame;
    KelvoraDeviceHQVGA model(UNKNOWN);
    for (auto _ : state) {
        model.getPhaseImage(frame.capture(), frame.depth.data(), frame.amplitude.data(),
                            frame.confidence.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(hqvga::selectedDepthKernel().name);
    finish(state, frame);
}

// One body serves the reference and each vector kernel: `compute` is bound at registration, and
// all of them run with default-constructed settings.
void BM_HqvgaDepthKernel(benchmark::State& state, hqvga::DepthKernelFn compute) {
    Frame frame;
    const hqvga::DepthSettings settings;
    for (auto _ : state) {
        compute(frame.capture(), settings, frame.planes());
        benchmark::ClobberMemory();
    }
    finish(state, frame);
}

void BM_HqvgaMemoryFloor(benchmark::State& state) {
    Frame frame;
    const uint8_t* capture = frame.capture();
    // One of the capture's four consecutive frames: 2 * 43200 = 86400 bytes, so word k of pixel i
    // lies at k * 86400 + 2 * i.
    constexpr size_t kFrameBytes = sizeof(uint16_t) * kPixels;
    for (auto _ : state) {
        // Each pixel's four words become the bits of its three floats.
        for (int i = 0; i < kPixels; i += 8) {
            // Blocks of eight need no tail loop, as 43200 / 8 = 5400 exactly.
            uint16_t s[4][8];
            for (int k = 0; k < 4; ++k) {
                std::memcpy(s[k], capture + k * kFrameBytes + sizeof(uint16_t) * i, sizeof s[k]);
            }
            uint32_t lo[8], hi[8];
            for (int j = 0; j < 8; ++j) {
                // The cast comes before the shift because a uint16_t promotes to signed int, which
                // a set top bit would overflow. Words 1 and 2 give 0x00020001.
                lo[j] = s[0][j] | static_cast<uint32_t>(s[1][j]) << 16;
                hi[j] = s[2][j] | static_cast<uint32_t>(s[3][j]) << 16;
            }
            std::memcpy(frame.depth.data() + i, lo, sizeof lo);
            std::memcpy(frame.amplitude.data() + i, hi, sizeof hi);
            // `hi` is stored twice so that the floor writes three planes, as many bytes as a depth
            // kernel does.
            std::memcpy(frame.confidence.data() + i, hi, sizeof hi);
        }
        benchmark::ClobberMemory();
    }
    finish(state, frame);
}

void BM_HqvgaRawInterleave(benchmark::State& state) {
    Frame frame;
    KelvoraDeviceHQVGA model(UNKNOWN);
    for (auto _ : state) {
        model.getRawImages(frame.capture(), frame.raw.data());
        benchmark::ClobberMemory();
    }
    // `finish` would count float planes, but the output here is 16-bit samples, so the byte rate
    // is worked out separately.
    state.SetBytesProcessed(
        state.iterations() *
        static_cast<int64_t>(hqvga::kCaptureBytes + sizeof(int16_t) * frame.raw.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever remains is a mistake and ends the run
    // with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RegisterBenchmark("BM_HqvgaDepth_Reference", BM_HqvgaDepthKernel,
                                 hqvga::computeDepthReference);
    benchmark::RegisterBenchmark("BM_HqvgaDepth", BM_HqvgaDepth);
    benchmark::RegisterBenchmark("BM_HqvgaMemoryFloor", BM_HqvgaMemoryFloor);
    benchmark::RegisterBenchmark("BM_HqvgaRawInterleave", BM_HqvgaRawInterleave);
    // One entry per vector kernel this processor runs, to compare them.
    for (const hqvga::DepthKernel& kernel : hqvga::availableDepthKernels()) {
        // The name is built at run time; the temporary string lives until the registration call
        // returns.
        benchmark::RegisterBenchmark(("BM_HqvgaDepthKernel/" + std::string(kernel.name)).c_str(),
                                     BM_HqvgaDepthKernel, kernel.compute);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
