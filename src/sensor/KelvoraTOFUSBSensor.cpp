#include "sensor/KelvoraTOFUSBSensor.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/diagnostics.hpp"
#include "sensor/transport_factory.hpp"

namespace Kelvora {

namespace {

// Range register tables, written in this order: (register, value for range
// 2000, value for every other range).
struct RangeRegister {
    uint32_t reg;
    uint32_t near_value;
    uint32_t far_value;
};
constexpr RangeRegister kRangeRegisters[] = {
    {0x216c, 0x08, 0x10},
    {0x2179, 0x0a, 0x0e},
    {0x217a, 0x0e, 0x16},
    {0x217b, 0x12, 0x1e},
};

bool endsWithBin(const std::string& path) {
    static constexpr char kSuffix[] = ".bin";
    constexpr size_t n = sizeof kSuffix - 1;
    return path.size() >= n && path.compare(path.size() - n, n, kSuffix) == 0;
}

// Why the camera's frame format cannot be streamed, or null when it can.
// Samples of one byte carry 8 bits; two-byte samples 9 to 16 bits, which the
// capture's 12-bit words can represent by a shift.
const char* formatProblem(const KelvoraUsbCameraConfig& config) {
    if (config.width == 0 || config.height == 0) return "the camera reports an empty frame";
    if (config.bits_per_sample == 0 || config.bits_per_sample > 16)
        return "the camera reports an unsupported number of bits per sample";
    if (config.bits_per_sample < 8)
        return "the camera reports samples of fewer than 8 bits in one byte";
    const uint64_t bytes = uint64_t{config.width} * config.height * 2;
    if (bytes > std::numeric_limits<uint32_t>::max()) return "the camera reports too large a frame";
    return nullptr;
}

uint16_t loadSample(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storeSample(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Applies `op` to every sample while copying, in one pass; the SDK's data and
// the capture need not be aligned.
template <size_t kInBytes, typename Op>
void convertSamples(const uint8_t* in, uint8_t* out, size_t samples, Op op) {
    for (size_t j = 0; j < samples; ++j) {
        const uint16_t v = kInBytes == 1 ? in[j] : loadSample(in + 2 * j);
        storeSample(out + 2 * j, op(v));
    }
}

}  // namespace

KelvoraTOFUSBSensor::KelvoraTOFUSBSensor(int index, std::string path)
    : KelvoraTOFUSBSensor(index, std::move(path), nullptr) {}

KelvoraTOFUSBSensor::KelvoraTOFUSBSensor(int index, std::string path,
                                         std::shared_ptr<const UsbSdk> table)
    : sdk(std::move(table)), config_path(std::move(path)), device_index(index) {}

KelvoraTOFUSBSensor::~KelvoraTOFUSBSensor() {
    // A transport destroyed without close still gives its camera back.
    close();
}

int KelvoraTOFUSBSensor::open(CameraInfo& out) {
    // An SDK reads its configuration file to the end: an endless device or a
    // FIFO without a writer would take it for ever. A missing path is left
    // to the SDK, which reports it in its own way; a caller holding the
    // diagnostics is told why as well.
    struct stat st {};
    if (!config_path.empty()) {
        if (::stat(config_path.c_str(), &st) != 0) {
            writeDiagnosticNote("USB camera: the configuration file '%s' cannot be read: %s\n",
                                config_path.c_str(), std::strerror(errno));
        } else if (!S_ISREG(st.st_mode)) {
            writeDiagnostic("USB camera: the configuration file '%s' is not a regular file\n",
                            config_path.c_str());
            return KelvoraUnkownError;
        }
    }
    if (!sdk) {
        std::string error;
        sdk = loadUsbSdk(&error);
        if (!sdk) {
            writeDiagnostic("%s\n", error.c_str());
            return KelvoraUnkownError;
        }
    }
    const UsbSdkFunctions& f = sdk->functions();
    // Opening again must not lose the camera opened before.
    close();

    KelvoraUsbOpenParams params{};
    f.default_param(&params);
    if (!config_path.empty()) {
        params.config_file = config_path.c_str();
        params.binary_config = endsWithBin(config_path) ? 1 : 0;
    }
    KelvoraUsbHandle handle = nullptr;
    // A camera reported opened without a handle cannot be used.
    if (f.open_camera(&handle, &params) != 0 || !handle) return KelvoraUnkownError;
    sdk_handle = handle;
    if (f.init_camera(sdk_handle) != 0) return KelvoraUnkownError;

    KelvoraUsbCameraConfig config{};
    f.get_camera_config(sdk_handle, &config);
    if (const char* problem = formatProblem(config)) {
        writeDiagnostic("USB camera: %s (%u x %u, %u bits per sample)\n", problem, config.width,
                        config.height, unsigned{config.bits_per_sample});
        return KelvoraUnkownError;
    }
    out.width = config.width;
    out.height = config.height;
    out.bit_width = config.bits_per_sample;
    out.bpp = config.bits_per_sample > 8 ? 2 : 1;
    info = out;
    return KelvoraSuccess;
}

int KelvoraTOFUSBSensor::close() {
    if (sdk_handle) {
        sdk->functions().close_camera(sdk_handle);
        sdk_handle = nullptr;
    }
    return KelvoraSuccess;
}

int KelvoraTOFUSBSensor::start() {
    if (streaming) return KelvoraUnkownError;
    if (!sdk_handle) return KelvoraUnkownError;
    streaming = true;
    return sdk->functions().start_camera(sdk_handle) == 0 ? KelvoraSuccess : KelvoraUnkownError;
}

int KelvoraTOFUSBSensor::stop() {
    streaming = false;
    if (sdk_handle) sdk->functions().stop_camera(sdk_handle);
    return KelvoraSuccess;
}

CameraInfo KelvoraTOFUSBSensor::getCameraInfo() {
    return info;
}

void KelvoraTOFUSBSensor::convertFrame(const uint8_t* data, uint8_t* out, size_t samples) const {
    const uint32_t bits = info.bit_width;
    if (info.bpp == 1) {
        convertSamples<1>(data, out, samples, [](uint16_t v) { return uint16_t(v << 4); });
    } else if (bits == 12) {
        std::memcpy(out, data, samples * 2);
    } else if (bits < 12) {
        const unsigned up = 12 - bits;
        convertSamples<2>(data, out, samples, [up](uint16_t v) { return uint16_t(v << up); });
    } else {
        const unsigned down = bits - 12;
        convertSamples<2>(data, out, samples, [down](uint16_t v) { return uint16_t(v >> down); });
    }
}

int KelvoraTOFUSBSensor::readFrame(uint8_t* capture, uint64_t* timestamp) {
    device_gone = false;
    if (!sdk_handle || !capture || !timestamp) return KelvoraUnkownError;
    const UsbSdkFunctions& f = sdk->functions();
    const size_t samples = size_t{info.width} * info.height;
    const uint64_t expected = samples * info.bpp;
    uint64_t last = 0;
    // Stamps that never come close enough together would keep the capture
    // thread here for as long as the camera sends frames, and the stream
    // could not be stopped; the read is given up after a bounded number.
    const int64_t frame_limit = int64_t{kMaxCapturesPerRead} * frames_per_capture;
    int64_t taken = 0;
    for (int32_t i = 0; i < frames_per_capture;) {
        // Without a stream, or when the camera sends no frame in time, the
        // capture would hold older frames; it is reported as failed so that
        // nothing stale is delivered as new.
        if (!streaming || taken == frame_limit) return KelvoraUnkownError;
        const auto called = std::chrono::steady_clock::now();
        if (f.capture_image(sdk_handle, &image, kCaptureTimeoutMs) != 0) {
            device_gone = std::chrono::steady_clock::now() - called <
                          std::chrono::milliseconds(kGoneWithinMs);
            return KelvoraUnkownError;
        }
        ++taken;
        // A gap (or a step back) in the time stamps means the frames taken
        // so far belong to another measurement: start over with this one.
        if (i != 0 && image.timestamp - last >= kRunGap) i = 0;
        // The SDK's data is outside input: only a frame of exactly the
        // announced size is copied.
        if (image.data_size != expected || !image.data) {
            f.free_image(sdk_handle, image);
            return KelvoraUnkownError;
        }
        convertFrame(image.data, capture + 2 * samples * static_cast<size_t>(i), samples);
        last = image.timestamp;
        f.free_image(sdk_handle, image);
        *timestamp = last;
        ++i;
    }
    return KelvoraSuccess;
}

int KelvoraTOFUSBSensor::setControl(CameraCtrl ctrl, int value) {
    if (ctrl != CameraCtrl::RANGE) return KelvoraInvalidParameter;
    if (!sdk_handle) return KelvoraUnkownError;
    const UsbSdkFunctions& f = sdk->functions();
    for (const RangeRegister& r : kRangeRegisters)
        f.write_sensor_reg(sdk_handle, r.reg, value == 2000 ? r.near_value : r.far_value);
    return KelvoraSuccess;
}

int KelvoraTOFUSBSensor::getControl(CameraCtrl, int*) {
    return KelvoraNotImplemented;
}

std::unique_ptr<KelvoraTOFSensor> makeUsbTransport(int index, std::string config_path) {
    return std::make_unique<KelvoraTOFUSBSensor>(index, std::move(config_path));
}

}  // namespace Kelvora
