#include "device/KelvoraDeviceVGA.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "device/config_texts.hpp"
#include "device/device_factory.hpp"
#include "device/sensor_modes.hpp"
#include "platform/diagnostics.hpp"
#include "sensor/KelvoraTOFSensor.hpp"

namespace Kelvora {

namespace {

constexpr char kCalibrationFile[] = "cali.bin";

// Sleeps the whole duration; a sleep cut short by a signal goes on with the
// time left.
void sleepFor(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    timespec left{static_cast<time_t>(duration.count() / 1000),
                  static_cast<long>(duration.count() % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

KelvoraDeviceVGA::KelvoraDeviceVGA(BoardKind b, VgaDeviceOptions options)
    : KelvoraDevice(b),
      seam_(options.seam ? std::move(options.seam) : makeLibcSeam()),
      destroy_grace_(options.destroy_grace) {
    if (options.sdk) {
        library_ = std::move(options.sdk);
        fns_ = library_->functions();
    }
}

KelvoraDeviceVGA::~KelvoraDeviceVGA() {
    // The instance must go before the mapping it reads and the library that
    // holds its code, both released with the members below.
    if (sdk_live_.load()) sleepFor(destroy_grace_);
    destroyInstance();
}

int32_t KelvoraDeviceVGA::rawRows(int32_t w, int32_t h, bool single_frequency) {
    const SensorModes::VgaMode* mode = SensorModes::findVgaMode(w, h);
    return mode ? mode->facts(single_frequency).raw_rows
                : SensorModes::rawRowsFor(h, single_frequency);
}

int KelvoraDeviceVGA::highestFrameRate(int32_t w, int32_t h, bool single_frequency) {
    const SensorModes::VgaMode* mode = SensorModes::findVgaMode(w, h);
    return mode ? mode->facts(single_frequency).highest_fps : 0;
}

bool KelvoraDeviceVGA::isSingleFreq() {
    const bool single = fns_.is_single_freq(sdk);
    last_single_.store(single);
    return single;
}

bool KelvoraDeviceVGA::currentOrLastSingleFreq() {
    return sdk_live_.load() ? isSingleFreq() : last_single_.load();
}

void KelvoraDeviceVGA::getFrameSize(FrameSize* raw, FrameSize* depth, CameraInfo) {
    const int32_t w = width.load(), h = height.load();
    const int32_t rows = rawRows(w, h, currentOrLastSingleFreq());
    if (raw) {
        raw->kind = 2;
        raw->width = w;
        raw->height = rows;
        raw_plane_bytes_.store(2u * static_cast<size_t>(w) * static_cast<size_t>(rows));
    }
    if (depth) {
        depth->width = w;
        depth->height = h;
        depth_plane_samples_.store(static_cast<size_t>(w) * static_cast<size_t>(h));
    }
}

int KelvoraDeviceVGA::init(KelvoraTOFSensor* transport) {
    if (!transport) return KelvoraInvalidParameter;
    sensor = transport;
    if (sdk_live_.load()) return KelvoraSuccess;
    if (!library_) {
        std::string why;
        library_ = loadDepthSdk(&why);
        if (!library_) {
            writeDiagnostic("%s\n", why.c_str());
            return KelvoraUnkownError;
        }
        fns_ = library_->functions();
    }
    sdk = nullptr;
    if (!fns_.create(&sdk)) {
        sdk = nullptr;
        return KelvoraUnkownError;
    }
    sdk_live_.store(true);
    return KelvoraSuccess;
}

void KelvoraDeviceVGA::destroyInstance() {
    if (!sdk_live_.load()) return;
    std::lock_guard<std::mutex> lock(conversion_mutex_);
    fns_.destroy(&sdk);
    // Whatever the SDK left in the handle, it names no instance any more.
    sdk = nullptr;
    sdk_live_.store(false);
    sdk_started_ = false;
    cali_map_.reset();
    cali_fd_.reset();
}

int KelvoraDeviceVGA::close() {
    if (!sdk_live_.load()) return KelvoraSuccess;
    sleepFor(destroy_grace_);
    destroyInstance();
    return KelvoraSuccess;
}

int KelvoraDeviceVGA::preStart() {
    // Without an instance the stream could never be processed; the start
    // fails before the transport is touched.
    if (!sdk_live_.load() || !sensor) return KelvoraUnkownError;
    // Width and height are set one at a time, so a pair the sensor has no
    // mode for can be pending; it would stream a capture the SDK has no
    // layout, range or frame rate for.
    const int32_t w = width.load(), h = height.load();
    if (!SensorModes::findVgaMode(w, h)) {
        writeDiagnostic(
            "%d x %d is not a mode of the 640 x 480 sensor: set FMT_WIDTH and FMT_HEIGHT "
            "to 640 x 480 or 320 x 240\n",
            w, h);
        return KelvoraInvalidParameter;
    }
    sensor->setControl(CameraCtrl::FMT_WIDTH, w);
    sensor->setControl(CameraCtrl::FMT_HEIGHT, rawRows(w, h, isSingleFreq()));
    return KelvoraSuccess;
}

int KelvoraDeviceVGA::postStart() {
    if (!sdk_live_.load() || !sensor) return KelvoraUnkownError;

    // The capture buffer is sized from what the transport reports once it
    // streams, whatever size was announced to it.
    const CameraInfo streamed = sensor->getCameraInfo();
    const uint64_t frames = sensor->frames_per_capture > 0 ? sensor->frames_per_capture : 0;
    const uint64_t bytes = 2ull * streamed.width * streamed.height * frames;
    capture_bytes_.store(
        static_cast<size_t>(std::min<uint64_t>(bytes, std::numeric_limits<size_t>::max())));

    // Refusals come before the SDK is touched, so they leave the instance as
    // it was.
    if (!writeConfigFiles()) return KelvoraUnkownError;
    Calibration calibration;
    if (!openCalibration(&calibration)) return KelvoraUnkownError;

    const int32_t w = width.load(), h = height.load();
    {
        std::lock_guard<std::mutex> lock(conversion_mutex_);
        sdk_started_ = false;
    }
    if (!fns_.init(sdk, w, h)) {
        destroyInstance();
        return KelvoraUnkownError;
    }
    handOverCalibration(std::move(calibration));
    if (!config_dir.empty()) fns_.set_config(sdk, config_dir.c_str());
    if (!fns_.start(sdk)) {
        destroyInstance();
        return KelvoraUnkownError;
    }
    std::lock_guard<std::mutex> lock(conversion_mutex_);
    sdk_width_ = w;
    sdk_height_ = h;
    sdk_started_ = true;
    return KelvoraSuccess;
}

bool KelvoraDeviceVGA::openCalibration(Calibration* out) {
    // Never blocks: a FIFO opens at once and is then refused as not a file.
    const int fd = seam_->open(kCalibrationFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -ENOENT || fd == -ENOTDIR) return true;  // no calibration
    if (fd < 0) {
        // There but unreadable (permissions, a link loop): starting
        // uncalibrated would give wrong depth without a word.
        writeDiagnostic("%s: cannot be opened (%s); the stream is not started\n", kCalibrationFile,
                        std::strerror(-fd));
        return false;
    }
    UniqueFd file(seam_.get(), fd);
    struct stat st {};
    if (seam_->fstat(fd, &st) < 0) return true;
    if (!S_ISREG(st.st_mode)) {
        writeDiagnostic("%s: not a regular file; the stream is not started\n", kCalibrationFile);
        return false;
    }
    if (st.st_size <= 0) return true;

    // The SDK takes a 32-bit length; a larger file is handed over in part.
    out->length = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size),
                                                         std::numeric_limits<uint32_t>::max()));
    void* addr = nullptr;
    if (seam_->mmap(&addr, out->length, PROT_READ, MAP_SHARED, fd, 0) == 0)
        out->mapping = MappedRegion(seam_.get(), addr, out->length);
    out->file = std::move(file);
    return true;
}

void KelvoraDeviceVGA::handOverCalibration(Calibration calibration) {
    if (!calibration.file.valid()) return;
    fns_.set_cali_data(sdk, calibration.mapping.data(), static_cast<uint32_t>(calibration.length));
    // The SDK may read the bytes for as long as it runs; the previous
    // mapping goes only now that it holds the new one.
    cali_map_ = std::move(calibration.mapping);
    cali_fd_ = std::move(calibration.file);
}

int KelvoraDeviceVGA::setControl(CameraCtrl control, int value) {
    switch (control) {
        case CameraCtrl::FMT_WIDTH:
            if (!SensorModes::isVgaWidth(value)) return KelvoraInvalidParameter;
            width.store(value);
            return KelvoraSuccess;
        case CameraCtrl::FMT_HEIGHT:
            if (!SensorModes::isVgaHeight(value)) return KelvoraInvalidParameter;
            height.store(value);
            return KelvoraSuccess;
        case CameraCtrl::MODE: {
            if (value != static_cast<int>(TofWorkMode::SINGLE_FREQ) &&
                value != static_cast<int>(TofWorkMode::DOUBLE_FREQ))
                return KelvoraInvalidParameter;
            std::lock_guard<std::mutex> lock(conversion_mutex_);
            if (!sdk_live_.load()) return KelvoraUnkownError;
            const bool single = value == static_cast<int>(TofWorkMode::SINGLE_FREQ);
            fns_.set_single_freq(sdk, single);
            last_single_.store(single);
            return KelvoraSuccess;
        }
        case CameraCtrl::FRAME_MODE: return KelvoraNotImplemented;
        case CameraCtrl::FRAME_RATE: {
            if (!sensor) return KelvoraUnkownError;
            const int rc = sensor->setControl(CameraCtrl::FRAME_RATE, value);
            if (rc == KelvoraSuccess) frame_rate_set.store(true);
            return rc;
        }
        default: return KelvoraInvalidParameter;
    }
}

int KelvoraDeviceVGA::sensorGetControl(CameraCtrl control, int* value) {
    return sensor ? sensor->getControl(control, value) : KelvoraUnkownError;
}

int KelvoraDeviceVGA::getControl(CameraCtrl control, int* value) {
    if (!value) return KelvoraInvalidParameter;
    switch (control) {
        case CameraCtrl::RANGE: {
            if (!sdk_live_.load()) return KelvoraUnkownError;
            // The range follows the modulation frequencies, which every
            // resolution shares; a pair without a mode answers as the first.
            const SensorModes::VgaMode* mode =
                SensorModes::findVgaMode(width.load(), height.load());
            *value = (mode ? *mode : SensorModes::kVgaModes[0]).facts(isSingleFreq()).range_mm;
            return KelvoraSuccess;
        }
        case CameraCtrl::FMT_WIDTH: *value = width.load(); return KelvoraSuccess;
        case CameraCtrl::FMT_HEIGHT: *value = height.load(); return KelvoraSuccess;
        case CameraCtrl::MODE:
            if (!sdk_live_.load()) return KelvoraUnkownError;
            *value = isSingleFreq() ? 0 : 1;
            return KelvoraSuccess;
        case CameraCtrl::FRAME_MODE: return KelvoraNotImplemented;
        case CameraCtrl::FRAME_RATE:
            if (frame_rate_set.load()) return sensorGetControl(control, value);
            return getHighestFrameRate(value);
        default: return sensorGetControl(control, value);
    }
}

int KelvoraDeviceVGA::getHighestFrameRate(int* value) {
    if (!value) return KelvoraInvalidParameter;
    if (!sdk_live_.load()) return KelvoraUnkownError;
    const int highest = highestFrameRate(width.load(), height.load(), isSingleFreq());
    if (highest == 0) return KelvoraInvalidParameter;
    *value = highest;
    return KelvoraSuccess;
}

int KelvoraDeviceVGA::setControlExt(CameraCtrl control, const char* text) {
    if (control != CameraCtrl::CONFIG_DIR_EXT || !text) return KelvoraInvalidParameter;
    config_dir = text;
    return KelvoraSuccess;
}

int KelvoraDeviceVGA::getControlExt(CameraCtrl control, const char** text) {
    if (control != CameraCtrl::CONFIG_DIR_EXT || !text) return KelvoraInvalidParameter;
    *text = config_dir.c_str();
    return KelvoraSuccess;
}

bool KelvoraDeviceVGA::canDeliver(FrameType type) {
    if (type != FrameType::DEPTH || !sensor) return true;
    const int32_t w = width.load(), h = height.load();
    const int32_t rows = rawRows(w, h, currentOrLastSingleFreq());
    if (2ull * static_cast<uint64_t>(w) * static_cast<uint64_t>(rows) <= capture_bytes_.load())
        return true;
    const CameraInfo streamed = sensor->getCameraInfo();
    writeDiagnostic(
        "%d x %d depth needs raw captures of %d x %d samples, the camera delivers %u x %u; "
        "only RAW output works\n",
        w, h, w, rows, streamed.width, streamed.height);
    return false;
}

bool KelvoraDeviceVGA::getRawImages(const uint8_t* capture, int16_t* raw) {
    if (!capture || !raw) return false;
    // The copy is bounded by both the capture and the raw plane; a capture
    // smaller than the plane leaves the rest of the plane zero.
    const size_t plane = raw_plane_bytes_.load();
    const size_t copied = std::min(plane, capture_bytes_.load());
    std::memcpy(raw, capture, copied);
    if (plane > copied) std::memset(reinterpret_cast<uint8_t*>(raw) + copied, 0, plane - copied);
    return true;
}

bool KelvoraDeviceVGA::getPhaseImage(const uint8_t* capture, float* depth, float* amplitude,
                                     float* confidence) {
    if (!capture || !depth || !amplitude || !confidence) return false;
    std::lock_guard<std::mutex> lock(conversion_mutex_);
    if (!sdk_started_) return false;
    // The SDK reads a capture of its resolution and current mode and writes
    // planes of its resolution; both must fit what the stream allocated.
    const uint64_t needed =
        2ull * static_cast<uint64_t>(sdk_width_) * rawRows(sdk_width_, sdk_height_, isSingleFreq());
    const uint64_t samples = static_cast<uint64_t>(sdk_width_) * sdk_height_;
    if (needed > capture_bytes_.load() || samples > depth_plane_samples_.load()) return false;
    return fns_.get_phase_image(sdk, capture, depth, amplitude, confidence);
}

std::unique_ptr<KelvoraDevice> makeVgaDevice(BoardKind board) {
    return std::make_unique<KelvoraDeviceVGA>(board);
}

}  // namespace Kelvora
