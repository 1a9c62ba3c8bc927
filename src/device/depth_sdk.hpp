// The depth-processing SDK behind the 640 x 480 model: its C functions as we
// call them, and the run-time loading of the library that provides them. The
// library is loaded only when a 640 x 480 camera is opened, so everything
// else works on a machine without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_library.hpp"

extern "C" {

// An SDK instance; opaque to the library.
typedef void* SiSDKHandle;

// Creates an instance into *sdk; true on success.
typedef bool (*SiSDKCreateFn)(SiSDKHandle* sdk);
// Prepares the instance for one output resolution; true when ready.
typedef bool (*SiSDKInitFn)(SiSDKHandle sdk, int32_t width, int32_t height);
// Hands over calibration bytes (null when the file could not be mapped). The
// bytes stay mapped until the instance is destroyed or replaced.
typedef bool (*SiSDKSetCaliDataFn)(SiSDKHandle sdk, const void* data, uint32_t length);
// Names a configuration directory (NUL-terminated).
typedef bool (*SiSDKSetConfigFn)(SiSDKHandle sdk, const char* directory);
// Starts processing; true when it runs.
typedef bool (*SiSDKStartFn)(SiSDKHandle sdk);
// Destroys the instance *sdk.
typedef bool (*SiSDKDestroyFn)(SiSDKHandle* sdk);
// Turns one raw capture into depth, amplitude and confidence planes of
// width x height floats each; true when the planes hold a result.
typedef bool (*SiSDKGetPhaseImageFn)(SiSDKHandle sdk, const uint8_t* capture, float* depth,
                                     float* amplitude, float* confidence);
// True in single-frequency mode, false in dual-frequency mode.
typedef bool (*SiSDKIsSingleFreqFn)(SiSDKHandle sdk);
typedef bool (*SiSDKSetSingleFreqFn)(SiSDKHandle sdk, bool single);
}

namespace Kelvora {

// Library name the depth SDK is loaded by.
constexpr const char kDepthSdkLibrary[] = "libsi4c";

// The nine functions of the depth SDK.
struct DepthSdkFunctions {
    SiSDKCreateFn create = nullptr;
    SiSDKInitFn init = nullptr;
    SiSDKSetConfigFn set_config = nullptr;
    SiSDKSetCaliDataFn set_cali_data = nullptr;
    SiSDKStartFn start = nullptr;
    SiSDKDestroyFn destroy = nullptr;
    SiSDKGetPhaseImageFn get_phase_image = nullptr;
    SiSDKIsSingleFreqFn is_single_freq = nullptr;
    SiSDKSetSingleFreqFn set_single_freq = nullptr;

    // Each entry point by the name the library exports it under.
    template <typename Bind>
    void bind(Bind&& slot) {
        slot("SiSDKCreate", create);
        slot("SiSDKInit", init);
        slot("SiSDKSetConfig", set_config);
        slot("SiSDKSetCaliData", set_cali_data);
        slot("SiSDKStart", start);
        slot("SiSDKDestroy", destroy);
        slot("SiSDKGetPhaseImage", get_phase_image);
        slot("SiSDKIsSingleFreq", is_single_freq);
        slot("SiSDKSetSingleFreq", set_single_freq);
    }
};

using DepthSdkLibrary = SdkLibrary<DepthSdkFunctions>;

// Loads "libsi4c" (the stand-in when the virtual camera is active).
inline std::shared_ptr<const DepthSdkLibrary> loadDepthSdk(std::string* error) {
    return DepthSdkLibrary::load(kDepthSdkLibrary, "depth SDK", error);
}

}  // namespace Kelvora
