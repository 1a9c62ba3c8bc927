// The depth SDK stand-in, loaded the way the library loads it when the
// virtual camera is active, and a small owner of one of its instances.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/depth_sdk.hpp"

namespace Kelvora::Testing {

// Loads libsi4c from the stand-in folder (KELVORA_VIRTUAL_CAMERA is set for
// the load and restored after it). Null with `error` set when it fails.
std::shared_ptr<const DepthSdkLibrary> loadDepthStandIn(std::string* error);

// One started stand-in instance; destroyed with the object.
class StandInInstance {
public:
    StandInInstance(const DepthSdkFunctions& fns, int width, int height, bool single_frequency);
    ~StandInInstance();
    StandInInstance(const StandInInstance&) = delete;
    StandInInstance& operator=(const StandInInstance&) = delete;

    bool ready() const { return ready_; }
    SiSDKHandle handle() const { return sdk_; }
    // Converts a capture into the three planes (each resized to width x height).
    bool convert(const std::vector<uint16_t>& capture);

    std::vector<float> depth, amplitude, confidence;

private:
    const DepthSdkFunctions& fns_;
    SiSDKHandle sdk_ = nullptr;
    bool ready_ = false;
};

}  // namespace Kelvora::Testing
