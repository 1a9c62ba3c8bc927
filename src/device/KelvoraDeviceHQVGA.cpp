#include "device/KelvoraDeviceHQVGA.hpp"

#include "device/device_factory.hpp"
#include "sensor/KelvoraTOFSensor.hpp"

namespace Kelvora {

KelvoraDeviceHQVGA::KelvoraDeviceHQVGA(BoardKind b)
    : KelvoraDevice(b), sample_shift(boardProfile(b).sample_shift) {}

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
    // 2000 and 4000 select their frequency; every other range keeps the last.
    RangeSetting current = setting.load(std::memory_order_relaxed);
    RangeSetting next;
    do {
        next.range = value;
        next.mod_freq = value == hqvga::kRange2000   ? hqvga::kModFreq75MHz
                        : value == hqvga::kRange4000 ? hqvga::kModFreq37_5MHz
                                                     : current.mod_freq;
    } while (!setting.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return KelvoraSuccess;
}

int KelvoraDeviceHQVGA::setControlExt(CameraCtrl, const char*) {
    return KelvoraInvalidParameter;
}

int KelvoraDeviceHQVGA::getControl(CameraCtrl control, int* value) {
    if (control == CameraCtrl::RANGE) {
        *value = setting.load(std::memory_order_relaxed).range;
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
    const RangeSetting current = setting.load(std::memory_order_relaxed);
    return hqvga::DepthSettings{current.range, current.mod_freq, sample_shift};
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
