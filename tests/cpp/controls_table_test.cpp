// Test labels: virtual_camera
// docs/controls.md is the description of every control users read; this test
// reads its table of answers and walks it against the virtual camera on every
// board and over USB, so the document and the camera cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "device/sensor_modes.hpp"
#include "support/usb_standin_fixture.hpp"
#include "support/virtual_board_fixture.hpp"

namespace Kelvora {
namespace {

using Testing::ConfigFolder;
using Testing::ScopedVirtualCamera;

// One row of the table: set `control` to `set` on a fresh camera, expect
// `answer`, then a read of `reads` with status `read_status` ("—": no value).
struct Row {
    int line;
    std::string control, sensor, connection, set;
    int answer;
    std::string reads;
    int read_status;
};

const std::map<std::string, CameraCtrl> kControls = {
    {"RANGE", CameraCtrl::RANGE},
    {"FMT_WIDTH", CameraCtrl::FMT_WIDTH},
    {"FMT_HEIGHT", CameraCtrl::FMT_HEIGHT},
    {"MODE", CameraCtrl::MODE},
    {"FRAME_MODE", CameraCtrl::FRAME_MODE},
    {"EXPOSURE", CameraCtrl::EXPOSURE},
    {"FRAME_RATE", CameraCtrl::FRAME_RATE},
    {"SKIP_FRAME", CameraCtrl::SKIP_FRAME},
    {"SKIP_FRAME_LOOP", CameraCtrl::SKIP_FRAME_LOOP},
    {"AUTO_FRAME_RATE", CameraCtrl::AUTO_FRAME_RATE},
    {"CONFIG_DIR_EXT", CameraCtrl::CONFIG_DIR_EXT},
};

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" `");
    const size_t b = s.find_last_not_of(" `");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 1;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
        out.push_back(trim(line.substr(at, bar - at)));
    return out;
}

std::string readSourceFile(const std::string& name) {
    std::ifstream file(KELVORA_SOURCE_DIR "/" + name);
    EXPECT_TRUE(file) << name << " not found";
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The rows of the table whose header starts "| Control | Sensor | Connection".
std::vector<Row> readTable() {
    std::istringstream doc(readSourceFile("docs/controls.md"));
    std::vector<Row> rows;
    bool in_table = false;
    const std::regex reads(R"(^(.*) \((-?\d+)\)$)");
    std::string line;
    for (int number = 1; std::getline(doc, line); ++number) {
        if (line.rfind("| Control | Sensor | Connection |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("|---", 0) == 0) continue;
        if (line.rfind("|", 0) != 0) {
            in_table = false;
            continue;
        }
        const std::vector<std::string> c = cells(line);
        std::smatch m;
        if (c.size() != 7 || !std::regex_match(c[5], m, reads)) {
            ADD_FAILURE() << "docs/controls.md:" << number << ": row not in the table's form";
            continue;
        }
        rows.push_back(
            Row{number, c[0], c[1], c[2], c[3], std::stoi(c[4]), m[1].str(), std::stoi(m[2])});
    }
    EXPECT_FALSE(rows.empty()) << "no rows in docs/controls.md";
    return rows;
}

// A camera the table describes: a sensor on a board (CSI) or over USB.
struct CameraUnderTest {
    std::string board;  // "usb" for the USB connection
    bool vga;
    std::string name() const { return board + (vga ? " 640 x 480" : " 240 x 180"); }
};

bool connectionMatches(const std::string& connection, const std::string& board) {
    const bool usb = board == "usb";
    const bool jetson = board.rfind("jetson", 0) == 0;
    const bool node_controls = board.find(",controls=node") != std::string::npos;
    if (connection == "any") return true;
    if (connection == "USB") return usb;
    if (connection == "CSI") return !usb;
    if (connection == "CSI, Jetson") return jetson && !node_controls;
    if (connection == "CSI, Jetson, node controls") return jetson && node_controls;
    if (connection == "CSI, sensor sub-device") return !usb && !jetson;
    ADD_FAILURE() << "unknown connection '" << connection << "'";
    return false;
}

bool sensorMatches(const std::string& sensor, bool vga) {
    if (sensor == "any") return true;
    if (sensor == "640 x 480") return vga;
    if (sensor == "240 x 180") return !vga;
    ADD_FAILURE() << "unknown sensor '" << sensor << "'";
    return false;
}

std::string unquoted(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

// Sets and reads one row's control; a row that changed the setting puts the
// value read before it back, so every row sees a freshly opened camera.
void walkRow(KelvoraTOFCamera& camera, const Row& row) {
    SCOPED_TRACE(testing::Message()
                 << "docs/controls.md:" << row.line << " " << row.control << " set to " << row.set);
    const CameraCtrl ctrl = kControls.at(row.control);
    if (ctrl == CameraCtrl::CONFIG_DIR_EXT) {
        const std::string text = unquoted(row.set);
        EXPECT_EQ(static_cast<int>(camera.setControlExt(ctrl, text.c_str())), row.answer);
        const char* got = nullptr;
        EXPECT_EQ(static_cast<int>(camera.getControlExt(ctrl, &got)), row.read_status);
        if (row.reads != "—") {
            EXPECT_STREQ(got, unquoted(row.reads).c_str());
        }
        return;
    }
    int before = 0;
    const bool restorable = camera.getControl(ctrl, &before) == KelvoraSuccess;
    const int answer = camera.setControl(ctrl, std::stoi(row.set));
    EXPECT_EQ(answer, row.answer);
    const int untouched = -98765;
    int value = untouched;
    EXPECT_EQ(static_cast<int>(camera.getControl(ctrl, &value)), row.read_status);
    if (row.reads == "—") {
        EXPECT_EQ(value, untouched) << "no value may be written";
    } else {
        EXPECT_EQ(value, std::stoi(row.reads));
    }
    // The restore may be refused where the table says so (a range of 4000 on
    // a Jetson); the rows after it then fail if the state leaked into them.
    if (answer == KelvoraSuccess && restorable) camera.setControl(ctrl, before);
}

// The highest frame rates the documents quote are those of the sensor-mode
// table.
TEST(ControlsTable, QuotedHighestRatesAreTheSensorModeTables) {
    const std::string doc = readSourceFile("docs/controls.md");
    const std::string guide = readSourceFile("docs/python.md");
    for (const SensorModes::VgaMode& m : SensorModes::kVgaModes) {
        const std::string size = std::to_string(m.width) + " x " + std::to_string(m.height);
        const std::string single = std::to_string(m.single_frequency.highest_fps);
        const std::string dual = std::to_string(m.dual_frequency.highest_fps);
        EXPECT_NE(doc.find(single + " / " + dual + " (" + size), std::string::npos) << size;
        EXPECT_NE(guide.find(single + " or " + dual + " at " + size), std::string::npos) << size;
    }
    EXPECT_NE(doc.find("checks 1 to " + std::to_string(SensorModes::kHqvgaHighestFps)),
              std::string::npos);
}

TEST(ControlsTable, EveryRowIsWhatTheCameraAnswersOnEveryBoard) {
    const std::vector<Row> rows = readTable();
    for (const Row& row : rows) {
        EXPECT_TRUE(kControls.count(row.control)) << "line " << row.line << ": " << row.control;
    }

    std::vector<CameraUnderTest> setups;
    for (bool vga : {false, true}) {
        for (const char* board : Testing::kCameraBoards)
            setups.push_back(CameraUnderTest{board, vga});
        // A Jetson whose capture node offers the module's controls.
        setups.push_back(CameraUnderTest{"jetson,controls=node", vga});
        setups.push_back(CameraUnderTest{"usb", vga});
    }

    ConfigFolder folder;
    std::set<int> walked;
    for (const CameraUnderTest& setup : setups) {
        SCOPED_TRACE(setup.name());
        const bool usb = setup.board == "usb";
        ScopedVirtualCamera virtual_camera(
            (usb ? std::string("pc") : setup.board + (setup.vga ? ",sensor=vga" : "")).c_str());
        KelvoraTOFCamera camera;
        if (usb && setup.vga) {
            // A 640 x 480 USB camera delivering raw captures of its own.
            const std::string config = folder.write("width=640\nheight=2405\nbits=12\n");
            ASSERT_EQ(camera.openWithFile(config.c_str(), 0), KelvoraSuccess);
        } else {
            ASSERT_EQ(camera.open(usb ? Connection::USB : Connection::CSI, 0), KelvoraSuccess);
        }
        ASSERT_EQ(camera.getCameraInfo().device_type, setup.vga ? VGA : HQVGA);

        std::set<std::string> described;
        for (const Row& row : rows) {
            if (!kControls.count(row.control) || !sensorMatches(row.sensor, setup.vga) ||
                !connectionMatches(row.connection, setup.board))
                continue;
            walkRow(camera, row);
            walked.insert(row.line);
            described.insert(row.control);
        }
        for (const auto& [name, ctrl] : kControls)
            EXPECT_TRUE(described.count(name)) << name << " has no row for this camera";
        EXPECT_EQ(camera.close(), KelvoraSuccess);
    }
    for (const Row& row : rows)
        EXPECT_TRUE(walked.count(row.line)) << "docs/controls.md:" << row.line << " fits no camera";
}

}  // namespace
}  // namespace Kelvora
