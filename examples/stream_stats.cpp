// Streams depth frames from a camera and prints the frame rate and depth
// statistics.
//
//   stream_stats --virtual raspberry-pi-5 --frames 60
//   stream_stats --connect csi --index 0
#include <KelvoraTOFCamera.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Defaults give a run without arguments: CSI index 0, 60 frames. A null virtual_board leaves the
// environment as it is; otherwise it points into argv, which outlives main's use of it.
struct Options {
    const char* virtual_board = nullptr;
    Kelvora::Connection connect = Kelvora::Connection::CSI;
    int index = 0;
    int frames = 60;
    // No option sets this. requestFrame takes an int16_t, so the value must not exceed 32767, and
    // a negative one would wait without limit.
    int timeout_ms = 2000;
};

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--virtual BOARD[,key=value...]] [--connect csi|usb] [--index N] "
                 "[--frames N]\n",
                 program);
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Each option is a name followed by a value, so a name at the end of the line is refused
        // before it is even looked up.
        if (!value) return false;
        if (arg == "--virtual") {
            options.virtual_board = value;
        } else if (arg == "--connect") {
            if (std::strcmp(value, "csi") == 0)
                options.connect = Kelvora::Connection::CSI;
            else if (std::strcmp(value, "usb") == 0)
                options.connect = Kelvora::Connection::USB;
            else
                return false;
        } else if (arg == "--index") {
            options.index = std::atoi(value);
        } else if (arg == "--frames") {
            options.frames = std::atoi(value);
            // atoi gives 0 for text that does not start with a number, so "--frames abc" is
            // refused here along with zero and negative counts.
            if (options.frames < 1) return false;
        } else {
            return false;
        }
        // Steps over the value; the loop's own increment then reaches the next name.
        ++i;
    }
    return true;
}

// Median of the valid (finite, positive) depths of one frame, in mm; NaN
// when none is valid.
float medianDepth(const float* depth, size_t count, std::vector<float>& scratch) {
    // Clearing keeps the capacity, so later frames can reuse the caller's allocation.
    scratch.clear();
    for (size_t i = 0; i < count; ++i)
        if (std::isfinite(depth[i]) && depth[i] > 0.0f) scratch.push_back(depth[i]);
    if (scratch.empty()) return NAN;
    // An even count takes the upper of the two middle values: 10, 20, 30, 40 gives index 2, so 30.
    // nth_element puts that value in place without sorting the rest.
    auto middle = scratch.begin() + scratch.size() / 2;
    std::nth_element(scratch.begin(), middle, scratch.end());
    return *middle;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage(argv[0]);
        return 2;
    }
    // The camera reads the variable when it is constructed.
    if (options.virtual_board) setenv("KELVORA_VIRTUAL_CAMERA", options.virtual_board, 1);

    Kelvora::KelvoraTOFCamera camera;
    const char* connection = options.connect == Kelvora::Connection::CSI ? "CSI" : "USB";
    Kelvora::TofErrorCode status = camera.open(options.connect, options.index);
    if (status != Kelvora::KelvoraSuccess) {
        std::fprintf(stderr, "error: cannot open the camera on %s index %d: %s\n", connection,
                     options.index, Kelvora::to_str(status));
        return 1;
    }
    status = camera.start(Kelvora::FrameType::DEPTH);
    if (status != Kelvora::KelvoraSuccess) {
        std::fprintf(stderr, "error: cannot start a depth stream: %s\n", Kelvora::to_str(status));
        camera.close();
        return 1;
    }
    const Kelvora::CameraInfo info = camera.getCameraInfo();
    std::printf("camera: %s index %d, sensor %ux%u, %s model\n", connection, options.index,
                info.width, info.height, info.device_type == Kelvora::HQVGA ? "HQVGA" : "VGA");

    std::vector<float> scratch;
    std::vector<float> medians;
    double wait_ms_total = 0.0;
    const auto started = std::chrono::steady_clock::now();
    int received = 0;
    while (received < options.frames) {
        const auto asked = std::chrono::steady_clock::now();
        Kelvora::KelvoraFrameBuffer* frame = camera.requestFrame(options.timeout_ms);
        if (!frame) {
            std::fprintf(stderr, "error: no frame within %d ms\n", options.timeout_ms);
            // Leaves only the loop, so the stream is still stopped and closed and the frames
            // already received are still reported.
            break;
        }
        // Counts only the time spent inside requestFrame, not the median computed below.
        wait_ms_total +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                .count();
        Kelvora::FrameDataFormat format{};
        frame->getFormat(Kelvora::FrameType::DEPTH, format);
        const auto* depth = static_cast<const float*>(frame->getData(Kelvora::FrameType::DEPTH));
        // The plane belongs to the lent buffer, so the median is taken before releaseFrame.
        // Widening to size_t keeps the product out of 32-bit arithmetic.
        if (depth)
            medians.push_back(medianDepth(depth, size_t{format.width} * format.height, scratch));
        camera.releaseFrame(frame);
        ++received;
    }
    // Taken before stop and close so that their duration does not lower the frame rate.
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    camera.stop();
    camera.close();

    // Also keeps the mean wait below from dividing by zero.
    if (received == 0) return 1;
    // Frames without a valid depth gave NaN, which has no place in an ordering and would break the
    // sort.
    std::vector<float> valid;
    for (float m : medians)
        if (std::isfinite(m)) valid.push_back(m);
    std::sort(valid.begin(), valid.end());
    std::printf("%d frames in %.2f s: %.1f frames/s, mean wait for a frame %.1f ms\n", received,
                elapsed_s, received / elapsed_s, wait_ms_total / received);
    if (!valid.empty())
        std::printf("median depth per frame: min %.0f mm, median %.0f mm, max %.0f mm\n",
                    valid.front(), valid[valid.size() / 2], valid.back());
    // A run cut short by a time-out exits with 1 even though its statistics were printed.
    return received == options.frames ? 0 : 1;
}
