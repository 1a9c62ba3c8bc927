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
    explicit KelvoraDeviceHQVGA(BoardKind board);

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
    bool getRawImages(const uint8_t* capture, int16_t* raw) override;
    bool getPhaseImage(const uint8_t* capture, float* depth, float* amplitude,
                       float* confidence) override;

    // The caller's thread writes these through setControl(RANGE) while the
    // capture thread computes; each frame reads them once at its start.
    std::atomic<float> mod_freq{hqvga::kModFreq37_5MHz};  // hertz
    std::atomic<int32_t> range{hqvga::kRange4000};        // millimetres
    // Right shift of every captured word before decoding: Jetson's capture
    // path delivers the samples four bits higher.
    uint8_t sample_shift;

private:
    hqvga::DepthSettings frameSettings() const;
};

}  // namespace Kelvora
