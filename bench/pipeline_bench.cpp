// The whole 240 x 180 depth pipeline on each virtual board: streams frames at
// the virtual sensor's highest rate and reports, per delivered frame, the
// capture thread's CPU, the process's CPU, the share the virtual board itself
// takes (it stands in for the kernel and the sensor, so the library's own cost
// is the rest), and the latency from a frame's time stamp to its delivery. The
// floors are a plain copy of the capture's bytes (conversion) and the depth
// computation's memory floor; beside them, the depth computation's own cost
// on a cache-warm capture, and the same copy and computation after a sleep of
// one measurement period, as the capture thread runs them; all measured in
// the same run. Per frame it also counts the capture thread's wake-ups
// (voluntary context switches) and page faults.
//
//   kelvora_pipeline_bench [--frames N] [board ...]
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "device/hqvga_depth.hpp"
#include "platform/system_seam.hpp"
#include "platform/virtual_selection.hpp"
#include "virtual/board/board_topology.hpp"

namespace {

using namespace Kelvora;
using Clock = std::chrono::steady_clock;

int64_t cpuNs(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The CPU clock of a thread of this process, from its kernel thread id.
clockid_t threadClock(pid_t tid) {
    // The kernel's encoding (the complement of the id, shifted, with the
    // scheduler clock's number), formed unsigned: a negative value shifted
    // left is undefined.
    return static_cast<clockid_t>((~static_cast<uint32_t>(tid) << 3) | 6u);
}

std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(dir);
    }
    return ids;
}

// A thread's wake-ups (voluntary context switches) and page faults so far,
// from its records in /proc.
struct ThreadUsage {
    long wakes = 0, faults = 0;
};
ThreadUsage threadUsage(pid_t tid) {
    ThreadUsage u;
    char path[64], text[1024];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    if (FILE* f = std::fopen(path, "r")) {
        while (std::fgets(text, sizeof text, f))
            std::sscanf(text, "voluntary_ctxt_switches: %ld", &u.wakes);
        std::fclose(f);
    }
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    if (FILE* f = std::fopen(path, "r")) {
        const size_t n = std::fread(text, 1, sizeof text - 1, f);
        text[n] = '\0';
        std::fclose(f);
        // The fields after the command name: the state and six others, the
        // minor faults, the children's, the major faults.
        long minor = 0, major = 0;
        const char* rest = std::strrchr(text, ')');
        if (rest &&
            std::sscanf(rest + 1, "%*s %*s %*s %*s %*s %*s %*s %ld %*s %ld", &minor, &major) == 2)
            u.faults = minor + major;
    }
    return u;
}

// Forwards to the virtual board and adds up the CPU time its calls take on
// the calling thread: the work a real kernel and sensor would do. Reading a
// thread's CPU clock is itself a system call; the part of the two reads that
// falls outside the measured span is the bench's, not the library's, and
// `timingNs` estimates it from the number of calls.
class AccountingSeam : public SystemSeam {
public:
    explicit AccountingSeam(std::shared_ptr<SystemSeam> inner)
        : inner_(std::move(inner)), outside_ns_(calibrateOutsideNs()) {}
    int64_t ns() const { return ns_.load(std::memory_order_relaxed); }
    int64_t calls() const { return calls_.load(std::memory_order_relaxed); }
    double timingNs(int64_t calls) const { return outside_ns_ * static_cast<double>(calls); }

    int open(const char* p, int f) override {
        return timed([&] { return inner_->open(p, f); });
    }
    int close(int fd) override {
        return timed([&] { return inner_->close(fd); });
    }
    int ioctl(int fd, unsigned long r, void* a) override {
        return timed([&] { return inner_->ioctl(fd, r, a); });
    }
    int mmap(void** a, size_t l, int p, int f, int fd, int64_t o) override {
        return timed([&] { return inner_->mmap(a, l, p, f, fd, o); });
    }
    int munmap(void* a, size_t l) override {
        return timed([&] { return inner_->munmap(a, l); });
    }
    int fstat(int fd, struct stat* st) override {
        return timed([&] { return inner_->fstat(fd, st); });
    }
    int readlink(const char* p, char* b, size_t s) override {
        return timed([&] { return inner_->readlink(p, b, s); });
    }
    int listDirectory(const char* p, std::vector<std::string>& n) override {
        return timed([&] { return inner_->listDirectory(p, n); });
    }
    using SystemSeam::readFile;
    int readFile(const char* p, std::string& o, size_t m, bool* opened) override {
        return timed([&] { return inner_->readFile(p, o, m, opened); });
    }
    int poll(int fd, short e, int t) override {
        return timed([&] { return inner_->poll(fd, e, t); });
    }

private:
    template <typename F>
    int timed(F call) {
        const int64_t t0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        const int rc = call();
        ns_.fetch_add(cpuNs(CLOCK_THREAD_CPUTIME_ID) - t0, std::memory_order_relaxed);
        calls_.fetch_add(1, std::memory_order_relaxed);
        return rc;
    }
    // The CPU a timed call of nothing costs beyond what it counts.
    double calibrateOutsideNs() {
        constexpr int kCalls = 20000;
        const int64_t t0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kCalls; ++i) timed([] { return 0; });
        const int64_t whole = cpuNs(CLOCK_THREAD_CPUTIME_ID) - t0;
        const double outside = static_cast<double>(whole - ns_.exchange(0)) / kCalls;
        calls_.store(0);
        return std::max(0.0, outside);
    }
    std::shared_ptr<SystemSeam> inner_;
    std::atomic<int64_t> ns_{0};
    std::atomic<int64_t> calls_{0};
    double outside_ns_;
};

// The fastest of `reps` runs of `f`, in microseconds.
template <typename F>
double fastestUs(int reps, F f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return best;
}

struct Floors {
    double conversion_us, depth_us;  // memory floors
    double kernel_us;                // the depth computation on its own, cache-warm
};

// One measurement period of the streams below (4 frames at 100 fps each).
constexpr auto kMeasurementPeriod = std::chrono::milliseconds(10);

// A thread's CPU for one wake-up after a sleep of a measurement period, a
// plain copy of a capture and the depth computation on it (the mean, as the
// pipeline's figures are): what the passes cost where the capture thread runs
// them, on a processor that has just been idle. Measured beside each stream,
// since the machine's load moves it.
double wokenPassesUs() {
    constexpr size_t kPixels = 240 * 180;
    constexpr int kWakes = 100;
    std::vector<uint16_t> src(4 * kPixels, 1), capture(4 * kPixels);
    std::vector<float> planes(3 * kPixels);
    const hqvga::DepthSettings settings;
    const hqvga::DepthPlanes out{planes.data(), planes.data() + kPixels,
                                 planes.data() + 2 * kPixels};
    const int64_t t0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kWakes; ++i) {
        std::this_thread::sleep_for(kMeasurementPeriod);
        std::memcpy(capture.data(), src.data(), capture.size() * sizeof(uint16_t));
        hqvga::computeDepth(reinterpret_cast<const uint8_t*>(capture.data()), settings, out);
        asm volatile("" ::"r"(planes.data()) : "memory");
    }
    return (cpuNs(CLOCK_THREAD_CPUTIME_ID) - t0) / 1e3 / kWakes;
}

// A capture's four 240 x 180 frames of 16-bit samples copied once, and the
// depth computation's reads and writes with no arithmetic.
Floors measureFloors() {
    constexpr size_t kPixels = 240 * 180;
    std::vector<uint16_t> src(4 * kPixels, 1), capture(4 * kPixels);
    std::vector<uint32_t> depth(kPixels), amplitude(kPixels), confidence(kPixels);
    Floors f{};
    f.conversion_us = fastestUs(300, [&] {
        std::memcpy(capture.data(), src.data(), capture.size() * sizeof(uint16_t));
        asm volatile("" ::"r"(capture.data()) : "memory");
    });
    f.depth_us = fastestUs(300, [&] {
        for (size_t i = 0; i < kPixels; ++i) {
            const uint32_t lo = capture[i] | static_cast<uint32_t>(capture[kPixels + i]) << 16;
            const uint32_t hi =
                capture[2 * kPixels + i] | static_cast<uint32_t>(capture[3 * kPixels + i]) << 16;
            depth[i] = lo;
            amplitude[i] = hi;
            confidence[i] = hi;
        }
        asm volatile("" ::"r"(depth.data()), "r"(amplitude.data()) : "memory");
    });
    std::vector<float> planes(3 * kPixels);
    const hqvga::DepthSettings settings;
    const hqvga::DepthPlanes out{planes.data(), planes.data() + kPixels,
                                 planes.data() + 2 * kPixels};
    f.kernel_us = fastestUs(300, [&] {
        hqvga::computeDepth(reinterpret_cast<const uint8_t*>(capture.data()), settings, out);
        asm volatile("" ::"r"(planes.data()) : "memory");
    });
    return f;
}

struct Result {
    bool ok = false;
    int frames = 0;
    double capture_us = 0, virtual_us = 0, timing_us = 0, process_us = 0, latency_median_ms = 0,
           latency_max_ms = 0, wakes = 0, faults = 0, woken_us = 0;
};

Result streamBoard(const std::string& board, int frames) {
    Result r;
    r.woken_us = wokenPassesUs();
    const std::string value = board + ",fps=100";
    setenv("KELVORA_VIRTUAL_CAMERA", value.c_str(), 1);
    auto seam = std::make_shared<AccountingSeam>(virtualSeamFromEnvironment());
    ScopedSeam scoped(seam);
    KelvoraTOFCamera camera;
    if (camera.open(Connection::CSI, 0) != KelvoraSuccess) return r;
    const std::set<pid_t> before = threadIds();
    if (camera.start(FrameType::DEPTH) != KelvoraSuccess) {
        camera.close();
        return r;
    }
    std::vector<pid_t> capture_tids;
    for (pid_t tid : threadIds())
        if (!before.count(tid)) capture_tids.push_back(tid);
    auto captureNs = [&] {
        int64_t sum = 0;
        for (pid_t tid : capture_tids) sum += std::max<int64_t>(0, cpuNs(threadClock(tid)));
        return sum;
    };
    auto captureUsage = [&] {
        ThreadUsage sum;
        for (pid_t tid : capture_tids) {
            const ThreadUsage u = threadUsage(tid);
            sum.wakes += u.wakes;
            sum.faults += u.faults;
        }
        return sum;
    };

    // A few frames first, so every cost measured is the steady state's.
    std::vector<double> latencies;
    latencies.reserve(frames);
    int64_t capture0 = 0, virtual0 = 0, calls0 = 0, process0 = 0;
    ThreadUsage usage0;
    for (int n = -10; n < frames; ++n) {
        if (n == 0) {
            usage0 = captureUsage();
            capture0 = captureNs();
            virtual0 = seam->ns();
            calls0 = seam->calls();
            process0 = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
        }
        KelvoraFrameBuffer* frame = camera.requestFrame(1000);
        if (!frame) break;
        FrameDataFormat format{};
        frame->getFormat(FrameType::DEPTH, format);
        const double now_ms =
            std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
        if (n >= 0) latencies.push_back(now_ms - static_cast<double>(format.timestamp));
        camera.releaseFrame(frame);
    }
    r.frames = static_cast<int>(latencies.size());
    if (r.frames > 0) {
        r.capture_us = (captureNs() - capture0) / 1e3 / r.frames;
        r.virtual_us = (seam->ns() - virtual0) / 1e3 / r.frames;
        r.timing_us = seam->timingNs(seam->calls() - calls0) / 1e3 / r.frames;
        const ThreadUsage usage = captureUsage();
        r.wakes = static_cast<double>(usage.wakes - usage0.wakes) / r.frames;
        r.faults = static_cast<double>(usage.faults - usage0.faults) / r.frames;
        r.process_us = (cpuNs(CLOCK_PROCESS_CPUTIME_ID) - process0) / 1e3 / r.frames;
        std::sort(latencies.begin(), latencies.end());
        r.latency_median_ms = latencies[latencies.size() / 2];
        r.latency_max_ms = latencies.back();
        r.ok = r.frames == frames;
    }
    camera.stop();
    camera.close();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    std::vector<std::string> boards;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc)
            frames = std::max(1, std::atoi(argv[++i]));
        else
            boards.emplace_back(argv[i]);
    }
    if (boards.empty()) boards = Virtual::cameraBoardNames();

    const Floors floors = measureFloors();
    const double floor_sum = floors.conversion_us + floors.depth_us;
    const double pass_sum = floors.conversion_us + floors.kernel_us;
    std::printf(
        "floors: conversion copy %.1f us, depth memory %.1f us, sum %.1f us; "
        "depth kernel alone %.1f us (%s), copy + kernel %.1f us; woken: one wake, copy and "
        "kernel after a %lld ms sleep\n",
        floors.conversion_us, floors.depth_us, floor_sum, floors.kernel_us,
        hqvga::selectedDepthKernel().name, pass_sum,
        static_cast<long long>(kMeasurementPeriod.count()));
    std::printf("%-15s %7s %11s %11s %10s %11s %11s %9s %9s %9s %9s %6s %7s %15s\n", "board",
                "frames", "capture us", "virtual us", "timing us", "library us", "process us",
                "woken us", "x floors", "x passes", "x woken", "wakes", "faults",
                "latency ms med/max");
    int failures = 0;
    for (const std::string& board : boards) {
        const Result r = streamBoard(board, frames);
        if (!r.ok) {
            std::printf("%-15s stream failed after %d frames\n", board.c_str(), r.frames);
            ++failures;
            continue;
        }
        // The library's share of the capture thread: what is left once the
        // virtual board's own calls and the bench's timing of them are taken
        // out (the caller's thread makes none while streaming).
        const double library = r.capture_us - r.virtual_us - r.timing_us;
        std::printf(
            "%-15s %7d %11.1f %11.1f %10.1f %11.1f %11.1f %9.1f %8.2fx %8.2fx %8.2fx %6.2f %7.2f "
            "%7.2f / %5.2f\n",
            board.c_str(), r.frames, r.capture_us, r.virtual_us, r.timing_us, library, r.process_us,
            r.woken_us, library / floor_sum, library / pass_sum, library / r.woken_us, r.wakes,
            r.faults, r.latency_median_ms, r.latency_max_ms);
    }
    unsetenv("KELVORA_VIRTUAL_CAMERA");
    return failures == 0 ? 0 : 1;
}
