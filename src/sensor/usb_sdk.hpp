// The USB camera SDK as the USB transport reaches it: the C records it
// exchanges, its ten functions, and the table through which they are called
// once the SDK is loaded at run time (or, in tests, scripted).
//
// Only the fields named below are ours; every other byte of a record belongs
// to the SDK and is left alone. The same declarations build the virtual
// camera's stand-in SDK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_library.hpp"

extern "C" {

// An opened camera; opaque to the transport.
typedef void* KelvoraUsbHandle;

// Open parameters, filled with defaults by KelvoraDefaultParam. The record is
// larger than the two fields we write so that an SDK that stores more
// defaults than we know of still writes inside our storage.
struct KelvoraUsbOpenParams {
    union {
        const char* config_file;  // NUL-terminated configuration file name
        uint64_t config_file_slot;
    };
    uint8_t sdk_reserved0[8];
    uint8_t binary_config;  // 1: the file is a binary configuration
    uint8_t sdk_reserved1[239];
};

// Camera configuration, filled by KelvoraGetCameraConfig.
struct KelvoraUsbCameraConfig {
    uint32_t width;
    uint32_t height;
    uint8_t bits_per_sample;
    uint8_t sdk_reserved[7];
};

// One captured frame, filled by KelvoraCaptureImage and handed back by value
// to KelvoraFreeImage.
struct KelvoraUsbImage {
    uint8_t sdk_reserved0[8];
    uint64_t timestamp;
    uint8_t sdk_reserved1[8];
    uint32_t data_size;  // bytes at `data`
    uint8_t sdk_reserved2[4];
    union {
        const uint8_t* data;
        uint64_t data_slot;
    };
    uint8_t sdk_reserved3[16];
};

typedef int (*KelvoraDefaultParamFn)(KelvoraUsbOpenParams* params);
typedef int (*KelvoraOpenCameraFn)(KelvoraUsbHandle* handle, KelvoraUsbOpenParams* params);
typedef int (*KelvoraInitCameraFn)(KelvoraUsbHandle handle);
typedef int (*KelvoraGetCameraConfigFn)(KelvoraUsbHandle handle, KelvoraUsbCameraConfig* config);
typedef int (*KelvoraStartCameraFn)(KelvoraUsbHandle handle);
typedef int (*KelvoraStopCameraFn)(KelvoraUsbHandle handle);
typedef int (*KelvoraCaptureImageFn)(KelvoraUsbHandle handle, KelvoraUsbImage* image,
                                     int timeout_ms);
typedef int (*KelvoraFreeImageFn)(KelvoraUsbHandle handle, KelvoraUsbImage image);
typedef int (*KelvoraCloseCameraFn)(KelvoraUsbHandle handle);
typedef int (*KelvoraWriteSensorRegFn)(KelvoraUsbHandle handle, uint32_t reg, uint32_t value);

}  // extern "C"

static_assert(offsetof(KelvoraUsbOpenParams, config_file) == 0, "open parameters layout");
static_assert(offsetof(KelvoraUsbOpenParams, binary_config) == 16, "open parameters layout");
static_assert(sizeof(KelvoraUsbOpenParams) == 256, "open parameters layout");
static_assert(offsetof(KelvoraUsbCameraConfig, height) == 4, "camera configuration layout");
static_assert(offsetof(KelvoraUsbCameraConfig, bits_per_sample) == 8,
              "camera configuration layout");
static_assert(sizeof(KelvoraUsbCameraConfig) == 16, "camera configuration layout");
static_assert(offsetof(KelvoraUsbImage, timestamp) == 8, "image record layout");
static_assert(offsetof(KelvoraUsbImage, data_size) == 24, "image record layout");
static_assert(offsetof(KelvoraUsbImage, data) == 32, "image record layout");
static_assert(sizeof(KelvoraUsbImage) == 56, "image record layout");

namespace Kelvora {

// The ten entry points, all set in a table that UsbSdk hands out.
struct UsbSdkFunctions {
    KelvoraDefaultParamFn default_param = nullptr;
    KelvoraOpenCameraFn open_camera = nullptr;
    KelvoraInitCameraFn init_camera = nullptr;
    KelvoraGetCameraConfigFn get_camera_config = nullptr;
    KelvoraStartCameraFn start_camera = nullptr;
    KelvoraStopCameraFn stop_camera = nullptr;
    KelvoraCaptureImageFn capture_image = nullptr;
    KelvoraFreeImageFn free_image = nullptr;
    KelvoraCloseCameraFn close_camera = nullptr;
    KelvoraWriteSensorRegFn write_sensor_reg = nullptr;

    // Each entry point by the name the library exports it under.
    template <typename Bind>
    void bind(Bind&& slot) {
        slot("KelvoraDefaultParam", default_param);
        slot("KelvoraOpenCamera", open_camera);
        slot("KelvoraInitCamera", init_camera);
        slot("KelvoraGetCameraConfig", get_camera_config);
        slot("KelvoraStartCamera", start_camera);
        slot("KelvoraStopCamera", stop_camera);
        slot("KelvoraCaptureImage", capture_image);
        slot("KelvoraFreeImage", free_image);
        slot("KelvoraCloseCamera", close_camera);
        slot("KelvoraWriteSensorReg", write_sensor_reg);
    }
};

using UsbSdk = SdkLibrary<UsbSdkFunctions>;

// Name the SDK is loaded by.
constexpr const char* kUsbSdkLibraryName = "libkelvora_evk_sdk";

// Loads "libkelvora_evk_sdk" (the stand-in with the virtual camera active).
inline std::shared_ptr<const UsbSdk> loadUsbSdk(std::string* error) {
    return UsbSdk::load(kUsbSdkLibraryName, "USB camera SDK", error);
}

}  // namespace Kelvora
