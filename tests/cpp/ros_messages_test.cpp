// ROS 2 messages of frames: the exact CDR of a small image, REP 118's
// depth conventions, and points that lie on their pixels' rays at the
// measured distance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "KelvoraRos2.hpp"

namespace Kelvora {
namespace Ros2 {
namespace {

// NaN compares unequal even to itself, so the tests look for it with std::isnan.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RosMessages, ImageIsPlainLittleEndianCdrWithItsPadding) {
    const float depth[2] = {1234.5f, -1.0f};
    std::vector<uint8_t> out;
    ASSERT_TRUE(
        serializeDepthImage(out, Header{{1, 2}, "f"}, depth, 2, 1, DepthEncoding::Millimetres16U));
    // Alignment counts from the end of the 4-byte CDR header. The frame id ends at offset 14 and
    // takes two bytes of padding so that height starts at 16; is_bigendian sits at 34 and one byte
    // of padding brings step to 36. String lengths include the final zero.
    const std::vector<uint8_t> expected = {
        0x00, 0x01, 0x00, 0x00,                                  // CDR_LE
        1,    0,    0,    0,    2,    0,    0,    0,             // stamp
        2,    0,    0,    0,    'f',  0,    0,    0,             // frame_id, padding
        1,    0,    0,    0,    2,    0,    0,    0,             // height, width
        6,    0,    0,    0,    '1',  '6',  'U',  'C',  '1', 0,  // encoding
        0,    0,                                                 // is_bigendian, padding
        4,    0,    0,    0,                                     // step
        4,    0,    0,    0,    0xd2, 0x04, 0x00, 0x00,          // data: 1234 (half to even), none
    };
    EXPECT_EQ(out, expected);
}

TEST(RosMessages, DepthEncodingsFollowRep118) {
    struct Case {
        float mm;
        float metres;     // 32FC1, NaN: no depth
        uint16_t counts;  // 16UC1, 0: no depth
    };
    // 65535.4 rounds to 65535 and still fits 16 bits. 65536 does not and becomes 0, while its
    // value in metres stays valid. The ties 2.5 and 3.5 go to the even neighbours 2 and 4.
    const Case cases[] = {
        {1500.0f, 1.5f, 1500},       {0.0f, kNaN, 0},        {-3.0f, kNaN, 0},   {kNaN, kNaN, 0},
        {65535.4f, 65.5354f, 65535}, {65536.0f, 65.536f, 0}, {2.5f, 0.0025f, 2}, {3.5f, 0.0035f, 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m, mm;
        ASSERT_TRUE(serializeDepthImage(m, Header{}, &c.mm, 1, 1, DepthEncoding::Metres32F));
        ASSERT_TRUE(serializeDepthImage(mm, Header{}, &c.mm, 1, 1, DepthEncoding::Millimetres16U));
        float metres;
        uint16_t counts;
        // Pixel data comes last in the message, so a single pixel is read from the end without
        // knowing the header's size.
        std::memcpy(&metres, m.data() + m.size() - 4, 4);
        std::memcpy(&counts, mm.data() + mm.size() - 2, 2);
        // The table's metres only decide whether NaN is expected; the value itself must equal the
        // float division exactly.
        if (std::isnan(c.metres))
            EXPECT_TRUE(std::isnan(metres)) << c.mm;
        else
            EXPECT_EQ(metres, c.mm / 1000.0f) << c.mm;
        EXPECT_EQ(counts, c.counts) << c.mm;
    }
}

TEST(RosMessages, PointsLieOnTheirRaysAtTheRadialDistance) {
    Pinhole model = Pinhole::fromFieldOfView(4, 3, 90.0);
    PointRays rays(model);
    for (uint32_t v = 0; v < 3; ++v)
        for (uint32_t u = 0; u < 4; ++u) {
            float p[3];
            rays.point(u, v, 2000.0f, p);
            // A ray goes through the pixel's centre, hence the half added to u and v.
            double x = (u + 0.5 - model.cx) / model.fx, y = (v + 0.5 - model.cy) / model.fy;
            // 2000 mm is the length of the whole vector, not its z, so off-axis points have z
            // below 2 m. Squares are summed in double to stay within the tolerance.
            EXPECT_NEAR(std::sqrt(double{p[0]} * p[0] + double{p[1]} * p[1] + double{p[2]} * p[2]),
                        2.0, 1e-6);
            EXPECT_NEAR(p[0] / p[2], x, 1e-6);
            EXPECT_NEAR(p[1] / p[2], y, 1e-6);
        }
    float p[3];
    rays.point(0, 0, 0.0f, p);
    EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]));
}

TEST(RosMessages, RefusesPlanesNoMessageHolds) {
    // Filled beforehand, so that an empty vector afterwards proves a refusal clears the output.
    std::vector<uint8_t> out = {1, 2, 3};
    const float one = 1.0f;
    EXPECT_FALSE(serializeDepthImage(out, Header{}, &one, 0, 1, DepthEncoding::Metres32F));
    EXPECT_TRUE(out.empty());
    // A row of 2^31 float pixels has a step beyond 32 bits; nothing is read.
    EXPECT_FALSE(serializeImage(out, Header{}, &one, 1u << 31, 1, 4, "32FC1"));
    // Here the step, 131072 bytes, fits 32 bits, but 65536 such rows make 2^33 bytes, more than a
    // sequence length can hold.
    EXPECT_FALSE(serializeImage(out, Header{}, &one, 1u << 16, 1u << 16, 2, "16SC1"));
}

TEST(RosMessages, NamespacesAreTheOnesRos2Accepts) {
    struct Case {
        const char* ns;
        bool ok;
    };
    // The root "/" is the one name that may end in a slash. Double underscores and a leading digit
    // are refused, a digit later in the name is not.
    const Case cases[] = {{"/kelvora", true}, {"/", true},          {"/robot/front_cam", true},
                          {"kelvora", false}, {"/kelvora/", false}, {"/a//b", false},
                          {"/a__b", false},   {"/1cam", false},     {"/cam-1", false},
                          {"/cam1", true},    {"", false}};
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(validNamespace(c.ns, why), c.ok) << c.ns << ": " << why;
    }
}

}  // namespace
}  // namespace Ros2
}  // namespace Kelvora
