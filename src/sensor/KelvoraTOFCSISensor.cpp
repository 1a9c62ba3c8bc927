#include "sensor/KelvoraTOFCSISensor.hpp"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// ---------------------------------------------------------------- stream

int KelvoraTOFCSISensor::readBackFormat(uint32_t& width, uint32_t& height) {
    if (profile.hasMediaGraph()) {
        CsiSubdevice* sensor = sensorSubdevice();
        return sensor ? sensor->getTryFormat(width, height) : -ENODEV;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int rc = video.request(VIDIOC_G_FMT, &fmt, 1);
    if (rc < 0) return rc;
    width = fmt.fmt.pix.width;
    height = fmt.fmt.pix.height;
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
    if (video.request(VIDIOC_S_FMT, &fmt) != 0) return KelvoraSystemError;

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
    // What a failed start or stop left behind goes first: the stream is
    // turned off, its mappings released and its buffers handed back, since
    // drivers refuse a new format while streaming or holding buffers.
    if (stream_on) streamOff();
    releaseBuffers();
    if (driver_buffers) handBackBuffers();
    if (configureFormat() != KelvoraSuccess) return KelvoraUnkownError;

    v4l2_requestbuffers req{};
    req.count = BUFFER_COUNT;
    req.type = buf_type;
    req.memory = V4L2_MEMORY_MMAP;
    if (video.request(VIDIOC_REQBUFS, &req) < 0) return KelvoraUnkownError;
    driver_buffers = req.count > 0;
    // The driver may grant fewer buffers (each read re-queues its buffer
    // before the next dequeue, so one suffices) or more (only the first
    // BUFFER_COUNT are mapped and queued; the others never reach the driver).
    if (req.count == 0) return KelvoraUnkownError;
    const uint32_t count = std::min(req.count, BUFFER_COUNT);

    const bool multi_planar = buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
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
        if (video.request(VIDIOC_QBUF, &buf) < 0) return KelvoraUnkownError;
    }

    stream_width = info.width;
    stream_frame_bytes = static_cast<size_t>(info.width) * info.height * 2;
    stream_frames = std::max<int32_t>(1, frames_per_capture);
    failed_reads = 0;

    int type = static_cast<int>(buf_type);
    if (video.request(VIDIOC_STREAMON, &type) < 0) return KelvoraSystemError;
    stream_on = true;
    return KelvoraSuccess;
}

int KelvoraTOFCSISensor::failedRead() {
    if (++failed_reads > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(kFailedReadPauseMs));
    return KelvoraSystemError;
}

int KelvoraTOFCSISensor::readFrame(uint8_t* capture, uint64_t* timestamp) {
    if (!capture || !timestamp || buffer_count == 0) return failedRead();
    const bool multi_planar = buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    int32_t taken = 0;
    int dequeues_left = kDequeuesPerFrame * stream_frames;
    timeval previous{};

    while (taken < stream_frames) {
        if (dequeues_left-- == 0) return failedRead();
        // Blocks no longer than the time-out, so a stalled sensor lets the
        // capture loop see its stop flag.
        if (video.waitReadable(kDequeueTimeoutMs) <= 0) return failedRead();

        BufferRecord record(buf_type, 0);
        v4l2_buffer& buf = record.buf;
        const v4l2_plane& plane = record.plane;
        if (video.request(VIDIOC_DQBUF, &buf) < 0) return failedRead();
        // A buffer this stream never queued has no mapping to read.
        if (buf.index >= buffer_count) return failedRead();

        if (taken > 0 && captureRestarts(previous, buf.timestamp)) taken = 0;
        const MappedRegion& region = buffers[buf.index];
        const auto* src = static_cast<const uint8_t*>(region.data());
        uint8_t* frame = capture + static_cast<size_t>(taken) * stream_frame_bytes;
        size_t position = 0;
        if (multi_planar) {
            const uint32_t planes = std::min<uint32_t>(buf.length, 1);
            for (uint32_t p = 0; p < planes; ++p)
                converter(src, std::min<size_t>(plane.length, region.size()), frame,
                          stream_frame_bytes, position, stream_width);
        } else {
            converter(src, std::min<size_t>(buf.length, region.size()), frame, stream_frame_bytes,
                      position, stream_width);
        }
        previous = buf.timestamp;
        if (video.request(VIDIOC_QBUF, &buf) < 0) return failedRead();
        ++taken;
    }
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
            frame_rate.store(value);
            return statusOf(i2c.setFrameRate(*seam, static_cast<uint16_t>(chip_address), value),
                            KelvoraSystemError);
        default: return KelvoraInvalidParameter;
    }
    CsiSubdevice* sensor = sensorSubdevice();
    const int rc = sensor ? sensor->setControl(id, value) : -EBADF;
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
    CsiSubdevice* sensor = sensorSubdevice();
    int32_t v = 0;
    const int rc = sensor ? sensor->getControl(id, v) : -EBADF;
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
