// Cost of turning one capture's V4L2 buffers into 16-bit samples, for each
// board layout, beside the copy floor: a plain memcpy of the same output
// bytes. Also each 12-bit unpacking kernel on its own, the scalar reference
// included.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_inputs.hpp"
#include "sensor/csi_unpack12.hpp"

namespace {

using namespace Kelvora;

using bench::ConverterCapture;
using bench::kConverterLayouts;
using bench::kConverterWidth;
using bench::kSensorFrameBytes;
using bench::kUnpack12BufferBytes;
using bench::kUnpack12RowBytes;

void finish(benchmark::State& state, const ConverterCapture& capture) {
    benchmark::DoNotOptimize(capture.out.data());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture.out.size()));
}

void BM_Converter(benchmark::State& state, const bench::ConverterLayout& layout) {
    ConverterCapture capture(layout.buffer_bytes);
    for (auto _ : state) {
        capture.convert(layout);
        benchmark::ClobberMemory();
    }
    finish(state, capture);
}

// The floor every layout is measured against: the capture's output bytes
// copied from buffers of the same size.
void BM_ConverterCopyFloor(benchmark::State& state) {
    ConverterCapture capture(kSensorFrameBytes);
    for (auto _ : state) {
        capture.copy();
        benchmark::ClobberMemory();
    }
    finish(state, capture);
}

// One kernel over the rows of a capture, a call per row.
void BM_Unpack12Kernel(benchmark::State& state, Unpack12Fn unpack) {
    ConverterCapture capture(kUnpack12BufferBytes);
    for (auto _ : state) {
        uint8_t* out = capture.out.data();
        for (const auto& b : capture.buffers)
            for (size_t row = 0; row < 180; ++row, out += 2 * kConverterWidth)
                unpack(b.data() + kUnpack12RowBytes * row, b.size() - kUnpack12RowBytes * row, out,
                       kConverterWidth / 2);
        benchmark::ClobberMemory();
    }
    finish(state, capture);
}

// One whole-frame kernel over a capture, a call per frame, as the converter
// calls it.
void BM_Unpack12Rows(benchmark::State& state, Unpack12RowsFn rows) {
    ConverterCapture capture(kUnpack12BufferBytes);
    for (auto _ : state) {
        uint8_t* out = capture.out.data();
        for (const auto& b : capture.buffers) {
            rows(b.data(), b.size(), kUnpack12RowBytes, out, kConverterWidth / 2, 180);
            out += kSensorFrameBytes;
        }
        benchmark::ClobberMemory();
    }
    finish(state, capture);
}

// A 640 x 480 raw capture unpacked, or its samples copied.
void BM_ConverterVga(benchmark::State& state, bool copy) {
    bench::VgaCapture capture;
    for (auto _ : state) {
        if (copy)
            capture.copy();
        else
            capture.convert();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(capture.out.data());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture.out.size()));
}

const bool registered = [] {
    benchmark::RegisterBenchmark("BM_ConverterVgaCopyFloor", BM_ConverterVga, true);
    benchmark::RegisterBenchmark("BM_ConverterVga/unpack12", BM_ConverterVga, false);
    benchmark::RegisterBenchmark("BM_ConverterCopyFloor", BM_ConverterCopyFloor);
    for (const bench::ConverterLayout& layout : kConverterLayouts) {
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
