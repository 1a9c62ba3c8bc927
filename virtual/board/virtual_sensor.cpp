/*
 * Holds the state of one simulated sensor (mode, streaming flag, controls and frame rate) and
 * produces its captures, rendered from a scene or read from a recorded take. Mode, control and
 * command calls change that state under one mutex. To make a capture, renderSettings copies the
 * state under the lock and renderMeasurement works from the copy, so slow rendering never holds up
 * the other calls.
 */
#include "virtual/board/virtual_sensor.hpp"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "device/sensor_modes.hpp"
#include "virtual/board/recorded_take.hpp"
#include "virtual/board/vga_render.hpp"
#include "virtual/board/virtual_camera_text.hpp"

namespace Kelvora::Virtual {

namespace {

// "640 x 480 dual-frequency captures (640 x 4810 raw)" for a raw capture size.
std::string vgaModeText(int width, int rows) {
    int height = 0;
    bool dual = false;
    const std::string raw = "(" + std::to_string(width) + " x " + std::to_string(rows) + " raw)";
    // A size that decodes to no known layout is still named by its raw numbers.
    if (!decodeVgaRows(width, rows, &height, &dual)) return "a mode of " + raw;
    return std::to_string(width) + " x " + std::to_string(height) +
           (dual ? " dual-frequency mode " : " single-frequency mode ") + raw;
}

}  // namespace

VirtualSensor::VirtualSensor(const VirtualBoardOptions& options)
    : kind_(options.sensor),
      scene_(options.scene),
      pacing_(options.pacing),
      jitter_(options.jitter_us),
      replay_(options.replay),
      fps_(options.fps) {
    // A VGA sensor starts in the first mode of the table.
    const SensorModes::VgaMode& native = SensorModes::kVgaModes[0];
    mode_ =
        kind_ == SensorKind::Hqvga ? SensorMode{240, 180} : SensorMode{native.width, native.height};
}

SensorMode VirtualSensor::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

SensorMode VirtualSensor::nearestMode(int width, int height) const {
    if (kind_ == SensorKind::Hqvga) return {240, 180};
    std::lock_guard<std::mutex> lock(mutex_);
    int image_height = 0;
    bool dual = false;
    // A size passes if the mode table has it or its height decodes as raw rows. Anything else
    // yields the current mode, so a request is adjusted and not refused.
    if (SensorModes::findVgaMode(width, height) ||
        decodeVgaRows(width, height, &image_height, &dual))
        return {width, height};
    return mode_;
}

int VirtualSensor::setMode(int width, int height, SensorMode* applied) {
    // Must come before the lock, because nearestMode takes the same mutex.
    SensorMode m = nearestMode(width, height);
    std::lock_guard<std::mutex> lock(mutex_);
    // A running stream keeps its frame size; *applied is left unset here.
    if (streaming_) return -EBUSY;
    mode_ = m;
    if (applied) *applied = m;
    return 0;
}

void VirtualSensor::setStreaming(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = on;
}

bool VirtualSensor::streaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
}

// Out-of-range values are clamped, not refused: a range of 7 is stored as 1. Only an unknown id
// fails.
int VirtualSensor::setControl(uint32_t id, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id == kRangeControlId) {
        range_ = std::clamp(value, 0, 1);
        return 0;
    }
    if (id == kExposureControlId) {
        exposure_ = std::clamp(value, kExposureMin, kExposureMax);
        return 0;
    }
    return -EINVAL;
}

int VirtualSensor::getControl(uint32_t id, int32_t* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id == kRangeControlId) {
        *value = range_;
        return 0;
    }
    if (id == kExposureControlId) {
        *value = exposure_;
        return 0;
    }
    return -EINVAL;
}

void VirtualSensor::handleCommand(const uint8_t* bytes, size_t length) {
    // The first two bytes are the command, high byte first; other commands are ignored without an
    // error.
    if (length < 2 || ((bytes[0] << 8) | bytes[1]) != kSetFrameRateCommand) return;
    // A replayed take keeps its recorded pace.
    if (length != 6 || replay_) return;
    // The rate follows in four bytes, high byte first, so 00 00 00 0F asks for 15. Widening before
    // the shift keeps a high first byte out of an int's sign bit.
    const uint32_t value = (uint32_t{bytes[2]} << 24) | (uint32_t{bytes[3]} << 16) |
                           (uint32_t{bytes[4]} << 8) | bytes[5];
    // The module ignores a rate of 0 and runs at most at its highest rate.
    if (value == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Limited while still unsigned, as a huge value cast to int first could turn negative and slip
    // under the maximum. With 0 refused above, no command can make the period calculations divide
    // by zero.
    fps_ = static_cast<int>(std::min<uint32_t>(value, kMaxSensorFps));
}

int VirtualSensor::frameRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fps_;
}

std::chrono::nanoseconds VirtualSensor::measurementPeriod() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::chrono::nanoseconds period(1000000000LL / fps_);
    // With even pacing the rate counts frames, otherwise measurements. At 30, a period is
    // 33,333,333 ns, or 133,333,332 ns for an evenly paced measurement of four frames.
    return pacing_ == FramePacing::Even ? period * framesPerMeasurement() : period;
}

std::chrono::nanoseconds VirtualSensor::frameSpacing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pacing_ == FramePacing::Even) return std::chrono::nanoseconds(1000000000LL / fps_);
    // Burst frames follow each other at a fixed distance, whatever the rate.
    return kBurstSpacing;
}

std::chrono::nanoseconds VirtualSensor::periodAfter(uint64_t index) const {
    // The take repeats from its start: with 5 captures, index 7 uses the gap after capture 2.
    if (replay_) return replay_->gapAfter(static_cast<size_t>(index % replay_->size()));
    return measurementPeriod();
}

RenderSettings VirtualSensor::renderSettings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    RenderSettings s;
    s.kind = kind_;
    s.mode = mode_;
    s.mod_freq_hz = range_ ? kFreq75MHz : kFreq37_5MHz;
    s.scene = scene_;
    // A bare pointer: the take must stay alive for as long as the settings are used.
    s.replay = replay_.get();
    return s;
}

bool VirtualSensor::replayFits(std::string* why) const {
    // The one HQVGA mode cannot be changed, but a VGA mode can be set to a size the take does not
    // hold.
    if (!replay_ || kind_ == SensorKind::Hqvga) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_.width == replay_->width() && mode_.height == replay_->rows()) return true;
    *why = "replay file '" + printableText(replay_->path()) + "' holds captures of " +
           vgaModeText(replay_->width(), replay_->rows()) + "; the camera started in " +
           vgaModeText(mode_.width, mode_.height);
    return false;
}

bool renderMeasurement(const RenderSettings& settings, uint64_t index, std::vector<uint16_t>& out) {
    const int width = settings.mode.width, height = settings.mode.height;
    const size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (const RecordedTake* take = settings.replay) {
        // An HQVGA capture is four frames, 4 x 240 x 180 = 172,800 words. A VGA mode's height
        // already counts all raw rows, so one frame is the whole capture.
        const size_t words = frame * (settings.kind == SensorKind::Hqvga ? 4 : 1);
        // The size is compared first, so a take that does not fit the mode returns false without
        // being read.
        return static_cast<size_t>(take->width()) * take->rows() == words &&
               take->capture(static_cast<size_t>(index % take->size()), out);
    }
    if (settings.kind == SensorKind::Hqvga) {
        out.resize(4 * frame);
        renderHqvgaCapture(settings.scene, settings.mod_freq_hz, width, height, index, out.data());
        return true;
    }
    // Zeroed first, so a mode whose rows do not decode gives a blank capture and still succeeds.
    out.assign(frame, 0);
    int image_height = 0;
    bool dual = false;
    if (decodeVgaRows(width, height, &image_height, &dual))
        renderVgaCapture(settings.scene, width, image_height, dual, index, out.data());
    return true;
}

int VirtualSensor::controlRequest(unsigned long request, void* arg) {
    if (request == VIDIOC_QUERYCTRL) {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        // The id is saved because clearing the struct would wipe it. The cleared fields also serve
        // as Range's minimum and default of 0.
        const uint32_t id = q->id;
        std::memset(q, 0, sizeof *q);
        q->id = id;
        q->type = V4L2_CTRL_TYPE_INTEGER;
        q->step = 1;
        if (id == kRangeControlId) {
            std::strncpy(reinterpret_cast<char*>(q->name), "Range", sizeof q->name - 1);
            q->maximum = 1;
        } else if (id == kExposureControlId) {
            std::strncpy(reinterpret_cast<char*>(q->name), "Exposure", sizeof q->name - 1);
            q->minimum = kExposureMin;
            q->maximum = kExposureMax;
            q->default_value = kExposureDefault;
        } else {
            return -EINVAL;
        }
        return 0;
    }
    auto* c = static_cast<v4l2_control*>(arg);
    if (request == VIDIOC_S_CTRL) {
        // A successful set goes on to the read below, so the caller gets back the value in force
        // after clamping.
        int rc = setControl(c->id, c->value);
        if (rc != 0) return rc;
    }
    return getControl(c->id, &c->value);
}

}  // namespace Kelvora::Virtual
