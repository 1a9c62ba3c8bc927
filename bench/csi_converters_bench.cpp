// Cost of turning one capture's V4L2 buffers into 16-bit samples, for each
// board layout, beside the copy floor: a plain memcpy of the same output
// bytes. Also each 12-bit unpacking kernel on its own, the scalar reference
// included.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "sensor/csi_converters.hpp"
#include "sensor/csi_unpack12.hpp"

namespace {

using namespace Kelvora;

constexpr uint32_t kWidth = 240;
constexpr size_t kFrameBytes = 240 * 180 * 2;  // one sensor frame of 16-bit samples
constexpr size_t kFramesPerCapture = 4;

struct Layout {
    const char* name;
    FrameConverter convert;
    size_t buffer_bytes;  // one V4L2 buffer
};

// The buffers of one 240 x 180 frame as each board's driver delivers them.
const Layout kLayouts[] = {
    {"unpack12", convertUnpack12, 368 * 180},  // packed rows padded to 16 bytes
    {"rows512", convertRows512, kRows512BufferLength},
    {"blocks960", convertBlocks960, kFrameBytes},
    {"plain", convertPlainCopy, kFrameBytes},
};

struct Capture {
    explicit Capture(size_t buffer_bytes) : buffers(kFramesPerCapture) {
        uint32_t state = 1;
        for (auto& b : buffers) {
            b.resize(buffer_bytes);
            for (uint8_t& x : b)
                x = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        }
    }
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint8_t> out = std::vector<uint8_t>(kFramesPerCapture * kFrameBytes);
};

void finish(benchmark::State& state, const Capture& capture) {
    benchmark::DoNotOptimize(capture.out.data());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture.out.size()));
}

void BM_Converter(benchmark::State& state, Layout layout) {
    Capture capture(layout.buffer_bytes);
    for (auto _ : state) {
        size_t position = 0;
        for (const auto& b : capture.buffers)
            layout.convert(b.data(), b.size(), capture.out.data(), capture.out.size(), position,
                           kWidth);
        benchmark::ClobberMemory();
    }
    finish(state, capture);
}

// The floor every layout is measured against: the capture's output bytes
// copied from buffers of the same size.
void BM_ConverterCopyFloor(benchmark::State& state) {
    Capture capture(kFrameBytes);
    for (auto _ : state) {
        for (size_t k = 0; k < kFramesPerCapture; ++k)
            std::memcpy(capture.out.data() + k * kFrameBytes, capture.buffers[k].data(),
                        kFrameBytes);
        benchmark::ClobberMemory();
    }
    finish(state, capture);
}

// One kernel over the rows of a capture, a call per row.
void BM_Unpack12Kernel(benchmark::State& state, Unpack12Fn unpack) {
    Capture capture(368 * 180);
    for (auto _ : state) {
        uint8_t* out = capture.out.data();
        for (const auto& b : capture.buffers)
            for (size_t row = 0; row < 180; ++row, out += 2 * kWidth)
                unpack(b.data() + 368 * row, b.size() - 368 * row, out, kWidth / 2);
        benchmark::ClobberMemory();
    }
    finish(state, capture);
}

// One whole-frame kernel over a capture, a call per frame, as the converter
// calls it.
void BM_Unpack12Rows(benchmark::State& state, Unpack12RowsFn rows) {
    Capture capture(368 * 180);
    for (auto _ : state) {
        uint8_t* out = capture.out.data();
        for (const auto& b : capture.buffers) {
            rows(b.data(), b.size(), 368, out, kWidth / 2, 180);
            out += kFrameBytes;
        }
        benchmark::ClobberMemory();
    }
    finish(state, capture);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("BM_ConverterCopyFloor", BM_ConverterCopyFloor);
    for (const Layout& layout : kLayouts) {
        benchmark::RegisterBenchmark(("BM_Converter/" + std::string(layout.name)).c_str(),
                                     BM_Converter, layout);
    }
    benchmark::RegisterBenchmark("BM_Unpack12Kernel/reference", BM_Unpack12Kernel,
                                 unpack12Reference);
    for (const Unpack12Kernel& kernel : availableUnpack12Kernels()) {
        benchmark::RegisterBenchmark(("BM_Unpack12Kernel/" + std::string(kernel.name)).c_str(),
                                     BM_Unpack12Kernel, kernel.unpack);
        benchmark::RegisterBenchmark(("BM_Unpack12Rows/" + std::string(kernel.name)).c_str(),
                                     BM_Unpack12Rows, kernel.rows);
    }
    return true;
}();

}  // namespace
