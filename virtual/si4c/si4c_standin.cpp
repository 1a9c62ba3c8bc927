// Our stand-in for the depth-processing SDK: the nine functions the 640 x 480
// model calls, with real depth computed from the virtual sensor's raw layout.
// It starts in dual-frequency mode. The configuration directory and the
// calibration data are accepted and kept or counted, never interpreted.
//
// Each instance is safe for one thread converting while another changes the
// mode: the mode is an atomic read once per conversion, and the conversion
// checks every sub-frame's metadata against it before reading on.
#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

#include "device/depth_sdk.hpp"
#include "virtual/si4c/vga_depth_decoder.hpp"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Resolutions the virtual sensor can describe in its 12-bit metadata words.
constexpr int32_t kMinWidth = 16;
constexpr int32_t kMaxSize = 4095;

struct StandInSdk {
    std::mutex mutex;  // guards everything but `single`
    int32_t width = 0;
    int32_t height = 0;
    bool initialised = false;
    bool started = false;
    uint32_t calibration_length = 0;
    std::string config_dir;
    std::atomic<bool> single{false};
};

StandInSdk* instance(SiSDKHandle sdk) {
    return static_cast<StandInSdk*>(sdk);
}

}  // namespace

STANDIN_EXPORT bool SiSDKCreate(SiSDKHandle* sdk) {
    if (!sdk) return false;
    *sdk = new StandInSdk();
    return true;
}

STANDIN_EXPORT bool SiSDKInit(SiSDKHandle sdk, int32_t width, int32_t height) {
    StandInSdk* s = instance(sdk);
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->started = false;
    s->initialised = width >= kMinWidth && width <= kMaxSize && height >= 1 && height <= kMaxSize;
    if (s->initialised) {
        s->width = width;
        s->height = height;
    }
    return s->initialised;
}

STANDIN_EXPORT bool SiSDKSetCaliData(SiSDKHandle sdk, const void* data, uint32_t length) {
    StandInSdk* s = instance(sdk);
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    // A null pointer with a length means the file could not be mapped.
    s->calibration_length = data ? length : 0;
    return true;
}

STANDIN_EXPORT bool SiSDKSetConfig(SiSDKHandle sdk, const char* directory) {
    StandInSdk* s = instance(sdk);
    if (!s || !directory) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->config_dir = directory;
    return true;
}

STANDIN_EXPORT bool SiSDKStart(SiSDKHandle sdk) {
    StandInSdk* s = instance(sdk);
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->started = s->initialised;
    return s->started;
}

STANDIN_EXPORT bool SiSDKDestroy(SiSDKHandle* sdk) {
    if (!sdk || !*sdk) return false;
    delete instance(*sdk);
    *sdk = nullptr;
    return true;
}

STANDIN_EXPORT bool SiSDKGetPhaseImage(SiSDKHandle sdk, const uint8_t* capture, float* depth,
                                       float* amplitude, float* confidence) {
    StandInSdk* s = instance(sdk);
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->started) return false;
    const bool dual = !s->single.load();
    return Kelvora::Virtual::decodeVgaCapture(reinterpret_cast<const uint16_t*>(capture), s->width,
                                              s->height, dual, depth, amplitude, confidence);
}

STANDIN_EXPORT bool SiSDKIsSingleFreq(SiSDKHandle sdk) {
    StandInSdk* s = instance(sdk);
    return s && s->single.load();
}

STANDIN_EXPORT bool SiSDKSetSingleFreq(SiSDKHandle sdk, bool single) {
    StandInSdk* s = instance(sdk);
    if (!s) return false;
    s->single.store(single);
    return true;
}

// The exported functions must match the types the library calls them by.
static_assert(std::is_same<decltype(&SiSDKCreate), SiSDKCreateFn>::value, "SiSDKCreate");
static_assert(std::is_same<decltype(&SiSDKInit), SiSDKInitFn>::value, "SiSDKInit");
static_assert(std::is_same<decltype(&SiSDKSetCaliData), SiSDKSetCaliDataFn>::value,
              "SiSDKSetCaliData");
static_assert(std::is_same<decltype(&SiSDKSetConfig), SiSDKSetConfigFn>::value, "SiSDKSetConfig");
static_assert(std::is_same<decltype(&SiSDKStart), SiSDKStartFn>::value, "SiSDKStart");
static_assert(std::is_same<decltype(&SiSDKDestroy), SiSDKDestroyFn>::value, "SiSDKDestroy");
static_assert(std::is_same<decltype(&SiSDKGetPhaseImage), SiSDKGetPhaseImageFn>::value,
              "SiSDKGetPhaseImage");
static_assert(std::is_same<decltype(&SiSDKIsSingleFreq), SiSDKIsSingleFreqFn>::value,
              "SiSDKIsSingleFreq");
static_assert(std::is_same<decltype(&SiSDKSetSingleFreq), SiSDKSetSingleFreqFn>::value,
              "SiSDKSetSingleFreq");
