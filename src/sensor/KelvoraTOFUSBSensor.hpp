// The sensor transport for a time-of-flight camera behind a USB bridge. It
// reaches the camera only through the maker's USB camera SDK, assembles
// frames_per_capture consecutive SDK frames into one capture (each sample
// widened or narrowed to 12 significant bits in a 16-bit word) and keeps
// only runs of frames whose time stamps belong together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sensor/KelvoraTOFSensor.hpp"
#include "sensor/usb_sdk.hpp"

namespace Kelvora {

class KelvoraTOFUSBSensor : public KelvoraTOFSensor {
public:
    // The SDK is loaded by the first open.
    KelvoraTOFUSBSensor(int index, std::string config_path);
    // A transport that calls the given table instead of loading the SDK.
    KelvoraTOFUSBSensor(int index, std::string config_path, std::shared_ptr<const UsbSdk> sdk);
    // Closes an SDK handle that close() did not.
    ~KelvoraTOFUSBSensor() override;

    int open(CameraInfo& info) override;
    int close() override;
    int start() override;
    int stop() override;
    CameraInfo getCameraInfo() override;
    int readFrame(uint8_t* capture, uint64_t* timestamp) override;
    int setControl(CameraCtrl ctrl, int value) override;
    int getControl(CameraCtrl ctrl, int* value) override;
    bool deviceGone() const override { return device_gone; }

    // Largest gap between the time stamps of two frames of one capture, in
    // the SDK's unit, plus one.
    static constexpr uint64_t kRunGap = 6;
    // Time-out handed to every capture call, in milliseconds.
    static constexpr int kCaptureTimeoutMs = 2000;
    // Frames one read may take, in captures' worth, before it gives up on
    // forming a run.
    static constexpr int kMaxCapturesPerRead = 4;
    // A capture call that fails sooner than this did not wait for a frame:
    // the SDK knows none can come (the camera left the bus, or the SDK
    // cannot stream), so the read counts as meeting the device gone. A call
    // that waited out its time-out is a stalled camera, not a gone one.
    static constexpr int kGoneWithinMs = kCaptureTimeoutMs / 2;

private:
    // Converts one SDK frame of `samples` samples into 16-bit words holding
    // 12 significant bits.
    void convertFrame(const uint8_t* data, uint8_t* out, size_t samples) const;

    std::shared_ptr<const UsbSdk> sdk;
    KelvoraUsbHandle sdk_handle = nullptr;
    KelvoraUsbImage image{};
    CameraInfo info{};
    bool streaming = false;
    // The current read's capture call failed without waiting (kGoneWithinMs).
    bool device_gone = false;
    std::string config_path;
    int32_t device_index;
};

}  // namespace Kelvora
