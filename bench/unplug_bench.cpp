// What an unplugged camera costs while its program keeps running: streams
// depth from a virtual board, removes the video device, and reports over a
// window of wall-clock time the process's CPU (the caller's thread only
// sleeps, so this is the capture thread and the virtual board's work on its
// behalf), the reads the capture thread made per second, and how long stop
// and close take afterwards. Figures only; it fails only when the stream
// cannot be started.
//
//   kelvora_unplug_bench [--seconds S] [board ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "platform/system_seam.hpp"
#include "virtual/board/virtual_board.hpp"

namespace {

using namespace Kelvora;
using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Result {
    bool ok = false;
    double cpu_percent = 0, reads_per_s = 0, stop_ms = 0, close_ms = 0;
};

Result unplugBoard(const std::string& board, double seconds) {
    Result r;
    std::string error;
    auto virtual_board = Virtual::VirtualBoard::fromText(board + ",fps=100", &error);
    if (!virtual_board) {
        std::fprintf(stderr, "%s: %s\n", board.c_str(), error.c_str());
        return r;
    }
    ScopedSeam installed(virtual_board);
    KelvoraTOFCamera camera;
    if (camera.open(Connection::CSI, 0) != KelvoraSuccess) return r;
    if (camera.start(FrameType::DEPTH) != KelvoraSuccess) {
        camera.close();
        return r;
    }
    for (int taken = 0; taken < 5;) {
        KelvoraFrameBuffer* frame = camera.requestFrame(2000);
        if (!frame) break;
        camera.releaseFrame(frame);
        ++taken;
    }
    virtual_board->removeVideoDevice();
    // The first second after the unplug is left out: the steady state is
    // what a program that keeps running pays.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const uint64_t reads0 = camera.getStreamStats().failed_reads;
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall_s = msSince(t0) / 1e3;
    r.cpu_percent = 100.0 * (processCpuSeconds() - cpu0) / wall_s;
    r.reads_per_s = static_cast<double>(camera.getStreamStats().failed_reads - reads0) / wall_s;

    auto t1 = Clock::now();
    camera.stop();
    r.stop_ms = msSince(t1);
    t1 = Clock::now();
    camera.close();
    r.close_ms = msSince(t1);
    r.ok = true;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3.0;
    std::vector<std::string> boards;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(0.1, std::atof(argv[++i]));
        else
            boards.emplace_back(argv[i]);
    }
    if (boards.empty()) boards = {"raspberry-pi", "jetson"};

    std::printf("%-15s %14s %12s %9s %9s\n", "board", "CPU % of core", "reads / s", "stop ms",
                "close ms");
    int failures = 0;
    for (const std::string& board : boards) {
        const Result r = unplugBoard(board, seconds);
        if (!r.ok) {
            std::printf("%-15s stream failed\n", board.c_str());
            ++failures;
            continue;
        }
        std::printf("%-15s %14.3f %12.1f %9.1f %9.1f\n", board.c_str(), r.cpu_percent,
                    r.reads_per_s, r.stop_ms, r.close_ms);
    }
    return failures == 0 ? 0 : 1;
}
