// The program the model of the ARM cores runs under user-mode emulation:
// one kernel on one input, a given number of times, and nothing else, so
// that the difference between two runs of different lengths is that
// kernel's cost (bench/arm_model/model.py).
//
//   kelvora_kernel_model JOB REPEATS
//   kelvora_kernel_model --list
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KelvoraDepthFilters.hpp"
#include "bench/bench_inputs.hpp"
#include "device/hqvga_depth.hpp"
#include "filters/depth_filters.hpp"
#include "sensor/csi_unpack12.hpp"

namespace {

using namespace Kelvora;

struct Job {
    std::string name;
    std::function<void()> run;  // one frame or capture
};

// The default filter chain with one set of vector filter kernels on the
// depth computation's planes of the depth jobs' capture, in place. The
// planes and the chain are made in the first repeat, which both runs have;
// the other repeats filter the filtered planes again, which costs the vector
// code the same (it selects, it does not branch on values).
class FilterJob {
public:
    explicit FilterJob(const filters::FilterKernels& kernels) : kernels_(&kernels) {}

    void operator()() {
        if (!run_) {
            frame_ = std::make_unique<bench::DepthFrame>();
            hqvga::computeDepthReference(frame_->capture(), hqvga::DepthSettings{},
                                         frame_->planes());
            run_ = std::make_unique<filters::ChainRun>(DepthFilterChain::defaults(), hqvga::kWidth,
                                                       hqvga::kHeight, *kernels_);
        }
        run_->apply(frame_->depth.data(), frame_->amplitude.data(), frame_->confidence.data());
    }

private:
    const filters::FilterKernels* kernels_;
    std::unique_ptr<bench::DepthFrame> frame_;
    std::unique_ptr<filters::ChainRun> run_;
};

// Every job this build can run. The inputs are made once, before the
// repeats, so that they cost the same in every run of a job.
std::vector<Job> jobs() {
    static bench::DepthFrame frame;
    static const hqvga::DepthSettings settings;
    std::vector<Job> all;
    auto depth = [&](const std::string& name, hqvga::DepthKernelFn compute) {
        all.push_back(
            {"depth/" + name, [compute] { compute(frame.capture(), settings, frame.planes()); }});
    };
    depth("reference", hqvga::computeDepthReference);
    for (const hqvga::DepthKernel& kernel : hqvga::availableDepthKernels())
        depth(kernel.name, kernel.compute);
    for (const filters::FilterKernels* kernels : filters::availableFilterKernels()) {
        auto job = std::make_shared<FilterJob>(*kernels);
        all.push_back({"filters/default/" + std::string(kernels->name), [job] { (*job)(); }});
    }

    static bench::ConverterCapture copy_capture(bench::kSensorFrameBytes);
    all.push_back({"copy", [] { copy_capture.copy(); }});
    static std::deque<bench::ConverterCapture> captures;  // stay where they are made
    for (const bench::ConverterLayout& layout : bench::kConverterLayouts) {
        bench::ConverterCapture* capture = &captures.emplace_back(layout.buffer_bytes);
        all.push_back({"convert/" + std::string(layout.name),
                       [capture, &layout] { capture->convert(layout); }});
    }
    static bench::VgaCapture vga;
    all.push_back({"vga/copy", [] { vga.copy(); }});
    all.push_back({"vga/unpack12", [] { vga.convert(); }});
    static bench::ConverterCapture packed(bench::kUnpack12BufferBytes);
    auto unpack = [&](const std::string& name, Unpack12RowsFn rows) {
        all.push_back({"unpack12/" + name, [rows] {
                           uint8_t* out = packed.out.data();
                           for (const auto& b : packed.buffers) {
                               rows(b.data(), b.size(), bench::kUnpack12RowBytes, out,
                                    bench::kConverterWidth / 2, 180);
                               out += bench::kSensorFrameBytes;
                           }
                       }});
    };
    unpack("reference", unpack12RowsReference);
    for (const Unpack12Kernel& kernel : availableUnpack12Kernels())
        unpack(kernel.name, kernel.rows);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Job& job : jobs()) std::printf("%s\n", job.name.c_str());
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s JOB REPEATS | --list\n", argv[0]);
        return 2;
    }
    const long repeats = std::strtol(argv[2], nullptr, 10);
    for (const Job& job : jobs()) {
        if (job.name != argv[1]) continue;
        for (long r = 0; r < repeats; ++r) job.run();
        return 0;
    }
    std::fprintf(stderr, "%s: no job %s (--list shows them)\n", argv[0], argv[1]);
    return 2;
}
