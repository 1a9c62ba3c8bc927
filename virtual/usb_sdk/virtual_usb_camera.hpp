// One virtual USB time-of-flight camera as the stand-in SDK serves it: four
// phase frames of the shared scene per measurement, paced at the configured
// rate, stamped with the camera's millisecond clock, with the range chosen
// by the sensor's range registers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sensor/usb_sdk.hpp"
#include "virtual/usb_sdk/virtual_usb_config.hpp"

namespace Kelvora::Virtual {

// Status codes of the stand-in's functions.
enum VirtualUsbStatus : int {
    kUsbOk = 0,
    kUsbTimedOut = -1,
    kUsbBadArgument = -2,
    kUsbWrongState = -3,
};

// The process's one USB camera plug for unplug= and replug=: the camera
// leaves once, and opens fail until it is back.
class UsbPlug {
public:
    // Whether an open may find the camera now (false while it is away).
    static bool present(const VirtualUsbConfig& config);
    // The camera left (after the measurement the configuration names).
    static void leave(const VirtualUsbConfig& config);
    static bool away();
    static bool leftBefore();
};

class VirtualUsbCamera {
public:
    explicit VirtualUsbCamera(const VirtualUsbConfig& config);

    int init();
    void describe(KelvoraUsbCameraConfig* out) const;
    int start();
    int stop();
    int capture(KelvoraUsbImage* image, int timeout_ms);
    int release(const KelvoraUsbImage& image);
    int writeRegister(uint32_t reg, uint32_t value);

    // Gap between the phase frames of one measurement.
    static constexpr int64_t kPhaseGapUs = 1000;
    // Delay of a frame that breaks the run of time stamps.
    static constexpr int64_t kRunBreakUs = 10000;

private:
    using Clock = std::chrono::steady_clock;

    double modulationFrequency() const;
    // Microseconds after the stream's start at which frame `n` is due.
    int64_t dueUs(uint64_t n) const;
    void renderMeasurement(uint64_t measurement);
    void fillFrame(int phase, uint8_t* out) const;

    const VirtualUsbConfig config_;
    const size_t samples_;
    const int64_t period_us_;

    bool initialised_ = false;
    bool started_ = false;
    bool frame_held_ = false;
    uint64_t calls_ = 0;       // capture calls since start
    uint64_t next_frame_ = 0;  // sequence number of the next frame
    int64_t delay_us_ = 0;     // accumulated run breaks and rendering time
    Clock::time_point start_time_;
    int64_t start_ms_ = 0;

    uint64_t rendered_measurement_ = UINT64_MAX;
    double rendered_frequency_ = 0.0;
    std::vector<uint16_t> phases_;     // the four phase frames, 12-bit words
    std::vector<uint8_t> frame_;       // the frame handed out
    std::vector<uint8_t> long_frame_;  // the same, one row too long

    // Register writes arrive from any thread, also during a capture.
    mutable std::mutex registers_mutex_;
    uint32_t range_registers_[4];
};

}  // namespace Kelvora::Virtual
