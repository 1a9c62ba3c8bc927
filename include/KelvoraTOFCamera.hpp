// Public interface of the Kelvora time-of-flight camera library.
//
// A program constructs a KelvoraTOFCamera, opens it on a connection, starts a
// stream of RAW or DEPTH frames, requests frames (each one a buffer lent by the
// camera's pool), reads their planes, releases them, and finally stops and
// closes the camera. Every operation reports failure through a TofErrorCode;
// the library throws only for allocation failure and for stop() on a camera
// that is not streaming.
//
// Units: depth in millimetres (240 x 180 sensor), frame rates in frames per
// second, time-outs in milliseconds, CSI capture times in milliseconds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(KELVORA_BUILDING_LIBRARY)
#define KELVORA_API __attribute__((visibility("default")))
#else
#define KELVORA_API
#endif

namespace Kelvora {

// Status of every library operation.
enum TofErrorCode : int32_t {
    KelvoraSuccess = 0,
    KelvoraInvalidParameter = 1,
    KelvoraNoCache = 2,
    KelvoraUnkownDevice = 3,
    KelvoraNotImplemented = 4,
    KelvoraSkipFrame = 240,  // inside the capture loop only; never reaches a caller
    KelvoraSystemError = -2,
    KelvoraUnkownError = -1,
};

// Frames a camera can lend at once: the buffers of its pool. While all of
// them are held, the capture thread has none to fill and no frame can come.
inline constexpr int kFrameBuffers = 3;
// The longest wait requestFrame takes, in ms (its time-out is an int16_t);
// a negative time-out waits without limit.
inline constexpr int kLongestTimeoutMs = 32767;

// What a frame buffer or a plane holds; RAW and DEPTH are the output types.
enum class FrameType : int32_t {
    RAW = 0,         // signed 16-bit raw samples (RawData)
    CONFIDENCE = 1,  // confidence plane of a DepthData
    DEPTH = 2,       // DepthData as an output type; the depth plane as a selector
    AMPLITUDE = 3,   // amplitude plane of a DepthData
    CACHE = 4,       // the pool's capture buffer (CacheData)
};

enum class Connection : int32_t {
    CSI = 0,
    USB = 1,
};

enum DeviceType : uint32_t {
    VGA = 0,    // 640 x 480 sensor (also 320 x 240), depth by the depth SDK
    HQVGA = 1,  // 240 x 180 sensor, depth computed by the library
};

enum class CameraCtrl : int32_t {
    RANGE = 0,
    FMT_WIDTH = 1,
    FMT_HEIGHT = 2,
    MODE = 3,
    FRAME_MODE = 4,
    EXPOSURE = 5,
    FRAME_RATE = 6,
    SKIP_FRAME = 7,
    SKIP_FRAME_LOOP = 8,
    AUTO_FRAME_RATE = 9,
    CONFIG_DIR_EXT = 256,  // string-valued
};

enum class TofWorkMode : int32_t {
    SINGLE_FREQ = 0,
    DOUBLE_FREQ = 1,
    TRIPLE_FREQ = 2,
    QUAD_FREQ = 3,
    DISTANCE = 4,
    HDR = 5,
    AE = 6,
    BG_OUTDOOR = 7,
    GRAY_ONLY = 8,
    CUSTOM1 = 9,
    CUSTOM2 = 10,
    CUSTOM3 = 11,
};

enum class TofFrameWorkMode : int32_t {
    SINGLE_FREQ_2PHASE = 0,
    SINGLE_FREQ_4PHASE = 1,
    SINGLE_FREQ_4PHASE_GRAY = 2,
    SINGLE_FREQ_4PHASE_BG = 3,
    SINGLE_FREQ_4PHASE_4BG = 4,
    SINGLE_FREQ_4PHASE_GRAY_5BG = 5,
    SINGLE_FREQ_GRAY_BG_4PHASE_GRAY_BG = 6,
    SINGLE_FREQ_GRAY_BG_4PHASE_BG = 7,
    SINGLE_FREQ_BG_GRAY_BG_4PHASE = 8,
    SINGLE_FREQ_BG_4PHASE_BG_GRAY = 9,
    DOUBLE_FREQ_4PHASE = 10,
    DOUBLE_FREQ_4PHASE_GRAY_4PHASE_BG = 11,
    DOUBLE_FREQ_4PHASE_4BG = 12,
    DOUBLE_FREQ_4PHASE_GRAY_5BG = 13,
    TRIPLE_FREQ_4PHASE = 14,
    TRIPLE_FREQ_4PHASE_GRAY_4PHASE_GRAY_4PHASE_BG = 15,
    QUAD_FREQ_4PHASE = 16,
    QUAD_FREQ_4PHASE_GRAY_4PHASE_BG_4PHASE_GRAY_4PHASE_BG = 17,
    BG_OUTDOOR = 18,
    GRAY_ONLY = 19,
    CUSTOM = 20,
};

// The camera's description. After a successful open every field but `type`
// is defined; `type` after the first start.
struct CameraInfo {
    uint32_t index;          // N of /dev/videoN, or the USB device index
    Connection connect;      // connection the camera was opened on
    DeviceType device_type;  // device model chosen at open
    FrameType type;          // output type of the current or last stream
    uint32_t width;          // pixels of one sensor frame
    uint32_t height;         // rows of one sensor frame
    uint32_t bit_width;      // significant bits per raw sample
    uint32_t bpp;            // bytes per raw sample
};

// One plane of a frame buffer.
struct FrameDataFormat {
    uint32_t width;      // samples per row
    uint32_t height;     // rows
    FrameType type;      // which plane
    uint64_t timestamp;  // capture time as the sensor reports it; 0 until the first capture
};

// Size of one output plane as a device model reports it.
struct FrameSize {
    int32_t kind;  // 2 where a model fills it; not read by the camera
    int32_t width;
    int32_t height;
};

// What happened to the frames of the current or last stream, counted from
// its start (KelvoraTOFCamera::getStreamStats). A capture is the sensor
// frames that make one measurement: four phase frames on the 240 x 180
// sensor, one raw frame otherwise.
struct StreamStats {
    uint64_t captures_delivered;  // captures converted and queued for requestFrame
    uint64_t frames_skipped;      // captures dropped by the frame-skipping controls
    uint64_t gap_restarts;        // captures begun again: phase frames more than 5 ms apart
    uint64_t error_buffers;       // buffers the driver flagged as errors, never converted
    uint64_t short_buffers;       // buffers holding less than a frame, never converted
    uint64_t captures_dropped;    // captures dropped because every frame buffer was held
    uint64_t failed_reads;        // reads of a capture that failed
    uint64_t read_timeouts;       // reads that waited in vain for a frame
    uint64_t stream_restarts;     // restarts of the stream after a fatal queue error
    uint64_t frames_read;         // sensor frames taken from the driver
    int32_t last_error;           // error number of the last failed request, 0 for none
    const char* last_request;     // that request's name ("VIDIOC_DQBUF"), "" for none
    bool device_gone;             // the last read met the device gone (unplugged), and no
                                  // capture was read since
};

// Message for a status code; static storage, never freed by the caller.
KELVORA_API const char* to_str(TofErrorCode code);

// Where the library's diagnostic messages go. A message is one text exactly
// as the library would write it to the standard error stream, ending in a
// line break (for example "VIDIOC_G_CTRL: Bad file descriptor\n"); a flood of
// one message arrives once, followed later by one line that counts and names
// it, "previous message repeated N more times: VIDIOC_G_CTRL: Bad file
// descriptor\n".
//
// setDiagnosticSink(sink) routes every later message to `sink`; an empty
// function restores the default, the standard error stream. It is safe to
// call from any thread at any time. The sink is called on the thread that
// produced the message (a camera's capture thread included), possibly from
// several threads at once, and outside the library's locks, so it may take
// locks of its own; it must not call back into a camera. A call already
// under way on another thread may finish after the setter returned, and the
// replaced sink is destroyed on whichever thread drops it last. A pending
// repetition count is written to the replaced sink before it goes.
using DiagnosticSink = std::function<void(const std::string& message)>;
KELVORA_API void setDiagnosticSink(DiagnosticSink sink);

// Holds back the diagnostic messages the constructing thread writes while it
// lives, so that a caller that turns a failed operation into an error of its
// own can carry the library's reason in it instead of leaving it on the
// standard error stream. Besides those messages a hold also receives the
// library's quiet explanations, which are never written anywhere else (why a
// video node could not be opened, say). Messages still held when the hold
// ends are delivered as usual; quiet explanations are dropped. Holds nest:
// the innermost one holds. A hold belongs to its thread and must end on it,
// so it lives in one scope there.
class KELVORA_API DiagnosticHold {
public:
    DiagnosticHold();
    ~DiagnosticHold();
    DiagnosticHold(const DiagnosticHold&) = delete;
    DiagnosticHold& operator=(const DiagnosticHold&) = delete;

    // Every text held so far, in the order written, each ending in a line
    // break; they are forgotten, so they are never delivered.
    std::vector<std::string> take();

private:
    // The library's two writers: messages and quiet explanations.
    friend void writeDiagnosticText(const std::string& message);
    friend void writeDiagnosticNote(const std::string& note);
    struct Held {
        std::string text;
        bool quiet;
    };
    DiagnosticHold* outer_;
    std::vector<Held> held_;
};

// A frame buffer owns its planes; a buffer handed out by requestFrame stays
// owned by the camera's pool and is given back with releaseFrame.
class KELVORA_API KelvoraFrameBuffer {
public:
    virtual ~KelvoraFrameBuffer();
    // Stores t as the timestamp of every format the buffer holds.
    virtual void setTimestamp(uint64_t t) = 0;
    // First sample of that plane, or null when the buffer has no such plane.
    virtual void* getData(FrameType plane) = 0;
    // Copies the plane's format into out: 0, or -1 (out untouched) for a plane
    // the buffer does not have.
    virtual int getFormat(FrameType plane, FrameDataFormat& out) = 0;

protected:
    KelvoraFrameBuffer() = default;
    KelvoraFrameBuffer(const KelvoraFrameBuffer&) = delete;
    KelvoraFrameBuffer& operator=(const KelvoraFrameBuffer&) = delete;
};

// Raw output: one plane of signed 16-bit samples.
class KELVORA_API RawData final : public KelvoraFrameBuffer {
public:
    RawData(uint32_t width, uint32_t height);
    ~RawData() override;
    void setTimestamp(uint64_t t) override;
    void* getData(FrameType plane) override;
    int getFormat(FrameType plane, FrameDataFormat& out) override;

    int16_t* data;
    FrameDataFormat format;
};

// The pool's capture buffer: the bytes of one raw capture.
class KELVORA_API CacheData final : public KelvoraFrameBuffer {
public:
    CacheData(uint32_t width, uint32_t height, size_t bytes);
    ~CacheData() override;
    void setTimestamp(uint64_t t) override;
    void* getData(FrameType plane) override;
    int getFormat(FrameType plane, FrameDataFormat& out) override;

    uint8_t* data;
    FrameDataFormat format;
};

// Depth output: depth (millimetres on the 240 x 180 sensor), amplitude and
// confidence planes of 32-bit floats, all of the depth format's size. The
// amplitude and confidence planes share one format record.
class KELVORA_API DepthData final : public KelvoraFrameBuffer {
public:
    DepthData(uint32_t width, uint32_t height);
    ~DepthData() override;
    void setTimestamp(uint64_t t) override;
    void* getData(FrameType plane) override;
    int getFormat(FrameType plane, FrameDataFormat& out) override;

    float* confidence;
    float* amplitude;
    float* depth;
    FrameDataFormat depth_format;
    FrameDataFormat confidence_format;
};

class KelvoraTOFSensor;
class KelvoraDevice;
struct DepthFilterChain;
class DepthFilterStage;
class FramePool;
class DeliveryGate;
class StreamCounters;
class StopWait;
class SystemSeam;
struct LinkNode;
enum BoardKind : int32_t;

// One physical camera. Operations run on the caller's thread and must not run
// concurrently with each other, except requestFrame/releaseFrame, which may be
// called from several threads while a stream runs.
class KELVORA_API KelvoraTOFCamera {
public:
    KelvoraTOFCamera();
    ~KelvoraTOFCamera();
    KelvoraTOFCamera(const KelvoraTOFCamera&) = delete;
    KelvoraTOFCamera& operator=(const KelvoraTOFCamera&) = delete;

    // Lifecycle.
    TofErrorCode open(Connection connect, int index);
    TofErrorCode openWithFile(const char* path, int index);
    TofErrorCode close();
    CameraInfo getCameraInfo() const;
    // Where the open camera sits on the machine's buses (a CSI camera: its
    // capture device in sysfs, e.g. "/sys/devices/platform/1f00110000.csi"),
    // the same when it comes back under another node after an unplug;
    // empty while closed or when the transport cannot tell.
    std::string getBusPath() const;

    // Streaming: only RAW and DEPTH succeed.
    TofErrorCode start(FrameType type);
    // Throws std::system_error when no stream runs.
    TofErrorCode stop();

    // Frame delivery. timeout in ms: negative waits without limit, 0 polls.
    KelvoraFrameBuffer* requestFrame(int16_t timeout);
    TofErrorCode releaseFrame(KelvoraFrameBuffer* buffer);

    // Controls.
    TofErrorCode setControl(CameraCtrl ctrl, int value);
    TofErrorCode getControl(CameraCtrl ctrl, int* value);
    TofErrorCode setControlExt(CameraCtrl ctrl, const char* value);
    TofErrorCode getControlExt(CameraCtrl ctrl, const char** value);
    // The automatic frame-rate adjustment (the AUTO_FRAME_RATE control), on
    // after construction. While it is on, every three seconds of streaming
    // the configured rate follows the rate frames are delivered at, and goes
    // back up to the rate last set (the mode's highest when none was set)
    // once delivery keeps up; docs/controls.md gives the rule.
    TofErrorCode setAutoFrameRate(bool on);
    bool getAutoFrameRate() const;

    // What happened to the frames of the current or last stream since its
    // start. Safe to call from any thread while the stream runs.
    StreamStats getStreamStats() const;

    // The depth filters (KelvoraDepthFilters.hpp) every later depth frame
    // passes through on the capture thread, so a frame arrives filtered; null,
    // or a chain with no filter enabled, turns them off (the default). May
    // be called at any time, while streaming too. A chain outside its ranges
    // is refused with KelvoraInvalidParameter and the filters stay as they
    // were. getDepthFilter copies the chain into `chain` (when not null) and
    // says whether any filter is on.
    TofErrorCode setDepthFilter(const DepthFilterChain* chain);
    bool getDepthFilter(DepthFilterChain* chain) const;

    // Conversions of one capture through the device model.
    bool getRawImages(uint8_t* capture, int16_t* out);
    bool getPhaseImage(uint8_t* capture, float* depth, float* amplitude, float* confidence);

private:
    friend class CameraProbe;  // test access to the internals

    TofErrorCode openPostHandle();
    TofErrorCode openTransport(std::unique_ptr<KelvoraTOFSensor> transport);
    TofErrorCode setOutputType(FrameType type);
    void closePool();
    void captureThread();
    int readCapture(uint8_t* capture, uint64_t* timestamp);
    int analysisFrame(uint8_t* capture, uint64_t timestamp, LinkNode* node);
    void updateFps();
    void updateFpsAt(int64_t now_ns);
    void adjustFrameRate();
    TofErrorCode applyFrameRate(int value);
    TofErrorCode frameRateCeiling(int* ceiling);
    bool skipThisFrame();
    void reportNoCapture(int64_t started_ns, bool& reported);

    CameraInfo info;
    FrameSize raw_size;
    FrameSize depth_size;
    std::unique_ptr<KelvoraTOFSensor> sensor;
    std::unique_ptr<KelvoraDevice> device;
    std::unique_ptr<FramePool> pool;
    // Guards the pool's replacement and destruction against callers still
    // inside requestFrame or releaseFrame on other threads.
    std::unique_ptr<DeliveryGate> delivery;
    std::thread capture_thread;
    std::atomic<bool> stopped;
    BoardKind board;
    // The three camera-held controls are written by the caller's thread and
    // read by the capture thread; atomics make that hand-over well defined.
    std::atomic<int32_t> skip_frame;
    std::atomic<int32_t> skip_frame_loop;
    int32_t frame_counter;
    float frame_interval_ms;
    float fps_alpha;
    float fps;
    int32_t fps_frames;
    int64_t last_frame_time;  // steady-clock nanoseconds
    std::atomic<bool> auto_frame_rate;
    // The last FRAME_RATE the caller set and the camera accepted, 0 before
    // any: the ceiling of the automatic adjustment.
    std::atomic<int32_t> caller_frame_rate{0};
    // Counts of the current or last stream, shared with the transport.
    std::unique_ptr<StreamCounters> counters;
    // The system seam taken when the camera was constructed; every transport
    // the camera builds reaches the operating system through it.
    std::shared_ptr<SystemSeam> seam;
    // The capture thread's pauses between failed reads; stop ends them.
    std::unique_ptr<StopWait> stop_wait;
    // The opt-in depth filters between the depth computation and the pool.
    std::unique_ptr<DepthFilterStage> depth_filter;
};

}  // namespace Kelvora
