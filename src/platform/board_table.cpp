// The board table: what each board family changes, one row per family, and
// the rules that recognise a family from its device-tree model. A new board
// is a row here (and its model rule); the code that reads the rows is in
// board.cpp and the CSI transport.
#include <linux/videodev2.h>

#include <iterator>

#include "platform/board.hpp"

// Older kernel headers lack the packed 12-bit grey format.
#ifndef V4L2_PIX_FMT_Y12P
#define V4L2_PIX_FMT_Y12P v4l2_fourcc('Y', '1', '2', 'P')
#endif

namespace Kelvora::board_table {

namespace {

constexpr uint32_t kSingle = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kMulti = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

// clang-format off
constexpr BoardProfile kRows[] = {
    // kind, name, route, node-name word, receiver entity, sensor entity,
    // link, buffer type, pixel format, layout, sample shift
    {UNKNOWN, "unknown", CsiRoute::None, {}, {}, {}, {},
     kSingle, V4L2_PIX_FMT_Y12, FrameLayout::PlainCopy, 0},
    {JETSON_NANO, "Jetson Nano/TX1", CsiRoute::VideoNodeName, "kelvora", {}, {}, {},
     kSingle, V4L2_PIX_FMT_Y12, FrameLayout::PlainCopy, 0},
    // The capture path delivers the 12-bit samples four bits higher.
    {JETSON, "Jetson", CsiRoute::VideoNodeName, "kelvora", {}, {}, {},
     kSingle, V4L2_PIX_FMT_Y12, FrameLayout::Blocks960, 4},
    {RASPBERRY_PI, "Raspberry Pi", CsiRoute::MediaGraph, {}, {}, "kelvora-quadrinet", {},
     kSingle, V4L2_PIX_FMT_Y12, FrameLayout::PlainCopy, 0},
    // The receiver's fifth pad feeds the first capture channel only once the
    // link is enabled.
    {RASPBERRY_PI_5, "Raspberry Pi 5", CsiRoute::MediaGraph, {}, "csi2", "kelvora-quadrinet",
     {"csi2", 4, "rp1-cfe-csi2_ch0", 0},
     kSingle, V4L2_PIX_FMT_Y12P, FrameLayout::Unpack12, 0},
    // The sensor entity (with a module prefix such as "m00_b_") is found by
    // "quadrinet" alone; the node is multi-planar only.
    {RADXA_ROCK, "Radxa ROCK", CsiRoute::MediaGraph, {}, "rockchip-csi2-dphy1", "quadrinet", {},
     kMulti, V4L2_PIX_FMT_Y12, FrameLayout::PlainCopy, 0},
};

// In this order, the first rule that matches names the family. Order matters
// across families: "Xavier" wins over "Nano" among the Jetsons, and "Nano"
// over the Jetson default.
constexpr ModelRule kModelRules[] = {
    {"Jetson", "Xavier", JETSON},
    {"Jetson", "TX1", JETSON_NANO},
    {"Jetson", "Nano", JETSON_NANO},
    {"Jetson", {}, JETSON},
    {" Orin", {}, JETSON},
    {"Raspberry", "Pi 5", RASPBERRY_PI_5},
    {"Raspberry", {}, RASPBERRY_PI},
    {"Radxa ROCK", {}, RADXA_ROCK},
};
// clang-format on

static_assert(kRows[0].kind == UNKNOWN, "the first row is the fallback");

}  // namespace

Rows<BoardProfile> rows() {
    return {std::begin(kRows), std::end(kRows)};
}
Rows<ModelRule> modelRules() {
    return {std::begin(kModelRules), std::end(kModelRules)};
}

}  // namespace Kelvora::board_table
