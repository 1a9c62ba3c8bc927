#include "device/KelvoraDeviceHQVGA.hpp"

#include "device/device_factory.hpp"
#include "sensor/KelvoraTOFSensor.hpp"

namespace Kelvora {

KelvoraDeviceHQVGA::KelvoraDeviceHQVGA(BoardKind b)
    : KelvoraDevice(b), sample_shift(b == JETSON ? 4 : 0) {}

DeviceType KelvoraDeviceHQVGA::getDeviceType() {
    return HQVGA;
}

void KelvoraDeviceHQVGA::getFrameSize(FrameSize* raw, FrameSize* depth, CameraInfo) {
    *raw = FrameSize{2, hqvga::kWidth, hqvga::kRawHeight};
    *depth = FrameSize{2, hqvga::kWidth, hqvga::kHeight};
}

int KelvoraDeviceHQVGA::init(KelvoraTOFSensor* s) {
    sensor = s;
    return KelvoraSuccess;
}

int KelvoraDeviceHQVGA::close() {
    return KelvoraSuccess;
}
int KelvoraDeviceHQVGA::preStart() {
    return KelvoraSuccess;
}
int KelvoraDeviceHQVGA::postStart() {
    return KelvoraSuccess;
}
int KelvoraDeviceHQVGA::stop() {
    return KelvoraSuccess;
}

int KelvoraDeviceHQVGA::setControl(CameraCtrl control, int value) {
    if (control != CameraCtrl::RANGE) return KelvoraInvalidParameter;
    if (value == hqvga::kRange2000) {
        mod_freq.store(hqvga::kModFreq75MHz, std::memory_order_relaxed);
    } else if (value == hqvga::kRange4000) {
        mod_freq.store(hqvga::kModFreq37_5MHz, std::memory_order_relaxed);
    }
    // Released after the frequency, so a frame that sees the new range also
    // sees the frequency that came with it.
    range.store(value, std::memory_order_release);
    return KelvoraSuccess;
}

int KelvoraDeviceHQVGA::setControlExt(CameraCtrl, const char*) {
    return KelvoraInvalidParameter;
}

int KelvoraDeviceHQVGA::getControl(CameraCtrl control, int* value) {
    if (control == CameraCtrl::RANGE) {
        *value = range.load(std::memory_order_relaxed);
        return KelvoraSuccess;
    }
    // Everything else lives on the camera module; a model never bound to a
    // transport has nobody to ask.
    if (!sensor) return KelvoraUnkownError;
    return sensor->getControl(control, value);
}

int KelvoraDeviceHQVGA::getControlExt(CameraCtrl, const char**) {
    return KelvoraInvalidParameter;
}

hqvga::DepthSettings KelvoraDeviceHQVGA::frameSettings() const {
    hqvga::DepthSettings settings;
    settings.range = range.load(std::memory_order_acquire);
    settings.mod_freq = mod_freq.load(std::memory_order_relaxed);
    settings.sample_shift = sample_shift;
    return settings;
}

bool KelvoraDeviceHQVGA::getRawImages(const uint8_t* capture, int16_t* raw) {
    hqvga::interleaveRaw(capture, sample_shift, raw);
    return true;
}

bool KelvoraDeviceHQVGA::getPhaseImage(const uint8_t* capture, float* depth, float* amplitude,
                                       float* confidence) {
    hqvga::computeDepth(capture, frameSettings(), hqvga::DepthPlanes{depth, amplitude, confidence});
    return true;
}

std::unique_ptr<KelvoraDevice> makeHqvgaDevice(BoardKind board) {
    return std::make_unique<KelvoraDeviceHQVGA>(board);
}

}  // namespace Kelvora
