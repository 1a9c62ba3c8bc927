// What the depth filters cost and what they buy, on the virtual scene with
// every fault on (light falling with distance, ambient light, shot noise,
// mixed pixels): for each filter alone and for the default chain, the time
// per 240 x 180 and 640 x 480 frame beside the depth computation's (the
// library's kernel at 240 x 180, the depth SDK stand-in's decoding at
// 640 x 480), and against the scene's ground truth the RMS depth error over
// the valid pixels, the share of mixed pixels left valid and the share of
// the other pixels lost. Each figure is the mean over the frames after the
// first three (the temporal filter's start); times are medians.
//
//   kelvora_filter_bench [--frames N] [--repeats R] [--dump DIR]
//
// Then the default chain at 240 x 180 with each set of filter kernels the
// processor runs, beside the depth kernel of the same instruction set.
//
// --dump writes the unfiltered frames and their ground truth for the
// OpenCV anchors (bench/filter_anchors.py), which print their rows in the
// same table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KelvoraDepthFilters.hpp"
#include "device/hqvga_depth.hpp"
#include "filters/depth_filters.hpp"
#include "support/scene_frame.hpp"
#include "virtual/board/vga_render.hpp"
#include "virtual/si4c/vga_depth_decoder.hpp"

namespace {

using namespace Kelvora;
using Clock = std::chrono::steady_clock;

// The scene of the figures; docs/filters.md quotes them.
constexpr const char* kScene = "pc,falloff=on,ambient=50,shot=0.5,rays=4";
constexpr int kWarmUp = 3;
constexpr float kVgaMinConfidence = 0.01f;

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Stream {
    const char* name;
    int width, height;
    std::vector<Testing::SceneFrame> frames;
    double depth_us;  // the depth computation per frame
};

Stream hqvgaStream(const Virtual::SceneOptions& scene, int count) {
    Stream s{"240 x 180", hqvga::kWidth, hqvga::kHeight, {}, 0.0};
    std::vector<double> times;
    std::vector<uint16_t> words(4 * hqvga::kPixels);
    std::vector<float> d(hqvga::kPixels), a(hqvga::kPixels), c(hqvga::kPixels);
    for (int f = 0; f < count; ++f) {
        s.frames.push_back(Testing::measureScene(scene, static_cast<uint64_t>(f)));
        Virtual::renderHqvgaCapture(scene, Virtual::kFreq37_5MHz, s.width, s.height,
                                    static_cast<uint64_t>(f), words.data());
        for (int r = 0; r < 20; ++r) {
            const auto t0 = Clock::now();
            hqvga::computeDepth(reinterpret_cast<const uint8_t*>(words.data()), {},
                                {d.data(), a.data(), c.data()});
            times.push_back(microseconds(Clock::now() - t0));
        }
    }
    s.depth_us = median(times);
    return s;
}

// The 640 x 480 sensor in dual-frequency mode, decoded as the depth SDK
// stand-in decodes it.
Stream vgaStream(const Virtual::SceneOptions& scene, int count) {
    constexpr int kW = 640, kH = 480, kSubFrames = 10;
    Stream s{"640 x 480", kW, kH, {}, 0.0};
    const size_t n = static_cast<size_t>(kW) * kH;
    std::vector<uint16_t> capture(static_cast<size_t>(kW) * (kH + 1) * kSubFrames);
    std::vector<double> times;
    for (int f = 0; f < count; ++f) {
        Virtual::renderVgaCapture(scene, kW, kH, true, static_cast<uint64_t>(f), capture.data());
        Testing::SceneFrame frame{std::vector<float>(n), std::vector<float>(n),
                                  std::vector<float>(n), std::vector<float>(n),
                                  std::vector<uint8_t>(n)};
        for (int r = 0; r < 5; ++r) {
            const auto t0 = Clock::now();
            Virtual::decodeVgaCapture(capture.data(), kW, kH, true, frame.depth.data(),
                                      frame.amplitude.data(), frame.confidence.data());
            times.push_back(microseconds(Clock::now() - t0));
        }
        Virtual::sceneGroundTruth(scene, kW, kH, frame.truth.data(), frame.mixed.data());
        s.frames.push_back(std::move(frame));
    }
    s.depth_us = median(times);
    return s;
}

struct Row {
    const char* name;
    DepthFilterChain chain;
};

std::vector<Row> rows(const Stream& s) {
    DepthFilterChain threshold, flying, spatial, temporal, fill;
    threshold.threshold.enabled = true;
    // The 640 x 480 stand-in's amplitude is in sample counts, not the 240 x
    // 180 kernel's units.
    if (s.width == 640) threshold.threshold.min_amplitude = 20.0f;
    flying = threshold;
    flying.flying.enabled = true;
    spatial.spatial.enabled = true;
    temporal.temporal.enabled = true;
    fill = flying;
    fill.fill.enabled = true;
    DepthFilterChain defaults = DepthFilterChain::defaults();
    defaults.threshold = threshold.threshold;
    DepthFilterChain smoothed = defaults;
    smoothed.spatial.enabled = true;
    std::vector<Row> list = {{"none", {}},
                             {"threshold", threshold},
                             {"threshold+flying", flying},
                             {"spatial", spatial},
                             {"temporal", temporal},
                             {"threshold+flying+fill", fill},
                             {"default chain", defaults},
                             {"default chain+spatial", smoothed}};
    // The 640 x 480 depth SDK gives a pixel whose two frequencies disagree
    // (a mixed pixel) confidence 0: its chain (docs/filters.md) bounds it.
    if (s.width == 640) {
        DepthFilterChain vga = defaults;
        vga.threshold.min_confidence = kVgaMinConfidence;
        list.push_back({"default+confidence", vga});
    }
    return list;
}

void printRow(const Stream& s, const Row& row, int repeats) {
    const size_t n = static_cast<size_t>(s.width) * s.height;
    // The planes as the depth computation leaves them: all three just
    // written, in cache.
    std::vector<float> depth(n), amplitude(n), confidence(n);
    std::vector<double> times;
    double rms = 0, left = 0, lost = 0;
    int measured = 0;
    for (int r = 0; r < repeats; ++r) {
        DepthFilterRunner run(row.chain, static_cast<uint32_t>(s.width),
                              static_cast<uint32_t>(s.height));
        for (size_t f = 0; f < s.frames.size(); ++f) {
            const Testing::SceneFrame& frame = s.frames[f];
            std::memcpy(depth.data(), frame.depth.data(), n * sizeof(float));
            std::memcpy(amplitude.data(), frame.amplitude.data(), n * sizeof(float));
            std::memcpy(confidence.data(), frame.confidence.data(), n * sizeof(float));
            const auto t0 = Clock::now();
            if (row.chain.any()) run.apply(depth.data(), amplitude.data(), confidence.data());
            times.push_back(microseconds(Clock::now() - t0));
            if (r == 0 && static_cast<int>(f) >= kWarmUp) {
                const Testing::DepthQuality q = Testing::depthQuality(frame, depth);
                rms += q.rms_mm;
                left += q.mixed_left;
                lost += q.good_lost;
                ++measured;
            }
        }
    }
    const double us = row.chain.any() ? median(times) : 0.0;
    std::printf("%-10s %-24s %9.1f %8.2f %9.1f %8.1f %8.2f\n", s.name, row.name, us,
                us / s.depth_us, rms / measured, 100.0 * left / measured, 100.0 * lost / measured);
}

// The default chain with each set of filter kernels this processor runs,
// beside the depth computation with the kernel of the same instruction set:
// what a processor without the widest set pays.
void printKernelSets(const Stream& s, int repeats) {
    const size_t n = static_cast<size_t>(s.width) * s.height;
    std::vector<uint16_t> words(4 * hqvga::kPixels);
    Virtual::renderHqvgaCapture(Testing::sceneFromText(kScene), Virtual::kFreq37_5MHz, s.width,
                                s.height, 0, words.data());
    std::vector<float> depth(n), amplitude(n), confidence(n);
    DepthFilterChain chain;
    for (const Row& row : rows(s))
        if (std::strcmp(row.name, "default chain") == 0) chain = row.chain;
    for (const hqvga::DepthKernel& kernel : hqvga::availableDepthKernels()) {
        const filters::FilterKernels* set = nullptr;
        for (const filters::FilterKernels* k : filters::availableFilterKernels())
            if (std::strcmp(k->name, kernel.name) == 0) set = k;
        if (!set) continue;
        std::vector<double> depth_times, chain_times;
        for (int r = 0; r < 100; ++r) {
            const auto t0 = Clock::now();
            kernel.compute(reinterpret_cast<const uint8_t*>(words.data()), {},
                           {depth.data(), amplitude.data(), confidence.data()});
            depth_times.push_back(microseconds(Clock::now() - t0));
        }
        for (int r = 0; r < repeats; ++r) {
            filters::ChainRun run(chain, s.width, s.height, *set);
            for (const Testing::SceneFrame& frame : s.frames) {
                std::memcpy(depth.data(), frame.depth.data(), n * sizeof(float));
                std::memcpy(amplitude.data(), frame.amplitude.data(), n * sizeof(float));
                std::memcpy(confidence.data(), frame.confidence.data(), n * sizeof(float));
                const auto t0 = Clock::now();
                run.apply(depth.data(), amplitude.data(), confidence.data());
                chain_times.push_back(microseconds(Clock::now() - t0));
            }
        }
        const double depth_us = median(depth_times), chain_us = median(chain_times);
        std::printf("%-10s %-8s depth computation %6.1f us, default chain %6.1f us: %.2f x depth\n",
                    s.name, set->name, depth_us, chain_us, chain_us / depth_us);
    }
}

bool dump(const Stream& s, const std::string& dir) {
    const std::string path =
        dir + "/frames_" + std::to_string(s.width) + "x" + std::to_string(s.height) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Per frame: depth, amplitude, confidence, truth (float32), mixed (uint8).
    bool ok = true;
    for (const Testing::SceneFrame& frame : s.frames) {
        for (const std::vector<float>* plane :
             {&frame.depth, &frame.amplitude, &frame.confidence, &frame.truth})
            ok &= std::fwrite(plane->data(), sizeof(float), plane->size(), f) == plane->size();
        ok &= std::fwrite(frame.mixed.data(), 1, frame.mixed.size(), f) == frame.mixed.size();
    }
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 10, repeats = 5;
    std::string dump_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            frames = std::max(kWarmUp + 1, std::atoi(argv[++i]));
        } else if (a == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dump" && i + 1 < argc) {
            dump_dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--frames N] [--repeats R] [--dump DIR]\n", argv[0]);
            return 2;
        }
    }
    const Virtual::SceneOptions scene = Testing::sceneFromText(kScene);
    const Stream streams[] = {hqvgaStream(scene, frames), vgaStream(scene, frames)};
    std::printf("Depth filters on the virtual scene %s, %d frames (kernels: %s)\n", kScene, frames,
                filters::selectedFilterKernels().name);
    for (const Stream& s : streams)
        std::printf("depth computation at %s: %.1f us a frame\n", s.name, s.depth_us);
    std::printf("%-10s %-24s %9s %8s %9s %8s %8s\n", "frame", "filter", "us/frame", "x depth",
                "RMS mm", "mixed %", "lost %");
    for (const Stream& s : streams)
        for (const Row& row : rows(s)) printRow(s, row, repeats);
    printKernelSets(streams[0], repeats);
    if (!dump_dir.empty()) {
        std::string meta = "{\"streams\": [";
        for (const Stream& s : streams) {
            if (!dump(s, dump_dir)) {
                std::fprintf(stderr, "cannot write the frames into %s\n", dump_dir.c_str());
                return 1;
            }
            char entry[128];
            std::snprintf(entry, sizeof entry,
                          "%s{\"width\": %d, \"height\": %d, \"depth_us\": %.3f}",
                          &s == streams ? "" : ", ", s.width, s.height, s.depth_us);
            meta += entry;
        }
        meta += "]}\n";
        FILE* f = std::fopen((dump_dir + "/meta.json").c_str(), "w");
        if (!f || std::fputs(meta.c_str(), f) < 0 || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s/meta.json\n", dump_dir.c_str());
            return 1;
        }
    }
    return 0;
}
