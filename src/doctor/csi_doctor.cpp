/*
 * Diagnoses a CSI camera setup by walking from the board model through the video node, media
 * graph, I2C bus and pixel formats to the SDK libraries, collecting a pass or a failure with
 * advice at each stage. The stages share one object: an early one leaves behind the board profile,
 * open device handles or the bus text, and a later one reads these to decide whether it can run at
 * all. Their call order is therefore fixed. A failure does not end the run, since dependent stages
 * record themselves as not checked. The resulting list goes to C++ callers as it is and to C
 * callers as tab-separated text.
 */
#include "doctor/csi_doctor.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "device/depth_sdk.hpp"
#include "platform/board.hpp"
#include "platform/shared_library.hpp"
#include "platform/system_seam.hpp"
#include "sensor/csi_bus_name.hpp"
#include "sensor/csi_discovery_rules.hpp"
#include "sensor/csi_media_device.hpp"
#include "sensor/csi_subdevice.hpp"
#include "sensor/csi_video_node.hpp"
#include "sensor/usb_sdk.hpp"

namespace Kelvora {

namespace {

using namespace csi_rules;

constexpr const char* kKnownBoards = "Jetson, Raspberry Pi or Radxa ROCK";

// Takes an errno value of either sign, because the calls here return failures as negative numbers
// while strerror wants a positive one: -13 and 13 give the same text.
std::string errorText(int rc) {
    return std::strerror(rc < 0 ? -rc : rc);
}

// Reads the code from its lowest byte upwards, the order in which V4L2 packs the four characters,
// and drops the padding spaces. For example 0x20303159 holds 'Y', '1', '0', ' ' and becomes "Y10".
std::string fourcc(uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((f >> (8 * i)) & 0xFF);
        if (c != ' ') s += c;
    }
    return s;
}

// The sub-device node of a media entity, from its /sys/dev/char link.
std::string subdevPath(SystemSeam& seam, const media_entity_desc& entity) {
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u", entity.dev.major, entity.dev.minor);
    // One byte longer than the limit given to readlink, which does not terminate its result: when
    // n equals kSysfsTextMax the terminator still fits.
    char target[kSysfsTextMax + 1];
    const int n = seam.readlink(link, target, kSysfsTextMax);
    if (n < 0) return {};
    target[n] = '\0';
    const char* component = std::strrchr(target, '/');
    // The 11 characters compared include the leading slash, which is kept so that it joins
    // directly to "/dev": a link ending in "/v4l-subdev3" gives "/dev/v4l-subdev3". Any other kind
    // of node yields an empty path, as a failed readlink does.
    if (!component || std::strncmp(component, "/v4l-subdev", 11) != 0) return {};
    return std::string("/dev") + component;
}

// One check run: each step's result, and what later steps need.
class BoardChecks {
public:
    BoardChecks(SystemSeam& seam, int index, const SdkLoader& load_sdk)
        : seam_(seam), index_(index), load_sdk_(load_sdk) {}

    // The order carries the dependencies: model() sets profile_, videoNode() opens video_,
    // mediaGraph() needs both and supplies the bus text and sub-devices that i2cBus() and
    // formats() read. Whichever branch is taken, the middle three of these record two steps each
    // where two names belong to them, so an added early return must report both names. The list is
    // moved out at the end, so an object serves one run.
    std::vector<DoctorStep> run() {
        model();
        videoNode();
        mediaGraph();
        i2cBus();
        formats();
        sdks();
        return std::move(steps_);
    }

private:
    void pass(const char* name, std::string detail) {
        steps_.push_back({name, true, std::move(detail), {}});
    }
    void fail(const char* name, std::string detail, std::string advice) {
        steps_.push_back({name, false, std::move(detail), std::move(advice)});
    }
    // A skipped step is stored with ok false, so a reader of the list can tell it from a real
    // failure only by its "not checked" detail.
    void skip(const char* name, const std::string& because) {
        fail(name, "not checked: " + because, "mend the step above first");
    }

    void model() {
        const std::string text = readBoardModel(seam_);
        if (text.empty()) {
            fail("device-tree model",
                 std::string("no device-tree model (") + kDeviceTreeModelPath + ")",
                 std::string("CSI cameras need a ") + kKnownBoards +
                     " board; on a PC use a USB camera (--connect usb)");
            return;
        }
        board_ = classifyBoardModel(text);
        // Set before the UNKNOWN test, so an unrecognized board still gets its later steps
        // checked, against the row that boardProfile gives for UNKNOWN. The pointer stays null
        // only when no model text could be read.
        profile_ = &boardProfile(board_);
        if (board_ == UNKNOWN) {
            fail("device-tree model", "'" + text + "' is no board the library knows",
                 std::string("CSI cameras are supported on ") + kKnownBoards +
                     " boards; on another use a USB camera (--connect usb)");
            return;
        }
        pass("device-tree model", "'" + text + "': " + std::string(profile_->name));
    }

    void videoNode() {
        path_ = "/dev/video" + std::to_string(index_);
        const int rc = video_.open(seam_, path_.c_str());
        // Being refused access is taken as proof that the node is there, so the fault is put on
        // "permissions" and "video node" passes. video_ is not open afterwards, and the steps that
        // need it are skipped.
        if (rc == -EACCES || rc == -EPERM) {
            pass("video node", path_ + " exists");
            fail("permissions",
                 "cannot open " + path_ + " for reading and writing: " + errorText(rc),
                 "add your user to the video group (sudo usermod -aG video $USER) and log in "
                 "again");
            return;
        }
        if (rc < 0) {
            fail("video node", "cannot open " + path_ + ": " + errorText(rc),
                 "check the camera's cable and that its driver or overlay is loaded (dmesg), "
                 "then reboot; kelvora list shows the video nodes there are");
            skip("permissions", "no video node");
            return;
        }
        v4l2_capability cap{};
        if (video_.request(VIDIOC_QUERYCAP, &cap) < 0) {
            fail("video node", path_ + " answers no capability query",
                 "this is no V4L2 device: choose another --index");
            skip("permissions", "no video node");
            // Closing matters beyond releasing the node: later steps test video_.isOpen() to learn
            // whether a usable capture node was found.
            video_.close();
            return;
        }
        // `capabilities` describes the whole physical device, which may own several nodes. When
        // the driver sets V4L2_CAP_DEVICE_CAPS, `device_caps` describes just the opened node, and
        // that is what decides whether this index can capture.
        const uint32_t caps =
            cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
        if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) ||
            !(caps & V4L2_CAP_STREAMING)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", caps);
            fail("video node", path_ + " is no streaming capture node (capabilities " + hex + ")",
                 "the camera is on another node: kelvora list shows them");
            skip("permissions", "no capture node");
            video_.close();
            return;
        }
        pass("video node", path_ + ": " + reinterpret_cast<const char*>(cap.card) + " (" +
                               reinterpret_cast<const char*>(cap.driver) + ")");
        pass("permissions", path_ + " opens for reading and writing");
    }

    void mediaGraph() {
        if (!video_.isOpen() || !profile_) {
            skip("media graph and links", video_.isOpen() ? "no known board" : "no video node");
            skip("sub-devices", video_.isOpen() ? "no known board" : "no video node");
            return;
        }
        // A board without a media graph has nothing to fail here, so both steps pass, and the I2C
        // bus is taken from the video node's name instead of a sensor entity's.
        if (!profile_->hasMediaGraph()) {
            pass("media graph and links", "none on this board");
            pass("sub-devices", "none on this board");
            busFromName();
            return;
        }
        CsiMediaDevice media;
        const std::string media_path = openMedia(media);
        if (media_path.empty()) {
            fail("media graph and links", "no media device beside " + path_,
                 "the capture unit's driver registered no media graph: check the camera's "
                 "overlay and dmesg");
            skip("sub-devices", "no media graph");
            return;
        }
        std::string detail = media_path;
        const MediaLinkRule& link = profile_->link;
        // An empty source in the board's rule means there is no link to set. Otherwise the link is
        // really enabled here, not just looked up, so running the checks can change the state of
        // the pipeline.
        if (!link.source.empty()) {
            const std::string name =
                std::string(link.source) + " pad " + std::to_string(link.source_pad) + " -> " +
                std::string(link.sink) + " pad " + std::to_string(link.sink_pad);
            const uint32_t source = entityId(media, link.source);
            const uint32_t sink = entityId(media, link.sink);
            const int rc = media.enableLink(source, link.source_pad, sink, link.sink_pad);
            if (rc < 0) {
                fail("media graph and links",
                     "the link " + name + " cannot be enabled: " + errorText(rc),
                     "check the overlay names this receiver and sensor, and that no other "
                     "program holds the pipeline (media-ctl -p shows the graph)");
                skip("sub-devices", "the link is not enabled");
                return;
            }
            detail += ", link " + name + " enabled";
        }
        // The receiver needs an exact name and is tested first, so its entity cannot be taken for
        // the sensor even if its name contains the sensor word. The sensor is matched by substring
        // and the first match is kept. The callback returns true throughout, because the two can
        // turn up in either order.
        std::optional<media_entity_desc> sensor, receiver;
        walkEntities(media, kRequestAttempts, [&](const media_entity_desc& e) {
            const std::string_view n = CsiMediaDevice::nameOf(e);
            if (!profile_->receiver_entity.empty() && n == profile_->receiver_entity)
                receiver = e;
            else if (contains(n, profile_->sensor_entity) && !sensor)
                sensor = e;
            return true;
        });
        if (!sensor) {
            fail(
                "media graph and links",
                "no entity named '*" + std::string(profile_->sensor_entity) + "*' in " + media_path,
                "the camera module's driver is not bound: check the cable, the overlay and "
                "dmesg");
            skip("sub-devices", "no sensor entity");
            return;
        }
        const std::string sensor_name(CsiMediaDevice::nameOf(*sensor));
        pass("media graph and links", detail + ", sensor '" + sensor_name + "'");
        // The source text is set even when no bus is found in the name. i2cBus() can then report a
        // name without a bus number as a failure of its own, rather than as a step that was never
        // reached.
        if (!busFromEntityName(sensor_name, bus_)) bus_[0] = '\0';
        bus_source_ = "sensor entity '" + sensor_name + "'";
        subdevices(*sensor, receiver);
    }

    // Finds the media device through the video node's parent in sysfs: for node 81:0 it lists
    // /sys/dev/char/81:0/device, and an entry "media0" there becomes /dev/media0. The entries are
    // searched from the back and only the first match is tried. An empty result covers both no
    // entry and one that does not open; on success `media` is left open for the caller.
    std::string openMedia(CsiMediaDevice& media) {
        unsigned major = 0, minor = 0;
        if (video_.deviceNumbers(major, minor) < 0) return {};
        char dir[64];
        std::snprintf(dir, sizeof dir, "/sys/dev/char/%u:%u/device", major, minor);
        std::vector<std::string> entries;
        if (seam_.listDirectory(dir, entries) < 0) return {};
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->compare(0, 5, "media") != 0) continue;
            const std::string path = "/dev/" + *it;
            return media.open(seam_, path.c_str()) == 0 ? path : std::string();
        }
        return {};
    }

    static uint32_t entityId(CsiMediaDevice& media, std::string_view name) {
        // Marks a name that no entity has. mediaGraph() passes it to enableLink without a test, so
        // the step then reports whatever that call returns.
        uint32_t found = 0xFFFFFFFF;
        walkEntities(media, 1, [&](const media_entity_desc& e) {
            if (CsiMediaDevice::nameOf(e) != name) return true;
            found = e.id;
            return false;
        });
        return found;
    }

    // Opens the receiver, if one was found, and then the sensor, stopping at the first that fails
    // so that the step is reported once. The handles go into members because formats() later asks
    // the sensor's sub-device for its frame size.
    void subdevices(const media_entity_desc& sensor,
                    const std::optional<media_entity_desc>& receiver) {
        std::string detail;
        for (const auto* e : {receiver ? &*receiver : nullptr, &sensor}) {
            if (!e) continue;
            const std::string path = subdevPath(seam_, *e);
            CsiSubdevice& node = e == &sensor ? sensor_subdev_ : receiver_subdev_;
            // A missing path is turned into -ENOENT so that it shares the failure branch below,
            // where the detail says "none" instead of an errno text.
            const int rc = path.empty() ? -ENOENT : node.open(seam_, path.c_str());
            const std::string what = "'" + std::string(CsiMediaDevice::nameOf(*e)) + "'";
            if (rc < 0) {
                fail("sub-devices",
                     "cannot open the sub-device of " + what +
                         (path.empty() ? std::string(": none")
                                       : " (" + path + "): " + errorText(rc)),
                     rc == -EACCES ? "add your user to the video group and log in again"
                                   : "the sensor's driver registered no sub-device node: "
                                     "check its overlay and dmesg");
                return;
            }
            detail += (detail.empty() ? "" : ", ") + path + " " + what;
        }
        pass("sub-devices", detail);
    }

    void busFromName() {
        unsigned major = 0, minor = 0;
        std::string name;
        char file[64];
        if (video_.deviceNumbers(major, minor) == 0) {
            std::snprintf(file, sizeof file, "/sys/dev/char/%u:%u/name", major, minor);
            seam_.readFile(file, name, kSysfsTextMax);
        }
        // Keeps the first line only; with no newline, find gives npos and the whole text stays. If
        // the name could not be read it is empty, and bus_source_ then shows empty quotes.
        name = name.substr(0, name.find('\n'));
        bus_source_ = "video node name '" + name + "'";
        if (!busFromNodeName(name, profile_->node_name_word, bus_)) bus_[0] = '\0';
    }

    void i2cBus() {
        // An empty bus_source_ means mediaGraph() stopped before it had a name to look at, so this
        // is a skip. A set source with an empty bus_ is a failure in its own right.
        if (bus_source_.empty()) {
            skip("I2C bus", "no route to the camera module");
            skip("plain I2C", "no I2C bus");
            return;
        }
        if (bus_[0] == '\0') {
            fail("I2C bus", "no bus number in the " + bus_source_,
                 "the camera module's driver names no bus: check the overlay and dmesg");
            skip("plain I2C", "no I2C bus");
            return;
        }
        const int bus = lookupI2cBus(seam_, bus_);
        char file[20] = {};
        // fd is -1 both when the bus has no adapter and when its device does not open; the failure
        // text looks at `bus` again to tell the two apart.
        const int fd = bus < 0 ? -1 : openI2cDev(seam_, bus, file, sizeof file, 1);
        if (fd < 0) {
            fail("I2C bus",
                 "the " + bus_source_ + " names bus " + bus_ +
                     (bus < 0 ? std::string(", which has no I2C adapter")
                              : ", but /dev/i2c-" + std::to_string(bus) + " does not open"),
                 "enable the I2C bus of the camera connector and load i2c-dev (modprobe "
                 "i2c-dev); i2cdetect -l lists the adapters");
            skip("plain I2C", "no I2C adapter");
            return;
        }
        UniqueFd adapter(&seam_, fd);
        pass("I2C bus", std::string("bus ") + bus_ + " from the " + bus_source_ + ": " + file);
        unsigned long funcs = 0;
        const int rc = seam_.ioctl(adapter.get(), I2C_FUNCS, &funcs);
        // An adapter may offer SMBus commands alone. The I2C_FUNC_I2C bit says that it can carry
        // raw messages, which the module's commands need.
        if (rc < 0 || !(funcs & I2C_FUNC_I2C)) {
            fail("plain I2C",
                 rc < 0 ? std::string(file) + " answers no functionality query: " + errorText(rc)
                        : std::string(file) + " has no plain I2C transfers",
                 "the module's commands need plain I2C transfers: the camera is on another bus "
                 "or its adapter driver lacks them");
            return;
        }
        pass("plain I2C", std::string(file) + " has plain I2C transfers");
    }

    void formats() {
        if (!video_.isOpen() || !profile_) {
            skip("formats offered", video_.isOpen() ? "no known board" : "no video node");
            return;
        }
        std::string offered;
        bool wanted = false;
        // The driver ends the list by refusing the first index past its last format. Any error
        // counts as that end, so a refusal at index 0 reads as "no format", and the bound of 64
        // stops the loop on a driver that never refuses.
        for (uint32_t i = 0; i < 64; ++i) {
            v4l2_fmtdesc f{};
            f.index = i;
            // Formats are listed per buffer type, so the board's own type has to be asked for: a
            // multi-planar node does not list its formats under the single-planar type.
            f.type = profile_->buffer_type;
            if (video_.request(VIDIOC_ENUM_FMT, &f, 1) < 0) break;
            offered += (offered.empty() ? "" : " ") + fourcc(f.pixelformat);
            wanted = wanted || f.pixelformat == profile_->pixel_format;
        }
        const std::string want = fourcc(profile_->pixel_format);
        if (!wanted) {
            fail("formats offered",
                 path_ + " offers " + (offered.empty() ? std::string("no format") : offered) +
                     ", not " + want,
                 "the capture unit is not set up for the camera module's 12-bit output: check "
                 "the overlay");
            return;
        }
        // The size is extra information: if it cannot be read it is left out and the step still
        // passes. With a media graph it comes from the sensor's sub-device, otherwise from the
        // video node's current single-planar format.
        std::string size;
        uint32_t w = 0, h = 0;
        if (profile_->hasMediaGraph()) {
            if (sensor_subdev_.isOpen() && sensor_subdev_.getActiveFormat(w, h) == 0)
                size = ", sensor " + std::to_string(w) + " x " + std::to_string(h);
        } else {
            v4l2_format fmt{};
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (video_.request(VIDIOC_G_FMT, &fmt, 1) == 0)
                size = ", frame " + std::to_string(fmt.fmt.pix.width) + " x " +
                       std::to_string(fmt.fmt.pix.height);
        }
        pass("formats offered", offered + size);
    }

    // Depends on no earlier step, so it runs even when no camera was found. Each library adds its
    // own entry under the same name "SDKs", so step names in the list are not unique.
    void sdks() {
        for (const SdkPresence& sdk : probeSdks(load_sdk_)) {
            if (sdk.found) {
                pass("SDKs", sdk.library + " (" + sdk.purpose + ") loads");
            } else {
                fail("SDKs", sdk.library + " (" + sdk.purpose + ") not found: " + sdk.where,
                     "install it where the dynamic loader finds it (ldconfig) if you need " +
                         sdk.purpose + "; 240 x 180 CSI cameras work without it");
            }
        }
    }

    SystemSeam& seam_;
    const int index_;
    // Held by reference, like the seam, so both must outlive the run. An empty loader is passed on
    // to probeSdks, which then uses the library's own.
    const SdkLoader& load_sdk_;
    std::vector<DoctorStep> steps_;
    BoardKind board_ = UNKNOWN;
    const BoardProfile* profile_ = nullptr;
    std::string path_;
    CsiVideoNode video_;
    CsiSubdevice sensor_subdev_, receiver_subdev_;
    // Bus as text, at most 7 characters and a terminator; an empty string means that no bus is
    // known.
    char bus_[8] = {};
    std::string bus_source_;
};

}  // namespace

std::vector<DoctorStep> checkCsiBoard(SystemSeam& seam, int index, const SdkLoader& load_sdk) {
    // The checks finish inside this expression, so a loader made from the default argument is
    // still alive while the temporary object refers to it.
    return BoardChecks(seam, index, load_sdk).run();
}

}  // namespace Kelvora

namespace Kelvora {

std::vector<DoctorStep> checkBoard(int index) {
    // Kept in a local because the checks hold only a reference to the seam.
    std::shared_ptr<SystemSeam> seam = seamForNewCamera();
    return checkCsiBoard(*seam, index);
}

}  // namespace Kelvora

// Runs the full set of checks on each call, so a second call made with a larger buffer repeats
// them and may produce a report of another length.
int kelvora_check_board(int index, char* report, size_t size) {
    using namespace Kelvora;
    std::string text;
    for (const DoctorStep& s : checkBoard(index)) {
        text += s.name + "\t" + (s.ok ? "ok" : "FAILED") + "\t" + s.detail + "\t" + s.advice + "\n";
    }
    // A null buffer or a zero size just measures. Otherwise one byte is kept for the terminator:
    // with a 500-byte report and size 100, 99 bytes are copied, report[99] ends the string and 500
    // is returned. The terminator is not counted, so a full copy needs 501 bytes.
    if (report && size > 0) {
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(report, text.data(), n);
        report[n] = '\0';
    }
    return static_cast<int>(text.size());
}
