// Test doubles for the camera core: a transport and a device model whose
// answers are scripted by the test and whose calls are recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/KelvoraDevice.hpp"
#include "sensor/KelvoraTOFSensor.hpp"

namespace Kelvora::Testing {

// Records the order of calls across a transport and a device model.
class CallLog {
public:
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    bool contains(const std::string& call) const {
        auto c = calls();
        for (auto& s : c)
            if (s == call) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A transport whose frames are produced on demand. In free-running mode
// every readFrame succeeds with the next frame; in gated mode a read waits
// (at most gate_timeout, then fails) for frames the test releases with
// allowFrames(), so a test decides exactly how many frames the camera sees.
// A read that finds no permit fails after the gate's time-out and costs no
// queued frame, since the camera reads before it takes a buffer.
// Frame n fills every 16-bit sample with n and carries time stamp 1000 + n.
class ScriptedTransport final : public KelvoraTOFSensor {
public:
    explicit ScriptedTransport(CallLog* log = nullptr, uint32_t width = 240, uint32_t height = 180)
        : log_(log), width_(width), height_(height) {}

    int open(CameraInfo& info) override {
        note("sensor.open");
        if (open_status != 0) return open_status;
        info.width = width_;
        info.height = height_;
        info.bit_width = 12;
        info.bpp = 2;
        info_ = info;
        return 0;
    }
    int close() override {
        note("sensor.close");
        ++close_calls;
        return close_status;
    }
    int start() override {
        note("sensor.start");
        ++start_calls;
        return start_status;
    }
    int stop() override {
        note("sensor.stop");
        ++stop_calls;
        return stop_status;
    }
    CameraInfo getCameraInfo() override { return info_; }

    int readFrame(uint8_t* capture, uint64_t* timestamp) override {
        if (!reader_set_.exchange(true)) reader_ = std::this_thread::get_id();
        ++read_calls;
        if (gone.load()) return -1;
        if (gated) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cond_.wait_for(lock, gate_timeout, [this] { return permits_ > 0; })) return -1;
            --permits_;
        } else if (frame_period.count() > 0) {
            std::this_thread::sleep_for(frame_period);
        }
        const uint64_t n = ++frames_read;
        if (fail_every > 0 && n % static_cast<uint64_t>(fail_every) == 0) return -1;
        const size_t samples =
            static_cast<size_t>(width_) * height_ * static_cast<size_t>(frames_per_capture);
        uint16_t* out = reinterpret_cast<uint16_t*>(capture);
        for (size_t i = 0; i < samples; ++i) out[i] = static_cast<uint16_t>(n);
        *timestamp = 1000 + n;
        return 0;
    }

    int setControl(CameraCtrl ctrl, int value) override {
        note("sensor.setControl " + std::to_string(static_cast<int>(ctrl)) + " " +
             std::to_string(value));
        return 1;
    }
    int getControl(CameraCtrl ctrl, int* value) override {
        note("sensor.getControl " + std::to_string(static_cast<int>(ctrl)));
        *value = sensor_control_value;
        return sensor_control_status;
    }
    bool deviceGone() const override { return gone.load(); }

    void allowFrames(int n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            permits_ += n;
        }
        cond_.notify_all();
    }
    // Waits (bounded) until `n` frames were read in total.
    bool waitFramesRead(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (frames_read.load() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool isReaderThread() const {
        return reader_set_.load() && std::this_thread::get_id() == reader_;
    }

    int open_status = 0, close_status = 0, start_status = 0, stop_status = 0;
    int sensor_control_value = 7, sensor_control_status = 0;
    bool gated = false;
    int fail_every = 0;  // every n-th read fails
    // Unplugged: every read fails at once and says the device is gone;
    // cleared again, the device is back.
    std::atomic<bool> gone{false};
    std::chrono::milliseconds frame_period{0};
    std::chrono::milliseconds gate_timeout{200};
    std::atomic<int> close_calls{0}, start_calls{0}, stop_calls{0};
    std::atomic<uint64_t> read_calls{0}, frames_read{0};

private:
    void note(const std::string& c) {
        if (log_) log_->add(c);
    }
    CallLog* log_;
    uint32_t width_, height_;
    CameraInfo info_{};
    std::mutex mutex_;
    std::condition_variable cond_;
    int permits_ = 0;
    std::atomic<bool> reader_set_{false};
    std::thread::id reader_;
};

// A device model with fixed plane sizes and a small control store. Its
// conversions copy the capture's first sample into every output value, so
// a test can tell which capture a frame came from.
class ScriptedDevice final : public KelvoraDevice {
public:
    explicit ScriptedDevice(CallLog* log = nullptr, FrameSize raw = {2, 240, 720},
                            FrameSize depth = {2, 240, 180})
        : KelvoraDevice(UNKNOWN), log_(log), raw_(raw), depth_(depth) {}

    DeviceType getDeviceType() override { return HQVGA; }
    void getFrameSize(FrameSize* raw, FrameSize* depth, CameraInfo info) override {
        note("device.getFrameSize");
        last_info_height = info.height;
        *raw = raw_;
        *depth = depth_;
    }
    int init(KelvoraTOFSensor* s) override {
        note("device.init");
        sensor = s;
        return init_status;
    }
    int close() override {
        note("device.close");
        return 0;
    }
    int preStart() override {
        note("device.preStart");
        return pre_start_status;
    }
    int postStart() override {
        note("device.postStart");
        return post_start_status;
    }
    int stop() override {
        note("device.stop");
        return 0;
    }
    int setControl(CameraCtrl c, int value) override {
        note("device.setControl " + std::to_string(static_cast<int>(c)) + " " +
             std::to_string(value));
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = set_status.find(c);
        int rc = it == set_status.end() ? 0 : it->second;
        if (rc == 0) values_[c] = value;
        return rc;
    }
    int setControlExt(CameraCtrl, const char*) override { return ext_status; }
    int getControl(CameraCtrl c, int* value) override {
        note("device.getControl " + std::to_string(static_cast<int>(c)));
        std::lock_guard<std::mutex> lock(mutex_);
        auto st = get_status.find(c);
        if (st != get_status.end() && st->second != 0) return st->second;
        auto it = values_.find(c);
        if (it != values_.end()) *value = it->second;
        return 0;
    }
    int getControlExt(CameraCtrl, const char** text) override {
        *text = "scripted";
        return ext_status;
    }
    int getHighestFrameRate(int* value) override {
        if (highest_status != 0) return highest_status;
        *value = highest_frame_rate;
        return 0;
    }
    bool rawIsCapture(size_t raw_plane_bytes) override {
        return raw_is_capture && raw_plane_bytes == 2u * raw_.width * raw_.height;
    }
    bool getRawImages(const uint8_t* capture, int16_t* raw) override {
        ++raw_conversions;
        uint16_t first;
        std::memcpy(&first, capture, 2);
        const size_t n = static_cast<size_t>(raw_.width) * raw_.height;
        for (size_t i = 0; i < n; ++i) raw[i] = static_cast<int16_t>(first);
        return true;
    }
    bool getPhaseImage(const uint8_t* capture, float* depth, float* amplitude,
                       float* confidence) override {
        uint16_t first;
        std::memcpy(&first, capture, 2);
        const size_t n = static_cast<size_t>(depth_.width) * depth_.height;
        for (size_t i = 0; i < n; ++i) {
            depth[i] = first;
            amplitude[i] = first + 0.5f;
            confidence[i] = first + 0.25f;
        }
        return !(fail_depth_every > 0 && first % fail_depth_every == 0);
    }

    void setValue(CameraCtrl c, int v) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[c] = v;
    }
    int value(CameraCtrl c) {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.count(c) ? values_[c] : -1;
    }

    int init_status = 0, pre_start_status = 0, post_start_status = 0, ext_status = 0;
    int fail_depth_every = 0;  // captures whose first sample is a multiple fail
    // Raw frames are the capture itself: the camera reads into them directly.
    bool raw_is_capture = false;
    std::atomic<int> raw_conversions{0};
    // The mode's highest frame rate: the bound of setControl(FRAME_RATE).
    int highest_frame_rate = 30, highest_status = 0;
    std::map<CameraCtrl, int> set_status, get_status;
    uint32_t last_info_height = 0;

private:
    void note(const std::string& c) {
        if (log_) log_->add(c);
    }
    CallLog* log_;
    FrameSize raw_, depth_;
    std::mutex mutex_;
    std::map<CameraCtrl, int> values_;
};

}  // namespace Kelvora::Testing
