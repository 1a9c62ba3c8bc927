// The installed library on a real kernel: runs inside the real-kernel
// stage's QEMU guest, on the kernel's own test drivers (vivid for a plain
// video node, vimc for a media graph with sub-devices). The guest's init
// fakes only what is around the library (board model, node name, I2C
// adapter); this program prepares the test drivers the way a sensor driver
// would be (a 240 x 180 12-bit mode), then drives the library's public API.
//
//   kelvora_kernel_check setup-vivid <video index> [even60]
//   kelvora_kernel_check setup-vimc <video index> <sensor sub-device> [rgb]
//   kelvora_kernel_check lifecycle <video index> <route>
//   kelvora_kernel_check known-depth <video index> <route> <mm> <control node | ->
//   kelvora_kernel_check frame-rate <video index>
//   kelvora_kernel_check try-format <video index>
//   kelvora_kernel_check substitution <video index>
//   kelvora_kernel_check link-refused <video index>
//   kelvora_kernel_check short-buffers <video index>
//   kelvora_kernel_check faults <video index>
//   kelvora_kernel_check even-pacing <video index>
//
// Each check prints "ok:" or "FAILED:"; the last line is "N passed, M
// failed". A step that does not return in time ends the program as a failed
// check (a hang).
#include <KelvoraTOFCamera.hpp>

#include <fcntl.h>
#include <linux/v4l2-dv-timings.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvora;
using Clock = std::chrono::steady_clock;

namespace {

// ------------------------------------------------------------- the tally

int passed = 0, failed = 0;

void summary() {
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
}

bool check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    ++(ok ? passed : failed);
    return ok;
}

// ------------------------------------------------------------- hangs

// One watchdog thread: every library call runs inside a Step, and a step
// that does not end before its limit fails the program at once.
class Watchdog {
public:
    // Never destroyed: its thread waits on the condition variable until
    // the process ends.
    static Watchdog& instance() {
        static Watchdog* w = new Watchdog;
        return *w;
    }
    void arm(const char* what, int seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        what_ = what;
        deadline_ = Clock::now() + std::chrono::seconds(seconds);
        limit_ = seconds;
        armed_ = true;
        cv_.notify_one();
    }
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }

private:
    Watchdog() : thread_([this] { run(); }) { thread_.detach(); }
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!armed_) {
                cv_.wait(lock);
                continue;
            }
            if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                Clock::now() >= deadline_) {
                std::printf("FAILED: %s did not return within %d s (hang)\n", what_, limit_);
                ++failed;
                summary();
                _exit(1);
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    const char* what_ = "";
    Clock::time_point deadline_{};
    int limit_ = 0;
    bool armed_ = false;
    std::thread thread_;
};

struct Step {
    Step(const char* what, int seconds) { Watchdog::instance().arm(what, seconds); }
    ~Step() { Watchdog::instance().disarm(); }
};

// Processor time of this process (every thread), in seconds.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ------------------------------------------------------------- statistics

// The request that failed last, as text ("" for none).
std::string lastRequest(const StreamStats& s) {
    return s.last_request ? s.last_request : "";
}

void printStats(const StreamStats& s) {
    std::printf(
        "  stats: %llu frames read, %llu captures, %llu gap restarts, %llu error buffers, "
        "%llu short, %llu failed reads, %llu time-outs, %llu stream restarts, last error "
        "%d (%s)\n",
        (unsigned long long)s.frames_read, (unsigned long long)s.captures_delivered,
        (unsigned long long)s.gap_restarts, (unsigned long long)s.error_buffers,
        (unsigned long long)s.short_buffers, (unsigned long long)s.failed_reads,
        (unsigned long long)s.read_timeouts, (unsigned long long)s.stream_restarts, s.last_error,
        lastRequest(s).c_str());
}

// ------------------------------------------------------------- test drivers

// A device node opened for the set-up around the library.
class Node {
public:
    explicit Node(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {}
    ~Node() {
        if (fd_ >= 0) ::close(fd_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    bool ok() const { return fd_ >= 0; }
    int request(unsigned long req, void* arg) const {
        int rc;
        do rc = ::ioctl(fd_, req, arg);
        while (rc < 0 && errno == EINTR);
        return rc < 0 ? -errno : 0;
    }
    int setControl(uint32_t id, int32_t value) const {
        v4l2_control c{id, value};
        return request(VIDIOC_S_CTRL, &c);
    }
    int getControl(uint32_t id, int32_t& value) const {
        v4l2_control c{id, 0};
        const int rc = request(VIDIOC_G_CTRL, &c);
        value = c.value;
        return rc;
    }

private:
    int fd_;
};

std::string videoPath(int index) {
    return "/dev/video" + std::to_string(index);
}

// vivid's own controls (its private control range).
constexpr uint32_t kVividBase = 0x00f00000 | 0xf000;
constexpr uint32_t kVividTestPattern = kVividBase + 0;
constexpr uint32_t kVividOsdTextMode = kVividBase + 1;
constexpr uint32_t kVividDroppedPercent = kVividBase + 64;
constexpr uint32_t kVividDisconnect = kVividBase + 65;
constexpr uint32_t kVividErrorFlag = kVividBase + 66;
constexpr uint32_t kVividQbufError = kVividBase + 68;
constexpr uint32_t kVividStreamonError = kVividBase + 69;
constexpr uint32_t kVividFatalError = kVividBase + 70;
// vimc's sensor controls.
constexpr uint32_t kVimcOsdTextMode = 0x00f0f000 + 2;
constexpr int kOsdNone = 2;

bool setFormat(const Node& node, bool multi_planar, uint32_t pixelformat = V4L2_PIX_FMT_Y12) {
    v4l2_format f{};
    if (multi_planar) {
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        f.fmt.pix_mp.width = 240;
        f.fmt.pix_mp.height = 180;
        f.fmt.pix_mp.pixelformat = pixelformat;
        f.fmt.pix_mp.num_planes = 1;
    } else {
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = 240;
        f.fmt.pix.height = 180;
        f.fmt.pix.pixelformat = pixelformat;
    }
    if (node.request(VIDIOC_S_FMT, &f) < 0) return false;
    const uint32_t w = multi_planar ? f.fmt.pix_mp.width : f.fmt.pix.width;
    const uint32_t h = multi_planar ? f.fmt.pix_mp.height : f.fmt.pix.height;
    const uint32_t p = multi_planar ? f.fmt.pix_mp.pixelformat : f.fmt.pix.pixelformat;
    return w == 240 && h == 180 && p == pixelformat;
}

bool multiPlanarOnly(const Node& node) {
    v4l2_capability cap{};
    if (node.request(VIDIOC_QUERYCAP, &cap) < 0) return false;
    const uint32_t caps = cap.device_caps ? cap.device_caps : cap.capabilities;
    return !(caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE);
}

// vivid's HDMI input as the module's sensor: 240 x 180 from reduced-blanking
// timings of about 440 frames a second, so that the four phase frames of a
// capture lie within the library's 5 ms gap rule (vivid stamps each buffer
// when it fills it), Y12, and a static pattern without the text overlay.
//
// With `even60`: a 640 x 480 source at 60 frames a second scaled to 240 x 180
// (the node needs vivid's scaler), frames evenly paced 16.7 ms apart.
int setupVivid(int index, bool even60) {
    Node node(videoPath(index));
    if (!check(node.ok(), "open " + videoPath(index) + " for the set-up")) return 1;
    if (even60) {
        v4l2_dv_timings t = V4L2_DV_BT_CEA_640X480P59_94;
        check(node.request(VIDIOC_S_DV_TIMINGS, &t) == 0, "vivid takes 640 x 480 at 60 Hz");
        check(setFormat(node, false), "vivid scales to 240 x 180 Y12");
        check(node.setControl(kVividOsdTextMode, kOsdNone) == 0, "vivid without text overlay");
        summary();
        return failed ? 1 : 0;
    }
    v4l2_dv_timings t{};
    t.type = V4L2_DV_BT_656_1120;
    v4l2_bt_timings& bt = t.bt;
    bt.width = 240;
    bt.height = 180;
    bt.polarities = V4L2_DV_HSYNC_POS_POL;
    bt.pixelclock = 40000000;
    bt.hfrontporch = 48;
    bt.hsync = 32;
    bt.hbackporch = 80;
    bt.vfrontporch = 3;
    bt.vsync = 4;
    bt.vbackporch = 39;
    bt.standards = V4L2_DV_BT_STD_CVT;
    bt.flags = V4L2_DV_FL_REDUCED_BLANKING;
    check(node.request(VIDIOC_S_DV_TIMINGS, &t) == 0, "vivid takes 240 x 180 DV timings");
    check(setFormat(node, multiPlanarOnly(node)), "vivid delivers 240 x 180 Y12");
    check(node.setControl(kVividOsdTextMode, kOsdNone) == 0, "vivid without text overlay");
    check(node.setControl(kVividTestPattern, 0) == 0, "vivid colour-bar pattern");
    summary();
    return failed ? 1 : 0;
}

// vimc as the module: the sensor sub-device's active format is the
// module's 240 x 180 Y12 mode (RGB888 for a vimc without Y12), the capture
// node is set to match (the pipeline is validated at stream-on), the
// sensor's text overlay is off.
int setupVimc(int index, const std::string& subdev, bool rgb) {
    const uint32_t code = rgb ? MEDIA_BUS_FMT_RGB888_1X24 : MEDIA_BUS_FMT_Y12_1X12;
    const uint32_t pixelformat = rgb ? V4L2_PIX_FMT_RGB24 : V4L2_PIX_FMT_Y12;
    const std::string mode = rgb ? "240 x 180 RGB" : "240 x 180 Y12";
    Node node(videoPath(index));
    Node sensor(subdev);
    if (!check(node.ok() && sensor.ok(), "open the vimc nodes for the set-up")) return 1;
    v4l2_subdev_format f{};
    f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
    f.pad = 0;
    f.format.width = 240;
    f.format.height = 180;
    f.format.code = code;
    f.format.field = V4L2_FIELD_NONE;
    check(sensor.request(VIDIOC_SUBDEV_S_FMT, &f) == 0 && f.format.width == 240 &&
              f.format.height == 180 && f.format.code == code,
          "vimc sensor active format " + mode);
    check(sensor.setControl(kVimcOsdTextMode, kOsdNone) == 0, "vimc sensor without text overlay");
    check(setFormat(node, false, pixelformat), "vimc capture node " + mode);
    summary();
    return failed ? 1 : 0;
}

// ------------------------------------------------------------- frames

// A depth frame of a static pattern: every phase of a pixel is the same
// sample, so no pixel has amplitude, and every depth value is a number.
bool depthOfStaticScene(KelvoraFrameBuffer* frame, std::string& detail) {
    FrameDataFormat f{};
    if (frame->getFormat(FrameType::DEPTH, f) != 0 || f.width != 240 || f.height != 180) {
        detail = "not 240 x 180";
        return false;
    }
    const auto* depth = static_cast<const float*>(frame->getData(FrameType::DEPTH));
    const auto* amplitude = static_cast<const float*>(frame->getData(FrameType::AMPLITUDE));
    float max_amplitude = 0;
    for (size_t i = 0; i < 240u * 180u; ++i) {
        if (!std::isfinite(depth[i])) {
            detail = "depth not a number at " + std::to_string(i);
            return false;
        }
        max_amplitude = std::max(max_amplitude, std::fabs(amplitude[i]));
    }
    if (max_amplitude > 1e-3f) {
        detail = "amplitude up to " + std::to_string(max_amplitude) +
                 " (the phases of a capture differ: mixed or stale frames)";
        return false;
    }
    return true;
}

// A raw capture of a static pattern, as the library lays it out (row r of
// phase k at row 4r + k): the four phases of every row are the same
// samples. With the plain copy (every route but the Jetson's 960-byte
// blocks) each row of the colour bars equals the first, which has bars.
bool rawOfStaticScene(KelvoraFrameBuffer* frame, bool plain_rows, std::string& detail) {
    FrameDataFormat f{};
    if (frame->getFormat(FrameType::RAW, f) != 0 || f.width != 240 || f.height != 720) {
        detail = "not 240 x 720 samples";
        return false;
    }
    const auto* raw = static_cast<const int16_t*>(frame->getData(FrameType::RAW));
    auto row = [raw](int r) { return raw + static_cast<size_t>(r) * 240; };
    for (int r = 0; r < 180; ++r)
        for (int k = 1; k < 4; ++k)
            if (!std::equal(row(4 * r), row(4 * r) + 240, row(4 * r + k))) {
                detail = "phase " + std::to_string(k) + " of row " + std::to_string(r) +
                         " differs from phase 0";
                return false;
            }
    if (!plain_rows) return true;
    if (std::all_of(row(0), row(0) + 240, [&](int16_t v) { return v == raw[0]; })) {
        detail = "first row has no colour bars";
        return false;
    }
    for (int r = 1; r < 180; ++r)
        if (!std::equal(row(0), row(0) + 240, row(4 * r))) {
            detail = "row " + std::to_string(r) + " differs from row 0";
            return false;
        }
    return true;
}

// The test camera's scene (kelvora_test_camera.ko): pixel (x, y) at
// base_mm + 4 x + 2 y millimetres, amplitude 840 counts, four phases ordered
// by modulation frequency as the module's sensor orders them. The range says
// which frequency the module renders at: 4000 (37.5 MHz) or 2000 (75 MHz).
struct KnownScene {
    int base_mm = 0;
    int range_mm = 4000;
    double distanceMm(int x, int y) const { return base_mm + 4.0 * x + 2.0 * y; }
};

constexpr double kSpeedOfLight = 299792458.0;
constexpr double kTwoPi = 6.283185307179586;

// Depth of the known distances: every pixel within 5 mm, the median within
// 3 mm, distances taken modulo the range (the phase wraps there).
bool depthOfKnownScene(KelvoraFrameBuffer* frame, const KnownScene& scene, std::string& detail) {
    FrameDataFormat f{};
    if (frame->getFormat(FrameType::DEPTH, f) != 0 || f.width != 240 || f.height != 180) {
        detail = "not 240 x 180";
        return false;
    }
    const auto* depth = static_cast<const float*>(frame->getData(FrameType::DEPTH));
    std::vector<double> errors(240 * 180);
    double worst = 0;
    int worst_at = 0;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 240; ++x) {
            const int i = y * 240 + x;
            const double truth = std::fmod(scene.distanceMm(x, y), scene.range_mm);
            double e = std::fabs(depth[i] - truth);
            e = std::min(e, scene.range_mm - e);
            errors[i] = std::isfinite(e) ? e : 1e9;
            if (errors[i] > worst) worst = errors[i], worst_at = i;
        }
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    const double median = errors[errors.size() / 2];
    if (worst < 5.0 && median < 3.0) return true;
    const int x = worst_at % 240, y = worst_at / 240;
    detail = "at range " + std::to_string(scene.range_mm) + ": worst pixel (" + std::to_string(x) +
             ", " + std::to_string(y) + ") " + std::to_string(depth[worst_at]) + " mm for " +
             std::to_string(std::fmod(scene.distanceMm(x, y), scene.range_mm)) + ", median error " +
             std::to_string(median) + " mm";
    return false;
}

// Raw frames of the known scene: row 4 r + k holds row r of phase k, each
// sample the count times 16, within one count of rounding.
bool rawOfKnownScene(KelvoraFrameBuffer* frame, const KnownScene& scene, std::string& detail) {
    FrameDataFormat f{};
    if (frame->getFormat(FrameType::RAW, f) != 0 || f.width != 240 || f.height != 720) {
        detail = "not 240 x 720 samples";
        return false;
    }
    const auto* raw = static_cast<const int16_t*>(frame->getData(FrameType::RAW));
    const bool high = scene.range_mm == 2000;
    const double freq = high ? 75e6 : 37.5e6;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 240; ++x) {
            const double turns = scene.distanceMm(x, y) / 1000.0 * 2.0 * freq / kSpeedOfLight;
            const double phase = kTwoPi * (turns - std::floor(turns));
            const double s = 420.0 * std::sin(phase), c = 420.0 * std::cos(phase);
            const double expected[4] = {high ? -c : -s, high ? s : -c, high ? c : s, high ? -s : c};
            for (int k = 0; k < 4; ++k) {
                const int got = raw[(4 * y + k) * 240 + x];
                if (std::fabs(got - 16.0 * expected[k]) > 16.0 * 1.01) {
                    detail = "phase " + std::to_string(k) + " of pixel (" + std::to_string(x) +
                             ", " + std::to_string(y) + ") is " + std::to_string(got) +
                             ", expected about " + std::to_string(16.0 * expected[k]);
                    return false;
                }
            }
        }
    return true;
}

// What the frames of a run must show: the test drivers' static pattern (with
// or without the rows of the colour bars kept), or the known scene.
struct Expected {
    bool plain_rows = true;
    const KnownScene* scene = nullptr;
};
const Expected kStaticPattern{};

enum class Output { DEPTH, RAW };

// Requests n frames (each within timeout_ms) and checks each; returns the
// number that came.
int takeFrames(KelvoraTOFCamera& cam, Output out, int n, const Expected& expected,
               const std::string& what, int timeout_ms = 3000) {
    int got = 0;
    uint64_t last_time = 0;
    bool good = true, ordered = true;
    std::string detail;
    for (int i = 0; i < n; ++i) {
        KelvoraFrameBuffer* frame = nullptr;
        {
            Step s("requestFrame", timeout_ms / 1000 + 5);
            frame = cam.requestFrame(static_cast<int16_t>(timeout_ms));
        }
        if (!frame) break;
        ++got;
        FrameDataFormat f{};
        frame->getFormat(out == Output::DEPTH ? FrameType::DEPTH : FrameType::RAW, f);
        if (f.timestamp < last_time) ordered = false;
        last_time = f.timestamp;
        if (good && expected.scene)
            good = out == Output::DEPTH ? depthOfKnownScene(frame, *expected.scene, detail)
                                        : rawOfKnownScene(frame, *expected.scene, detail);
        else if (good)
            good = out == Output::DEPTH ? depthOfStaticScene(frame, detail)
                                        : rawOfStaticScene(frame, expected.plain_rows, detail);
        cam.releaseFrame(frame);
    }
    check(got == n, what + ": " + std::to_string(got) + " of " + std::to_string(n) + " frames");
    if (got > 0) {
        check(good, what +
                        (expected.scene ? ": frames show the known distances"
                                        : ": frames show the static scene") +
                        (good ? "" : " (" + detail + ")"));
        check(ordered, what + ": time stamps in order");
    }
    return got;
}

TofErrorCode startStream(KelvoraTOFCamera& cam, Output out) {
    Step s("start", 10);
    return cam.start(out == Output::DEPTH ? FrameType::DEPTH : FrameType::RAW);
}

TofErrorCode stopStream(KelvoraTOFCamera& cam) {
    Step s("stop", 10);
    try {
        return cam.stop();
    } catch (const std::exception& e) {
        std::printf("  stop threw: %s\n", e.what());
        return KelvoraUnkownError;
    }
}

TofErrorCode openCamera(KelvoraTOFCamera& cam, int index) {
    Step s("open", 10);
    return cam.open(Connection::CSI, index);
}

TofErrorCode closeCamera(KelvoraTOFCamera& cam) {
    Step s("close", 10);
    return cam.close();
}

// ------------------------------------------------------------- lifecycle

// The route a board family takes: what the test drivers give it and what
// the current library does there.
struct Route {
    const char* name;
    bool plain_rows;  // the plain copy keeps the rows of the colour bars
};

const Route kRoutes[] = {
    {"jetson-nano", true},    {"jetson", false},    {"raspberry-pi", true},
    {"raspberry-pi-5", true}, {"radxa-rock", true}, {"jetson-multiplanar", true},
};

const Route* findRoute(const std::string& name) {
    for (const Route& r : kRoutes)
        if (name == r.name) return &r;
    return nullptr;
}

void refusedAsBusy(KelvoraTOFCamera& streaming, int index, const Expected& expected);

// open, depth and raw streams, a restart, close while streaming, re-open,
// and a second camera refused while another streams.
int lifecycle(int index, const Route& route, const Expected& expected) {
    std::printf("-- %s route on %s\n", route.name, videoPath(index).c_str());
    KelvoraTOFCamera cam;
    const TofErrorCode opened = openCamera(cam, index);
    if (!check(opened == KelvoraSuccess, std::string(route.name) + ": open")) {
        summary();
        return 1;
    }
    const CameraInfo info = cam.getCameraInfo();
    check(info.width == 240 && info.height == 180 && info.device_type == HQVGA,
          "opens as the 240 x 180 camera (" + std::to_string(info.width) + " x " +
              std::to_string(info.height) + ")");

    const TofErrorCode started = startStream(cam, Output::DEPTH);
    if (!check(started == KelvoraSuccess, "start depth (status " + std::to_string(started) + ")")) {
        closeCamera(cam);
        summary();
        return 1;
    }
    const int depth_frames = takeFrames(cam, Output::DEPTH, 5, expected, "depth");
    const StreamStats st = cam.getStreamStats();
    printStats(st);
    check(st.captures_delivered >= static_cast<uint64_t>(depth_frames) && st.error_buffers == 0 &&
              st.short_buffers == 0 && st.frames_read >= 4 * st.captures_delivered,
          "stats: captures counted, no error or short buffer");
    check(stopStream(cam) == KelvoraSuccess, "stop depth");

    check(startStream(cam, Output::RAW) == KelvoraSuccess, "start raw");
    takeFrames(cam, Output::RAW, 3, expected, "raw");
    check(stopStream(cam) == KelvoraSuccess, "stop raw");

    check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "restart depth");
    takeFrames(cam, Output::DEPTH, 3, expected, "depth after the restart");
    check(closeCamera(cam) == KelvoraSuccess, "close while streaming");

    check(openCamera(cam, index) == KelvoraSuccess, "re-open the same camera");
    check(startStream(cam, Output::RAW) == KelvoraSuccess, "start raw after the re-open");
    takeFrames(cam, Output::RAW, 2, expected, "raw after the re-open");
    check(stopStream(cam) == KelvoraSuccess, "stop after the re-open");
    check(closeCamera(cam) == KelvoraSuccess, "close after the re-open");

    KelvoraTOFCamera second;
    check(openCamera(second, index) == KelvoraSuccess, "a new camera opens the node again");
    check(startStream(second, Output::DEPTH) == KelvoraSuccess, "the new camera streams");
    takeFrames(second, Output::DEPTH, 2, expected, "depth of the new camera");
    refusedAsBusy(second, index, expected);
    check(closeCamera(second) == KelvoraSuccess, "the new camera closes while streaming");
    summary();
    return failed ? 1 : 0;
}

// A sensor whose default (try) format is not its active mode: the camera
// must still open as the 240 x 180 camera.
int tryFormat(int index) {
    std::printf("-- sensor with try format 640 x 480, active format 240 x 180\n");
    KelvoraTOFCamera cam;
    const TofErrorCode opened = openCamera(cam, index);
    const CameraInfo info = cam.getCameraInfo();
    check(opened == KelvoraSuccess && info.width == 240 && info.height == 180,
          "opens as the 240 x 180 camera (got " + std::to_string(info.width) + " x " +
              std::to_string(info.height) + ", status " + std::to_string(opened) + ")");
    if (opened == KelvoraSuccess) {
        const TofErrorCode started = startStream(cam, Output::DEPTH);
        if (started == KelvoraSuccess) {
            takeFrames(cam, Output::DEPTH, 2, kStaticPattern, "depth");
            stopStream(cam);
        } else {
            std::printf("  start: %d\n", started);
        }
    }
    closeCamera(cam);
    summary();
    return failed ? 1 : 0;
}

// A driver without the 12-bit format answers the library's Y12 request
// with another format (vimc without Y12: RGB24); start must refuse it
// rather than stream colour bytes as samples.
int substitution(int index) {
    std::printf("-- driver that answers Y12 with RGB24\n");
    KelvoraTOFCamera cam;
    if (!check(openCamera(cam, index) == KelvoraSuccess, "open")) {
        summary();
        return 1;
    }
    const TofErrorCode started = startStream(cam, Output::RAW);
    check(started != KelvoraSuccess, "start refuses the substituted format");
    if (started == KelvoraSuccess) stopStream(cam);
    check(closeCamera(cam) == KelvoraSuccess, "close");
    summary();
    return failed ? 1 : 0;
}

// What the library writes to the standard error stream while `run` runs.
template <typename Run>
std::string standardError(Run run) {
    std::fflush(stderr);
    char path[] = "/tmp/kelvora-stderr-XXXXXX";
    const int capture = ::mkstemp(path);
    const int saved = ::dup(2);
    if (capture < 0 || saved < 0) return "(standard error not captured)";
    ::dup2(capture, 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    char buf[512];
    ::lseek(capture, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(capture, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(capture);
    ::unlink(path);
    std::fputs(text.c_str(), stderr);
    return text;
}

// Another open file of the node while `streaming` streams: the driver's
// queue belongs to the streaming one (vb2 answers EBUSY), and the start is
// told so in the user's terms; the stream goes on.
void refusedAsBusy(KelvoraTOFCamera& streaming, int index, const Expected& expected) {
    KelvoraTOFCamera other;
    check(openCamera(other, index) == KelvoraSuccess, "a third camera opens the node");
    TofErrorCode refused = KelvoraSuccess;
    const std::string text = standardError([&] { refused = startStream(other, Output::DEPTH); });
    // The start's own lines; a count of earlier lines may come before them.
    const std::string busy =
        "camera busy: another program is streaming from " + videoPath(index) + "\n";
    const size_t at = text.find(busy);
    check(refused != KelvoraSuccess && at != std::string::npos && at + busy.size() == text.size(),
          "its start is refused as busy");
    check(closeCamera(other) == KelvoraSuccess, "the refused camera closes");
    takeFrames(streaming, Output::DEPTH, 2, expected, "depth while another was refused");
}

// The Raspberry Pi 5 route on a graph whose "csi2" entity has no pad 4 (a
// renamed vimc debayer): the kernel refuses the link, and the user must be
// told that, not only that no I2C bus was found.
int linkRefused(int index) {
    std::printf("-- Raspberry Pi 5 route, link csi2:4 -> rp1-cfe-csi2_ch0:0 refused\n");
    KelvoraTOFCamera cam;
    TofErrorCode opened = KelvoraSuccess;
    const std::string text = standardError([&] { opened = openCamera(cam, index); });
    check(opened == KelvoraSystemError, "open fails with -2");
    const bool names_link =
        text.find("link") != std::string::npos || text.find("Link") != std::string::npos;
    check(names_link, "the refused link set-up is reported");
    closeCamera(cam);
    summary();
    return failed ? 1 : 0;
}

// ------------------------------------------------------------- known depth

// The module's private range control (0: 37.5 MHz, 1: 75 MHz).
constexpr uint32_t kRangeControl = 0x00981901;

// Now on the clock V4L2 stamps buffers with, in milliseconds.
uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Gives back the frames measured before a change made at `since_ms` (and in
// the 100 ms after it, while the module's burst under way ends), so that the
// frames after it were measured after it, however far the camera is behind.
void discardFrames(KelvoraTOFCamera& cam, uint64_t since_ms) {
    for (int n = 0; n < 200; ++n) {
        KelvoraFrameBuffer* frame = nullptr;
        {
            Step s("requestFrame", 8);
            frame = cam.requestFrame(3000);
        }
        if (!frame) return;
        FrameDataFormat f{};
        frame->getFormat(FrameType::DEPTH, f);
        cam.releaseFrame(frame);
        if (f.timestamp > since_ms + 100) return;
    }
}

std::string rangeText(int range) {
    return "RANGE " + std::to_string(range);
}

// RANGE and EXPOSURE through the library on the node that carries the
// module's controls (the sensor sub-device, or a Jetson's capture node):
// the value reaches the module, reads back, depth follows the new range at
// once, and a start hands the range to the module again.
void moduleControls(int index, KnownScene& scene, const std::string& control_node) {
    std::printf("-- RANGE and EXPOSURE through %s\n", control_node.c_str());
    Node node(control_node);
    KelvoraTOFCamera cam;
    if (!check(node.ok(), "open " + control_node) ||
        !check(openCamera(cam, index) == KelvoraSuccess, "open")) {
        closeCamera(cam);
        return;
    }
    const Expected expected{true, &scene};
    scene.range_mm = 4000;
    check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start depth");
    takeFrames(cam, Output::DEPTH, 2, expected, "depth at RANGE 4000");
    for (const int range : {2000, 4000}) {
        const uint64_t changed = monotonicMs();
        check(cam.setControl(CameraCtrl::RANGE, range) == KelvoraSuccess,
              rangeText(range) + " is taken");
        int32_t module_value = -1;
        const int want = range == 2000 ? 1 : 0;
        const bool read = node.getControl(kRangeControl, module_value) == 0;
        check(read && module_value == want, rangeText(range) + " reaches the module (control " +
                                                std::to_string(module_value) + ", expected " +
                                                std::to_string(want) + ")");
        int back = 0;
        const TofErrorCode back_read = cam.getControl(CameraCtrl::RANGE, &back);
        check(back_read == KelvoraSuccess && back == range,
              rangeText(range) + " reads back (" + std::to_string(back) + ")");
        scene.range_mm = range;
        discardFrames(cam, changed);
        takeFrames(cam, Output::DEPTH, 2, expected, "depth right after " + rangeText(range));
    }
    check(node.setControl(V4L2_CID_EXPOSURE, 777) == 0, "the module's exposure set to 777");
    int exposure = 0;
    const TofErrorCode exposure_read = cam.getControl(CameraCtrl::EXPOSURE, &exposure);
    check(exposure_read == KelvoraSuccess && exposure == 777,
          "EXPOSURE reads the module's value (" + std::to_string(exposure) + ")");
    check(cam.setControl(CameraCtrl::EXPOSURE, 100) == KelvoraInvalidParameter,
          "EXPOSURE is read only");

    // The module forgets the range behind the library's back; a start
    // hands it over again.
    check(cam.setControl(CameraCtrl::RANGE, 2000) == KelvoraSuccess, "RANGE 2000 again");
    check(stopStream(cam) == KelvoraSuccess, "stop");
    check(node.setControl(kRangeControl, 0) == 0, "the module's range reset behind the library");
    const uint64_t restarted = monotonicMs();
    check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start again");
    int32_t module_value = -1;
    const bool read = node.getControl(kRangeControl, module_value) == 0;
    check(read && module_value == 1, "the start hands RANGE 2000 to the module again");
    scene.range_mm = 2000;
    discardFrames(cam, restarted);
    takeFrames(cam, Output::DEPTH, 2, expected, "depth at RANGE 2000 after the start");
    cam.setControl(CameraCtrl::RANGE, 4000);
    scene.range_mm = 4000;
    check(closeCamera(cam) == KelvoraSuccess, "close");
}

// A Jetson whose capture node offers no range control: a start says nothing
// about the range it cannot hand over; a caller's RANGE 2000 is refused with
// the request's report, and depth stays at the old range.
void noControlNode(int index, KnownScene& scene) {
    std::printf("-- no node carries the module's controls\n");
    KelvoraTOFCamera cam;
    if (!check(openCamera(cam, index) == KelvoraSuccess, "open")) return;
    const Expected expected{true, &scene};
    scene.range_mm = 4000;
    TofErrorCode started = KelvoraUnkownError;
    std::string text = standardError([&] { started = startStream(cam, Output::DEPTH); });
    check(started == KelvoraSuccess, "start depth");
    check(text.find("VIDIOC_S_CTRL") == std::string::npos,
          "the start says nothing about the range it cannot hand over");
    int rc = 0;
    const uint64_t refused = monotonicMs();
    text = standardError([&] { rc = cam.setControl(CameraCtrl::RANGE, 2000); });
    check(rc == KelvoraUnkownError &&
              text.find("VIDIOC_S_CTRL: Bad file descriptor") != std::string::npos,
          "RANGE 2000 is refused with its report (status " + std::to_string(rc) + ")");
    discardFrames(cam, refused);
    takeFrames(cam, Output::DEPTH, 2, expected, "depth stays at RANGE 4000");
    check(closeCamera(cam) == KelvoraSuccess, "close");
}

// The frame-rate command over I2C: the 640 x 480 camera (the test camera
// with sensor=vga, the depth SDK's stand-in as its SDK) sends the rate to
// the module at 0x0c, which changes its measurement period.
int frameRate(int index) {
    std::printf("-- FRAME_RATE over I2C on the 640 x 480 camera\n");
    Node node(videoPath(index));
    auto period = [&node](uint32_t& denominator) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        const int rc = node.request(VIDIOC_G_PARM, &parm);
        denominator = parm.parm.capture.timeperframe.denominator;
        return rc == 0 && parm.parm.capture.timeperframe.numerator == 1;
    };
    auto commands = [] {
        FILE* f = std::fopen("/sys/module/kelvora_test_camera/parameters/rate_commands", "r");
        unsigned n = 0;
        if (f) {
            if (std::fscanf(f, "%u", &n) != 1) n = 0;
            std::fclose(f);
        }
        return n;
    };
    uint32_t before = 0, after = 0;
    const bool read_before = period(before);
    check(node.ok() && read_before && before == 30,
          "the module starts at 1/30 s (1/" + std::to_string(before) + ")");
    KelvoraTOFCamera cam;
    const TofErrorCode opened = openCamera(cam, index);
    const CameraInfo info = cam.getCameraInfo();
    if (!check(opened == KelvoraSuccess && info.device_type == VGA,
               "opens as the 640 x 480 camera (" + std::to_string(info.width) + " x " +
                   std::to_string(info.height) + ", status " + std::to_string(opened) + ")")) {
        closeCamera(cam);
        summary();
        return 1;
    }
    const unsigned sent = commands();
    check(cam.setControl(CameraCtrl::FRAME_RATE, 15) == KelvoraSuccess, "FRAME_RATE 15 is taken");
    const unsigned arrived = commands() - sent;
    check(arrived == 1, "one frame-rate command arrived at 0x0c (" + std::to_string(arrived) + ")");
    const bool read_after = period(after);
    check(read_after && after == 15,
          "the module's frame interval is now 1/15 s (1/" + std::to_string(after) + ")");
    int rate = 0;
    const TofErrorCode rate_read = cam.getControl(CameraCtrl::FRAME_RATE, &rate);
    check(rate_read == KelvoraSuccess && rate == 15,
          "FRAME_RATE reads back 15 (" + std::to_string(rate) + ")");
    check(closeCamera(cam) == KelvoraSuccess, "close");
    summary();
    return failed ? 1 : 0;
}

// A route on the test camera: its controls (through the node that carries
// them, or none), then the whole lifecycle with depth of the known scene.
int knownDepth(int index, const Route& route, int base_mm, const std::string& control_node) {
    KnownScene scene;
    scene.base_mm = base_mm;
    if (control_node == "-")
        noControlNode(index, scene);
    else
        moduleControls(index, scene, control_node);
    return lifecycle(index, route, Expected{true, &scene});
}

// ------------------------------------------------------------- faults

// Frames that come within `seconds`, and the processor share the process
// used meanwhile (a spinning capture loop shows as a share near 1).
struct Window {
    int frames = 0;
    double cpu_share = 0;
};

Window watch(KelvoraTOFCamera& cam, double seconds) {
    Window w;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        KelvoraFrameBuffer* frame = nullptr;
        {
            Step s("requestFrame", 10);
            frame = cam.requestFrame(200);
        }
        if (frame) {
            ++w.frames;
            cam.releaseFrame(frame);
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    w.cpu_share = (cpuSeconds() - cpu0) / wall;
    return w;
}

std::string share(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f%%", s * 100);
    return b;
}

// Presses one of vivid's buttons, then gives back the frames captured
// before it took effect, so that what follows sees only later captures.
// A capture loop that waits is far below half a processor; one that spins
// on a failing request takes a whole one. While captures come, the
// processor converts them, so only a window without captures tells.
void noSpin(const Window& w, const std::string& what) {
    if (w.frames == 0) check(w.cpu_share < 0.5, what + " (processor " + share(w.cpu_share) + ")");
}

void press(KelvoraTOFCamera* cam, const Node& node, uint32_t id, const char* what) {
    check(node.setControl(id, 1) == 0, std::string("vivid: ") + what);
    if (!cam) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Step s("requestFrame", 5);
    while (KelvoraFrameBuffer* frame = cam->requestFrame(0)) cam->releaseFrame(frame);
}

int faults(int index) {
    Node ctl(videoPath(index));
    if (!check(ctl.ok(), "open the vivid node for its error-injection controls")) return 1;

    {
        std::printf("-- dropped buffers (vivid drops 50%%)\n");
        KelvoraTOFCamera cam;
        check(openCamera(cam, index) == KelvoraSuccess, "open");
        check(ctl.setControl(kVividDroppedPercent, 50) == 0, "vivid: 50% of buffers dropped");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start with dropped buffers");
        const Window w = watch(cam, 3);
        std::printf("  %d captures in 3 s, processor %s\n", w.frames, share(w.cpu_share).c_str());
        check(w.frames > 0, "captures still form from the buffers that come");
        const StreamStats st = cam.getStreamStats();
        printStats(st);
        check(st.gap_restarts > 0, "stats: the dropped buffers show as gap restarts");
        check(stopStream(cam) == KelvoraSuccess, "stop with dropped buffers");
        ctl.setControl(kVividDroppedPercent, 0);
        closeCamera(cam);
    }
    {
        std::printf("-- stalled sensor (vivid drops every buffer)\n");
        KelvoraTOFCamera cam;
        check(openCamera(cam, index) == KelvoraSuccess, "open");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start");
        takeFrames(cam, Output::DEPTH, 1, kStaticPattern, "depth before the stall");
        check(ctl.setControl(kVividDroppedPercent, 100) == 0, "vivid: every buffer dropped");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while (KelvoraFrameBuffer* frame = cam.requestFrame(0)) cam.releaseFrame(frame);
        const Window w = watch(cam, 3);
        std::printf("  %d captures in 3 s of stall, processor %s\n", w.frames,
                    share(w.cpu_share).c_str());
        check(w.frames == 0, "no capture while the sensor stalls");
        noSpin(w, "no spinning while the sensor stalls");
        const StreamStats st = cam.getStreamStats();
        printStats(st);
        check(st.read_timeouts > 0, "stats: the stall shows as read time-outs");
        ctl.setControl(kVividDroppedPercent, 0);
        takeFrames(cam, Output::DEPTH, 2, kStaticPattern, "depth once the sensor delivers again");
        check(stopStream(cam) == KelvoraSuccess, "stop after the stall");
        closeCamera(cam);
    }
    {
        // Signals to the capture thread cut every wait short: the read must
        // keep its deadline, and stop() must not wait while they go on.
        std::printf("-- stalled sensor with signals arriving every 100 ms\n");
        struct sigaction ignore {
        }, previous{};
        ignore.sa_handler = [](int) {};
        sigemptyset(&ignore.sa_mask);  // no SA_RESTART: each signal fails poll with EINTR
        sigaction(SIGUSR1, &ignore, &previous);
        KelvoraTOFCamera cam;
        check(openCamera(cam, index) == KelvoraSuccess, "open");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start");
        takeFrames(cam, Output::DEPTH, 1, kStaticPattern, "depth before the stall");
        check(ctl.setControl(kVividDroppedPercent, 100) == 0, "vivid: every buffer dropped");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while (KelvoraFrameBuffer* frame = cam.requestFrame(0)) cam.releaseFrame(frame);
        // Blocked here and in the sender, so the process's signals reach the
        // camera's capture thread.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        std::atomic<bool> sending{true};
        std::thread sender([&sending] {
            while (sending.load()) {
                ::kill(::getpid(), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const StreamStats st = cam.getStreamStats();
        printStats(st);
        check(st.read_timeouts > 0, "stats: the stall shows as read time-outs despite the signals");
        const auto t0 = std::chrono::steady_clock::now();
        const TofErrorCode stopped = stopStream(cam);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("  stop took %.2f s\n", took);
        check(stopped == KelvoraSuccess && took < 1.0, "stop within a second while signals arrive");
        sending.store(false);
        sender.join();
        ctl.setControl(kVividDroppedPercent, 0);
        closeCamera(cam);
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        sigaction(SIGUSR1, &previous, nullptr);
    }
    {
        std::printf("-- error-flagged buffers\n");
        KelvoraTOFCamera cam;
        check(openCamera(cam, index) == KelvoraSuccess, "open");
        check(startStream(cam, Output::RAW) == KelvoraSuccess, "start");
        takeFrames(cam, Output::RAW, 1, kStaticPattern, "raw before the errors");
        for (int i = 0; i < 5; ++i) {
            press(nullptr, ctl, kVividErrorFlag, "next buffer flagged V4L2_BUF_FLAG_ERROR");
            // vivid flags the next buffer it fills; the pause lets it fill
            // one before the next press, so each press flags one buffer.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const Window w = watch(cam, 1);
        check(w.frames > 0, "frames go on after error-flagged buffers");
        // vivid fills a flagged buffer like any other, so the frames cannot
        // tell whether one became a frame; the stream statistics can.
        const StreamStats st = cam.getStreamStats();
        printStats(st);
        check(st.error_buffers == 5, "stats: the 5 flagged buffers counted as error buffers");
        check(stopStream(cam) == KelvoraSuccess, "stop");
        closeCamera(cam);
    }
    {
        std::printf("-- failed re-queues (VIDIOC_QBUF refused once, eight times)\n");
        KelvoraTOFCamera cam;
        check(openCamera(cam, index) == KelvoraSuccess, "open");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start");
        const Window before = watch(cam, 2);
        for (int i = 0; i < 8; ++i) {
            ctl.setControl(kVividQbufError, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const Window w = watch(cam, 2);
        std::printf(
            "  %d captures in 2 s before, %d in 2 s after 8 refused re-queues, "
            "processor %s\n",
            before.frames, w.frames, share(w.cpu_share).c_str());
        check(before.frames > 0, "captures before the refused re-queues");
        // Each refused re-queue that lost its buffer for good would leave
        // the 8 buffers all lost and no capture at all; a host shared with
        // other guests halves a 2 s window's rate now and then, so the
        // bound is a quarter.
        check(w.frames * 4 >= before.frames,
              "captures go on at a quarter of the rate or more after 8 refused re-queues");
        noSpin(w, "no spinning with no buffer queued");
        const StreamStats st = cam.getStreamStats();
        printStats(st);
        check(lastRequest(st) == "VIDIOC_QBUF" && st.last_error == EINVAL,
              "stats: the refused re-queue is the last error (VIDIOC_QBUF, EINVAL)");
        check(stopStream(cam) == KelvoraSuccess, "stop after the refused re-queues");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start again");
        takeFrames(cam, Output::DEPTH, 2, kStaticPattern, "depth after a new start");
        stopStream(cam);
        closeCamera(cam);
    }
    {
        std::printf("-- failed VIDIOC_STREAMON\n");
        KelvoraTOFCamera cam;
        check(openCamera(cam, index) == KelvoraSuccess, "open");
        press(nullptr, ctl, kVividStreamonError, "next VIDIOC_STREAMON fails");
        check(startStream(cam, Output::DEPTH) != KelvoraSuccess, "start reports the failure");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "the next start streams");
        takeFrames(cam, Output::DEPTH, 2, kStaticPattern, "depth after the failed start");
        stopStream(cam);
        closeCamera(cam);
    }
    {
        std::printf("-- fatal streaming error (vb2 queue error)\n");
        KelvoraTOFCamera cam;
        check(openCamera(cam, index) == KelvoraSuccess, "open");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start");
        takeFrames(cam, Output::DEPTH, 1, kStaticPattern, "depth before the error");
        press(&cam, ctl, kVividFatalError, "fatal streaming error");
        const Window w = watch(cam, 3);
        std::printf("  %d captures in 3 s after the error, processor %s\n", w.frames,
                    share(w.cpu_share).c_str());
        check(w.frames > 0, "the stream restarts itself after a fatal queue error");
        noSpin(w, "no spinning on the failing queue");
        const StreamStats st = cam.getStreamStats();
        printStats(st);
        check(st.stream_restarts >= 1, "stats: the stream restart after the queue error counted");
        check(stopStream(cam) == KelvoraSuccess, "stop after the error");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start after the error");
        takeFrames(cam, Output::DEPTH, 2, kStaticPattern, "depth after a new start");
        stopStream(cam);
        closeCamera(cam);
    }
    {
        std::printf("-- disconnect\n");
        KelvoraTOFCamera cam;
        check(openCamera(cam, index) == KelvoraSuccess, "open");
        check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start");
        takeFrames(cam, Output::DEPTH, 1, kStaticPattern, "depth before the unplug");
        press(&cam, ctl, kVividDisconnect, "disconnect");
        const Window w = watch(cam, 2);
        std::printf("  %d captures in 2 s after the unplug, processor %s\n", w.frames,
                    share(w.cpu_share).c_str());
        noSpin(w, "no spinning after the unplug");
        const StreamStats st = cam.getStreamStats();
        printStats(st);
        check(st.failed_reads + st.read_timeouts > 0 && st.last_error != 0,
              "stats: the unplug shows as failed reads with an error");
        stopStream(cam);
        check(true, "stop after the unplug returns");
        closeCamera(cam);
        check(true, "close after the unplug returns");
        KelvoraTOFCamera again;
        check(openCamera(again, index) != KelvoraSuccess, "the unplugged node does not open");
    }
    summary();
    return failed ? 1 : 0;
}

// A capture node that completes some buffers with half a frame (vimc with
// short_every): such a buffer is a short frame, never converted.
int shortBuffers(int index) {
    std::printf("-- every 5th buffer holds half a frame\n");
    KelvoraTOFCamera cam;
    check(openCamera(cam, index) == KelvoraSuccess, "open");
    check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start");
    const Window w = watch(cam, 2);
    std::printf("  %d captures in 2 s, processor %s\n", w.frames, share(w.cpu_share).c_str());
    noSpin(w, "no spinning");
    const StreamStats st = cam.getStreamStats();
    printStats(st);
    check(st.short_buffers > 0, "stats: short buffers counted");
    check(stopStream(cam) == KelvoraSuccess, "stop");
    closeCamera(cam);
    summary();
    return failed ? 1 : 0;
}

// Frames evenly paced at 60 Hz are 16.7 ms apart, beyond the 5 ms gap rule:
// no capture ever forms. The rule stays; the stream must say so.
int evenPacing(int index) {
    std::printf("-- frames evenly paced at 60 Hz\n");
    KelvoraTOFCamera cam;
    check(openCamera(cam, index) == KelvoraSuccess, "open");
    // The stream says once, after 2 s, why no capture came.
    auto lines = [](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find("no capture in 2 s"); at != std::string::npos;
             at = text.find("no capture in 2 s", at + 1))
            ++n;
        return n;
    };
    check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start");
    Window w;
    std::string text = standardError([&] { w = watch(cam, 4.5); });
    std::printf("  %d captures in 4.5 s, processor %s\n", w.frames, share(w.cpu_share).c_str());
    check(w.frames == 0, "no capture forms from frames 16.7 ms apart");
    noSpin(w, "no spinning");
    check(lines(text) == 1, "one line says why no capture came");
    const StreamStats st = cam.getStreamStats();
    printStats(st);
    check(st.frames_read > 0 && st.captures_delivered == 0 && st.gap_restarts > 0,
          "stats: frames read, none formed a capture, gap restarts counted");
    check(stopStream(cam) == KelvoraSuccess, "stop");
    check(startStream(cam, Output::DEPTH) == KelvoraSuccess, "start again");
    text = standardError([&] { watch(cam, 2.5); });
    check(lines(text) == 1, "the new stream says it once again");
    check(stopStream(cam) == KelvoraSuccess, "stop again");
    closeCamera(cam);
    summary();
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    const int index = argc > 2 ? std::atoi(argv[2]) : 0;
    if (cmd == "setup-vivid" && (argc == 3 || argc == 4))
        return setupVivid(index, argc == 4 && std::string(argv[3]) == "even60");
    if (cmd == "setup-vimc" && (argc == 4 || argc == 5))
        return setupVimc(index, argv[3], argc == 5 && std::string(argv[4]) == "rgb");
    if (cmd == "lifecycle" && argc == 4) {
        const Route* route = findRoute(argv[3]);
        if (route) return lifecycle(index, *route, Expected{route->plain_rows, nullptr});
    }
    if (cmd == "frame-rate" && argc == 3) return frameRate(index);
    if (cmd == "known-depth" && argc == 6) {
        const Route* route = findRoute(argv[3]);
        if (route) return knownDepth(index, *route, std::atoi(argv[4]), argv[5]);
    }
    if (cmd == "try-format" && argc == 3) return tryFormat(index);
    if (cmd == "substitution" && argc == 3) return substitution(index);
    if (cmd == "link-refused" && argc == 3) return linkRefused(index);
    if (cmd == "short-buffers" && argc == 3) return shortBuffers(index);
    if (cmd == "faults" && argc == 3) return faults(index);
    if (cmd == "even-pacing" && argc == 3) return evenPacing(index);
    std::fprintf(stderr,
                 "usage: %s setup-vivid <video> [even60] | setup-vimc <video> <sub-device> [rgb]\n"
                 "       | lifecycle <video> <route> | known-depth <video> <route> <mm> <node|->\n"
                 "       | frame-rate <video> | try-format <video> | substitution <video>\n"
                 "       | link-refused <video> | short-buffers <video> | faults <video>\n"
                 "       | even-pacing <video>\n",
                 argv[0]);
    return 2;
}
