// `kelvora list` and `kelvora info`: the board, its video nodes and
// sub-devices (as /sys/class/video4linux lists them) and the closed SDKs,
// read through the seam.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoraBoard.hpp"
#include "device/depth_sdk.hpp"
#include "doctor/csi_doctor.hpp"
#include "platform/board.hpp"
#include "platform/shared_library.hpp"
#include "platform/system_seam.hpp"
#include "sensor/usb_sdk.hpp"

namespace Kelvora {

namespace {

constexpr const char* kVideoClass = "/sys/class/video4linux";
// A sysfs name is one short line; longer text is cut.
constexpr size_t kNameMax = 255;

// The closed SDKs, and what each one is for.
struct SdkRow {
    const char* library;
    const char* purpose;
    bool usb;
};
constexpr SdkRow kSdks[] = {{kUsbSdkLibraryName, "USB cameras", true},
                            {kDepthSdkLibrary, "640 x 480 depth", false}};

// Whether a node's sysfs name is a camera module's: it holds the node-name
// word or the sensor entity's name of a board row.
bool namesCameraModule(std::string_view name) {
    for (const BoardProfile& row : board_table::rows()) {
        for (std::string_view word : {row.node_name_word, row.sensor_entity})
            if (!word.empty() && name.find(word) != std::string_view::npos) return true;
    }
    return false;
}

// The number after `prefix` in a class entry ("video12" -> 12), or -1.
long entryNumber(const std::string& entry, std::string_view prefix) {
    if (entry.compare(0, prefix.size(), prefix) != 0 || entry.size() == prefix.size()) return -1;
    long n = 0;
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        if (entry[i] < '0' || entry[i] > '9' || n > 99999) return -1;
        n = n * 10 + (entry[i] - '0');
    }
    return n;
}

std::vector<DeviceNode> classNodes(SystemSeam& seam, const std::vector<std::string>& entries,
                                   std::string_view prefix) {
    std::vector<std::pair<long, DeviceNode>> found;
    for (const std::string& entry : entries) {
        const long n = entryNumber(entry, prefix);
        if (n < 0) continue;
        DeviceNode node{"/dev/" + entry, {}, false};
        std::string name;
        if (seam.readFile((std::string(kVideoClass) + "/" + entry + "/name").c_str(), name,
                          kNameMax) >= 0) {
            node.name = name.substr(0, name.find_first_of(std::string_view("\n\0", 2)));
        }
        node.camera_module = namesCameraModule(node.name);
        found.emplace_back(n, std::move(node));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DeviceNode> nodes;
    for (auto& [n, node] : found) nodes.push_back(std::move(node));
    return nodes;
}

}  // namespace

std::vector<SdkPresence> probeSdks(const SdkLoader& load_sdk) {
    std::vector<SdkPresence> sdks;
    for (const SdkRow& row : kSdks) {
        std::string why;
        const bool found =
            load_sdk ? load_sdk(row.library, &why) : SharedLibrary::load(row.library, &why).valid();
        sdks.push_back({row.library, row.purpose, row.usb, found,
                        found ? SharedLibrary::fileFor(row.library) : why});
    }
    return sdks;
}

SystemListing listSystem(SystemSeam& seam, const SdkLoader& load_sdk) {
    SystemListing listing;
    listing.board_model = readBoardModel(seam);
    std::vector<std::string> entries;
    if (seam.listDirectory(kVideoClass, entries) == 0) {
        listing.video_nodes = classNodes(seam, entries, "video");
        listing.subdevices = classNodes(seam, entries, "v4l-subdev");
    }
    listing.sdks = probeSdks(load_sdk);
    return listing;
}

SystemListing listSystem() {
    std::shared_ptr<SystemSeam> seam = seamForNewCamera();
    return listSystem(*seam);
}

}  // namespace Kelvora
