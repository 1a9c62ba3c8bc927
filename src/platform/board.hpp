// Board family of the machine, recognised from the device-tree model, and
// what each family changes in the CSI transport and the 240 x 180 model: one
// row per family in the board table (board_table.cpp), read by discovery,
// format set-up, the converter choice and the sample shift.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

enum BoardKind : int32_t {
    UNKNOWN = 0,         // no device-tree model, or one no rule recognises (a PC)
    JETSON_NANO = 2,     // Jetson whose model names TX1 or Nano
    JETSON = 3,          // every other Jetson (Xavier, Orin, ...)
    RASPBERRY_PI = 5,    // Raspberry Pi other than the Pi 5
    RASPBERRY_PI_5 = 6,  // Raspberry Pi 5
    RADXA_ROCK = 7,      // Radxa ROCK
};

// How CSI discovery finds the module's sub-devices and I2C bus.
enum class CsiRoute : uint8_t {
    None,           // no route: the bus name stays empty and the open fails
    VideoNodeName,  // the bus follows a word in the video node's sysfs name
    MediaGraph,     // walk the media graph; the bus follows the sensor entity's name
};

// How one mapped V4L2 buffer becomes one frame of 16-bit samples (the
// routines are in src/sensor/csi_converters.*).
enum class FrameLayout : uint8_t {
    PlainCopy,  // 16-bit samples as they are
    Blocks960,  // 960-byte blocks of two rows with their 32-byte ends moved
    Unpack12,   // packed 12-bit rows, padded to 16 bytes
};

// A link the transport enables before streaming: source entity and pad to
// sink entity and pad, entities by exact name.
struct MediaLinkRule {
    std::string_view source;  // empty: no link to enable
    uint16_t source_pad = 0;
    std::string_view sink;
    uint16_t sink_pad = 0;
};

// One board family.
struct BoardProfile {
    BoardKind kind;
    std::string_view name;  // for messages and documents
    CsiRoute route;
    // VideoNodeName: the word in the node's sysfs name after which, past a
    // space, the bus number stands.
    std::string_view node_name_word;
    // MediaGraph: the entity whose sub-device is kept beside the sensor's
    // (exact name; empty for none), the text the sensor entity's name
    // contains, and the link enabled before the walk.
    std::string_view receiver_entity;
    std::string_view sensor_entity;
    MediaLinkRule link;
    // The video node's buffer type (V4L2_BUF_TYPE_*), whatever both
    // capabilities the node reports, and the pixel format asked for.
    uint32_t buffer_type;
    uint32_t pixel_format;
    FrameLayout layout;
    // Right shift of every captured sample before the 240 x 180 model
    // decodes it: the capture path of some boards delivers them higher.
    uint8_t sample_shift;

    // Format and frame size live on the sensor's sub-device, not the node.
    bool hasMediaGraph() const { return route == CsiRoute::MediaGraph; }
};

// The row of `board`; a value no row names gets the UNKNOWN row.
const BoardProfile& boardProfile(BoardKind board);

class SystemSeam;

// Classifies a device-tree model text (already cut to what the model file
// yields: at most 99 characters, up to the first NUL).
BoardKind classifyBoardModel(std::string_view model);

// Where the device tree names the board.
inline constexpr const char* kDeviceTreeModelPath = "/sys/firmware/devicetree/base/model";

// The device-tree model read through the seam: one line of at most 99
// characters, up to the first NUL (the device tree stores it
// NUL-terminated). Empty when the machine has none or it cannot be read.
std::string readBoardModel(SystemSeam& seam);

// Reads the device-tree model through the seam and classifies it. Never
// fails: an absent or unreadable model gives UNKNOWN.
BoardKind detectBoard(SystemSeam& seam);

namespace board_table {
// A model rule: a model containing `word` (and `also`, when given) is `kind`.
struct ModelRule {
    std::string_view word;
    std::string_view also;
    BoardKind kind;
};
// A table's rows, for a range-for.
template <typename Row>
struct Rows {
    const Row* first;
    const Row* last;
    const Row* begin() const { return first; }
    const Row* end() const { return last; }
};
// The rows and the model rules, for code that walks them.
Rows<BoardProfile> rows();
Rows<ModelRule> modelRules();
}  // namespace board_table

}  // namespace Kelvora
