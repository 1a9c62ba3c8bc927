// What the library sees of the machine it runs on, for tools such as the
// kelvora command: the checks a CSI camera's open goes through, and the
// board, its video nodes and the closed SDKs. Both look through the system a
// new camera would open (the virtual board of KELVORA_VIRTUAL_CAMERA, or the
// machine), so they show the virtual board exactly as a real one.
#pragma once

#include <string>
#include <vector>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

// One board check: what was found, or what is wrong and what to do.
struct DoctorStep {
    std::string name;  // "device-tree model", "video node", ...
    bool ok = false;
    std::string detail;  // what was found, or what is wrong
    std::string advice;  // what to do (failed steps)
};

// Checks the camera on /dev/video<index> in the order its open reaches each
// piece, then the SDKs. A step whose prerequisite failed is reported as not
// checked (failed, with that reason).
KELVORA_API std::vector<DoctorStep> checkBoard(int index);

// A video node or sub-device, with the name its driver gives it in sysfs.
struct DeviceNode {
    std::string path;            // "/dev/video0", "/dev/v4l-subdev1"
    std::string name;            // "" when sysfs has none
    bool camera_module = false;  // the name is a camera module's (board table)
};

// A closed SDK the library loads at run time.
struct SdkPresence {
    std::string library;  // "libsi4c"
    std::string purpose;  // "640 x 480 depth"
    bool usb = false;     // USB cameras open through it
    bool found = false;
    std::string where;  // the file loaded, or why it was not
};

struct SystemListing {
    std::string board_model;              // the device-tree model; "" without one
    std::vector<DeviceNode> video_nodes;  // /dev/videoN, by N
    std::vector<DeviceNode> subdevices;   // /dev/v4l-subdevN, by N
    std::vector<SdkPresence> sdks;
};

KELVORA_API SystemListing listSystem();

}  // namespace Kelvora
