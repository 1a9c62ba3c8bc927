// Soak and stress on the virtual cameras, as users' programs drive them:
//
//   1. start/stop cycles (one depth frame each) on every board family, on
//      the 640 x 480 sensor and on the USB camera;
//   2. N cameras streaming at 100 fps in one process, each with a consumer
//      thread and a thread setting and reading controls;
//   3. several threads requesting and releasing frames of one camera, with a
//      control thread beside them.
//
// It prints, per phase, the cycles, the frames delivered and lost (lost
// counted from the gaps between the delivered frames' time stamps), and
// the growth of memory, descriptors and threads from before the phase to
// after it (every camera destroyed again). Figures only: the program fails
// (exit 1) only when a camera operation fails or when descriptors or threads
// are left behind, never on a speed.
//
//   kelvora_soak [--seconds S] [--cameras N] [--sharers N] [--only NAME]
//
// --only keeps the cycles phase alone, on the targets whose name holds NAME.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KelvoraTOFCamera.hpp"

namespace {

using namespace Kelvora;
using Clock = std::chrono::steady_clock;

constexpr int16_t kFrameTimeoutMs = 3000;

int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the allocator has handed out and not had back.
long heapInUseKb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

struct ProcessFigures {
    long rss_kb = residentKb();
    long heap_kb = heapInUseKb();
    int fds = countEntries("/proc/self/fd");
    int threads = countEntries("/proc/self/task");
};

// Frames delivered and lost, from the time stamps (milliseconds) of the
// frames one consumer received in order.
struct FrameTally {
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t last_ms = 0;

    void add(uint64_t stamp_ms, double period_ms) {
        if (delivered > 0 && stamp_ms > last_ms) {
            const double gap = static_cast<double>(stamp_ms - last_ms) / period_ms;
            if (gap > 1.5) lost += static_cast<uint64_t>(gap + 0.5) - 1;
        }
        last_ms = stamp_ms;
        ++delivered;
    }
    void merge(const FrameTally& o) {
        delivered += o.delivered;
        lost += o.lost;
    }
};

// Every failure of a camera operation, counted and its first few printed.
std::atomic<int> g_failures{0};
void fail(const std::string& what) {
    if (g_failures.fetch_add(1) < 10) std::fprintf(stderr, "soak: %s\n", what.c_str());
}

std::atomic<uint64_t> g_messages{0};

// A camera built on the virtual board `text` ("raspberry-pi,fps=100").
// The variable stays set: the SDK stand-ins are loaded at open only while
// it is.
std::unique_ptr<KelvoraTOFCamera> virtualCamera(const std::string& text) {
    setenv("KELVORA_VIRTUAL_CAMERA", text.c_str(), 1);
    return std::make_unique<KelvoraTOFCamera>();
}

// Takes one frame; its time stamp, or 0 when none came.
uint64_t takeFrame(KelvoraTOFCamera& camera, FrameType type) {
    KelvoraFrameBuffer* frame = camera.requestFrame(kFrameTimeoutMs);
    if (!frame) return 0;
    FrameDataFormat format{};
    frame->getFormat(type, format);
    if (camera.releaseFrame(frame) != KelvoraSuccess) fail("releaseFrame");
    return format.timestamp ? format.timestamp : 1;
}

struct Target {
    const char* name;
    const char* board;  // KELVORA_VIRTUAL_CAMERA
    Connection connection;
};

const Target kCycleTargets[] = {
    {"jetson-nano", "jetson-nano", Connection::CSI},
    {"jetson", "jetson", Connection::CSI},
    {"raspberry-pi", "raspberry-pi", Connection::CSI},
    {"raspberry-pi-5", "raspberry-pi-5", Connection::CSI},
    {"radxa-rock", "radxa-rock", Connection::CSI},
    {"640 x 480 (raspberry-pi-5)", "raspberry-pi-5,sensor=vga", Connection::CSI},
    {"USB", "pc", Connection::USB},
};

void printGrowth(const char* phase, const ProcessFigures& before, bool* leaked) {
    const ProcessFigures after;
    std::printf(
        "%s: growth: resident memory %+ld KiB, heap in use %+ld KiB, descriptors %+d, "
        "threads %+d\n",
        phase, after.rss_kb - before.rss_kb, after.heap_kb - before.heap_kb, after.fds - before.fds,
        after.threads - before.threads);
    if (after.fds > before.fds || after.threads > before.threads) *leaked = true;
}

// Phase 1: start/stop cycles, one frame each, round the targets until the
// time is up.
const char* g_only = nullptr;

void startStopCycles(double seconds, bool* leaked) {
    const ProcessFigures before;
    struct Row {
        uint64_t cycles = 0, frames = 0;
    };
    std::vector<Row> rows(std::size(kCycleTargets));
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // What the first round allocates for good (SDKs loaded, caches filled)
    // is no leak; growth after it is.
    std::unique_ptr<ProcessFigures> warm;
    while (Clock::now() < end) {
        if (!warm && rows[0].cycles > 0) warm = std::make_unique<ProcessFigures>();
        for (size_t t = 0; t < std::size(kCycleTargets) && Clock::now() < end; ++t) {
            const Target& target = kCycleTargets[t];
            if (g_only && !std::strstr(target.name, g_only)) continue;
            // A camera is opened once per round and cycled for its share
            // of a second: the 640 x 480 model's close alone waits 0.5 s.
            auto camera = virtualCamera(std::string(target.board) + ",fps=100");
            if (camera->open(target.connection, 0) != KelvoraSuccess) {
                fail(std::string("open ") + target.name);
                continue;
            }
            const auto share = Clock::now() + std::chrono::milliseconds(300);
            while (Clock::now() < share) {
                if (camera->start(FrameType::DEPTH) != KelvoraSuccess) {
                    fail(std::string("start ") + target.name);
                    break;
                }
                if (takeFrame(*camera, FrameType::DEPTH)) ++rows[t].frames;
                camera->stop();
                ++rows[t].cycles;
            }
            camera->close();
        }
    }
    uint64_t cycles = 0;
    for (size_t t = 0; t < rows.size(); ++t) {
        std::printf("cycles: %-28s %6llu start/stop cycles, %6llu frames\n", kCycleTargets[t].name,
                    static_cast<unsigned long long>(rows[t].cycles),
                    static_cast<unsigned long long>(rows[t].frames));
        cycles += rows[t].cycles;
        if (rows[t].frames < rows[t].cycles)
            fail(std::string("a cycle without its frame on ") + kCycleTargets[t].name);
    }
    std::printf("cycles: %llu in all\n", static_cast<unsigned long long>(cycles));
    printGrowth("cycles", before, leaked);
    if (warm) printGrowth("cycles after the first round", *warm, leaked);
}

// Sets and reads controls until told to stop, as a program's control loop.
void controlLoop(KelvoraTOFCamera& camera, const std::atomic<bool>& stop, uint64_t* calls) {
    int value = 0, exposure = 100;
    while (!stop.load()) {
        camera.getControl(CameraCtrl::EXPOSURE, &value);
        camera.setControl(CameraCtrl::EXPOSURE, exposure);
        exposure = exposure == 100 ? 400 : 100;
        camera.getControl(CameraCtrl::FRAME_RATE, &value);
        camera.getControl(CameraCtrl::RANGE, &value);
        *calls += 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Phase 2: N cameras at 100 fps, each with a consumer and a control thread.
void manyCameras(double seconds, int count, bool* leaked) {
    const ProcessFigures before;
    const char* boards[] = {"raspberry-pi", "raspberry-pi-5", "radxa-rock", "jetson"};
    std::vector<std::unique_ptr<KelvoraTOFCamera>> cameras;
    // Each camera stands for one board with a camera of its own: a machine
    // of its own, so no camera finds another's /dev/video0 busy.
    const char* machine = std::getenv("KELVORA_VIRTUAL_MACHINE");
    const std::string scope = std::string(machine ? machine : "") + "/soak-camera-";
    for (int i = 0; i < count; ++i) {
        setenv("KELVORA_VIRTUAL_MACHINE", (scope + std::to_string(i)).c_str(), 1);
        cameras.push_back(virtualCamera(std::string(boards[i % 4]) + ",fps=100"));
        if (cameras.back()->open(Connection::CSI, 0) != KelvoraSuccess ||
            cameras.back()->start(FrameType::DEPTH) != KelvoraSuccess)
            fail("open and start of a streaming camera");
    }
    if (machine)
        setenv("KELVORA_VIRTUAL_MACHINE", machine, 1);
    else
        unsetenv("KELVORA_VIRTUAL_MACHINE");
    std::vector<FrameTally> tallies(count);
    std::vector<uint64_t> control_calls(count, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            while (Clock::now() < end)
                if (const uint64_t t = takeFrame(*cameras[i], FrameType::DEPTH))
                    tallies[i].add(t, 10.0);
        });
        threads.emplace_back([&, i] { controlLoop(*cameras[i], stop, &control_calls[i]); });
    }
    for (size_t k = 0; k < threads.size(); k += 2) threads[k].join();
    stop.store(true);
    for (size_t k = 1; k < threads.size(); k += 2) threads[k].join();
    FrameTally all;
    uint64_t calls = 0;
    for (int i = 0; i < count; ++i) {
        all.merge(tallies[i]);
        calls += control_calls[i];
        cameras[i]->stop();
        cameras[i]->close();
    }
    cameras.clear();
    std::printf(
        "streaming: %d cameras at 100 fps for %.0f s: %llu frames delivered, %llu lost "
        "(%.3f %%), %llu control calls\n",
        count, seconds, static_cast<unsigned long long>(all.delivered),
        static_cast<unsigned long long>(all.lost),
        all.delivered + all.lost ? 100.0 * all.lost / (all.delivered + all.lost) : 0.0,
        static_cast<unsigned long long>(calls));
    printGrowth("streaming", before, leaked);
}

// Phase 3: several threads share one camera's frames.
void sharedCamera(double seconds, int sharers, bool* leaked) {
    const ProcessFigures before;
    {
        auto camera = virtualCamera("raspberry-pi-5,fps=100");
        if (camera->open(Connection::CSI, 0) != KelvoraSuccess ||
            camera->start(FrameType::DEPTH) != KelvoraSuccess)
            fail("open and start of the shared camera");
        std::mutex mutex;
        std::vector<uint64_t> stamps;
        std::vector<uint64_t> per_thread(sharers, 0);
        std::atomic<bool> stop{false};
        uint64_t calls = 0;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        std::vector<std::thread> threads;
        for (int i = 0; i < sharers; ++i)
            threads.emplace_back([&, i] {
                while (Clock::now() < end) {
                    if (const uint64_t t = takeFrame(*camera, FrameType::DEPTH)) {
                        ++per_thread[i];
                        std::lock_guard<std::mutex> lock(mutex);
                        stamps.push_back(t);
                    }
                }
            });
        std::thread control([&] { controlLoop(*camera, stop, &calls); });
        for (std::thread& t : threads) t.join();
        stop.store(true);
        control.join();
        camera->stop();
        camera->close();
        // Together the threads must see each frame once: lost from the gaps,
        // doubled when one time stamp came twice.
        std::sort(stamps.begin(), stamps.end());
        FrameTally all;
        uint64_t doubled = 0;
        for (size_t k = 0; k < stamps.size(); ++k) {
            if (k > 0 && stamps[k] == stamps[k - 1]) {
                ++doubled;
                continue;
            }
            all.add(stamps[k], 10.0);
        }
        const auto [fewest, most] = std::minmax_element(per_thread.begin(), per_thread.end());
        std::printf(
            "sharing: %d threads on one camera at 100 fps for %.0f s: %llu frames delivered, "
            "%llu lost, %llu delivered twice; per thread %llu to %llu; %llu control calls\n",
            sharers, seconds, static_cast<unsigned long long>(all.delivered),
            static_cast<unsigned long long>(all.lost), static_cast<unsigned long long>(doubled),
            static_cast<unsigned long long>(*fewest), static_cast<unsigned long long>(*most),
            static_cast<unsigned long long>(calls));
        if (doubled > 0) fail("a frame reached two threads");
    }
    printGrowth("sharing", before, leaked);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    int cameras = 4, sharers = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cameras"))
            cameras = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--sharers"))
            sharers = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only"))
            g_only = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--cameras N] [--sharers N]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0 || cameras < 1 || sharers < 1) {
        std::fprintf(stderr, "soak: seconds, cameras and sharers must be positive\n");
        return 2;
    }
    // The Jetsons answer exposure requests with errors; counted, not printed.
    setDiagnosticSink([](const std::string&) { g_messages.fetch_add(1); });
    const ProcessFigures start;
    bool leaked = false;
    std::printf("soak: %.0f s (cycles %.0f s, streaming %.0f s, sharing %.0f s)\n", seconds,
                seconds * 0.4, seconds * 0.4, seconds * 0.2);
    if (g_only) {
        startStopCycles(seconds, &leaked);
    } else {
        startStopCycles(seconds * 0.4, &leaked);
        manyCameras(seconds * 0.4, cameras, &leaked);
        sharedCamera(seconds * 0.2, sharers, &leaked);
    }
    printGrowth("whole run", start, &leaked);
    std::printf("library messages: %llu (collapsed repeats counted once)\n",
                static_cast<unsigned long long>(g_messages.load()));
    setDiagnosticSink(nullptr);
    if (leaked) std::printf("soak: descriptors or threads were left behind\n");
    if (g_failures.load() > 0)
        std::printf("soak: %d camera operations failed\n", g_failures.load());
    return leaked || g_failures.load() > 0 ? 1 : 0;
}
