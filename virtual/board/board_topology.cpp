/*
 * Lays out a simulated board: the sysfs, procfs and /dev entries of one board family and the
 * device objects behind its nodes, gathered in one BoardParts. buildBoardTopology makes the sensor
 * and the common files first, then runs the builder that the family table names. A builder
 * describes its wiring, then adds the capture unit, the video node, on boards with a media graph
 * the media device with its sub-devices, and last the I2C adapters. The order matters: the video
 * node takes the sensor, and the media graph watches the video node. Replugging swaps the video
 * node later.
 */
#include "virtual/board/board_topology.hpp"

#include <linux/media.h>
#include <linux/videodev2.h>
#include <sys/sysmacros.h>

#include "virtual/board/sample_layout.hpp"
#include "virtual/board/virtual_i2c_adapter.hpp"
#include "virtual/board/virtual_media_device.hpp"
#include "virtual/board/virtual_sensor.hpp"
#include "virtual/board/virtual_subdevice.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora::Virtual {

namespace {

constexpr unsigned kVideoMajor = 81;  // video nodes and sub-devices
constexpr unsigned kI2cMajor = 89;
constexpr unsigned kMediaMajor = 237;

const char kProcMounts[] =
    "/dev/root / ext4 rw,noatime 0 0\n"
    "devtmpfs /dev devtmpfs rw,relatime,size=1867292k,nr_inodes=466823,mode=755 0 0\n"
    "proc /proc proc rw,relatime 0 0\n"
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "tmpfs /run tmpfs rw,nosuid,nodev,size=757496k,nr_inodes=819200,mode=755 0 0\n";

// One family's camera wiring.
struct Wiring {
    std::string device_dir;  // sysfs folder of the capture unit
    VideoNodeProfile video;
    std::string video_name;  // sysfs name of the video node
    int module_bus = -1;
    std::string module_adapter_name;
    // Bus number and name of the adapters that carry no camera module.
    std::vector<std::pair<int, std::string>> other_adapters;
};

// Publishes one device number in the places a program may look it up, so they have to agree: the
// /dev node, the dev and uevent files, the /sys/dev/char link and the device map. `sysfs_dir` must
// begin with "/sys", because substr(4) cuts that prefix to make the links relative:
// "/sys/devices/platform/x" becomes "../../devices/platform/x". A null `device` leaves a node that
// has no entry in the map.
void addCharNode(BoardParts& p, const std::string& dev_path, const std::string& sysfs_dir,
                 unsigned major, unsigned minor, std::shared_ptr<VirtualDevice> device) {
    const std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
    p.fs.addCharDevice(dev_path, major, minor);
    p.fs.addFile(sysfs_dir + "/dev", numbers + "\n");
    p.fs.addFile(sysfs_dir + "/uevent",
                 "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) + "\n");
    // /sys/dev/char/M:m links to the class device, relative as in sysfs.
    p.fs.addSymlink("/sys/dev/char/" + numbers, "../.." + sysfs_dir.substr(4));
    // Video nodes and sub-devices are listed in their class folder too.
    if (major == kVideoMajor)
        p.fs.addSymlink("/sys/class/video4linux/" + dev_path.substr(dev_path.rfind('/') + 1),
                        "../.." + sysfs_dir.substr(4));
    if (device) p.devices[makedev(major, minor)] = std::move(device);
}

// Adds bus N as /dev/i2c-N with minor N. A null `adapter` stands for a bus without the module and
// gets a fresh adapter with nothing attached.
void addI2cAdapter(BoardParts& p, int bus, const std::string& name,
                   std::shared_ptr<VirtualI2cAdapter> adapter) {
    const std::string n = "i2c-" + std::to_string(bus);
    const std::string adapter_dir =
        "/sys/devices/platform/i2c-controller." + std::to_string(bus) + "/" + n;
    const std::string class_dir = adapter_dir + "/i2c-dev/" + n;
    p.fs.addFile(adapter_dir + "/name", name + "\n");
    p.fs.addFile(class_dir + "/name", name + "\n");
    // Three levels up from .../i2c-N/i2c-dev/i2c-N is the controller's folder, so the link ends at
    // the adapter's own folder.
    p.fs.addSymlink(class_dir + "/device", "../../../" + n);
    p.fs.addSymlink("/sys/class/i2c-dev/" + n, "../.." + class_dir.substr(4));
    if (!adapter) adapter = std::make_shared<VirtualI2cAdapter>(bus, makedev(kI2cMajor, bus));
    addCharNode(p, "/dev/" + n, class_dir, kI2cMajor, static_cast<unsigned>(bus), adapter);
}

// The capture unit's folder, listed in the unsorted order sysfs gives,
// with the media device (if any) in the middle of it.
void addCaptureUnit(BoardParts& p, const Wiring& w, bool with_media) {
    const std::string& d = w.device_dir;
    p.fs.addSymlink(d + "/driver", "../../../bus/platform/drivers/csi-capture");
    p.fs.addFile(d + "/driver_override", "(null)\n");
    // The media0 and video4linux folders are made empty here to keep their place in the listing;
    // addMediaDevice and addVideoNodeFiles put the entries into them afterwards.
    if (with_media) p.fs.addDirectory(d + "/media0");
    p.fs.addFile(d + "/modalias", "of:Ncsi-captureT(null)\n");
    p.fs.addDirectory(d + "/power");
    p.fs.addSymlink(d + "/subsystem", "../../../bus/platform");
    p.fs.addFile(d + "/uevent", "DRIVER=csi-capture\n");
    p.fs.addDirectory(d + "/video4linux");
}

void addVideoNode(BoardParts& p, const Wiring& w) {
    // A copy, so that the planes and controls options change the node without touching the
    // family's wiring.
    VideoNodeProfile profile = w.video;
    if (p.planes != NodePlanes::Board) {
        // The same capture unit with a driver of the other kind: only the
        // buffer type and its capability change.
        profile.multiplanar = p.planes == NodePlanes::Multi;
        // Both capture bits are cleared before one is set, so the capabilities name exactly one
        // buffer type, and the one that `multiplanar` says.
        profile.device_caps &= ~(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE);
        profile.device_caps |=
            profile.multiplanar ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE;
    }
    profile.sensor_controls = p.controls == SensorControls::Node;
    p.video = std::make_shared<VirtualVideoNode>(profile, p.sensor, makedev(kVideoMajor, 0));
    // The folder and the name are kept in the parts because a replug writes the node's files again
    // when the wiring is long gone.
    p.video_device_dir = w.device_dir;
    p.video_name = w.video_name;
    addVideoNodeFiles(p, 0, 0);
}

}  // namespace

// Needs p.video, p.video_device_dir and p.video_name to be set. It records the path and the minor
// it used, and removeVideoNodeFiles finds the node again by these two.
void addVideoNodeFiles(BoardParts& p, int index, unsigned minor) {
    const std::string n = "video" + std::to_string(index);
    p.video_path = "/dev/" + n;
    p.video_minor = minor;
    const std::string dir = p.video_device_dir + "/video4linux/" + n;
    p.fs.addFile(dir + "/name", p.video_name + "\n");
    // In sysfs this index counts the nodes of one parent device and is not the N of videoN, so it
    // stays 0 after a replug as video1.
    p.fs.addFile(dir + "/index", "0\n");
    // Leads from <unit>/video4linux/videoN back to the capture unit: three levels up is the unit's
    // parent, and the unit's last path component is appended, as in "../../../csi-capture.0".
    p.fs.addSymlink(dir + "/device",
                    "../../../" + p.video_device_dir.substr(p.video_device_dir.rfind('/') + 1));
    addCharNode(p, p.video_path, dir, kVideoMajor, minor, p.video);
}

// Works from the path and minor that the last addVideoNodeFiles stored, so it has to run before
// new ones are stored.
void removeVideoNodeFiles(BoardParts& p) {
    const std::string n = p.video_path.substr(5);  // "videoN" of "/dev/videoN"
    const std::string dir = p.video_device_dir + "/video4linux/" + n;
    // These are the entries addVideoNodeFiles and addCharNode write into the node's folder; a file
    // added there belongs in this list too.
    for (const char* file : {"/name", "/index", "/device", "/dev", "/uevent"})
        p.fs.remove(dir + file);
    p.fs.remove(dir);
    p.fs.remove("/sys/dev/char/" + std::to_string(kVideoMajor) + ":" +
                std::to_string(p.video_minor));
    p.fs.remove(p.video_path);
    // Drops the map's reference only. p.video still holds the node, which lets a replug read its
    // profile.
    p.devices.erase(makedev(kVideoMajor, p.video_minor));
}

void replugVideoNode(BoardParts& p, int index) {
    // Minors past the sub-devices', as the kernel hands out a free one.
    const unsigned minor = 64 + static_cast<unsigned>(index);
    // Held until the end of the function: the new node takes over its profile and its pipeline
    // check after p.video has been replaced.
    const std::shared_ptr<VirtualVideoNode> old = p.video;
    // addVideoNodeFiles overwrites p.video_minor, but the graph still needs the old number to find
    // the entity it must rename. A first replug as index 1 moves it from 81:0 to 81:65.
    const unsigned old_minor = p.video_minor;
    removeVideoNodeFiles(p);
    p.video =
        std::make_shared<VirtualVideoNode>(old->profile(), p.sensor, makedev(kVideoMajor, minor));
    // The check can move to the new node because it looks at the media graph and not at the node
    // it was set on.
    p.video->setPipelineCheck(old->pipelineCheck());
    addVideoNodeFiles(p, index, minor);
    if (p.graph) {
        p.graph->moveDeviceNode(kVideoMajor, old_minor, minor);
        // The check set by addMediaDevice refers to the old node. Left in place, it would report
        // the graph idle while the new node streams.
        std::weak_ptr<VirtualVideoNode> video = p.video;
        p.graph->setBusyCheck([video] {
            auto v = video.lock();
            return v && v->streaming();
        });
    }
}

namespace {

void addModule(BoardParts& p, const Wiring& w) {
    p.module_bus = w.module_bus;
    p.module_adapter =
        std::make_shared<VirtualI2cAdapter>(w.module_bus, makedev(kI2cMajor, w.module_bus));
    // The module answers on this adapter alone, and the same object goes behind /dev/i2c-N, so
    // register traffic on that node reaches the sensor that the video node captures from.
    p.module_adapter->attachModule(p.sensor);
    addI2cAdapter(p, w.module_bus, w.module_adapter_name, p.module_adapter);
    for (const auto& [bus, name] : w.other_adapters) addI2cAdapter(p, bus, name, nullptr);
}

// A sub-device node /dev/v4l-subdevN with its sysfs folder, and the device
// `make` builds for its device number; returns the minor number.
template <typename Make>
unsigned addSubdevNode(BoardParts& p, const std::string& parent_dir, int index,
                       const std::string& name, Make make) {
    const unsigned minor = static_cast<unsigned>(index) + 1;  // video0 has 81:0
    const std::string n = "v4l-subdev" + std::to_string(index);
    const std::string dir = parent_dir + "/video4linux/" + n;
    p.fs.addFile(dir + "/name", name + "\n");
    // The device is made from its final number, so the number is settled before `make` runs. The
    // caller puts the returned minor into the sub-device's graph entity, which is how a program
    // gets from the entity to its /dev node.
    addCharNode(p, "/dev/" + n, dir, kVideoMajor, minor, make(makedev(kVideoMajor, minor)));
    return minor;
}

// Run this after addVideoNode, since the busy check takes p.video as it is now. The graph starts
// without entities; the family's builder adds them afterwards to the same shared graph that the
// media device holds.
void addMediaDevice(BoardParts& p, const Wiring& w, const std::string& model) {
    p.graph = std::make_shared<MediaGraph>();
    // A weak pointer keeps the graph from holding an unplugged node alive. Once the node is gone,
    // the check answers that nothing streams.
    std::weak_ptr<VirtualVideoNode> video = p.video;
    p.graph->setBusyCheck([video] {
        auto v = video.lock();
        return v && v->streaming();
    });
    auto media = std::make_shared<VirtualMediaDevice>(p.graph, model, makedev(kMediaMajor, 0));
    addCharNode(p, "/dev/media0", w.device_dir + "/media0", kMediaMajor, 0, media);
}

// Makers of the two kinds of sub-device for addSubdevNode.
struct SensorSubdevMaker {
    // A reference, so a maker must not outlive the parts it was made for; p.sensor is read when
    // the maker is called.
    BoardParts& p;
    std::shared_ptr<VirtualDevice> operator()(dev_t rdev) const {
        return VirtualSubdevice::sensor(p.sensor, rdev);
    }
};
// `pads` has to match the length of the pad list the builder gives the entity: 5 for csi2, 2 for
// the D-PHY. The sensor's mode is copied at this point, so the maker itself does not refer to the
// parts.
auto bridge(BoardParts& p, uint16_t pads) {
    const SensorMode mode = p.sensor->mode();
    return [pads, mode](dev_t rdev) -> std::shared_ptr<VirtualDevice> {
        return VirtualSubdevice::bridge(pads, mode, rdev);
    };
}

// The device number ties a graph entity to a /dev node, and `minor` must be the one that node was
// added with: 0 for the video node, otherwise what addSubdevNode returned.
MediaEntity entity(uint32_t id, std::string name, uint32_t function, std::vector<uint32_t> pads,
                   unsigned minor, unsigned major = kVideoMajor) {
    return MediaEntity{id, std::move(name), function, std::move(pads), major, minor};
}

// Shared by the Raspberry Pi and Radxa builders. The bus numbers must stay clear of their module
// buses 10, 4 and 7, because paths and device numbers are made from the bus number.
const std::vector<std::pair<int, std::string>> kBoardAdapters = {
    {1, "general i2c bus"}, {20, "display ddc channel 0"}, {21, "display ddc channel 1"}};

// ---------------------------------------------------------------- families

void buildJetson(BoardParts& p, bool nano) {
    Wiring w;
    w.device_dir = "/sys/devices/platform/capture-vi";
    w.module_bus = nano ? 6 : 30;
    // Follows the kernel's naming of I2C clients, bus and then address: "30-000c" is address 0x0c
    // on bus 30.
    w.video_name = "vi-output, kelvora-quadrinet " + std::to_string(w.module_bus) + "-000c";
    w.video.driver = "capture-vi";
    w.video.card = w.video_name;
    w.video.device_caps =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    w.video.pixelformats = {V4L2_PIX_FMT_Y12};
    w.video.jetson_blocks = !nano;
    w.module_adapter_name = "i2c-mux camera channel 0";
    w.other_adapters = {{0, "general i2c bus"}, {2, "power monitor i2c"}};
    // Without a media device p.graph stays null, and a replug skips its graph steps.
    addCaptureUnit(p, w, false);
    addVideoNode(p, w);
    addModule(p, w);
}

void buildRaspberryPi(BoardParts& p) {
    const SensorSubdevMaker sensor{p};
    Wiring w;
    w.device_dir = "/sys/devices/platform/soc/csi-capture.0";
    w.video_name = "csi-capture-image";
    w.video.driver = "csi-capture";
    w.video.card = "csi-capture";
    w.video.device_caps =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_IO_MC | V4L2_CAP_EXT_PIX_FORMAT;
    w.video.media_controller = true;
    w.video.pixelformats = {V4L2_PIX_FMT_Y12};
    // The capture unit pads every row to 128 bytes: 240 samples -> 512.
    w.video.stride_alignment = 128;
    w.module_bus = 10;
    w.module_adapter_name = "i2c-mux csi camera port";
    w.other_adapters = kBoardAdapters;
    addCaptureUnit(p, w, true);
    addVideoNode(p, w);
    addMediaDevice(p, w, "csi-capture");
    // Lies inside the folder addI2cAdapter makes for the module's bus, so the 10s in this path
    // have to follow w.module_bus.
    const std::string sensor_dir = "/sys/devices/platform/i2c-controller.10/i2c-10/10-000c";
    const unsigned s = addSubdevNode(p, sensor_dir, 0, "kelvora-quadrinet 10-000c", sensor);
    p.graph->addEntity(entity(1, "csi-capture-image", MEDIA_ENT_F_IO_V4L, {MEDIA_PAD_FL_SINK}, 0));
    p.graph->addEntity(
        entity(5, "kelvora-quadrinet 10-000c", MEDIA_ENT_F_CAM_SENSOR, {MEDIA_PAD_FL_SOURCE}, s));
    // Source entity and pad, sink entity and pad, then flags. The sensor feeds the video node
    // directly and the link is immutable, so a program has nothing to enable before it streams.
    p.graph->addLink({5, 0, 1, 0, MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE});
    addModule(p, w);
}

void buildRaspberryPi5(BoardParts& p) {
    const SensorSubdevMaker sensor{p};
    Wiring w;
    w.device_dir = "/sys/devices/platform/axi/csi-frontend.0";
    w.video_name = "rp1-cfe-csi2_ch0";
    w.video.driver = "csi-frontend";
    w.video.card = "csi-frontend";
    w.video.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_IO_MC;
    w.video.media_controller = true;
    w.video.pixelformats = {kPixelFormatY12P, V4L2_PIX_FMT_Y12};
    // Rows of 240 two-byte samples take 480 bytes, already a multiple of 16, so they get no
    // padding here.
    w.video.stride_alignment = 16;
    w.module_bus = 4;
    w.module_adapter_name = "i2c-designware camera port 0";
    w.other_adapters = kBoardAdapters;
    addCaptureUnit(p, w, true);
    addVideoNode(p, w);
    addMediaDevice(p, w, "csi-frontend");
    // Pad 0 is the sink and pads 1 to 4 are sources. As sub-device 0 it gets 81:1, and the sensor
    // after it gets 81:2.
    const unsigned csi2 = addSubdevNode(p, w.device_dir, 0, "csi2", bridge(p, 5));
    const std::string sensor_dir = "/sys/devices/platform/i2c-controller.4/i2c-4/4-000c";
    const unsigned s = addSubdevNode(p, sensor_dir, 1, "kelvora-quadrinet 4-000c", sensor);
    // Entity ids leave gaps (pads and links take ids of their own), so only
    // MEDIA_ENT_ID_FLAG_NEXT finds them all.
    p.graph->addEntity(entity(1, "csi2", MEDIA_ENT_F_VID_IF_BRIDGE,
                              {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE, MEDIA_PAD_FL_SOURCE,
                               MEDIA_PAD_FL_SOURCE, MEDIA_PAD_FL_SOURCE},
                              csi2));
    p.graph->addEntity(entity(12, "rp1-cfe-csi2_ch0", MEDIA_ENT_F_IO_V4L, {MEDIA_PAD_FL_SINK}, 0));
    p.graph->addEntity(
        entity(20, "kelvora-quadrinet 4-000c", MEDIA_ENT_F_CAM_SENSOR, {MEDIA_PAD_FL_SOURCE}, s));
    p.graph->addLink({20, 0, 1, 0, MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE});
    // Disabled until the program enables it: streaming needs it.
    p.graph->addLink({1, 4, 12, 0, 0});
    // Weak, so the video node does not keep the graph alive; a graph that is gone counts as a
    // disabled link. The ids in the check have to match the link added just above. -EPIPE is the
    // error V4L2 uses for a pipeline that is not set up.
    std::weak_ptr<MediaGraph> graph = p.graph;
    p.video->setPipelineCheck([graph] {
        auto g = graph.lock();
        return g && g->linkEnabled(1, 4, 12, 0) ? 0 : -EPIPE;
    });
    addModule(p, w);
}

void buildRadxaRock(BoardParts& p) {
    const SensorSubdevMaker sensor{p};
    Wiring w;
    w.device_dir = "/sys/devices/platform/mipi-capture.0";
    w.video_name = "stream_mipi_id0";
    w.video.driver = "mipi-capture";
    w.video.card = "mipi-capture";
    // The MPLANE capability and `multiplanar` describe the same choice and have to change
    // together.
    w.video.device_caps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    w.video.multiplanar = true;
    w.video.media_controller = true;
    w.video.pixelformats = {V4L2_PIX_FMT_Y12};
    w.video.stride_alignment = 16;
    w.module_bus = 7;
    w.module_adapter_name = "camera i2c bus 7";
    w.other_adapters = kBoardAdapters;
    addCaptureUnit(p, w, true);
    addVideoNode(p, w);
    addMediaDevice(p, w, "mipi-capture");
    const unsigned dphy = addSubdevNode(p, "/sys/devices/platform/csi2-dphy.1", 0,
                                        "rockchip-csi2-dphy1", bridge(p, 2));
    const std::string sensor_dir = "/sys/devices/platform/i2c-controller.7/i2c-7/7-000c";
    const std::string sensor_name = "m00_b_kelvora-quadrinet 7-000c";
    const unsigned s = addSubdevNode(p, sensor_dir, 1, sensor_name, sensor);
    p.graph->addEntity(entity(1, "rockchip-csi2-dphy1", MEDIA_ENT_F_VID_IF_BRIDGE,
                              {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE}, dphy));
    p.graph->addEntity(entity(4, "stream_mipi_id0", MEDIA_ENT_F_IO_V4L, {MEDIA_PAD_FL_SINK}, 0));
    p.graph->addEntity(entity(9, sensor_name, MEDIA_ENT_F_CAM_SENSOR, {MEDIA_PAD_FL_SOURCE}, s));
    p.graph->addLink({9, 0, 1, 0, MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE});
    // Enabled from the start but not immutable, so a program may switch it. No pipeline check is
    // set on this board.
    p.graph->addLink({1, 1, 4, 0, MEDIA_LNK_FL_ENABLED});
    addModule(p, w);
}

void buildPc(BoardParts& p) {
    // There is no addModule call, so module_bus stays -1 and module_adapter stays null.
    Wiring w;
    w.device_dir = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0";
    w.video_name = "USB Camera: USB Camera";
    w.video.driver = "usb-camera";
    w.video.card = w.video_name;
    w.video.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    w.video.pixelformats = {V4L2_PIX_FMT_Y12};
    addCaptureUnit(p, w, false);
    addVideoNode(p, w);
    // No camera module: adapters of the machine's own buses only.
    for (const auto& [bus, name] :
         std::vector<std::pair<int, std::string>>{{0, "smbus controller at f040"},
                                                  {1, "display ddc channel 0"},
                                                  {2, "display aux channel 1"}})
        addI2cAdapter(p, bus, name, nullptr);
    p.fs.addDirectory("/sys/firmware/acpi");
}

// Each family's device-tree model (empty: no device tree) and topology.
struct FamilyTopology {
    BoardFamily family;
    const char* model;
    void (*build)(BoardParts&);
};
// Looked up by family, so the order is free. The Empty entry's builder adds nothing: that board
// has the common files alone and a null p.video.
const FamilyTopology kFamilies[] = {
    {BoardFamily::JetsonNano, "NVIDIA Jetson Nano Developer Kit",
     [](BoardParts& p) { buildJetson(p, true); }},
    {BoardFamily::Jetson, "NVIDIA Jetson Xavier NX Developer Kit",
     [](BoardParts& p) { buildJetson(p, false); }},
    {BoardFamily::RaspberryPi, "Raspberry Pi 4 Model B Rev 1.4", buildRaspberryPi},
    {BoardFamily::RaspberryPi5, "Raspberry Pi 5 Model B Rev 1.0", buildRaspberryPi5},
    {BoardFamily::RadxaRock, "Radxa ROCK 5B", buildRadxaRock},
    {BoardFamily::Pc, "", buildPc},
    {BoardFamily::Empty, "", [](BoardParts&) {}},
};

// Null for a family that has no entry; the callers then fall back to an empty model text or to the
// common files.
const FamilyTopology* topologyOf(BoardFamily family) {
    for (const FamilyTopology& t : kFamilies)
        if (t.family == family) return &t;
    return nullptr;
}

}  // namespace

std::string boardModelText(BoardFamily family) {
    const FamilyTopology* t = topologyOf(family);
    return t ? t->model : std::string();
}

std::vector<std::string> cameraBoardNames() {
    std::vector<std::string> names;
    // Option names are turned into families by the option parser itself, so this list cannot drift
    // from what the parser accepts. "raspberry-pi-5" has a model text and stays; "pc" has an empty
    // one and drops out.
    for (const std::string& name : boardFamilyNames()) {
        VirtualCameraText text;
        std::string error;
        if (parseVirtualCameraText(name, &text, &error) && !boardModelText(text.board).empty())
            names.push_back(name);
    }
    return names;
}

void buildBoardTopology(const VirtualBoardOptions& options, BoardParts& p) {
    // The sensor and both options are set before the builder runs, because addVideoNode and bridge
    // read them.
    p.sensor = std::make_shared<VirtualSensor>(options);
    p.planes = options.planes;
    p.controls = options.controls;
    p.fs.addFile("/proc/mounts", kProcMounts);
    p.fs.addDirectory("/sys/class");
    p.fs.addDirectory("/dev");
    const std::string model = boardModelText(options.board);
    if (!model.empty()) {
        // The device tree stores the model NUL-terminated, without a newline.
        p.fs.addFile("/sys/firmware/devicetree/base/model", model + std::string(1, '\0'));
        p.fs.addSymlink("/proc/device-tree", "/sys/firmware/devicetree/base");
    }
    if (const FamilyTopology* t = topologyOf(options.board)) t->build(p);
}

}  // namespace Kelvora::Virtual
