// A V4L2 capture node with memory-mapped streaming, as a capture driver of
// the board family behaves: capabilities, input selection, format
// negotiation, buffer request, query, mapping, queueing and a dequeue paced
// by the sensor, with CLOCK_MONOTONIC time stamps.
//
// The driver fills a queued buffer when a frame of the sensor's schedule is
// due (the sensor's pacing, plus its time-stamp jitter). A frame that finds
// no queued buffer is dropped.
//
// Queue semantics are vb2's: poll reports POLLERR while the queue is not
// streaming, after a buffer request or stream-off until the first buffer is
// queued, and while the queue is in a fatal error state; POLLERR|POLLHUP once
// the device is gone. A fatal error (queueError) makes DQBUF and QBUF fail
// with EIO until stream-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "virtual/board/queue_claim.hpp"
#include "virtual/board/sample_layout.hpp"
#include "virtual/board/virtual_device.hpp"
#include "virtual/board/virtual_sensor.hpp"

struct v4l2_buffer;
struct v4l2_capability;
struct v4l2_fmtdesc;
struct v4l2_input;
struct v4l2_format;
struct v4l2_requestbuffers;

namespace Kelvora::Virtual {

// What differs between the capture drivers of the board families.
struct VideoNodeProfile {
    std::string driver;                  // capability record's driver name
    std::string card;                    // capability record's card name
    uint32_t device_caps = 0;            // V4L2_CAP_* of the node
    bool multiplanar = false;            // buffer type 9 instead of 1
    bool media_controller = false;       // size set on the sub-devices, checked at stream-on
    std::vector<uint32_t> pixelformats;  // supported formats, the default first
    uint32_t stride_alignment = 1;       // bytes per line rounded up to this
    bool jetson_blocks = false;          // Y12 buffers in the Jetson block layout
    bool sensor_controls = false;        // the module's controls answered on the node
};

// Buffers granted beyond a request are capped like vb2's VB2_MAX_FRAME.
constexpr unsigned kMaxBuffers = 32;
// A blocking dequeue or an endless poll gives up after this long with EIO,
// so a program waiting on a stalled virtual sensor never hangs for ever.
constexpr std::chrono::seconds kBlockingWaitLimit{10};

class VirtualVideoNode final : public VirtualDevice {
public:
    using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux

    VirtualVideoNode(VideoNodeProfile profile, std::shared_ptr<VirtualSensor> sensor, dev_t rdev);

    // Media-controller boards: a check run at stream-on, 0 or -EPIPE (for
    // example a link the pipeline needs is not enabled).
    void setPipelineCheck(std::function<int()> check) { pipeline_check_ = std::move(check); }
    const std::function<int()>& pipelineCheck() const { return pipeline_check_; }
    const VideoNodeProfile& profile() const { return profile_; }

    dev_t rdev() const override { return rdev_; }
    int ioctl(const OpenFile& file, unsigned long request, void* arg) override;
    int poll(const OpenFile& file, short events, int timeout_ms) override;
    int mmap(const OpenFile& file, size_t length, int prot, int flags, int64_t offset,
             std::shared_ptr<BufferMemory>* memory, void** addr) override;
    void release(const OpenFile& file) override;

    // Makes the queue's ownership machine-wide under `claim_name`: while an
    // open file of another board (in this program or another) owns a queue of
    // that name, this node's buffer request and format change get EBUSY, as
    // a second program's do on a real node.
    void shareQueue(std::string claim_name);

    // Faults for tests.
    void setGrantedBuffers(unsigned count);  // 0: grant what is asked (at most kMaxBuffers)
    void setExtraBufferBytes(size_t bytes);  // buffers longer than the frame by this
    void setStalled(bool stalled);           // the sensor stops delivering frames
    void vanish();                           // the device is gone: ENODEV from now on
    // A signal arrives every `every` (0: never) during a wait: a poll that
    // has waited that long without an event fails with EINTR.
    void interruptWaits(std::chrono::milliseconds every);
    // The `nth` frame the sensor fills from now on (1 = the next) and the
    // `count - 1` after it come flagged V4L2_BUF_FLAG_ERROR, their second
    // half lost (a CSI CRC error, an overrun).
    void flagErrorFrames(uint64_t nth, uint64_t count = 1);
    // Likewise, those frames fill only their first `bytes` bytes (kHalfFrame:
    // half the image) and say so in bytesused; the rest holds kUncoveredByte.
    void shortenFrames(uint64_t nth, uint64_t count, size_t bytes);
    static constexpr size_t kHalfFrame = ~size_t{0};
    // Once the sensor has finished `measurements` measurements (counted
    // over every stream), it stalls; it resumes `length` later (negative:
    // never), with a fresh measurement.
    void stallAfter(uint64_t measurements, std::chrono::milliseconds length);
    // Once the sensor has finished `measurements` measurements, the queue has
    // a fatal error (as queueError()).
    void queueErrorAfter(uint64_t measurements);
    // A fatal error of the queue, as a driver reports one with
    // vb2_queue_error: DQBUF and QBUF fail with EIO until stream-off.
    void queueError();
    // The pixel formats the driver supports from now on, its default first:
    // a format asked for and not among them is answered with the default,
    // as drivers substitute.
    void setPixelFormats(std::vector<uint32_t> formats);

    bool streaming() const;
    // Frames the sensor produced since stream-on, dropped ones included.
    uint64_t framesProduced() const;
    uint64_t framesDropped() const;
    // Poll and dequeue calls since stream-on that had to wait for a frame:
    // each one is a wake-up of the calling thread.
    uint64_t blockingWaits() const;

private:
    enum class BufferState { Dequeued, Queued, Done };
    struct Buffer {
        std::shared_ptr<BufferMemory> memory;
        uint32_t offset = 0;
        BufferState state = BufferState::Dequeued;
        uint32_t sequence = 0;
        Clock::time_point time;
        uint32_t flags = 0;      // V4L2_BUF_FLAG_ERROR of a frame that went wrong
        uint32_t bytesused = 0;  // what the last fill wrote
    };
    // A run of frames a fault applies to: `skip` frames from now pass, then
    // `left` are hit.
    struct FrameFault {
        uint64_t skip = 0, left = 0;
        bool hits();
    };
    struct Format {
        uint32_t width = 0, height = 0, pixelformat = 0, bytesperline = 0, sizeimage = 0;
        bool operator==(const Format& o) const {
            return width == o.width && height == o.height && pixelformat == o.pixelformat &&
                   bytesperline == o.bytesperline && sizeimage == o.sizeimage;
        }
    };

    uint32_t bufferType() const;
    Format adjustFormat(uint32_t width, uint32_t height, uint32_t pixelformat) const;
    SampleLayout layoutOf(uint32_t pixelformat) const;
    int formatRequest(unsigned long request, v4l2_format* f);
    int requestBuffers(const OpenFile& file, v4l2_requestbuffers* r);
    int checkBuffer(const OpenFile& file, const v4l2_buffer* b) const;
    void describeBuffer(uint32_t index, v4l2_buffer* b) const;
    // The requests, one each; all run with mutex_ held.
    int queryCapability(v4l2_capability* cap) const;
    int setInput(int input);
    int enumerateInput(v4l2_input* in) const;
    int enumerateFormat(v4l2_fmtdesc* f) const;
    int queryBuffer(v4l2_buffer* b) const;
    int queueBuffer(const OpenFile& file, v4l2_buffer* b);
    // Waits (releasing `lock`, which holds mutex_) for a filled buffer.
    int dequeueBuffer(const OpenFile& file, v4l2_buffer* b, std::unique_lock<std::mutex>& lock);
    int streamOn(const OpenFile& file, const uint32_t* type);
    int streamOff(const OpenFile& file, const uint32_t* type);
    void stopStreamingLocked();
    void freeBuffersLocked();

    // Produces the frames due by `now`: each fills the oldest queued buffer
    // or is dropped.
    void advanceLocked(Clock::time_point now);
    void stepScheduleLocked();
    // The faults due after measurement `measurements_done_`; a stall whose
    // time is over.
    void measurementFinishedLocked(Clock::time_point now);
    void resumeIfDueLocked(Clock::time_point now);
    void resumeLocked(Clock::time_point now);
    // Fills `buffer` with the frame due; false when the sensor has none to
    // give (a replayed take that can no longer be read), which ends it.
    bool fillLocked(Buffer& buffer);
    void endReplayLocked(const RenderSettings& settings);
    // The schedule's next frame moved to `next_frame_`: when it is due, with
    // the sensor's jitter, never before the frame handed out last.
    void scheduleDueLocked();
    // When the next frame becomes due, capped at `limit`.
    Clock::time_point nextWakeLocked(Clock::time_point limit) const;

    const VideoNodeProfile profile_;
    const std::shared_ptr<VirtualSensor> sensor_;
    const dev_t rdev_;
    std::function<int()> pipeline_check_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Format format_;
    std::vector<uint32_t> pixelformats_;  // the profile's, until a test changes them
    uint32_t input_ = 0;
    std::vector<Buffer> buffers_;
    std::deque<uint32_t> queued_, done_;
    uint64_t owner_ = 0;                 // id of the open file that owns the queue, 0 for none
    std::string claim_name_;             // empty: the queue is this board's alone
    std::unique_ptr<QueueClaim> claim_;  // held while owner_ is set, on a shared queue
    bool streaming_ = false;
    bool stalled_ = false;
    bool vanished_ = false;
    bool error_ = false;               // vb2's q->error
    bool waiting_for_buffers_ = true;  // vb2's q->waiting_for_buffers
    FrameFault error_frames_, short_frames_;
    size_t short_bytes_ = 0;
    unsigned granted_override_ = 0;
    size_t extra_bytes_ = 0;
    std::chrono::milliseconds interrupt_every_{0};
    // Measurements finished over every stream, and the faults due at a count.
    uint64_t measurements_done_ = 0;
    uint64_t stall_at_ = 0, queue_error_at_ = 0;  // 0: none (or done)
    std::chrono::milliseconds stall_length_{-1};
    Clock::time_point resume_at_ = Clock::time_point::max();

    // The sensor's schedule while streaming.
    uint64_t measurement_ = 0;
    int phase_ = 0;
    Clock::time_point measurement_start_, next_frame_;
    Clock::time_point due_, last_due_;  // when next_frame_ is handed out; the last one
    uint64_t jitter_state_ = 0x9E3779B97F4A7C15ull;
    uint64_t produced_ = 0, dropped_ = 0, blocking_waits_ = 0;

    // The last rendered measurements, reused while nothing they depend on
    // changed: one per modulation frequency, so switching the range back and
    // forth does not render every frame anew.
    struct Rendered {
        bool valid = false;
        uint64_t index = 0;
        RenderSettings settings;
        std::vector<uint16_t> samples;
        // Each frame laid out in the buffer format `laid_format` once, so a
        // buffer is filled with one copy.
        Format laid_format;
        std::vector<std::vector<uint8_t>> laid;
    };
    Rendered rendered_[2];
    int last_rendered_ = 0;
};

}  // namespace Kelvora::Virtual
