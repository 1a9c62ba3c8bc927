// The sensor transport of a camera module on a MIPI CSI-2 port: frames come
// from the V4L2 video node in memory-mapped buffers; format and controls live
// on the sensor's sub-device where the board has a media graph; the frame
// rate goes to the module over its I2C command channel.
//
// open finds the video node's companions by the board's route
// (csi_discovery.cpp); the rest is the stream and the controls.
#pragma once

#include <linux/media.h>
#include <linux/videodev2.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/board.hpp"
#include "platform/system_seam.hpp"
#include "sensor/KelvoraTOFSensor.hpp"
#include "sensor/csi_capture_timing.hpp"
#include "sensor/csi_converters.hpp"
#include "sensor/csi_i2c_channel.hpp"
#include "sensor/csi_subdevice.hpp"
#include "sensor/csi_video_node.hpp"

namespace Kelvora {

class CsiMediaDevice;

class KelvoraTOFCSISensor final : public KelvoraTOFSensor {
public:
    static constexpr uint32_t BUFFER_COUNT = 8;
    static constexpr uint8_t MAX_SUBDEVS = 4;
    // How long readFrame waits for a filled buffer before reporting the read
    // as failed, so that a stalled sensor cannot keep stop() from returning:
    // two frame periods at the slowest rate (1 frame per second), many more
    // at usual rates.
    static constexpr int kDequeueTimeoutMs = 2000;
    // Pause of a read that fails right after another failed one, so that a
    // vanished device does not turn the capture loop into a busy spin.
    static constexpr int kFailedReadPauseMs = 5;
    // A queue in a fatal error state is restarted at most this often, so a
    // driver that fails again at once is not restarted in a tight loop.
    static constexpr int kRestartIntervalMs = 1000;
    // A wait for a frame looks at cancelRead() this often.
    static constexpr int kWaitSliceMs = 200;

    KelvoraTOFCSISensor(const char* video_path, BoardKind board, std::shared_ptr<SystemSeam> seam);
    // Releases what close() and stop() did not.
    ~KelvoraTOFCSISensor() override;

    int open(CameraInfo& info) override;
    int close() override;
    int start() override;
    int stop() override;
    CameraInfo getCameraInfo() override { return info; }
    int readFrame(uint8_t* capture, uint64_t* timestamp) override;
    int setControl(CameraCtrl ctrl, int value) override;
    int getControl(CameraCtrl ctrl, int* value) override;
    bool deviceGone() const override { return device_gone; }
    // RANGE and EXPOSURE only where an open node carries the module's control.
    bool offersControl(CameraCtrl ctrl) const override;
    std::string busPath() const override { return bus_path; }
    void cancelRead() override { read_cancelled.store(true); }

    // What open found, for diagnostics.
    uint32_t bufferType() const { return buf_type; }
    const char* i2cBusName() const { return i2c_bus_name; }
    const char* mediaPath() const { return media_path; }
    uint8_t subdevCount() const { return subdev_count; }
    // Index of the sensor's sub-device, or -1 when discovery found none.
    int sensorSubdevIndex() const { return sensor_found ? sensor_subdev : -1; }
    uint16_t chipAddress() const { return static_cast<uint16_t>(chip_address); }
    // Buffers mapped and queued by the last start.
    uint32_t streamBufferCount() const { return buffer_count; }

private:
    // KelvoraSuccess when the device now delivers info.width x info.height.
    int configureFormat();
    int readBackFormat(uint32_t& width, uint32_t& height);
    // The bus from the video node's sysfs name: 0, or -errno.
    int busFromVideoNodeName();
    void findBusPath();
    // Silent about what it does not find (that shows later as an empty bus
    // name): 0, or the -errno of a link the board needs that could not be
    // enabled, which it has reported.
    int discoverMediaGraph();
    // 0, or -errno after reporting the link that failed and why.
    int enableBoardLink(CsiMediaDevice& media);
    // Adds the entity's sub-device to the table: its index, or -errno
    // (-ENOSPC for a full table, -ENOTTY for a node that is no sub-device).
    int openEntitySubdev(const media_entity_desc& entity);
    int failedRead();
    // One read's steps. prepareRead: the stream on again and the lost buffers
    // queued, then asleep until the measurement is due; the buffers the
    // driver holds (0: the read fails).
    uint32_t prepareRead();
    // What a dequeue or a check of its buffer gave: a frame to use, a capture
    // to begin again (a stream restarted, a broken buffer handed back), or a
    // failed read.
    enum class Dequeued { Frame, Restarted, Failed };
    // Waits for and dequeues the next buffer into `buf`. While `frames_due`,
    // it first dequeues without waiting, and waits only when that finds no
    // buffer (which clears `frames_due` for the rest of the read).
    Dequeued dequeue(v4l2_buffer& buf);
    // Whether the dequeued buffer holds a whole, unflagged frame; a buffer
    // that does not goes back to the driver.
    Dequeued checkFrame(v4l2_buffer& buf, const v4l2_plane& plane);
    // Converts the buffer's frame into `frame` (one frame of the capture).
    void convertFrame(const v4l2_buffer& buf, const v4l2_plane& plane, uint8_t* frame);
    // Waits up to kDequeueTimeoutMs for the video node to be readable: its
    // events, 0 on time-out, -ECANCELED after cancelRead(), or -errno. A
    // signal that interrupts the wait does not restart its time-out.
    int waitForFrame();
    // Queues again every mapped buffer the driver does not hold (a re-queue
    // that failed earlier): the number of buffers the driver now holds.
    uint32_t requeueLost();
    // Hands a dequeued buffer back: false (and the buffer marked lost, to be
    // retried by the next read) when the driver refused it.
    bool requeue(v4l2_buffer& buf);
    // Stream-off, every buffer queued again, stream-on: what ends a queue's
    // fatal error state. 0, or -errno (-EAGAIN within kRestartIntervalMs of
    // the last restart).
    int restartStream();
    void count(StreamCount what, uint64_t n = 1) {
        if (stream_counters) stream_counters->add(what, n);
    }
    // Records a failed stream request; ENODEV and ENXIO are what the node
    // answers once its device is gone.
    void noteError(StreamRequest request, int rc) {
        if (rc == -ENODEV || rc == -ENXIO) device_gone = true;
        if (stream_counters) stream_counters->noteError(request, rc);
    }
    void releaseBuffers();
    // VIDIOC_STREAMOFF: 0, or -errno.
    int streamOff();
    // VIDIOC_REQBUFS with count 0, so the driver frees the stream's buffers.
    int handBackBuffers();
    CsiSubdevice* sensorSubdevice();
    // The node that carries the module's control `id`: the sensor's
    // sub-device, else the capture node where it offers the control (found
    // at open), else none.
    CsiNode* controlNode(uint32_t id);
    // With no sensor sub-device: which of the module's controls the capture
    // node offers.
    void findNodeControls();

    // Declared first so that it outlives every descriptor and mapping below.
    std::shared_ptr<SystemSeam> seam;
    CsiVideoNode video;
    std::array<CsiSubdevice, MAX_SUBDEVS> subdevs;
    uint8_t sensor_subdev = 0;
    uint8_t subdev_count = 0;
    bool sensor_found = false;
    // Which of the module's controls the capture node offers itself.
    bool node_range = false, node_exposure = false;
    char i2c_bus_name[8] = {};
    CsiI2cChannel i2c;
    int16_t chip_address = 0;
    // Written by controls from the caller's and the capture thread.
    std::atomic<int32_t> frame_rate{0};
    int32_t video_input = 0;
    BoardKind board;
    const BoardProfile& profile;
    char video_path[80] = {};
    char media_path[80] = {};
    std::string bus_path;  // the node's device in sysfs, found at open
    uint32_t buf_type = 1;
    std::array<MappedRegion, BUFFER_COUNT> buffers;
    uint32_t buffer_count = 0;
    // The driver streams, or holds buffers of a request not yet handed back.
    bool stream_on = false;
    bool driver_buffers = false;
    CameraInfo info{};
    FrameConverter converter = convertPlainCopy;

    // The geometry of the running stream, fixed by start: readFrame uses
    // only these, so controls changing `info` cannot race with it.
    uint32_t stream_width = 0;
    size_t stream_frame_bytes = 0;
    int32_t stream_frames = 1;
    // A dequeued buffer that holds fewer bytes than this is a short frame:
    // the image size the driver gave for the format.
    size_t stream_image_bytes = 0;
    size_t format_image_bytes = 0;
    unsigned failed_reads = 0;
    // The current read met the device gone: a request answered ENODEV or
    // ENXIO, or poll reported a hang-up (the node was unregistered).
    bool device_gone = false;
    // Which mapped buffers the driver holds (queued or being filled).
    std::array<bool, BUFFER_COUNT> queued{};
    std::chrono::steady_clock::time_point last_restart{};
    bool restarted = false;
    // When the next capture is due, from the last ones' time stamps (only
    // for a driver that stamps buffers on the monotonic clock).
    MeasurementClock measurement_clock;
    // The read slept until its capture's frames were due: they are most
    // likely all done, and a dequeue without a poll before it takes each.
    bool frames_due = false;
    bool monotonic_stamps = false;
    // Set by a frame-rate control that changed the rate (from any thread),
    // taken by the next read: the period the clock measured is then stale.
    std::atomic<bool> rate_changed{false};
    std::atomic<bool> read_cancelled{false};
};

}  // namespace Kelvora
