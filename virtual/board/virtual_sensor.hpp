// The simulated camera module: its sensor modes, its V4L2 controls (the
// range control and exposure), the frame-rate command it obeys on its I2C
// channel, and the rendering of one measurement of the scene. Shared by the
// video node (capture thread), the sensor's sub-device and the I2C adapter
// (caller's thread), so every member is guarded by the sensor's own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "virtual/board/virtual_options.hpp"

namespace Kelvora::Virtual {

// The private control selecting the modulation frequency (0: 37.5 MHz, the
// 4000 mm range; 1: 75 MHz, the 2000 mm range) and the standard exposure.
constexpr uint32_t kRangeControlId = 0x00981901;
constexpr uint32_t kExposureControlId = 0x00980911;  // V4L2_CID_EXPOSURE
constexpr int32_t kExposureMin = 1, kExposureMax = 65535, kExposureDefault = 500;

// The module's I2C address and its frame-rate command.
constexpr uint16_t kModuleAddress = 0x0c;
constexpr uint16_t kSetFrameRateCommand = 0x0633;

// Consecutive phase frames of one 240 x 180 measurement are this far apart.
constexpr std::chrono::microseconds kBurstSpacing{1000};

struct SensorMode {
    int width = 0;
    int height = 0;
    bool operator==(const SensorMode& o) const { return width == o.width && height == o.height; }
};

// What one measurement is rendered from, taken under the sensor's lock so
// rendering needs none.
struct RenderSettings {
    SensorKind kind = SensorKind::Hqvga;
    SensorMode mode;
    double mod_freq_hz = 0.0;
    SceneOptions scene;
    const RecordedTake* replay = nullptr;  // the sensor's take, when it replays one
};

class VirtualSensor {
public:
    explicit VirtualSensor(const VirtualBoardOptions& options);

    SensorKind kind() const { return kind_; }
    // Sensor frames per measurement: 4 phase frames, or 1 raw capture.
    int framesPerMeasurement() const { return kind_ == SensorKind::Hqvga ? 4 : 1; }

    SensorMode mode() const;
    // The supported mode nearest to the request: the 240 x 180 sensor has one;
    // the 640 x 480 sensor takes a resolution of the sensor-mode table, or
    // one of its raw capture sizes, and keeps its current mode for anything
    // else (640 x 240 included).
    SensorMode nearestMode(int width, int height) const;
    // Switches to the nearest mode: 0, or -EBUSY while streaming.
    int setMode(int width, int height, SensorMode* applied);
    void setStreaming(bool on);
    bool streaming() const;

    // V4L2 control requests: 0, -EINVAL for an unknown control. Values
    // outside a control's range are clamped, as the kernel does.
    int setControl(uint32_t id, int32_t value);
    int getControl(uint32_t id, int32_t* value) const;
    // VIDIOC_QUERYCTRL, VIDIOC_S_CTRL or VIDIOC_G_CTRL on a node whose
    // control handler holds the module's controls (its sub-device, or a
    // capture node that offers them): 0, or -errno.
    int controlRequest(unsigned long request, void* arg);

    // A write message to the module's address: the frame-rate command
    // changes the rate; other commands are accepted and ignored.
    void handleCommand(const uint8_t* bytes, size_t length);
    int frameRate() const;
    // From the start of one measurement to the next, and from one frame of
    // a measurement to the next, by the sensor's pacing.
    std::chrono::nanoseconds measurementPeriod() const;
    std::chrono::nanoseconds frameSpacing() const;
    // The longest delay of a buffer's time stamp after its frame was due.
    std::chrono::microseconds jitter() const { return jitter_; }
    // Time from the start of measurement `index` to the next one: the
    // replayed take's recorded interval, or the frame period.
    std::chrono::nanoseconds periodAfter(uint64_t index) const;

    RenderSettings renderSettings() const;
    // Whether a replaying sensor's mode is the one its take was recorded in;
    // false with `why` (one line, naming both) when not.
    bool replayFits(std::string* why) const;

private:
    mutable std::mutex mutex_;
    const SensorKind kind_;
    const SceneOptions scene_;
    const FramePacing pacing_;
    const std::chrono::microseconds jitter_;
    const std::shared_ptr<const RecordedTake> replay_;
    SensorMode mode_;
    bool streaming_ = false;
    int fps_;
    int32_t range_ = 0;
    int32_t exposure_ = kExposureDefault;
};

// Renders measurement `index` of the scene: framesPerMeasurement() frames of
// mode.width x mode.height 16-bit samples, back to back, into `out` (resized).
// A 640 x 480 sensor left in a mode without a raw capture height gives zeros.
// A replaying sensor delivers capture `index` of its take (in a loop); false
// when it cannot (another mode than the take's, a take that changed on disk).
bool renderMeasurement(const RenderSettings& settings, uint64_t index, std::vector<uint16_t>& out);

}  // namespace Kelvora::Virtual
