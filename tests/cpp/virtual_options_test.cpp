// Test labels: virtual_camera
// The KELVORA_VIRTUAL_CAMERA grammar, and what a camera sees for each value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/board.hpp"
#include "platform/system_seam.hpp"
#include "platform/virtual_selection.hpp"
#include "support/diagnostics_capture.hpp"
#include "virtual/board/virtual_board.hpp"
#include "virtual/board/virtual_options.hpp"

namespace Kelvora::Virtual {
namespace {

// A row holds a text and what parsing it must give. A refused row has its message checked against
// error_part, an accepted one has the fields from board to noise compared. A depth of 0 means that
// the text names none, which stays distinct because depth=0 itself is refused.
struct OptionCase {
    const char* text;
    bool accepted;
    BoardFamily board;
    SensorKind sensor;
    double depth_mm;
    int fps;
    double noise;
    const char* error_part;  // part of the message for a refused text
};

// A key left out must give the default: hqvga, 30 frames per second, no noise. The fps limits are
// held from both sides, with 100 accepted and 0 and 101 refused. Board names are case-sensitive,
// while spaces round a key and its value and a trailing comma are let through.
const OptionCase kCases[] = {
    {"jetson-nano", true, BoardFamily::JetsonNano, SensorKind::Hqvga, 0, 30, 0, ""},
    {"jetson", true, BoardFamily::Jetson, SensorKind::Hqvga, 0, 30, 0, ""},
    {"raspberry-pi", true, BoardFamily::RaspberryPi, SensorKind::Hqvga, 0, 30, 0, ""},
    {"raspberry-pi-5,sensor=vga,depth=2000", true, BoardFamily::RaspberryPi5, SensorKind::Vga, 2000,
     30, 0, ""},
    {"radxa-rock,fps=15,noise=2.5", true, BoardFamily::RadxaRock, SensorKind::Hqvga, 0, 15, 2.5,
     ""},
    {"pc, depth = 1500.5 ,", true, BoardFamily::Pc, SensorKind::Hqvga, 1500.5, 30, 0, ""},
    {"raspberry-pi,fps=100", true, BoardFamily::RaspberryPi, SensorKind::Hqvga, 0, 100, 0, ""},
    {"", false, {}, {}, 0, 0, 0, "unknown board ''"},
    {"beaglebone", false, {}, {}, 0, 0, 0, "unknown board 'beaglebone'"},
    {"Jetson", false, {}, {}, 0, 0, 0, "unknown board"},
    {"pc,sensor=qvga", false, {}, {}, 0, 0, 0, "sensor must be hqvga or vga"},
    {"pc,depth=-5", false, {}, {}, 0, 0, 0, "depth must be"},
    {"pc,depth=0", false, {}, {}, 0, 0, 0, "depth must be"},
    {"pc,depth=12mm", false, {}, {}, 0, 0, 0, "depth must be"},
    {"pc,depth=nan", false, {}, {}, 0, 0, 0, "depth must be"},
    {"pc,fps=0", false, {}, {}, 0, 0, 0, "fps must be"},
    {"pc,fps=101", false, {}, {}, 0, 0, 0, "fps must be"},
    {"pc,fps=29.97", false, {}, {}, 0, 0, 0, "fps must be"},
    {"pc,fps=99999999999999999999", false, {}, {}, 0, 0, 0, "fps must be"},
    {"pc,noise=-1", false, {}, {}, 0, 0, 0, "noise must be"},
    // Plain decimal numbers only: no hexadecimal, exponent or sign.
    {"pc,depth=0x5DC", false, {}, {}, 0, 0, 0, "depth must be"},
    {"pc,depth=1.5e3", false, {}, {}, 0, 0, 0, "depth must be"},
    {"pc,depth=+1500", false, {}, {}, 0, 0, 0, "depth must be"},
    {"pc,fps=+15", false, {}, {}, 0, 0, 0, "fps must be"},
    {"pc,fps=1.0", false, {}, {}, 0, 0, 0, "fps must be"},
    {"pc,noise=inf", false, {}, {}, 0, 0, 0, "noise must be"},
    // A quoted value never breaks the one-line message.
    {"pc,fps=1\n5", false, {}, {}, 0, 0, 0, "not '1?5'"},
    {"pc,depth=.5", true, BoardFamily::Pc, SensorKind::Hqvga, 0.5, 30, 0, ""},
    {"pc,depth", false, {}, {}, 0, 0, 0, "is not key=value"},
    {"pc,colour=red", false, {}, {}, 0, 0, 0, "unknown key 'colour'"},
};

TEST(VirtualOptions, ParsesTheGrammarAndRefusesMalformedValues) {
    for (const OptionCase& c : kCases) {
        // Fresh for each row, so a value set by one text cannot pass for the result of the next.
        VirtualBoardOptions o;
        std::string error;
        const bool ok = parseVirtualBoardOptions(c.text, &o, &error);
        ASSERT_EQ(ok, c.accepted) << "'" << c.text << "': " << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos)
                << "'" << c.text << "' gave: " << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(o.board, c.board) << c.text;
        EXPECT_EQ(o.sensor, c.sensor) << c.text;
        // Exact comparison of doubles works because the values in the table, such as 1500.5 and
        // 2.5, have exact binary forms.
        EXPECT_EQ(o.scene.depth_mm, c.depth_mm) << c.text;
        EXPECT_EQ(o.fps, c.fps) << c.text;
        EXPECT_EQ(o.scene.noise_counts, c.noise) << c.text;
    }
}

TEST(VirtualOptions, PacingAndJitter) {
    struct Case {
        const char* text;
        bool accepted;
        FramePacing pacing;
        int jitter_us;
    };
    // Burst without jitter is the default. Jitter takes whole numbers up to and including 100000:
    // that value passes and 100001 is refused.
    const Case cases[] = {
        {"pc", true, FramePacing::Burst, 0},
        {"raspberry-pi,pacing=even,fps=60", true, FramePacing::Even, 0},
        {"raspberry-pi,pacing=burst,jitter=300", true, FramePacing::Burst, 300},
        {"raspberry-pi,jitter=100000", true, FramePacing::Burst, 100000},
        {"raspberry-pi,jitter=100001", false, {}, 0},
        {"raspberry-pi,jitter=-1", false, {}, 0},
        {"raspberry-pi,jitter=0.5", false, {}, 0},
        {"raspberry-pi,pacing=steady", false, {}, 0},
    };
    for (const Case& c : cases) {
        VirtualBoardOptions o;
        std::string error;
        ASSERT_EQ(parseVirtualBoardOptions(c.text, &o, &error), c.accepted)
            << c.text << ": " << error;
        if (!c.accepted) {
            // The expected message follows from the key in the text: jitter=-1 must name jitter,
            // and pacing=steady, which has no jitter in it, must name pacing.
            EXPECT_NE(error.find(std::string(c.text).find("jitter") != std::string::npos
                                     ? "jitter must be"
                                     : "pacing must be"),
                      std::string::npos)
                << error;
            continue;
        }
        EXPECT_EQ(o.pacing, c.pacing) << c.text;
        EXPECT_EQ(o.jitter_us, c.jitter_us) << c.text;
    }
}

// Sets the variable for one scope, or removes it when given null, and removes it at the end of the
// scope without putting back an earlier value. The environment belongs to the whole process, so
// objects of this type must not overlap: the end of an inner one would also remove the outer one's
// value.
class EnvironmentVariable {
public:
    explicit EnvironmentVariable(const char* value) {
        if (value)
            setenv("KELVORA_VIRTUAL_CAMERA", value, 1);
        else
            unsetenv("KELVORA_VIRTUAL_CAMERA");
    }
    ~EnvironmentVariable() { unsetenv("KELVORA_VIRTUAL_CAMERA"); }
};

TEST(VirtualOptions, EnvironmentSelectsABoardPerCall) {
    {
        // Null removes a value the test may have been started with, which would otherwise select a
        // board here.
        EnvironmentVariable v(nullptr);
        EXPECT_FALSE(virtualCameraRequested());
        EXPECT_EQ(virtualSeamFromEnvironment(), nullptr);
    }
    {
        EnvironmentVariable v("raspberry-pi-5,depth=1500");
        EXPECT_TRUE(virtualCameraRequested());
        // Both boards are held at once, so different pointers prove different objects rather than
        // a reused address.
        auto a = virtualSeamFromEnvironment(), b = virtualSeamFromEnvironment();
        ASSERT_NE(a, nullptr);
        EXPECT_NE(a, b) << "every camera gets a board of its own";
        EXPECT_EQ(detectBoard(*a), RASPBERRY_PI_5);
    }
}

TEST(VirtualOptions, RefusedTextGivesOneLineAndAMachineWithoutCameras) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    EnvironmentVariable v("raspberry-pi,fps=fast");
    // Drops anything captured so far, so that the comparison below sees the output of the one call
    // that follows.
    diagnostics.clear();
    auto seam = virtualSeamFromEnvironment();
    const std::string err = diagnostics.take();
    EXPECT_EQ(err,
              "KELVORA_VIRTUAL_CAMERA=raspberry-pi,fps=fast refused: fps must be a whole number "
              "from 1 to 100, not 'fast'\n");
    ASSERT_NE(seam, nullptr) << "the real machine must not be reached";
    // UNKNOWN alone proves little, as the pc board is detected as UNKNOWN too; the failed open and
    // the missing I2C folder show that no camera is there.
    EXPECT_EQ(detectBoard(*seam), UNKNOWN);
    // 2 is the value of O_RDWR on Linux.
    EXPECT_EQ(seam->open("/dev/video0", 2), -ENOENT);
    std::vector<std::string> names;
    EXPECT_EQ(seam->listDirectory("/sys/class/i2c-dev", names), -ENOENT);
}

}  // namespace
}  // namespace Kelvora::Virtual
