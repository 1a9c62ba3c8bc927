#include "sensor/KelvoraTOFCSISensor.hpp"

#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/diagnostics.hpp"
#include "sensor/csi_capture_timing.hpp"
#include "sensor/transport_factory.hpp"
#include "sensor/transport_status.hpp"

namespace Kelvora {

namespace {
// The module driver's private control selecting the measuring range.
constexpr uint32_t kRangeControl = 0x00981901;
// A capture of several frames starts over when a frame was lost; a sensor
// whose frames never come close enough together must not keep one read
// going for ever, so a read gives up after this many dequeues per frame.
constexpr int kDequeuesPerFrame = 4;
// The longest sleep before a capture: bounds how late the capture loop sees
// its stop flag, and measurements further apart than this are not planned.
constexpr int64_t kMeasurementWaitCapUs = 100000;

// Now on the clock V4L2 stamps buffers with (CLOCK_MONOTONIC).
int64_t monotonicNowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A V4L2 buffer record of the stream's type; a multi-planar one carries one
// plane descriptor, which the record points into (so it is not copyable).
struct BufferRecord {
    BufferRecord(uint32_t type, uint32_t index) {
        buf.index = index;
        buf.type = type;
        buf.memory = V4L2_MEMORY_MMAP;
        if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
            buf.m.planes = &plane;
            buf.length = 1;
        }
    }
    BufferRecord(const BufferRecord&) = delete;
    BufferRecord& operator=(const BufferRecord&) = delete;

    v4l2_plane plane{};
    v4l2_buffer buf{};
};

// The four characters of a pixel format code, printable ones only.
struct FourCc {
    explicit FourCc(uint32_t code) {
        for (int i = 0; i < 4; ++i) {
            const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
            text[i] = c >= 0x20 && c < 0x7F ? c : '?';
        }
    }
    char text[5] = {};
};

uint32_t pixelFormatOf(const v4l2_format& fmt) {
    return fmt.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ? fmt.fmt.pix_mp.pixelformat
                                                          : fmt.fmt.pix.pixelformat;
}

// A driver answers a pixel format it does not support with one it does (a
// colour format, often): streaming that as samples would hand out garbage
// as depth, so it ends the start, said once and plainly.
bool driverKeptPixelFormat(const v4l2_format& fmt, uint32_t wanted) {
    const uint32_t offered = pixelFormatOf(fmt);
    if (offered == wanted) return true;
    writeDiagnostic(
        "Capture format: the driver does not take pixel format '%s' and offered '%s' "
        "instead\n",
        FourCc(wanted).text, FourCc(offered).text);
    return false;
}

// A node whose queue another open file owns refuses the buffer request and,
// while that file holds buffers, a format change: on a real node, another
// program streaming from it.
int reportBusy(int rc, const char* node) {
    if (rc == -EBUSY) writeDiagnostic("camera busy: another program is streaming from %s\n", node);
    return rc;
}

void reportControlFailure(const char* request, int err) {
    writeDiagnostic("%s: %s\n", request, std::strerror(err));
}
}  // namespace

KelvoraTOFCSISensor::KelvoraTOFCSISensor(const char* path, BoardKind board_kind,
                                         std::shared_ptr<SystemSeam> system)
    : seam(std::move(system)), board(board_kind), profile(boardProfile(board_kind)) {
    std::snprintf(video_path, sizeof video_path, "%s", path ? path : "");
}

KelvoraTOFCSISensor::~KelvoraTOFCSISensor() = default;

CsiSubdevice* KelvoraTOFCSISensor::sensorSubdevice() {
    return sensor_found ? &subdevs[sensor_subdev] : nullptr;
}

CsiNode* KelvoraTOFCSISensor::controlNode(uint32_t id) {
    if (CsiSubdevice* sensor = sensorSubdevice()) return sensor;
    const bool on_node =
        id == kRangeControl ? node_range : id == V4L2_CID_EXPOSURE && node_exposure;
    return on_node ? &video : nullptr;
}

void KelvoraTOFCSISensor::findNodeControls() {
    node_range = !sensor_found && video.offersControl(kRangeControl);
    node_exposure = !sensor_found && video.offersControl(V4L2_CID_EXPOSURE);
}

bool KelvoraTOFCSISensor::offersControl(CameraCtrl ctrl) const {
    if (ctrl != CameraCtrl::RANGE && ctrl != CameraCtrl::EXPOSURE) return true;
    // A closed transport (a start after close) has no node to take it.
    if (sensor_found) return subdevs[sensor_subdev].isOpen();
    return (ctrl == CameraCtrl::RANGE ? node_range : node_exposure) && video.isOpen();
}

// ---------------------------------------------------------------- stream

int KelvoraTOFCSISensor::readBackFormat(uint32_t& width, uint32_t& height) {
    if (profile.hasMediaGraph()) {
        CsiSubdevice* sensor = sensorSubdevice();
        return sensor ? sensor->getActiveFormat(width, height) : -ENODEV;
    }
    // Asked in the node's own buffer type: a multi-planar node refuses the
    // single-planar request.
    v4l2_format fmt{};
    fmt.type = buf_type;
    const int rc = video.request(VIDIOC_G_FMT, &fmt, 1);
    if (rc < 0) return rc;
    const bool multi_planar = buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    width = multi_planar ? fmt.fmt.pix_mp.width : fmt.fmt.pix.width;
    height = multi_planar ? fmt.fmt.pix_mp.height : fmt.fmt.pix.height;
    return 0;
}

int KelvoraTOFCSISensor::configureFormat() {
    v4l2_format fmt{};
    fmt.type = buf_type;
    if (buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        fmt.fmt.pix_mp.width = info.width;
        fmt.fmt.pix_mp.height = info.height;
        fmt.fmt.pix_mp.pixelformat = profile.pixel_format;
        fmt.fmt.pix_mp.field = V4L2_FIELD_NONE;
        fmt.fmt.pix_mp.num_planes = 1;
        fmt.fmt.pix_mp.plane_fmt[0].bytesperline = 2 * info.width;
        fmt.fmt.pix_mp.plane_fmt[0].sizeimage = 2 * info.width * info.height;
    } else {
        fmt.fmt.pix.width = info.width;
        fmt.fmt.pix.height = info.height;
        fmt.fmt.pix.pixelformat = profile.pixel_format;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
    }
    // The driver may adjust the record; the adjusted one is what is set.
    if (video.request(VIDIOC_TRY_FMT, &fmt) != 0) return KelvoraSystemError;
    if (!driverKeptPixelFormat(fmt, profile.pixel_format)) return KelvoraUnkownError;
    if (reportBusy(video.request(VIDIOC_S_FMT, &fmt), video_path) != 0) return KelvoraSystemError;
    if (!driverKeptPixelFormat(fmt, profile.pixel_format)) return KelvoraUnkownError;
    format_image_bytes = buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
                             ? fmt.fmt.pix_mp.plane_fmt[0].sizeimage
                             : fmt.fmt.pix.sizeimage;

    if (profile.hasMediaGraph()) {
        for (uint8_t i = 0; i < subdev_count; ++i)
            if (subdevs[i].setActiveFormat(info.width, info.height) < 0) return KelvoraUnkownError;
    }
    uint32_t width = 0, height = 0;
    if (readBackFormat(width, height) < 0) return KelvoraSystemError;
    return width == info.width && height == info.height ? KelvoraSuccess : KelvoraUnkownError;
}

void KelvoraTOFCSISensor::releaseBuffers() {
    for (MappedRegion& region : buffers) region.reset();
    buffer_count = 0;
}

int KelvoraTOFCSISensor::streamOff() {
    int type = static_cast<int>(buf_type);
    const int rc = video.request(VIDIOC_STREAMOFF, &type);
    if (rc >= 0) stream_on = false;
    return rc;
}

int KelvoraTOFCSISensor::handBackBuffers() {
    v4l2_requestbuffers release{};
    release.count = 0;
    release.type = buf_type;
    release.memory = V4L2_MEMORY_MMAP;
    const int rc = video.request(VIDIOC_REQBUFS, &release);
    if (rc >= 0) driver_buffers = false;
    return rc;
}

int KelvoraTOFCSISensor::start() {
    read_cancelled.store(false);
    // What a failed start or stop left behind goes first: the stream is
    // turned off, its mappings released and its buffers handed back, since
    // drivers refuse a new format while streaming or holding buffers.
    if (stream_on) streamOff();
    releaseBuffers();
    measurement_clock.reset();
    if (driver_buffers) handBackBuffers();
    if (configureFormat() != KelvoraSuccess) return KelvoraUnkownError;

    v4l2_requestbuffers req{};
    req.count = BUFFER_COUNT;
    req.type = buf_type;
    req.memory = V4L2_MEMORY_MMAP;
    if (reportBusy(video.request(VIDIOC_REQBUFS, &req), video_path) < 0) return KelvoraUnkownError;
    driver_buffers = req.count > 0;
    // The driver may grant fewer buffers (each read re-queues its buffer
    // before the next dequeue, so one suffices) or more (only the first
    // BUFFER_COUNT are mapped and queued; the others never reach the driver).
    if (req.count == 0) return KelvoraUnkownError;
    const uint32_t count = std::min(req.count, BUFFER_COUNT);

    const bool multi_planar = buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    queued.fill(false);
    size_t shortest = SIZE_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        BufferRecord record(buf_type, i);
        v4l2_buffer& buf = record.buf;
        const v4l2_plane& plane = record.plane;
        if (video.request(VIDIOC_QUERYBUF, &buf) < 0) return KelvoraUnkownError;
        const size_t length = multi_planar ? plane.length : buf.length;
        const int64_t offset = multi_planar ? plane.m.mem_offset : buf.m.offset;
        converter = chooseConverter(board, !multi_planar, length);
        if (length == 0 || video.map(length, offset, buffers[i]) < 0) return KelvoraUnkownError;
        buffer_count = i + 1;
        shortest = std::min(shortest, length);
        if (video.request(VIDIOC_QBUF, &buf) < 0) return KelvoraUnkownError;
        queued[i] = true;
    }

    stream_width = info.width;
    stream_frame_bytes = static_cast<size_t>(info.width) * info.height * 2;
    stream_frames = std::max<int32_t>(1, frames_per_capture);
    // A driver that gave no image size: a frame is its 16-bit samples, or
    // the whole buffer when that is shorter.
    stream_image_bytes =
        format_image_bytes ? format_image_bytes : std::min(stream_frame_bytes, shortest);
    failed_reads = 0;
    device_gone = false;
    restarted = false;

    int type = static_cast<int>(buf_type);
    if (video.request(VIDIOC_STREAMON, &type) < 0) return KelvoraSystemError;
    stream_on = true;
    return KelvoraSuccess;
}

int KelvoraTOFCSISensor::waitForFrame() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kDequeueTimeoutMs);
    while (true) {
        if (read_cancelled.load()) return -ECANCELED;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        const int slice = static_cast<int>(std::min<int64_t>(left, kWaitSliceMs));
        const Clock::time_point slice_end = Clock::now() + std::chrono::milliseconds(slice);
        const int ready = video.waitReadable(slice);
        if (ready == -EINTR) continue;
        // A time-out before the slice was over is the node's own answer (a
        // node that does not wait): believed, not asked again at once.
        if (ready != 0 || Clock::now() < slice_end) return ready;
    }
}

int KelvoraTOFCSISensor::failedRead() {
    if (++failed_reads > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(kFailedReadPauseMs));
    return KelvoraSystemError;
}

bool KelvoraTOFCSISensor::requeue(v4l2_buffer& buf) {
    const int rc = video.request(VIDIOC_QBUF, &buf);
    if (rc < 0) {
        noteError(StreamRequest::Qbuf, rc);
        return false;
    }
    queued[buf.index] = true;
    return true;
}

uint32_t KelvoraTOFCSISensor::requeueLost() {
    uint32_t held = 0;
    for (uint32_t i = 0; i < buffer_count; ++i) {
        if (!queued[i]) {
            BufferRecord record(buf_type, i);
            requeue(record.buf);
        }
        held += queued[i] ? 1 : 0;
    }
    return held;
}

int KelvoraTOFCSISensor::restartStream() {
    const auto now = std::chrono::steady_clock::now();
    if (restarted && now - last_restart < std::chrono::milliseconds(kRestartIntervalMs))
        return -EAGAIN;
    restarted = true;
    last_restart = now;
    int rc = streamOff();
    if (rc < 0) {
        noteError(StreamRequest::Streamoff, rc);
        return rc;
    }
    // Stream-off hands every buffer back to the program.
    queued.fill(false);
    if (requeueLost() == 0) return -EIO;
    int type = static_cast<int>(buf_type);
    rc = video.request(VIDIOC_STREAMON, &type);
    if (rc < 0) {
        noteError(StreamRequest::Streamon, rc);
        return rc;
    }
    stream_on = true;
    count(StreamCount::StreamRestarts);
    return 0;
}

uint32_t KelvoraTOFCSISensor::prepareRead() {
    // A restart that failed half-way left the stream off; it is tried again.
    if (!stream_on && restartStream() < 0) return 0;
    // Buffers whose re-queue failed are offered again; with none queued no
    // frame can come, and the read says so at once instead of waiting.
    const uint32_t held = requeueLost();
    if (held == 0) return 0;
    // A new rate makes the measured period wrong: a faster one would make
    // the thread sleep past captures whose buffers then run out (the capture
    // loop's own adjustment raises the rate again after slow reads).
    if (rate_changed.load(std::memory_order_relaxed) && rate_changed.exchange(false))
        measurement_clock.reset();
    // While the driver holds buffers for a whole measurement, nothing is lost
    // by sleeping until the next measurement's last frame is due: the thread
    // then wakes once per capture rather than once per frame.
    frames_due = false;
    if (held >= static_cast<uint32_t>(stream_frames)) {
        const int64_t sleep_us = measurement_clock.sleepUs(monotonicNowUs(), kMeasurementWaitCapUs);
        if (sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
        frames_due = sleep_us > 0;
    }
    return held;
}

KelvoraTOFCSISensor::Dequeued KelvoraTOFCSISensor::dequeue(v4l2_buffer& buf) {
    // After the sleep to the capture's due time the frames are there: one
    // attempt (the node is non-blocking) takes a frame without the poll,
    // four system calls fewer a capture. No buffer yet (or a signal): the
    // wait below, as for every frame of a read that did not sleep.
    int rc = -EAGAIN;
    if (frames_due) {
        rc = video.request(VIDIOC_DQBUF, &buf, 1);
        if (rc == -EAGAIN || rc == -EINTR) frames_due = false;
    }
    if (rc == -EAGAIN || rc == -EINTR) {
        // Blocks no longer than the time-out, so a stalled sensor lets the
        // capture loop see its stop flag. An error condition is reported as
        // readiness; the dequeue tells what it is.
        const int ready = waitForFrame();
        if (ready == 0) count(StreamCount::ReadTimeouts);
        if (ready < 0 && ready != -ECANCELED) noteError(StreamRequest::Poll, ready);
        if (ready <= 0) return Dequeued::Failed;
        // A node whose device was unregistered reports a hang-up; the dequeue
        // below still says how (ENODEV) for the statistics.
        if (ready & POLLHUP) device_gone = true;
        rc = video.request(VIDIOC_DQBUF, &buf);
    }
    if (rc < 0) {
        noteError(StreamRequest::Dqbuf, rc);
        // EIO: the queue is in a fatal error state until stream-off.
        return rc == -EIO && restartStream() == 0 ? Dequeued::Restarted : Dequeued::Failed;
    }
    // A buffer this stream never queued has no mapping to read.
    if (buf.index >= buffer_count) return Dequeued::Failed;
    queued[buf.index] = false;
    count(StreamCount::FramesRead);
    return Dequeued::Frame;
}

KelvoraTOFCSISensor::Dequeued KelvoraTOFCSISensor::checkFrame(v4l2_buffer& buf,
                                                              const v4l2_plane& plane) {
    // A buffer the driver flagged (a CRC error, an overrun) or one that holds
    // less than a frame never becomes part of a capture: it goes back, and
    // the capture begins again as after a lost frame.
    const bool multi_planar = buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    const size_t used = multi_planar ? plane.bytesused : buf.bytesused;
    const bool flagged = (buf.flags & V4L2_BUF_FLAG_ERROR) != 0;
    if (!flagged && used >= stream_image_bytes) return Dequeued::Frame;
    count(flagged ? StreamCount::ErrorBuffers : StreamCount::ShortBuffers);
    return requeue(buf) ? Dequeued::Restarted : Dequeued::Failed;
}

void KelvoraTOFCSISensor::convertFrame(const v4l2_buffer& buf, const v4l2_plane& plane,
                                       uint8_t* frame) {
    const MappedRegion& region = buffers[buf.index];
    const auto* src = static_cast<const uint8_t*>(region.data());
    size_t position = 0;
    if (buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        const uint32_t planes = std::min<uint32_t>(buf.length, 1);
        for (uint32_t p = 0; p < planes; ++p)
            converter(src, std::min<size_t>(plane.length, region.size()), frame, stream_frame_bytes,
                      position, stream_width);
    } else {
        converter(src, std::min<size_t>(buf.length, region.size()), frame, stream_frame_bytes,
                  position, stream_width);
    }
}

int KelvoraTOFCSISensor::readFrame(uint8_t* capture, uint64_t* timestamp) {
    device_gone = false;
    if (!capture || !timestamp || buffer_count == 0) return failedRead();
    if (prepareRead() == 0) return failedRead();
    int32_t taken = 0;
    int dequeues_left = kDequeuesPerFrame * stream_frames;
    timeval previous{};

    while (taken < stream_frames) {
        if (dequeues_left-- == 0) return failedRead();
        BufferRecord record(buf_type, 0);
        v4l2_buffer& buf = record.buf;
        Dequeued got = dequeue(buf);
        if (got == Dequeued::Frame) got = checkFrame(buf, record.plane);
        if (got == Dequeued::Failed) return failedRead();
        if (got == Dequeued::Restarted) {
            taken = 0;
            continue;
        }
        if (taken > 0 && captureRestarts(previous, buf.timestamp)) {
            count(StreamCount::GapRestarts);
            taken = 0;
        }
        convertFrame(buf, record.plane, capture + static_cast<size_t>(taken) * stream_frame_bytes);
        previous = buf.timestamp;
        monotonic_stamps =
            (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        if (!requeue(buf)) return failedRead();
        ++taken;
    }
    if (monotonic_stamps)
        measurement_clock.captured(captureTimeUs(previous));
    else
        measurement_clock.reset();
    *timestamp = captureTimeMs(previous);
    failed_reads = 0;
    return KelvoraSuccess;
}

int KelvoraTOFCSISensor::stop() {
    if (streamOff() < 0) return KelvoraSystemError;
    int failed_unmaps = 0;
    for (uint32_t i = 0; i < buffer_count; ++i) {
        BufferRecord record(buf_type, i);
        // Buffers left mapped here are released by the next start or the
        // destructor.
        if (video.request(VIDIOC_QUERYBUF, &record.buf) < 0) return KelvoraSystemError;
        if (buffers[i].reset() < 0) ++failed_unmaps;
    }
    buffer_count = 0;
    if (failed_unmaps) return KelvoraSystemError;
    // Hand the buffers back to the driver: drivers refuse a new format while
    // buffers exist, so the next start could not configure the stream. A
    // driver that cannot free them now gets another request from that start.
    handBackBuffers();
    return KelvoraSuccess;
}

int KelvoraTOFCSISensor::close() {
    bus_path.clear();
    for (uint8_t i = 0; i < subdev_count; ++i) subdevs[i].close();
    video.close();
    i2c.close();
    return KelvoraSuccess;
}

// ---------------------------------------------------------------- controls

int KelvoraTOFCSISensor::setControl(CameraCtrl ctrl, int value) {
    uint32_t id = 0;
    switch (ctrl) {
        case CameraCtrl::RANGE:
            if (value != 2 && value != 4) return KelvoraInvalidParameter;
            id = kRangeControl;
            value = value == 2 ? 1 : 0;
            break;
        case CameraCtrl::EXPOSURE: id = V4L2_CID_EXPOSURE; break;
        case CameraCtrl::FMT_WIDTH:
            info.width = static_cast<uint32_t>(value);
            return KelvoraSuccess;
        case CameraCtrl::FMT_HEIGHT:
            info.height = static_cast<uint32_t>(value);
            return KelvoraSuccess;
        case CameraCtrl::FRAME_RATE:
            if (frame_rate.exchange(value) != value) rate_changed.store(true);
            return statusOf(i2c.setFrameRate(*seam, static_cast<uint16_t>(chip_address), value),
                            KelvoraSystemError);
        default: return KelvoraInvalidParameter;
    }
    CsiNode* node = controlNode(id);
    const int rc = node ? node->setControl(id, value) : -EBADF;
    if (rc < 0) {
        reportControlFailure("VIDIOC_S_CTRL", -rc);
        return KelvoraUnkownError;
    }
    return KelvoraSuccess;
}

int KelvoraTOFCSISensor::getControl(CameraCtrl ctrl, int* value) {
    if (!value) return KelvoraInvalidParameter;
    uint32_t id = 0;
    switch (ctrl) {
        case CameraCtrl::RANGE: id = kRangeControl; break;
        case CameraCtrl::EXPOSURE: id = V4L2_CID_EXPOSURE; break;
        case CameraCtrl::FMT_WIDTH: *value = static_cast<int>(info.width); return KelvoraSuccess;
        case CameraCtrl::FMT_HEIGHT: *value = static_cast<int>(info.height); return KelvoraSuccess;
        case CameraCtrl::FRAME_RATE: *value = frame_rate.load(); return KelvoraSuccess;
        default: return KelvoraInvalidParameter;
    }
    CsiNode* node = controlNode(id);
    int32_t v = 0;
    const int rc = node ? node->getControl(id, v) : -EBADF;
    if (rc < 0) {
        reportControlFailure("VIDIOC_G_CTRL", -rc);
        return KelvoraUnkownError;
    }
    *value = ctrl == CameraCtrl::RANGE ? (v != 0 ? 2 : 4) : v;
    return KelvoraSuccess;
}

std::unique_ptr<KelvoraTOFSensor> makeCsiTransport(const char* video_path, BoardKind board,
                                                   std::shared_ptr<SystemSeam> seam) {
    if (!seam) return nullptr;
    return std::make_unique<KelvoraTOFCSISensor>(video_path, board, std::move(seam));
}

}  // namespace Kelvora
