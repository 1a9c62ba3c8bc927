// The 640 x 480 model (also run at 320 x 240): announces the raw capture size
// to the transport, writes the depth SDK's configuration files at every
// stream start, hands it calibration data from "cali.bin", and passes each
// raw capture to the SDK, which fills the depth, amplitude and confidence
// planes. The SDK's mode (single or dual frequency) decides the raw height,
// the range and the highest frame rate; the model asks the SDK each time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "device/KelvoraDevice.hpp"
#include "device/depth_sdk.hpp"
#include "platform/system_seam.hpp"

namespace Kelvora {

struct VgaDeviceOptions {
    // The SDK; null loads the depth SDK library at init.
    std::shared_ptr<const DepthSdkLibrary> sdk;
    // Seam through which "cali.bin" is opened and mapped; null is the C library.
    std::shared_ptr<SystemSeam> seam;
    // Wait before an SDK instance is destroyed, so that work the SDK still
    // has in hand can finish.
    std::chrono::milliseconds destroy_grace{500};
};

class KelvoraDeviceVGA final : public KelvoraDevice {
public:
    explicit KelvoraDeviceVGA(BoardKind board, VgaDeviceOptions options = {});
    // Destroys an SDK instance that close did not.
    ~KelvoraDeviceVGA() override;

    DeviceType getDeviceType() override { return VGA; }
    void getFrameSize(FrameSize* raw, FrameSize* depth, CameraInfo info) override;
    int init(KelvoraTOFSensor* sensor) override;
    int close() override;
    int preStart() override;
    int postStart() override;
    int stop() override { return KelvoraSuccess; }
    int setControl(CameraCtrl control, int value) override;
    int setControlExt(CameraCtrl control, const char* text) override;
    int getControl(CameraCtrl control, int* value) override;
    int getControlExt(CameraCtrl control, const char** text) override;
    // DEPTH needs captures of the SDK's raw layout (width x raw rows); RAW
    // takes any capture.
    bool canDeliver(FrameType type) override;
    // The raw image is the capture unchanged when the two are the same size.
    bool rawIsCapture(size_t raw_plane_bytes) override {
        return raw_plane_bytes == raw_plane_bytes_.load() &&
               raw_plane_bytes == capture_bytes_.load();
    }
    bool getRawImages(const uint8_t* capture, int16_t* raw) override;
    bool getPhaseImage(const uint8_t* capture, float* depth, float* amplitude,
                       float* confidence) override;

    int getHighestFrameRate(int* value) override;

    // Rows of one raw capture of a resolution and mode: the sensor-mode
    // table's, or the capture layout's for a pair the table does not hold.
    static int32_t rawRows(int32_t width, int32_t height, bool single_frequency);
    // Highest frame rate of a resolution and mode, or 0 for a pair the
    // sensor has no mode for.
    static int highestFrameRate(int32_t width, int32_t height, bool single_frequency);

    SiSDKHandle sdk = nullptr;
    std::string config_dir;
    // Written by controls on the caller's thread, read by the capture
    // thread's frame-rate adjustment.
    std::atomic<int32_t> width{640};
    std::atomic<int32_t> height{480};
    std::atomic<bool> frame_rate_set{false};

private:
    // Queries the SDK's mode (instance required) and remembers the answer.
    bool isSingleFreq();
    // Mode for sizes when no instance can be asked: the last answer.
    bool currentOrLastSingleFreq();
    // "cali.bin" opened and mapped, not yet handed over.
    struct Calibration {
        UniqueFd file;         // invalid: no calibration (missing or empty file)
        MappedRegion mapping;  // empty when the mapping failed
        size_t length = 0;
    };
    // Opens "cali.bin" if it is there; false (after one line) when something
    // that is not a regular file stands at that name.
    bool openCalibration(Calibration* out);
    void handOverCalibration(Calibration calibration);
    // Destroys the instance, if any, and releases the calibration mapping
    // with it.
    void destroyInstance();
    int sensorGetControl(CameraCtrl control, int* value);

    // Shared with whoever handed it in; set at construction or by the first
    // init, and kept until the model is gone (the instance's code lives there).
    std::shared_ptr<const DepthSdkLibrary> library_;
    DepthSdkFunctions fns_;
    std::shared_ptr<SystemSeam> seam_;
    std::chrono::milliseconds destroy_grace_;

    // True from a successful SiSDKCreate until the instance is destroyed;
    // nothing reaches the SDK while it is false.
    std::atomic<bool> sdk_live_{false};
    std::atomic<bool> last_single_{false};

    // Serialises a mode change with a conversion, so the size check before
    // SiSDKGetPhaseImage holds for the mode the SDK converts with.
    std::mutex conversion_mutex_;
    bool sdk_started_ = false;  // guarded by conversion_mutex_
    int32_t sdk_width_ = 0;     // resolution of the last SiSDKInit
    int32_t sdk_height_ = 0;

    // Sizes the stream was set up with: the capture the transport fills and
    // the planes the pool allocated. Conversions never go past them.
    std::atomic<size_t> capture_bytes_{0};
    std::atomic<size_t> raw_plane_bytes_{0};
    std::atomic<size_t> depth_plane_samples_{0};

    // "cali.bin" as handed to the SDK, kept until the instance is destroyed or
    // a later start hands over a new mapping.
    UniqueFd cali_fd_;
    MappedRegion cali_map_;
};

}  // namespace Kelvora
