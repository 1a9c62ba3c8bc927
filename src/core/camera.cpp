// KelvoraTOFCamera: lifecycle, streaming with its capture thread, frame
// delivery and controls.
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "KelvoraDepthFilters.hpp"
#include "KelvoraTOFCamera.hpp"
#include "base/stream_counters.hpp"
#include "core/delivery_gate.hpp"
#include "core/depth_filter_stage.hpp"
#include "core/frame_pool.hpp"
#include "core/read_back_off.hpp"
#include "device/KelvoraDevice.hpp"
#include "device/device_factory.hpp"
#include "platform/board.hpp"
#include "platform/diagnostics.hpp"
#include "platform/system_seam.hpp"
#include "sensor/KelvoraTOFSensor.hpp"
#include "sensor/transport_factory.hpp"

namespace Kelvora {

namespace {

constexpr int64_t kAdjustPeriodNs = 3000000000LL;
constexpr auto kReclaimWait = std::chrono::milliseconds(20);
constexpr float kSteadyAlpha = 1.0f / 30.0f;
// A stream that has formed no capture for this long says so, once.
constexpr int kNoCaptureReportSeconds = 2;

// Frame intervals and the adjustment period are durations, so they are taken
// on the steady clock: a step of the wall clock (a board without a real-time
// clock setting its time from the network while streaming) would otherwise
// read as one interval of years, or a negative one, and the automatic
// adjustment would pull the frame rate down to 1.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps 1 ms, resuming after a signal with the time left.
void backOffSleep() {
    timespec left{0, 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

TofErrorCode status(int rc) {
    return static_cast<TofErrorCode>(rc);
}

}  // namespace

KelvoraTOFCamera::KelvoraTOFCamera()
    : info{},
      raw_size{},
      depth_size{},
      delivery(std::make_unique<DeliveryGate>()),
      stopped(true),
      board(UNKNOWN),
      skip_frame(0),
      skip_frame_loop(1),
      frame_counter(0),
      frame_interval_ms(0.0f),
      fps_alpha(0.1f),
      fps(0.0f),
      fps_frames(0),
      last_frame_time(0),
      auto_frame_rate(true),
      counters(std::make_unique<StreamCounters>()),
      seam(seamForNewCamera()),
      stop_wait(std::make_unique<StopWait>(stopped)),
      depth_filter(std::make_unique<DepthFilterStage>()) {
    board = detectBoard(*seam);
}

KelvoraTOFCamera::~KelvoraTOFCamera() {
    // A camera destroyed while streaming ends its capture thread first: the
    // thread uses the pool, the model and the transport destroyed below.
    if (capture_thread.joinable()) {
        stopped.store(true);
        stop_wait->wake();
        capture_thread.join();
    }
    // Callers blocked in requestFrame on other threads return null, and the
    // pool is freed only once the last of them has left it.
    {
        DeliveryGate::Shut shut(*delivery, [this] { closePool(); });
        pool.reset();
    }
    device.reset();
    sensor.reset();
}

// ---------------------------------------------------------------- lifecycle

TofErrorCode KelvoraTOFCamera::open(Connection connect, int index) {
    // Replacing the transport under a running capture thread would free what
    // it reads; a streaming camera must be stopped first.
    if (!stopped.load()) return KelvoraUnkownError;
    // A negative index names no device (and would read back as 4294967291).
    if (index < 0) return KelvoraInvalidParameter;
    info.index = static_cast<uint32_t>(index);
    info.connect = connect;
    std::unique_ptr<KelvoraTOFSensor> transport;
    if (connect == Connection::CSI) {
        char path[80];
        std::snprintf(path, sizeof path, "/dev/video%d", index);
        transport = makeCsiTransport(path, board, seam);
    } else if (connect == Connection::USB) {
        transport = makeUsbTransport(index, std::string());
    } else {
        return KelvoraUnkownError;
    }
    return openTransport(std::move(transport));
}

TofErrorCode KelvoraTOFCamera::openWithFile(const char* path, int index) {
    if (!path) return KelvoraUnkownError;
    if (!stopped.load()) return KelvoraUnkownError;
    if (index < 0) return KelvoraInvalidParameter;
    info.index = static_cast<uint32_t>(index);
    info.connect = Connection::USB;
    return openTransport(makeUsbTransport(index, std::string(path)));
}

TofErrorCode KelvoraTOFCamera::openTransport(std::unique_ptr<KelvoraTOFSensor> transport) {
    if (!transport) return KelvoraUnkownError;
    // The old model points at the transport about to be replaced; it goes
    // with it, so nothing can reach a destroyed transport through it.
    device.reset();
    sensor = std::move(transport);
    sensor->stream_counters = counters.get();
    const int rc = sensor->open(info);
    if (rc != KelvoraSuccess) return status(rc);
    return openPostHandle();
}

TofErrorCode KelvoraTOFCamera::openPostHandle() {
    if (info.width == 240 && info.height == 180) {
        sensor->frames_per_capture = 4;
        // The model's sample shift stands for the Jetson CSI capture path,
        // which delivers samples four bits higher; a USB camera's samples
        // arrive unshifted on any board.
        device = makeHqvgaDevice(info.connect == Connection::USB ? UNKNOWN : board, info.connect);
        info.device_type = HQVGA;
    } else {
        device = makeVgaDevice(board);
        info.device_type = VGA;
    }
    if (!device) return KelvoraUnkownError;
    return status(device->init(sensor.get()));
}

TofErrorCode KelvoraTOFCamera::close() {
    if (!stopped.load()) stop();
    // Nothing will fill the pool any more: callers waiting for a frame
    // return null instead of waiting for ever.
    if (pool) pool->wakeWaiters();
    if (!sensor) return KelvoraUnkownError;
    if (device) device->close();
    return status(sensor->close());
}

CameraInfo KelvoraTOFCamera::getCameraInfo() const {
    return info;
}

std::string KelvoraTOFCamera::getBusPath() const {
    return sensor ? sensor->busPath() : std::string();
}

// ---------------------------------------------------------------- streaming

TofErrorCode KelvoraTOFCamera::start(FrameType type) {
    // A second start would reconfigure the transport and the model while the
    // capture thread uses them; it is refused before touching either.
    if (!stopped.load()) return KelvoraUnkownError;
    if (!sensor || !device) return KelvoraUnkownError;
    counters->reset();

    // The range goes to the module again, where a node can take it; a board
    // without one keeps the model on the range the module already has.
    if (sensor->offersControl(CameraCtrl::RANGE)) {
        int range = 0;
        getControl(CameraCtrl::RANGE, &range);
        setControl(CameraCtrl::RANGE, range);
    }

    int rc = device->preStart();
    if (rc != KelvoraSuccess) return status(rc);
    rc = sensor->start();
    if (rc != KelvoraSuccess) return status(rc);
    rc = device->postStart();
    if (rc != KelvoraSuccess) return status(rc);
    if (!device->canDeliver(type)) {
        // Stopped again, so that another output type can be started.
        device->stop();
        sensor->stop();
        return KelvoraUnkownError;
    }

    CameraInfo sensor_info = sensor->getCameraInfo();
    info.width = sensor_info.width;
    info.height = sensor_info.height;
    info.bit_width = sensor_info.bit_width;
    info.bpp = sensor_info.bpp;

    // The pool is replaced inside setOutputType, and from there on start
    // either succeeds or throws from the thread launch: no status return
    // follows it. The Python binding's frame tracking (lent_frames) relies
    // on exactly that: it forgets a camera's lent frames when start succeeds
    // or throws, and keeps them on every status failure. A step that can fail
    // after this line must come before it, or the binding must learn of it.
    rc = setOutputType(type);
    if (rc != KelvoraSuccess) return status(rc);
    if (type == FrameType::DEPTH)
        depth_filter->prepare(static_cast<uint32_t>(depth_size.width),
                              static_cast<uint32_t>(depth_size.height));

    stopped.store(false);
    try {
        capture_thread = std::thread(&KelvoraTOFCamera::captureThread, this);
    } catch (...) {
        stopped.store(true);
        throw;
    }
    return KelvoraSuccess;
}

TofErrorCode KelvoraTOFCamera::stop() {
    stopped.store(true);
    stop_wait->wake();
    // A read waiting for a stalled sensor gives up rather than run out its
    // time-out.
    if (sensor) sensor->cancelRead();
    // Throws std::system_error (invalid argument) when no thread runs.
    capture_thread.join();
    if (pool) pool->wakeWaiters();
    device->stop();
    return status(sensor->stop());
}

TofErrorCode KelvoraTOFCamera::setOutputType(FrameType type) {
    if (!stopped.load()) return KelvoraUnkownError;
    info.type = type;
    CameraInfo sized = info;
    sized.height = info.height * static_cast<uint32_t>(sensor->frames_per_capture);
    device->getFrameSize(&raw_size, &depth_size, sized);

    const FrameSize* plane = nullptr;
    if (type == FrameType::DEPTH)
        plane = &depth_size;
    else if (type == FrameType::RAW)
        plane = &raw_size;
    else
        return KelvoraUnkownError;

    // Sizes come from the transport and the model; a product that does not
    // fit the 32-bit arithmetic the buffers are sized with would leave them
    // smaller than what is written into them.
    const uint64_t capture_bytes =
        2ull * info.height * static_cast<uint64_t>(sensor->frames_per_capture) * info.width;
    const uint64_t plane_samples = static_cast<uint64_t>(static_cast<uint32_t>(plane->width)) *
                                   static_cast<uint32_t>(plane->height);
    if (sensor->frames_per_capture < 1 || plane->width < 0 || plane->height < 0 ||
        capture_bytes > std::numeric_limits<uint32_t>::max() ||
        plane_samples > std::numeric_limits<uint32_t>::max() / 2)
        return KelvoraUnkownError;

    // The old pool's waiters return null, and it is freed once the last
    // caller has left it.
    DeliveryGate::Shut shut(*delivery, [this] { closePool(); });
    pool.reset();
    pool = std::make_unique<FramePool>(sized, *plane);
    return KelvoraSuccess;
}

// The capture is read into the pool's cache buffer before a frame buffer is
// taken, so no buffer is held across the blocking read: while the thread
// waits for the sensor the ready queue keeps the newest frames, and a read
// that fails or is skipped costs no queued frame.
void KelvoraTOFCamera::captureThread() {
    uint8_t* capture = static_cast<uint8_t*>(pool->cache->getData(FrameType::CACHE));
    FrameNodeList& nodes = *pool->nodes;
    last_frame_time = steadyNowNs();
    int64_t last_adjust = last_frame_time;

    ReadBackOff back_off;
    const int64_t started = last_frame_time;
    bool formed = false, reported = false;
    const bool raw_stream = info.type == FrameType::RAW;
    const size_t raw_plane_bytes =
        2u * static_cast<size_t>(pool->size.width) * static_cast<size_t>(pool->size.height);
    while (!stopped.load()) {
        if (!formed && !reported) reportNoCapture(started, reported);
        if (auto_frame_rate.load(std::memory_order_relaxed) &&
            steadyNowNs() - last_adjust > kAdjustPeriodNs) {
            adjustFrameRate();
            last_adjust = steadyNowNs();
        }

        // Where a raw frame is the capture itself, the capture is read
        // straight into a free raw buffer rather than through the cache, so a
        // 640 x 480 capture is copied once less. Only a free buffer is taken
        // before the read, so one that fails or is skipped still costs no
        // queued frame.
        LinkNode* direct = nullptr;
        uint8_t* target = capture;
        if (raw_stream && device->rawIsCapture(raw_plane_bytes)) {
            direct = nodes.popFree();
            if (direct) target = static_cast<uint8_t*>(direct->buffer->getData(FrameType::RAW));
        }

        uint64_t timestamp = 0;
        const int read = readCapture(target, &timestamp);
        if (read != KelvoraSuccess && direct) nodes.pushFree(direct);
        if (read == KelvoraUnkownError) {
            counters->add(StreamCount::FailedReads);
            const bool gone = sensor->deviceGone();
            counters->setDeviceGone(gone);
            // A transport that fails at once would turn the loop into a busy
            // spin, and an unplugged camera does so for as long as the
            // program runs: the thread pauses before it reads again, longer
            // the longer the device is gone, and a stop ends the pause.
            const auto pause = back_off.afterFailure(gone);
            if (pause.count() > 0) stop_wait->pause(pause);
            continue;
        }
        back_off.afterSuccess();
        counters->setDeviceGone(false);
        formed = true;
        if (read != KelvoraSuccess) {
            counters->add(StreamCount::FramesSkipped);
            continue;
        }

        LinkNode* node = direct ? direct : nodes.popFree();
        if (!node) {
            // Every buffer is queued or held: reuse the oldest queued frame
            // so the queue keeps the newest ones.
            node = pool->reclaimOldest(kReclaimWait);
            if (!node) {
                counters->add(StreamCount::CapturesDropped);
                backOffSleep();
                continue;
            }
        }

        if (direct) direct->buffer->setTimestamp(timestamp);
        if (direct || analysisFrame(capture, timestamp, node) == KelvoraSuccess) {
            updateFps();
            counters->add(StreamCount::CapturesDelivered);
            nodes.appendReady(node);
            pool->signalReady();
        } else {
            LinkNode* found = nodes.findNode(node->buffer.get());
            if (found) nodes.pushFree(found);
        }
    }
}

// A stream that reads for seconds without forming a capture delivers only
// null frames; one line tells the user why, from the stream's counts.
void KelvoraTOFCamera::reportNoCapture(int64_t started_ns, bool& reported) {
    if (steadyNowNs() - started_ns < kNoCaptureReportSeconds * 1000000000LL) return;
    char line[256];
    describeNoCapture(counters->snapshot(), kNoCaptureReportSeconds, line, sizeof line);
    writeDiagnosticText(line);
    reported = true;
}

StreamStats KelvoraTOFCamera::getStreamStats() const {
    return counters->snapshot();
}

bool KelvoraTOFCamera::skipThisFrame() {
    const int32_t loop = skip_frame_loop.load(std::memory_order_relaxed);
    const int32_t skip = skip_frame.load(std::memory_order_relaxed);
    const uint8_t L = static_cast<uint8_t>(loop);
    // A loop whose low 8 bits are zero (0, 256, ...) has no skip pattern the
    // rule can divide by: every frame is delivered and the loop stands still.
    if (L == 0) return false;
    frame_counter = (frame_counter + 1) % loop;
    const unsigned K =
        static_cast<uint8_t>(static_cast<uint32_t>(loop) - static_cast<uint32_t>(skip));
    const unsigned n = static_cast<uint8_t>(frame_counter);
    return (n * K) / L == (n * K + K) / L;
}

int KelvoraTOFCamera::readCapture(uint8_t* capture, uint64_t* timestamp) {
    *timestamp = 0;
    if (sensor->readFrame(capture, timestamp) != KelvoraSuccess) return KelvoraUnkownError;
    return skipThisFrame() ? KelvoraSkipFrame : KelvoraSuccess;
}

int KelvoraTOFCamera::analysisFrame(uint8_t* capture, uint64_t timestamp, LinkNode* node) {
    KelvoraFrameBuffer* buffer = node->buffer.get();
    buffer->setTimestamp(timestamp);
    switch (info.type) {
        case FrameType::RAW:
            getRawImages(capture, static_cast<int16_t*>(buffer->getData(FrameType::RAW)));
            return KelvoraSuccess;
        case FrameType::DEPTH: {
            float* depth = static_cast<float*>(buffer->getData(FrameType::DEPTH));
            float* amplitude = static_cast<float*>(buffer->getData(FrameType::AMPLITUDE));
            float* confidence = static_cast<float*>(buffer->getData(FrameType::CONFIDENCE));
            if (!getPhaseImage(capture, depth, amplitude, confidence)) return KelvoraUnkownError;
            depth_filter->apply(depth, amplitude, confidence);
            return KelvoraSuccess;
        }
        default: return KelvoraUnkownError;
    }
}

// Callers outside the library reach these too: a null buffer is refused,
// never handed to a conversion.
bool KelvoraTOFCamera::getRawImages(uint8_t* capture, int16_t* out) {
    if (!capture || !out) return false;
    return device ? device->getRawImages(capture, out) : false;
}

bool KelvoraTOFCamera::getPhaseImage(uint8_t* capture, float* depth, float* amplitude,
                                     float* confidence) {
    if (!capture || !depth || !amplitude || !confidence) return false;
    return device ? device->getPhaseImage(capture, depth, amplitude, confidence) : false;
}

TofErrorCode KelvoraTOFCamera::setDepthFilter(const DepthFilterChain* chain) {
    if (!chain) {
        depth_filter->set(DepthFilterChain{});
        return KelvoraSuccess;
    }
    if (!validDepthFilterChain(*chain, nullptr)) return KelvoraInvalidParameter;
    depth_filter->set(*chain);
    return KelvoraSuccess;
}

bool KelvoraTOFCamera::getDepthFilter(DepthFilterChain* chain) const {
    DepthFilterChain unused;
    return depth_filter->get(chain ? chain : &unused);
}

void KelvoraTOFCamera::updateFps() {
    updateFpsAt(steadyNowNs());
}

void KelvoraTOFCamera::updateFpsAt(int64_t now_ns) {
    const float d = static_cast<float>((now_ns - last_frame_time) / 1000000);
    last_frame_time = now_ns;
    if (fps_frames == 0) {
        frame_interval_ms = d;
    } else {
        const float c = d * fps_alpha + (1.0f - fps_alpha) * frame_interval_ms;
        if (std::isfinite(c)) {
            frame_interval_ms = c;
            fps_alpha = kSteadyAlpha;
        }
    }
    fps = 1000.0f / frame_interval_ms;
    if (fps_frames < std::numeric_limits<int32_t>::max()) ++fps_frames;
}

// Pulls the configured rate towards the measured one when they differ by
// more than the tolerance. When delivery keeps up (they agree) and the rate
// sits below its ceiling, the rate goes back up to the ceiling: the caller's
// last rate, or the mode's highest when the caller set none. A pause of the
// caller that slowed delivery for a while therefore costs one period at the
// lower rate, not the rest of the camera's life; if delivery is still slow
// at the ceiling, the next period lowers the rate again.
void KelvoraTOFCamera::adjustFrameRate() {
    int target = 1;
    if (fps >= 1.0f && fps < 2147483648.0f) target = static_cast<int>(fps);
    int current = 0;
    getControl(CameraCtrl::FRAME_RATE, &current);
    const int64_t tolerance = current >= 10 ? current / 10 : 1;
    const int64_t diff = static_cast<int64_t>(target) - current;
    if (std::llabs(diff) > tolerance) {
        applyFrameRate(target);
        return;
    }
    int ceiling = 0;
    if (frameRateCeiling(&ceiling) == KelvoraSuccess && current < ceiling) applyFrameRate(ceiling);
}

TofErrorCode KelvoraTOFCamera::frameRateCeiling(int* ceiling) {
    if (!device) return KelvoraUnkownError;
    int highest = 0;
    const int rc = device->getHighestFrameRate(&highest);
    if (rc != KelvoraSuccess) return status(rc);
    const int requested = caller_frame_rate.load(std::memory_order_relaxed);
    *ceiling = requested > 0 && requested < highest ? requested : highest;
    return KelvoraSuccess;
}

// The bound is the current mode's highest rate, not the rate last set: a
// rate once lowered (by the caller or the adjustment) can be raised again.
TofErrorCode KelvoraTOFCamera::applyFrameRate(int value) {
    if (!device) return KelvoraUnkownError;
    int bound = 0;
    const int rc = device->getHighestFrameRate(&bound);
    if (rc != KelvoraSuccess) return status(rc);
    if (value > bound || value < 1) return KelvoraInvalidParameter;
    return status(device->setControl(CameraCtrl::FRAME_RATE, value));
}

// ---------------------------------------------------------------- delivery

void KelvoraTOFCamera::closePool() {
    if (pool) pool->close();
}

KelvoraFrameBuffer* KelvoraTOFCamera::requestFrame(int16_t timeout) {
    DeliveryGate::Pass pass(*delivery);
    if (!pass || !pool || !pool->nodes) return nullptr;
    LinkNode* node = pool->claimReady(timeout);
    return node ? node->buffer.get() : nullptr;
}

TofErrorCode KelvoraTOFCamera::releaseFrame(KelvoraFrameBuffer* buffer) {
    DeliveryGate::Pass pass(*delivery);
    if (!pass || !pool || !pool->nodes || !buffer) return KelvoraUnkownError;
    LinkNode* node = pool->nodes->findNode(buffer);
    if (!node) return KelvoraUnkownError;
    return pool->nodes->releaseLent(node) == KelvoraSuccess ? KelvoraSuccess : KelvoraUnkownError;
}

// ---------------------------------------------------------------- controls

TofErrorCode KelvoraTOFCamera::setControl(CameraCtrl ctrl, int value) {
    switch (ctrl) {
        // A negative count of frames means nothing; (-1, -1) dropped every
        // frame.
        case CameraCtrl::SKIP_FRAME:
            if (value < 0) return KelvoraInvalidParameter;
            skip_frame.store(value, std::memory_order_relaxed);
            return KelvoraSuccess;
        case CameraCtrl::SKIP_FRAME_LOOP:
            if (value < 0) return KelvoraInvalidParameter;
            skip_frame_loop.store(value, std::memory_order_relaxed);
            return KelvoraSuccess;
        case CameraCtrl::AUTO_FRAME_RATE:
            auto_frame_rate.store(value != 0, std::memory_order_relaxed);
            return KelvoraSuccess;
        case CameraCtrl::FRAME_RATE: {
            const TofErrorCode rc = applyFrameRate(value);
            // The caller's rate is the most the adjustment raises it back to.
            if (rc == KelvoraSuccess) caller_frame_rate.store(value, std::memory_order_relaxed);
            return rc;
        }
        default:
            if (!device) return KelvoraUnkownError;
            return status(device->setControl(ctrl, value));
    }
}

TofErrorCode KelvoraTOFCamera::setAutoFrameRate(bool on) {
    return setControl(CameraCtrl::AUTO_FRAME_RATE, on ? 1 : 0);
}

bool KelvoraTOFCamera::getAutoFrameRate() const {
    return auto_frame_rate.load(std::memory_order_relaxed);
}

TofErrorCode KelvoraTOFCamera::getControl(CameraCtrl ctrl, int* value) {
    if (!value) return KelvoraInvalidParameter;
    if (ctrl == CameraCtrl::AUTO_FRAME_RATE) {
        *value = auto_frame_rate.load(std::memory_order_relaxed) ? 1 : 0;
        return KelvoraSuccess;
    }
    if (!device) return KelvoraUnkownError;
    return status(device->getControl(ctrl, value));
}

TofErrorCode KelvoraTOFCamera::setControlExt(CameraCtrl ctrl, const char* value) {
    if (!device) return KelvoraUnkownError;
    return status(device->setControlExt(ctrl, value));
}

TofErrorCode KelvoraTOFCamera::getControlExt(CameraCtrl ctrl, const char** value) {
    if (!device) return KelvoraUnkownError;
    if (!value) return KelvoraInvalidParameter;
    return status(device->getControlExt(ctrl, value));
}

}  // namespace Kelvora
