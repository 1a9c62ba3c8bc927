// open of the CSI transport: from the video node to its media graph,
// sub-devices and the module's I2C bus, by the board's route, and the
// sensor's frame size.
#include <fcntl.h>
#include <linux/i2c.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diagnostics.hpp"
#include "platform/i2c_helpers.hpp"
#include "sensor/KelvoraTOFCSISensor.hpp"
#include "sensor/csi_bus_name.hpp"
#include "sensor/csi_discovery_rules.hpp"
#include "sensor/csi_media_device.hpp"

namespace Kelvora {

namespace {

using namespace csi_rules;

constexpr const char* kChipAddress = "0x0c";
constexpr uint32_t kNoEntity = 0xFFFFFFFF;

}  // namespace

int KelvoraTOFCSISensor::open(CameraInfo& cam_info) {
    // Non-blocking, so that a dequeue never waits: the read waits in poll,
    // with its time-out, and tries a dequeue first only where the frames are
    // due.
    const int opened = video.open(*seam, video_path, O_NONBLOCK);
    if (opened < 0) {
        writeDiagnosticNote("no camera: %s cannot be opened: %s\n", video_path,
                            std::strerror(-opened));
        return KelvoraSystemError;
    }

    v4l2_capability cap{};
    const int rc = video.request(VIDIOC_QUERYCAP, &cap);
    if (rc < 0) {
        // Reported, but not fatal to the process: the caller gets a status.
        writeDiagnostic("VIDIOC_QUERYCAP: error - %d\n", -rc);
        return KelvoraSystemError;
    }
    // The node's own capabilities where the driver reports them apart from
    // the whole device's.
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    const bool single = caps & V4L2_CAP_VIDEO_CAPTURE;
    const bool multi = caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE;
    if (!single && !multi) return KelvoraSystemError;
    if (!(caps & V4L2_CAP_STREAMING)) return KelvoraSystemError;

    // The board's buffer type where the node offers it, otherwise the one
    // the node offers: the same board comes with capture drivers of either
    // kind.
    const bool board_multi = profile.buffer_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    buf_type = (board_multi ? multi : !single) ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
                                               : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    findBusPath();
    switch (profile.route) {
        case CsiRoute::MediaGraph:
            if (discoverMediaGraph() < 0) return KelvoraSystemError;
            break;
        case CsiRoute::VideoNodeName:
            if (busFromVideoNodeName() < 0) return KelvoraSystemError;
            break;
        case CsiRoute::None:
            // The by-name lookup below reports the empty bus name; the reason
            // is that the board has no route to a camera module at all.
            writeDiagnosticNote(
                "no camera: %s is a video node, but this board is none the library has a camera "
                "route for (no supported device-tree model)\n",
                video_path);
            break;
    }
    findNodeControls();

    if (buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        int input = video_input;
        if (video.request(VIDIOC_S_INPUT, &input) < 0) return KelvoraSystemError;
    }

    const int bus = lookupI2cBus(*seam, i2c_bus_name);
    if (bus < 0) return KelvoraSystemError;
    char adapter_path[20];
    const int fd = openI2cDev(*seam, bus, adapter_path, sizeof adapter_path, 0);
    if (fd < 0) return KelvoraSystemError;
    i2c.attach(UniqueFd(seam.get(), fd));
    unsigned long funcs = 0;
    if (getI2cFunctionality(*seam, i2c.fd(), &funcs) < 0) return KelvoraSystemError;
    if (!(funcs & I2C_FUNC_I2C)) {
        writeDiagnostic("Error: Adapter does not have %s capability\n", "I2C transfers");
        return KelvoraSystemError;
    }
    chip_address = static_cast<int16_t>(parseChipAddress(kChipAddress));

    uint32_t width = 0, height = 0;
    const bool sized = readBackFormat(width, height) == 0;
    if (sized) {
        cam_info.width = width;
        cam_info.height = height;
    }
    cam_info.bit_width = 12;
    cam_info.bpp = 2;
    info = cam_info;
    return sized ? KelvoraSuccess : KelvoraSystemError;
}

int KelvoraTOFCSISensor::busFromVideoNodeName() {
    unsigned major = 0, minor = 0;
    if (video.deviceNumbers(major, minor) < 0) return -ENODEV;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/name", major, minor);
    char name[kSysfsTextMax + 1];
    if (seam->readFirstLine(path, name, sizeof name) < 0) return -ENOENT;
    i2c_bus_name[0] = '\0';
    return busFromNodeName(name, profile.node_name_word, i2c_bus_name) ? 0 : -EINVAL;
}

// The node's class device in sysfs is <device>/video4linux/videoN, its
// /sys/dev/char link relative to /sys: the device part stays when the node
// comes back under another number.
void KelvoraTOFCSISensor::findBusPath() {
    bus_path.clear();
    unsigned major = 0, minor = 0;
    if (video.deviceNumbers(major, minor) < 0) return;
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u", major, minor);
    char target[kSysfsTextMax + 1];
    const int n = seam->readlink(link, target, kSysfsTextMax);
    if (n <= 0) return;
    std::string path(target, static_cast<size_t>(n));
    const size_t cut = path.rfind("/video4linux/");
    if (cut == std::string::npos) return;
    path.resize(cut);
    while (path.compare(0, 3, "../") == 0) path.erase(0, 3);
    bus_path = "/sys/" + path;
}

int KelvoraTOFCSISensor::openEntitySubdev(const media_entity_desc& entity) {
    if (subdev_count >= MAX_SUBDEVS) return -ENOSPC;
    char link_path[64];
    std::snprintf(link_path, sizeof link_path, "/sys/dev/char/%u:%u", entity.dev.major,
                  entity.dev.minor);
    char target[kSysfsTextMax + 1];
    const int n = seam->readlink(link_path, target, kSysfsTextMax);
    if (n < 0) return n;
    target[n] = '\0';
    const char* component = std::strrchr(target, '/');
    if (!component || std::strncmp(component, "/v4l-subdev", 11) != 0) return -ENOTTY;
    char node[kSysfsTextMax + 8];
    std::snprintf(node, sizeof node, "/dev%s", component);
    const int rc = subdevs[subdev_count].open(*seam, node);
    if (rc < 0) return rc;
    return subdev_count++;
}

int KelvoraTOFCSISensor::enableBoardLink(CsiMediaDevice& media) {
    const MediaLinkRule& link = profile.link;
    if (link.source.empty()) return 0;
    // The ids of the two entities, each found by a walk from the first
    // entity with every request issued once.
    auto findEntity = [&media](std::string_view name) {
        uint32_t found = kNoEntity;
        const int rc = walkEntities(media, 1, [&](const media_entity_desc& entity) {
            if (CsiMediaDevice::nameOf(entity) != name) return true;
            found = entity.id;
            return false;
        });
        if (rc < 0 && rc != -ELOOP)
            writeDiagnostic("Query entity failed: %s\n", std::strerror(-rc));
        return found;
    };
    const uint32_t source = findEntity(link.source);
    const uint32_t sink = findEntity(link.sink);
    const int rc = media.enableLink(source, link.source_pad, sink, link.sink_pad);
    if (rc < 0) {
        // Said here, as what it is: without the link no frame can reach the
        // capture node, and what would fail next (the I2C bus lookup) would
        // only mislead.
        const std::string_view missing = source == kNoEntity ? link.source
                                         : sink == kNoEntity ? link.sink
                                                             : std::string_view();
        writeDiagnostic("Media link %.*s:%u -> %.*s:%u could not be enabled: %s%s%.*s%s\n",
                        static_cast<int>(link.source.size()), link.source.data(), link.source_pad,
                        static_cast<int>(link.sink.size()), link.sink.data(), link.sink_pad,
                        std::strerror(-rc), missing.empty() ? "" : " (no entity '",
                        static_cast<int>(missing.size()), missing.data(),
                        missing.empty() ? "" : "')");
    }
    return rc;
}

int KelvoraTOFCSISensor::discoverMediaGraph() {
    unsigned major = 0, minor = 0;
    if (video.deviceNumbers(major, minor) < 0) return 0;
    char dir[64];
    std::snprintf(dir, sizeof dir, "/sys/dev/char/%u:%u/device", major, minor);
    std::vector<std::string> entries;
    if (seam->listDirectory(dir, entries) < 0 || entries.empty()) return 0;

    // The media device is held only for the walk; the descriptor closes when
    // `media` goes out of scope.
    CsiMediaDevice media;
    bool opened = false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->compare(0, 5, "media") != 0) continue;
        const int n = std::snprintf(media_path, sizeof media_path, "/dev/%s", it->c_str());
        if (n < 0 || static_cast<size_t>(n) >= sizeof media_path) {
            media_path[0] = '\0';
            return 0;
        }
        opened = media.open(*seam, media_path) == 0;
        break;
    }
    if (!opened) return 0;
    const int linked = enableBoardLink(media);
    if (linked < 0) return linked;

    walkEntities(media, kRequestAttempts, [this](const media_entity_desc& entity) {
        const std::string_view name = CsiMediaDevice::nameOf(entity);
        // The receiver's sub-device is kept and the walk goes on; the sensor
        // ends it.
        if (!profile.receiver_entity.empty() && name == profile.receiver_entity)
            return openEntitySubdev(entity) >= 0;
        if (!contains(name, profile.sensor_entity)) return true;
        if (!busFromEntityName(name, i2c_bus_name)) return false;
        const int index = openEntitySubdev(entity);
        if (index >= 0) {
            sensor_subdev = static_cast<uint8_t>(index);
            sensor_found = true;
        }
        return false;
    });
    return 0;
}

}  // namespace Kelvora
