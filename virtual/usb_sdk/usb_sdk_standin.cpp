// The USB camera SDK's ten functions, served by virtual cameras. Every
// function checks its arguments and returns a status; nothing escapes as an
// exception.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "sensor/usb_sdk.hpp"
#include "virtual/usb_sdk/virtual_usb_camera.hpp"

// C linkage keeps each name unmangled, and default visibility exports it even from a library built
// with hidden symbols.
#define KELVORA_STANDIN_API extern "C" __attribute__((visibility("default")))

using namespace Kelvora::Virtual;

namespace {

// The cast checks nothing: the handle must come from KelvoraOpenCamera and not have been closed.
// Callers test for null first.
VirtualUsbCamera* camera(KelvoraUsbHandle handle) {
    return static_cast<VirtualUsbCamera*>(handle);
}

void report(const std::string& why) {
    std::fprintf(stderr, "virtual USB camera: %s\n", why.c_str());
}

// Runs `body`, turning an allocation failure into a status.
template <typename Body>
int guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Memory exhaustion shares its status with a bad argument, so this line on stderr is what
        // tells them apart.
        report("out of memory");
        return kUsbBadArgument;
    }
}

}  // namespace

KELVORA_STANDIN_API int KelvoraDefaultParam(KelvoraUsbOpenParams* params) {
    if (!params) return kUsbBadArgument;
    // Zeroed parameters name no configuration file, so an open with them uses the defaults and the
    // environment.
    std::memset(params, 0, sizeof *params);
    return kUsbOk;
}

KELVORA_STANDIN_API int KelvoraOpenCamera(KelvoraUsbHandle* handle, KelvoraUsbOpenParams* params) {
    if (!handle || !params) return kUsbBadArgument;
    return guarded([&]() -> int {
        VirtualUsbConfig config;
        std::string error;
        // The environment goes first and the file second, so for a key set in both, such as depth,
        // the file's value wins.
        if (!applyEnvironment(std::getenv("KELVORA_VIRTUAL_CAMERA"), &config, &error)) {
            report(error);
            return kUsbBadArgument;
        }
        if (params->config_file) {
            if (params->binary_config) {
                report(std::string(params->config_file) +
                       ": binary configuration files are not supported");
                return kUsbBadArgument;
            }
            if (!readConfigFile(params->config_file, &config, &error)) {
                report(error);
                return kUsbBadArgument;
            }
        }
        // Asked after the settings are read, because replug_ms decides whether an absent camera is
        // back yet.
        if (!UsbPlug::present(config)) {
            report("the camera is unplugged");
            return kUsbBadArgument;
        }
        *handle = new VirtualUsbCamera(config);
        // The handle is written on success alone; every refusal above leaves the caller's variable
        // untouched. The caller owns the camera until KelvoraCloseCamera.
        return kUsbOk;
    });
}

KELVORA_STANDIN_API int KelvoraInitCamera(KelvoraUsbHandle handle) {
    return handle ? camera(handle)->init() : kUsbBadArgument;
}

KELVORA_STANDIN_API int KelvoraGetCameraConfig(KelvoraUsbHandle handle,
                                               KelvoraUsbCameraConfig* config) {
    if (!handle || !config) return kUsbBadArgument;
    camera(handle)->describe(config);
    return kUsbOk;
}

KELVORA_STANDIN_API int KelvoraStartCamera(KelvoraUsbHandle handle) {
    return handle ? camera(handle)->start() : kUsbBadArgument;
}

KELVORA_STANDIN_API int KelvoraStopCamera(KelvoraUsbHandle handle) {
    return handle ? camera(handle)->stop() : kUsbBadArgument;
}

KELVORA_STANDIN_API int KelvoraCaptureImage(KelvoraUsbHandle handle, KelvoraUsbImage* image,
                                            int timeout_ms) {
    // A null image or a negative time-out is refused by capture() itself.
    return handle ? camera(handle)->capture(image, timeout_ms) : kUsbBadArgument;
}

KELVORA_STANDIN_API int KelvoraFreeImage(KelvoraUsbHandle handle, KelvoraUsbImage image) {
    // The image may be a copy: release() compares its data pointer with the camera's own buffers.
    return handle ? camera(handle)->release(image) : kUsbBadArgument;
}

KELVORA_STANDIN_API int KelvoraCloseCamera(KelvoraUsbHandle handle) {
    if (!handle) return kUsbBadArgument;
    // Image data points into the camera's buffers, so a frame still held becomes invalid here.
    delete camera(handle);
    return kUsbOk;
}

KELVORA_STANDIN_API int KelvoraWriteSensorReg(KelvoraUsbHandle handle, uint32_t reg,
                                              uint32_t value) {
    // Registers other than the four range registers are accepted and ignored; a new range takes
    // effect with the next measurement, not within one.
    return handle ? camera(handle)->writeRegister(reg, value) : kUsbBadArgument;
}
