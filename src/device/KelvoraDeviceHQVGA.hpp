// The device model of the 240 x 180 sensor: four phase frames per capture,
// depth, amplitude and confidence computed by the library itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/KelvoraDevice.hpp"
#include "device/hqvga_depth.hpp"

namespace Kelvora {

class KelvoraDeviceHQVGA final : public KelvoraDevice {
public:
    // `connection` decides the terms the range is handed to the transport in.
    explicit KelvoraDeviceHQVGA(BoardKind board, Connection connection = Connection::CSI);

    DeviceType getDeviceType() override;
    void getFrameSize(FrameSize* raw, FrameSize* depth, CameraInfo info) override;
    int init(KelvoraTOFSensor* sensor) override;
    int close() override;
    int preStart() override;
    int postStart() override;
    int stop() override;
    int setControl(CameraCtrl control, int value) override;
    int setControlExt(CameraCtrl control, const char* text) override;
    int getControl(CameraCtrl control, int* value) override;
    int getControlExt(CameraCtrl control, const char** text) override;
    int getHighestFrameRate(int* value) override;
    bool getRawImages(const uint8_t* capture, int16_t* raw) override;
    bool getPhaseImage(const uint8_t* capture, float* depth, float* amplitude,
                       float* confidence) override;

    // The range in millimetres and the modulation frequency in hertz that
    // scales phase to distance. They change together in one atomic record:
    // the caller's thread sets them while the capture thread computes, and
    // each frame reads the pair once at its start, so no frame mixes the
    // pairing of one range with the scale of another.
    struct RangeSetting {
        int32_t range;
        float mod_freq;
    };
    static_assert(std::atomic<RangeSetting>::is_always_lock_free);
    std::atomic<RangeSetting> setting{RangeSetting{hqvga::kRange4000, hqvga::kModFreq37_5MHz}};
    // Right shift of every captured word before decoding: Jetson's capture
    // path delivers the samples four bits higher.
    uint8_t sample_shift;
    const Connection connection;

private:
    hqvga::DepthSettings frameSettings() const;
    void storeRange(int32_t range);
};

}  // namespace Kelvora
