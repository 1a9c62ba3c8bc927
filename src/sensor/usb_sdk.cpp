/*
 * Loads the USB camera SDK at run time and turns its exported names into a table of function
 * pointers. A load gives either a shared object holding the library and a full table, or null with
 * the reason in the caller's string, if there is one. A ready-made table can take the library's
 * place.
 */
#include "sensor/usb_sdk.hpp"

namespace Kelvora {

namespace {

// Resolves one entry point into `slot`; false (with the reason) if absent.
template <typename Fn>
bool resolve(const SharedLibrary& library, const char* name, Fn* slot, std::string* error) {
    *slot = reinterpret_cast<Fn>(library.symbol(name));
    if (*slot) return true;
    if (error) *error = std::string(kUsbSdkLibraryName) + ": the USB camera SDK has no " + name;
    return false;
}

}  // namespace

std::shared_ptr<const UsbSdk> UsbSdk::load(std::string* error) {
    std::string why;
    SharedLibrary library = SharedLibrary::load(kUsbSdkLibraryName, &why);
    if (!library.valid()) {
        if (error)
            *error = std::string(kUsbSdkLibraryName) + ": cannot load the USB camera SDK: " + why;
        return nullptr;
    }
    UsbSdkFunctions f;
    // The chain stops at the first name that fails to resolve, so the reported reason names that
    // one.
    if (!resolve(library, "KelvoraDefaultParam", &f.default_param, error) ||
        !resolve(library, "KelvoraOpenCamera", &f.open_camera, error) ||
        !resolve(library, "KelvoraInitCamera", &f.init_camera, error) ||
        !resolve(library, "KelvoraGetCameraConfig", &f.get_camera_config, error) ||
        !resolve(library, "KelvoraStartCamera", &f.start_camera, error) ||
        !resolve(library, "KelvoraStopCamera", &f.stop_camera, error) ||
        !resolve(library, "KelvoraCaptureImage", &f.capture_image, error) ||
        !resolve(library, "KelvoraFreeImage", &f.free_image, error) ||
        !resolve(library, "KelvoraCloseCamera", &f.close_camera, error) ||
        !resolve(library, "KelvoraWriteSensorReg", &f.write_sensor_reg, error))
        return nullptr;
    // The library moves in beside the pointers resolved from it, since they can be called only
    // while it stays loaded.
    return std::shared_ptr<const UsbSdk>(new UsbSdk(std::move(library), f));
}

std::shared_ptr<const UsbSdk> UsbSdk::fromTable(const UsbSdkFunctions& functions) {
    return std::shared_ptr<const UsbSdk>(new UsbSdk(SharedLibrary(), functions));
}

}  // namespace Kelvora
