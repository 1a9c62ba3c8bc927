/*
 * Loads the depth SDK under a temporary environment setting, then drives one SDK instance from
 * creation through conversion to destruction.
 */
#include "support/depth_standin.hpp"

#include <cstdlib>

namespace Kelvora::Testing {

std::shared_ptr<const DepthSdkLibrary> loadDepthStandIn(std::string* error) {
    const char* was = std::getenv("KELVORA_VIRTUAL_CAMERA");
    // Copied because setenv may invalidate the pointer getenv returned; `was` is used later only
    // as a null test.
    const std::string saved = was ? was : "";
    ::setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,sensor=vga", 1);
    std::shared_ptr<const DepthSdkLibrary> library = loadDepthSdk(error);
    if (was)
        ::setenv("KELVORA_VIRTUAL_CAMERA", saved.c_str(), 1);
    else
        ::unsetenv("KELVORA_VIRTUAL_CAMERA");
    return library;
}

StandInInstance::StandInInstance(const DepthSdkFunctions& fns, int width, int height,
                                 bool single_frequency)
    : depth(static_cast<size_t>(width) * height),
      amplitude(depth.size()),
      confidence(depth.size()),
      fns_(fns) {
    // Stops at the first step that fails, so `ready_` is true only when all four succeed.
    ready_ = fns_.create(&sdk_) && fns_.init(sdk_, width, height) &&
             fns_.set_single_freq(sdk_, single_frequency) && fns_.start(sdk_);
}

StandInInstance::~StandInInstance() {
    // The handle can exist even when a later setup step failed, so this tests the handle and not
    // `ready_`.
    if (sdk_) fns_.destroy(&sdk_);
}

bool StandInInstance::convert(const std::vector<uint16_t>& capture) {
    return fns_.get_phase_image(sdk_, reinterpret_cast<const uint8_t*>(capture.data()),
                                depth.data(), amplitude.data(), confidence.data());
}

}  // namespace Kelvora::Testing
