#include "virtual/usb_sdk/virtual_usb_camera.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace Kelvora::Virtual {

namespace {

// The sensor's range registers with their values for the near (2000 mm,
// 75 MHz) and the far (37.5 MHz) range; the camera powers up far.
constexpr uint32_t kRangeRegister[4] = {0x216c, 0x2179, 0x217a, 0x217b};
constexpr uint32_t kNearValue[4] = {0x08, 0x0a, 0x0e, 0x12};
constexpr uint32_t kFarValue[4] = {0x10, 0x0e, 0x16, 0x1e};

bool contains(const std::vector<uint64_t>& list, uint64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

VirtualUsbCamera::VirtualUsbCamera(const VirtualUsbConfig& config)
    : config_(config),
      samples_(size_t{config.width} * config.height),
      period_us_(static_cast<int64_t>(1e6 / config.fps + 0.5)),
      phases_(4 * samples_),
      frame_(samples_ * config.bytesPerSample()) {
    if (!config_.wrong_size_at.empty())
        long_frame_.resize(frame_.size() + size_t{config.width} * config.bytesPerSample());
    std::copy(std::begin(kFarValue), std::end(kFarValue), range_registers_);
}

int VirtualUsbCamera::init() {
    initialised_ = true;
    return kUsbOk;
}

void VirtualUsbCamera::describe(KelvoraUsbCameraConfig* out) const {
    out->width = config_.width;
    out->height = config_.height;
    out->bits_per_sample = static_cast<uint8_t>(config_.bits);
}

namespace {

struct PlugState {
    std::mutex mutex;
    bool away = false;
    bool left = false;
    std::chrono::steady_clock::time_point back_at;
};

PlugState& plugState() {
    static PlugState state;
    return state;
}

}  // namespace

bool UsbPlug::present(const VirtualUsbConfig& config) {
    PlugState& s = plugState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.away && config.replug_ms >= 0 && std::chrono::steady_clock::now() >= s.back_at)
        s.away = false;
    return !s.away;
}

void UsbPlug::leave(const VirtualUsbConfig& config) {
    PlugState& s = plugState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.away = s.left = true;
    s.back_at = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(std::max(config.replug_ms, 0L));
}

bool UsbPlug::away() {
    PlugState& s = plugState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.away;
}

bool UsbPlug::leftBefore() {
    PlugState& s = plugState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.left;
}

int VirtualUsbCamera::start() {
    if (!initialised_ || started_) return kUsbWrongState;
    started_ = true;
    frame_held_ = false;
    calls_ = 0;
    next_frame_ = 0;
    delay_us_ = 0;
    // Whole milliseconds, so that frames a millisecond apart get stamps
    // exactly one unit apart.
    start_time_ = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now()) +
                  std::chrono::milliseconds(1);
    start_ms_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(start_time_.time_since_epoch())
            .count();
    return kUsbOk;
}

int VirtualUsbCamera::stop() {
    if (!started_) return kUsbWrongState;
    started_ = false;
    frame_held_ = false;
    return kUsbOk;
}

int64_t VirtualUsbCamera::dueUs(uint64_t n) const {
    return static_cast<int64_t>(n / 4) * period_us_ + static_cast<int64_t>(n % 4) * kPhaseGapUs +
           delay_us_;
}

double VirtualUsbCamera::modulationFrequency() const {
    std::lock_guard<std::mutex> lock(registers_mutex_);
    return std::equal(std::begin(kNearValue), std::end(kNearValue), range_registers_)
               ? kFreq75MHz
               : kFreq37_5MHz;
}

void VirtualUsbCamera::renderMeasurement(uint64_t measurement) {
    // The range is taken once per measurement: its four frames share it.
    if (measurement == rendered_measurement_) return;
    const double frequency = modulationFrequency();
    const bool still = !config_.scene.changes();
    if (still && rendered_measurement_ != UINT64_MAX && frequency == rendered_frequency_) {
        rendered_measurement_ = measurement;
        return;
    }
    renderHqvgaCapture(config_.scene, frequency, static_cast<int>(config_.width),
                       static_cast<int>(config_.height), measurement, phases_.data());
    rendered_measurement_ = measurement;
    rendered_frequency_ = frequency;
}

void VirtualUsbCamera::fillFrame(int phase, uint8_t* out) const {
    const uint16_t* words = phases_.data() + static_cast<size_t>(phase) * samples_;
    const uint32_t bits = config_.bits;
    if (bits <= 8) {
        for (size_t j = 0; j < samples_; ++j)
            out[j] = static_cast<uint8_t>(words[j] >> (12 - bits));
        return;
    }
    for (size_t j = 0; j < samples_; ++j) {
        const uint16_t v =
            bits < 12 ? uint16_t(words[j] >> (12 - bits)) : uint16_t(words[j] << (bits - 12));
        std::memcpy(out + 2 * j, &v, sizeof v);
    }
}

int VirtualUsbCamera::capture(KelvoraUsbImage* image, int timeout_ms) {
    if (!image || timeout_ms < 0) return kUsbBadArgument;
    if (!started_ || frame_held_) return kUsbWrongState;
    // A camera that was unplugged fails every capture at once.
    if (config_.unplug_after > 0 && UsbPlug::away()) return kUsbTimedOut;
    const uint64_t call = ++calls_;
    // A frame lost on the way: the call fails at once instead of waiting out
    // the time-out, so that tests stay fast.
    if (contains(config_.timeout_at, call)) {
        ++next_frame_;
        return kUsbTimedOut;
    }
    if (contains(config_.run_break_at, call)) delay_us_ += kRunBreakUs;

    uint64_t n = next_frame_;
    const auto elapsed = [this] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_time_)
            .count();
    };
    const int64_t now_us = elapsed();
    // A reader more than a measurement behind has lost the measurements in
    // between, as a real camera's queue overflows; it resumes with the next
    // one. The rest of a measurement already begun stays queued, so a slow
    // reader still gets whole measurements.
    if (n % 4 == 0 && now_us > dueUs(n) + period_us_)
        n = 4 * ((now_us - delay_us_) / period_us_ + 1);
    const int64_t wait_us = dueUs(n) - now_us;
    if (wait_us > int64_t{timeout_ms} * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return kUsbTimedOut;
    }
    std::this_thread::sleep_until(start_time_ + std::chrono::microseconds(dueUs(n)));
    next_frame_ = n + 1;

    // The camera's timeline stands still while the stand-in renders: a real
    // camera has its frames ready, and on a slow or emulated processor the
    // rendering would otherwise make every reader late by a measurement.
    const auto render_start = Clock::now();
    renderMeasurement(n / 4);
    delay_us_ +=
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - render_start).count();
    const bool too_long = contains(config_.wrong_size_at, call);
    std::vector<uint8_t>& out = too_long ? long_frame_ : frame_;
    fillFrame(static_cast<int>(n % 4), out.data());

    std::memset(image, 0, sizeof *image);
    image->timestamp = static_cast<uint64_t>(start_ms_ + dueUs(n) / 1000);
    image->data_size = static_cast<uint32_t>(out.size());
    image->data = out.data();
    frame_held_ = true;
    // Gone once the last frame of the measurement named is out.
    if (config_.unplug_after > 0 && n % 4 == 3 &&
        n / 4 + 1 >= static_cast<uint64_t>(config_.unplug_after) && !UsbPlug::leftBefore())
        UsbPlug::leave(config_);
    return kUsbOk;
}

int VirtualUsbCamera::release(const KelvoraUsbImage& image) {
    if (!frame_held_) return kUsbWrongState;
    if (image.data != frame_.data() && image.data != long_frame_.data()) return kUsbBadArgument;
    frame_held_ = false;
    return kUsbOk;
}

int VirtualUsbCamera::writeRegister(uint32_t reg, uint32_t value) {
    std::lock_guard<std::mutex> lock(registers_mutex_);
    for (int k = 0; k < 4; ++k)
        if (kRangeRegister[k] == reg) range_registers_[k] = value;
    return kUsbOk;
}

}  // namespace Kelvora::Virtual
