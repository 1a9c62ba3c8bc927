// The board checks of `kelvora doctor` on the virtual boards: every step
// passes on a healthy board, and each injected fault fails the step where
// it lies, with what is wrong and what to do.
#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <linux/media.h>

#include <functional>
#include <string>

#include "doctor/csi_doctor.hpp"
#include "support/virtual_board_fixture.hpp"

namespace Kelvora {
namespace {

// An SDK probe that finds every library and never writes a reason, so a test that passes it sees
// failures only from the board's own steps.
bool allSdks(const char*, std::string*) {
    return true;
}

// The separators matter beyond the failure messages: the healthy-board test searches this text for
// "formats offered: ok: Y12", a match that spans name, status and the start of the detail.
std::string describe(const std::vector<DoctorStep>& steps) {
    std::string s;
    for (const DoctorStep& d : steps)
        s += d.name + (d.ok ? ": ok: " : ": FAILED: ") + d.detail + "\n";
    return s;
}

// The result points into the caller's vector, so that vector must stay alive while it is used.
// Null means that no step failed.
const DoctorStep* firstFailure(const std::vector<DoctorStep>& steps) {
    for (const DoctorStep& s : steps)
        if (!s.ok) return &s;
    return nullptr;
}

TEST(CsiDoctor, EveryStepPassesOnEveryHealthyBoard) {
    for (const char* board : Testing::kCameraBoards) {
        auto b = Testing::virtualBoard(board);
        const auto steps = checkCsiBoard(*b, 0, allSdks);
        EXPECT_EQ(firstFailure(steps), nullptr) << board << "\n" << describe(steps);
        // The same ten steps are counted as newlines in the report test below, so adding or
        // dropping a step changes both places.
        EXPECT_EQ(steps.size(), 10u) << describe(steps);
        EXPECT_NE(describe(steps).find("formats offered: ok: Y12"), std::string::npos)
            << describe(steps);
        EXPECT_EQ(b->openDescriptors(), 0u) << board << ": the checks leave nothing open";
    }
}

// One fault: the board to build, the change made to it before the checks run, and the first
// failure expected from it.
struct FaultCase {
    const char* board;
    std::function<void(Virtual::VirtualBoard&)> inject;
    const char* step;    // the first step that fails
    const char* detail;  // part of what it says
};

TEST(CsiDoctor, EachInjectedFaultFailsItsStep) {
    const FaultCase cases[] = {
        {"raspberry-pi", [](Virtual::VirtualBoard& b) { b.removeVideoDevice(); }, "video node",
         "cannot open /dev/video0"},
        {"jetson", [](Virtual::VirtualBoard& b) { b.failCall(Virtual::SeamCall::Open, 1, EACCES); },
         "permissions", "Permission denied"},
        {"raspberry-pi-5",
         [](Virtual::VirtualBoard& b) {
             // Passing the request code ties the error to the link setup. The steps before this
             // one have to pass, or a different step would be the first failure.
             b.failCall(Virtual::SeamCall::Ioctl, 1, EINVAL, MEDIA_IOC_SETUP_LINK);
         },
         "media graph and links",
         "the link csi2 pad 4 -> rp1-cfe-csi2_ch0 pad 0 cannot be enabled"},
        {"jetson",
         [](Virtual::VirtualBoard& b) {
             // The number before the dash in "99-000c" is the bus the check is expected to report,
             // and this board has no /dev/i2c-99 that opens.
             b.addFile("/sys/devices/platform/capture-vi/video4linux/video0/name",
                       "vi-output, kelvora-quadrinet 99-000c\n");
         },
         "I2C bus", "names bus 99, but /dev/i2c-99 does not open"},
        {"radxa-rock",
         [](Virtual::VirtualBoard& b) { b.failCall(Virtual::SeamCall::Ioctl, 1, EIO, I2C_FUNCS); },
         "plain I2C", "answers no functionality query"},
        {"pc", [](Virtual::VirtualBoard&) {}, "device-tree model", "no device-tree model"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.board) + ", " + c.step);
        auto b = Testing::virtualBoard(c.board);
        c.inject(*b);
        const auto steps = checkCsiBoard(*b, 0, allSdks);
        // Only the first failing step is compared, so a fault may make later steps fail too
        // without upsetting the test.
        const DoctorStep* failed = firstFailure(steps);
        ASSERT_NE(failed, nullptr) << describe(steps);
        EXPECT_EQ(failed->name, c.step) << describe(steps);
        EXPECT_NE(failed->detail.find(c.detail), std::string::npos) << failed->detail;
        EXPECT_FALSE(failed->advice.empty());
    }
}

TEST(CsiDoctor, AMissingSdkIsNamed) {
    auto b = Testing::virtualBoard("raspberry-pi");
    // The probe writes a reason even for a library it finds. Only the return value decides, and it
    // is false for libsi4c alone, so the step has one library to name.
    const auto steps = checkCsiBoard(*b, 0, [](const char* name, std::string* why) {
        *why = "cannot open shared object file";
        return std::string(name) != "libsi4c";
    });
    const DoctorStep* failed = firstFailure(steps);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->name, "SDKs");
    EXPECT_NE(failed->detail.find("libsi4c (640 x 480 depth) not found"), std::string::npos)
        << failed->detail;
}

TEST(CsiDoctor, TheReportForOtherLanguagesIsOneLinePerStepAndCutSafely) {
    // The C entry point takes no board object, so the virtual board is chosen through the
    // environment. It is unset again below so that later tests in this process do not inherit it.
    setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5", 1);
    char small[16];
    // The return value is the length of the whole report without its terminator, even though only
    // 15 characters and the terminator fit in 16 bytes.
    const int whole = kelvora_check_board(0, small, sizeof small);
    // One byte more than the reported length leaves room for the terminator. The resize further
    // down drops it again, so the searches see only text.
    std::string report(static_cast<size_t>(whole) + 1, '\0');
    EXPECT_EQ(kelvora_check_board(0, report.data(), report.size()), whole);
    unsetenv("KELVORA_VIRTUAL_CAMERA");
    EXPECT_EQ(std::string(small), report.substr(0, 15));
    report.resize(static_cast<size_t>(whole));
    EXPECT_EQ(report.rfind("device-tree model\tok\t", 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 10) << report;
}

// What `kelvora list` and `info` show: the class folder's nodes in number
// order (sysfs lists them unsorted), which of them is a camera module by the
// board table's names, and each SDK with where it loads from or why not.
TEST(SystemListing, ReadsTheBoardThroughTheSeam) {
    auto b = Testing::virtualBoard("raspberry-pi-5");
    // Nodes of another driver, listed after the board's own and out of order.
    b->addFile("/sys/devices/platform/usb/video4linux/video10/name", "UVC Camera\n");
    b->addSymlink("/sys/class/video4linux/video10",
                  "../../devices/platform/usb/video4linux/video10");
    // This link's target has no name file. The node must still be listed, with an empty name.
    b->addSymlink("/sys/class/video4linux/video2", "../../devices/platform/none/video2");
    // A name without a number after "video" must be left out of the listing.
    b->addSymlink("/sys/class/video4linux/videoX", "../../devices/platform/none/videoX");
    const SystemListing listing = listSystem(*b, [](const char* name, std::string* why) {
        *why = "cannot open shared object file";
        return std::string(name) != "libsi4c";
    });
    EXPECT_EQ(listing.board_model.rfind("Raspberry Pi 5", 0), 0u) << listing.board_model;
    std::string nodes;
    for (const DeviceNode& n : listing.video_nodes)
        nodes += n.path + "=" + n.name + (n.camera_module ? "*" : "") + ";";
    // The order is numeric, 0, 2, 10, where sorting as text would put video10 before video2. No
    // entry carries a star: the capture node is not the camera module, the sensor sub-device
    // checked next is.
    EXPECT_EQ(nodes, "/dev/video0=rp1-cfe-csi2_ch0;/dev/video2=;/dev/video10=UVC Camera;");
    std::string sensors;
    for (const DeviceNode& n : listing.subdevices)
        if (n.camera_module) sensors += n.path + "=" + n.name + ";";
    EXPECT_EQ(sensors, "/dev/v4l-subdev1=kelvora-quadrinet 4-000c;");
    ASSERT_EQ(listing.sdks.size(), 2u);
    EXPECT_TRUE(listing.sdks[0].found && listing.sdks[0].usb);
    EXPECT_FALSE(listing.sdks[1].found || listing.sdks[1].usb);
    EXPECT_EQ(listing.sdks[1].library, "libsi4c");
    // For a library that was not found, this field carries the probe's reason instead of a
    // location.
    EXPECT_EQ(listing.sdks[1].where, "cannot open shared object file");
}

TEST(SystemListing, AMachineWithoutDeviceTreeOrVideoClassListsNothing) {
    auto b = Testing::virtualBoard("pc");
    // With the class folder gone there is nothing to enumerate, which must give empty lists and
    // not an error. The SDK entries do not depend on the board, so both remain.
    b->removePath("/sys/class/video4linux");
    const SystemListing listing = listSystem(*b, allSdks);
    EXPECT_EQ(listing.board_model, "");
    EXPECT_TRUE(listing.video_nodes.empty() && listing.subdevices.empty());
    EXPECT_EQ(listing.sdks.size(), 2u);
}

}  // namespace
}  // namespace Kelvora
