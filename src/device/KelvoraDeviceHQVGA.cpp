#include "device/KelvoraDeviceHQVGA.hpp"

#include "device/device_factory.hpp"
#include "device/sensor_modes.hpp"
#include "sensor/KelvoraTOFSensor.hpp"

namespace Kelvora {

namespace {

// The two ranges that select a modulation frequency, and how each transport
// names them: the CSI sensor's range control takes 2 or 4, the USB range
// registers are chosen by the range in millimetres.
struct SelectableRange {
    int32_t range_mm;
    int32_t csi_value;
    int32_t usb_value;
};
constexpr SelectableRange kSelectableRanges[] = {
    {hqvga::kRange2000, 2, 2000},
    {hqvga::kRange4000, 4, 4000},
};

const SelectableRange* selectableRange(int32_t range_mm) {
    for (const SelectableRange& r : kSelectableRanges)
        if (r.range_mm == range_mm) return &r;
    return nullptr;
}

}  // namespace

KelvoraDeviceHQVGA::KelvoraDeviceHQVGA(BoardKind b, Connection c)
    : KelvoraDevice(b), sample_shift(boardProfile(b).sample_shift), connection(c) {}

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
    // A range is a distance: none of 0 or less is one.
    if (value <= 0) return KelvoraInvalidParameter;
    // A range that selects a frequency must first reach the sensor: the
    // depth scale and pairing are only right for the frequency the sensor
    // modulates at. A transport that refuses (a board without a sensor
    // sub-device) leaves the model on its old range, which still matches the
    // sensor. A model bound to no transport (depth computed from captures
    // alone) has nobody to tell.
    const SelectableRange* selectable = selectableRange(value);
    if (selectable && sensor) {
        const int rc = sensor->setControl(CameraCtrl::RANGE, connection == Connection::USB
                                                                 ? selectable->usb_value
                                                                 : selectable->csi_value);
        if (rc != KelvoraSuccess) return rc;
    }
    storeRange(value);
    return KelvoraSuccess;
}

void KelvoraDeviceHQVGA::storeRange(int32_t range) {
    // 2000 and 4000 select their frequency; every other range keeps the last.
    RangeSetting current = setting.load(std::memory_order_relaxed);
    RangeSetting next;
    do {
        next.range = range;
        next.mod_freq = range == hqvga::kRange2000   ? hqvga::kModFreq75MHz
                        : range == hqvga::kRange4000 ? hqvga::kModFreq37_5MHz
                                                     : current.mod_freq;
    } while (!setting.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

int KelvoraDeviceHQVGA::getHighestFrameRate(int* value) {
    if (!value) return KelvoraInvalidParameter;
    *value = SensorModes::kHqvgaHighestFps;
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

std::unique_ptr<KelvoraDevice> makeHqvgaDevice(BoardKind board, Connection connection) {
    return std::make_unique<KelvoraDeviceHQVGA>(board, connection);
}

}  // namespace Kelvora
