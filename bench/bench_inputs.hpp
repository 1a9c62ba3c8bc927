// The inputs the benchmarks and the ARM model's harness share: a 240 x 180
// capture of the virtual scene with its output planes, and the V4L2 buffers
// of one capture as each board layout delivers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/hqvga_depth.hpp"
#include "sensor/csi_converters.hpp"
#include "virtual/board/scene.hpp"

namespace Kelvora::bench {

// A capture of the virtual scene with sensor noise, and output planes.
struct DepthFrame {
    std::vector<uint16_t> words = std::vector<uint16_t>(hqvga::kPhaseFrames * hqvga::kPixels);
    std::vector<float> depth = std::vector<float>(hqvga::kPixels);
    std::vector<float> amplitude = std::vector<float>(hqvga::kPixels);
    std::vector<float> confidence = std::vector<float>(hqvga::kPixels);
    std::vector<int16_t> raw = std::vector<int16_t>(hqvga::kRawHeight * hqvga::kWidth);

    DepthFrame() {
        Virtual::SceneOptions scene;
        scene.noise_counts = 4.0;
        Virtual::renderHqvgaCapture(scene, Virtual::kFreq37_5MHz, hqvga::kWidth, hqvga::kHeight, 1,
                                    words.data());
    }
    const uint8_t* capture() const { return reinterpret_cast<const uint8_t*>(words.data()); }
    hqvga::DepthPlanes planes() { return {depth.data(), amplitude.data(), confidence.data()}; }
};

constexpr uint32_t kConverterWidth = 240;
constexpr size_t kSensorFrameBytes = 240 * 180 * 2;  // one sensor frame of 16-bit samples
constexpr size_t kFramesPerCapture = 4;
constexpr size_t kUnpack12RowBytes = 368;  // 240 packed samples, padded to 16 bytes
constexpr size_t kUnpack12BufferBytes = kUnpack12RowBytes * 180;

struct ConverterLayout {
    const char* name;
    FrameConverter convert;
    size_t buffer_bytes;  // one V4L2 buffer
};

// The buffers of one 240 x 180 frame as each board's driver delivers them.
inline const ConverterLayout kConverterLayouts[] = {
    {"unpack12", convertUnpack12, kUnpack12BufferBytes},
    {"rows512", convertRows512, kRows512BufferLength},
    {"blocks960", convertBlocks960, kSensorFrameBytes},
    {"plain", convertPlainCopy, kSensorFrameBytes},
};

// The buffers of one capture, filled with pseudo-random bytes, and room for
// the converted samples.
struct ConverterCapture {
    explicit ConverterCapture(size_t buffer_bytes) : buffers(kFramesPerCapture) {
        uint32_t state = 1;
        for (auto& b : buffers) {
            b.resize(buffer_bytes);
            for (uint8_t& x : b)
                x = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        }
    }
    // One pass of `layout` over the capture, as the capture thread makes it.
    void convert(const ConverterLayout& layout) {
        size_t position = 0;
        for (const auto& b : buffers)
            layout.convert(b.data(), b.size(), out.data(), out.size(), position, kConverterWidth);
    }

    // The copy floor the converters are measured against: the capture's
    // output bytes copied by the C library (vector code on every target).
    void copy() {
        for (size_t k = 0; k < kFramesPerCapture; ++k)
            std::memcpy(out.data() + k * kSensorFrameBytes, buffers[k].data(), kSensorFrameBytes);
    }

    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint8_t> out = std::vector<uint8_t>(kFramesPerCapture * kSensorFrameBytes);
};

// One raw capture of the 640 x 480 sensor at its two-frequency mode (4810
// rows of 640 samples, 6.16 MB) as the Raspberry Pi 5 delivers it: packed
// 12-bit rows of 960 bytes in one buffer.
struct VgaCapture {
    static constexpr uint32_t kWidth = 640;
    static constexpr size_t kRows = 4810;
    static constexpr size_t kSampleBytes = 2 * kWidth * kRows;

    VgaCapture() {
        uint32_t state = 7;
        for (uint8_t& b : packed)
            b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    }
    void convert() {
        size_t position = 0;
        convertUnpack12(packed.data(), packed.size(), out.data(), out.size(), position, kWidth);
    }
    // The floor: the C library's copy of the same output bytes.
    void copy() { std::memcpy(out.data(), samples.data(), out.size()); }

    std::vector<uint8_t> packed = std::vector<uint8_t>(kSampleBytes * 3 / 4);
    std::vector<uint8_t> samples = std::vector<uint8_t>(kSampleBytes);
    std::vector<uint8_t> out = std::vector<uint8_t>(kSampleBytes);
};

}  // namespace Kelvora::bench
