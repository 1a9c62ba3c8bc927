// The frame converters and the capture time-stamp rules, as pure functions.
#include "sensor/csi_converters.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sensor/csi_capture_timing.hpp"
#include "sensor/csi_unpack12.hpp"

namespace {

using namespace Kelvora;

// Destination with a guard zone after `capacity`, to catch writes past it.
struct Destination {
    explicit Destination(size_t capacity) : capacity(capacity), bytes(capacity + 64, 0xEE) {}
    uint16_t sample(size_t i) const {
        uint16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        return v;
    }
    bool guardIntact() const {
        for (size_t i = capacity; i < bytes.size(); ++i)
            if (bytes[i] != 0xEE) return false;
        return true;
    }
    size_t capacity;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return v;
}

TEST(Unpack12, TwoSamplesFromThreeBytes) {
    std::vector<uint8_t> src = {0xAB, 0xCD, 0xEF};
    Destination out(4);
    size_t pos = 0;
    convertUnpack12(src.data(), src.size(), out.bytes.data(), out.capacity, pos, 640);
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(out.sample(0), 0xABF);
    EXPECT_EQ(out.sample(1), 0xCDE);
    EXPECT_TRUE(out.guardIntact());
}

TEST(Unpack12, Width240SkipsEightBytesOfPaddingPerRow) {
    // Two rows of 360 packed bytes, each padded to a stride of 368.
    const uint32_t width = 240;
    std::vector<uint8_t> src(2 * 368 + 8, 0);
    for (int row = 0; row < 2; ++row) {
        uint8_t* r = src.data() + row * 368;
        r[0] = static_cast<uint8_t>(0x10 + row);  // first sample of the row
        r[2] = 0x00;
        std::memset(r + 360, 0xFF, 8);  // padding: must not appear as samples
    }
    Destination out(2 * width * 2);
    size_t pos = 0;
    convertUnpack12(src.data(), src.size(), out.bytes.data(), out.capacity, pos, width);
    EXPECT_EQ(pos, 2u * width * 2);
    EXPECT_EQ(out.sample(0), 0x100);
    EXPECT_EQ(out.sample(width), 0x110) << "second row starts after the padding";
    for (size_t i = 0; i < 2 * width; ++i) ASSERT_NE(out.sample(i), 0xFFF) << "sample " << i;
}

TEST(Unpack12, Width640UnpacksEveryRowToItsLastSample) {
    const uint32_t width = 640;  // 960-byte rows, no padding
    const size_t length = 960 * 2;
    std::vector<uint8_t> src = counting(length);
    Destination out(2 * width * 2);
    size_t pos = 0;
    convertUnpack12(src.data(), length, out.bytes.data(), out.capacity, pos, width);
    EXPECT_EQ(pos, 2u * width * 2);
    const size_t j = length - 3;  // the last group of the frame
    EXPECT_EQ(out.sample(2 * width - 2), (src[j] << 4) | (src[j + 2] & 0x0F));
    EXPECT_EQ(out.sample(2 * width - 1), (src[j + 1] << 4) | (src[j + 2] >> 4));
    EXPECT_TRUE(out.guardIntact());
}

// The unpacking as a straightforward loop over sample pairs, checked after
// every pair: the reference the row-wise converter must match.
void referenceUnpack12(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                       size_t& position, uint32_t width) {
    if (width == 0) return;
    const size_t row_bytes = static_cast<size_t>(width * 1.5);
    const size_t padding = ((row_bytes + 15) / 16) * 16 - row_bytes;
    size_t j = 0;
    while (j + 3 <= length && position + 4 <= capacity) {
        const uint16_t s[2] = {static_cast<uint16_t>((src[j] << 4) | (src[j + 2] & 0x0F)),
                               static_cast<uint16_t>((src[j + 1] << 4) | (src[j + 2] >> 4))};
        std::memcpy(out + position, s, 4);
        position += 4;
        j += 3;
        if (padding != 0 && (position / 2) % width == 0) j += padding;
    }
}

TEST(Unpack12, MatchesThePerPairReference) {
    struct Case {
        uint32_t width;
        size_t length, capacity, start;
    };
    const Case cases[] = {
        {240, 368 * 180 + 8, 86400, 0},
        {240, 368 * 7 + 100, 86400, 2 * 100},
        {240, 368 * 3 + 100, 86400, 0},
        {240, 368 * 2, 480 * 2 + 100, 480},
        {320, 480 * 10, 320 * 10 * 2, 0},
        {641, 976 * 5, 641 * 5 * 2, 0},
        {7, 500, 300, 6},
        {1, 100, 64, 0},
        {640, 960 * 3, 1000, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> src = counting(c.length);
        std::vector<uint8_t> fast(c.capacity, 0), slow(c.capacity, 0);
        size_t pf = c.start, ps = c.start;
        convertUnpack12(src.data(), c.length, fast.data(), c.capacity, pf, c.width);
        referenceUnpack12(src.data(), c.length, slow.data(), c.capacity, ps, c.width);
        EXPECT_EQ(pf, ps) << "width " << c.width << ", length " << c.length;
        EXPECT_TRUE(fast == slow) << "width " << c.width << ", length " << c.length;
    }
}

// Every vector kernel against the scalar reference, on random bytes, at every
// pair count around the kernels' step sizes and at odd source offsets, with
// the source ending exactly at the last group (a sanitizer sees an overread).
TEST(Unpack12, EveryKernelMatchesTheReference) {
    std::vector<Unpack12Kernel> kernels = availableUnpack12Kernels();
    if (kernels.empty()) GTEST_SKIP() << "no vector kernel for this processor";
    uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (const Unpack12Kernel& kernel : kernels) {
        for (size_t pairs = 0; pairs <= 70; ++pairs) {
            for (size_t offset : {size_t(0), size_t(1), size_t(5)}) {
                std::vector<uint8_t> src(offset + 3 * pairs);
                for (uint8_t& b : src) b = static_cast<uint8_t>(next() >> 24);
                std::vector<uint8_t> fast(4 * pairs, 0), slow(4 * pairs, 0);
                kernel.unpack(src.data() + offset, 3 * pairs, fast.data(), pairs);
                unpack12Reference(src.data() + offset, 3 * pairs, slow.data(), pairs);
                ASSERT_TRUE(fast == slow)
                    << kernel.name << ", " << pairs << " pairs at offset " << offset;
            }
        }
        // Every value of every byte of a group.
        std::vector<uint8_t> src(3 * 256 * 16);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i / 3 + i % 3 * 85);
        const size_t pairs = src.size() / 3;
        std::vector<uint8_t> fast(4 * pairs), slow(4 * pairs);
        kernel.unpack(src.data(), src.size(), fast.data(), pairs);
        unpack12Reference(src.data(), src.size(), slow.data(), pairs);
        EXPECT_TRUE(fast == slow) << kernel.name;
    }
}

// The whole-frame kernels against the reference row by row: padded and
// unpadded rows, row lengths around the vector steps, the source ending at
// the last group of the last row (no padding after it to load from).
TEST(Unpack12, EveryRowsKernelMatchesTheReferenceRowByRow) {
    std::vector<Unpack12Kernel> kernels = availableUnpack12Kernels();
    kernels.push_back({"reference", unpack12Reference, unpack12RowsReference});
    struct Case {
        size_t pairs, stride, rows;
    };
    const Case cases[] = {{120, 368, 180}, {120, 360, 4}, {8, 24, 5}, {9, 32, 6},
                          {16, 48, 3},     {17, 56, 3},   {1, 3, 7},  {1, 16, 2},
                          {3, 16, 1},      {0, 16, 2},    {7, 21, 3}, {33, 112, 4}};
    uint32_t state = 777;
    for (const Unpack12Kernel& kernel : kernels) {
        for (const Case& c : cases) {
            for (size_t offset : {size_t(0), size_t(1)}) {
                const size_t readable = c.rows ? (c.rows - 1) * c.stride + 3 * c.pairs : 0;
                std::vector<uint8_t> src(offset + readable);
                for (uint8_t& b : src)
                    b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
                std::vector<uint8_t> fast(4 * c.pairs * c.rows + 8, 0xA5), slow(fast);
                kernel.rows(src.data() + offset, readable, c.stride, fast.data(), c.pairs, c.rows);
                for (size_t r = 0; r < c.rows; ++r)
                    unpack12Reference(src.data() + offset + r * c.stride, readable - r * c.stride,
                                      slow.data() + 4 * c.pairs * r, c.pairs);
                ASSERT_TRUE(fast == slow) << kernel.name << ", " << c.rows << " rows of " << c.pairs
                                          << " pairs, stride " << c.stride << ", offset " << offset;
            }
        }
    }
}

TEST(Converters, Rows512TurnA92160ByteBufferInto86400Bytes) {
    std::vector<uint8_t> src = counting(92160);
    Destination out(86400);
    size_t pos = 0;
    convertRows512(src.data(), src.size(), out.bytes.data(), out.capacity, pos, 240);
    ASSERT_EQ(pos, 86400u);
    for (size_t row = 0; row < 180; ++row)
        ASSERT_EQ(0, std::memcmp(out.bytes.data() + row * 480, src.data() + row * 512, 480))
            << "row " << row;
    EXPECT_TRUE(out.guardIntact());
}

TEST(Converters, Blocks960Rearrange) {
    std::vector<uint8_t> src = counting(2 * 960);
    Destination out(2 * 960);
    size_t pos = 0;
    convertBlocks960(src.data(), src.size(), out.bytes.data(), out.capacity, pos, 640);
    ASSERT_EQ(pos, 1920u);
    for (size_t s : {size_t(0), size_t(960)}) {
        const uint8_t* o = out.bytes.data() + s;
        EXPECT_EQ(0, std::memcmp(o, &src[s], 448));
        EXPECT_EQ(0, std::memcmp(o + 448, &src[s + 896], 32));
        EXPECT_EQ(0, std::memcmp(o + 480, &src[s + 448], 448));
        EXPECT_EQ(0, std::memcmp(o + 928, &src[s + 928], 32)) << "every source byte is used once";
    }
}

TEST(Converters, ChoiceByBoardAndLength) {
    EXPECT_EQ(chooseConverter(RASPBERRY_PI_5, true, 92160), convertRows512);
    EXPECT_EQ(chooseConverter(JETSON, true, 92160), convertRows512);
    EXPECT_EQ(chooseConverter(JETSON, true, 86400), convertBlocks960);
    EXPECT_EQ(chooseConverter(RASPBERRY_PI_5, true, 86400), convertUnpack12);
    EXPECT_EQ(chooseConverter(RADXA_ROCK, false, 92160), convertPlainCopy);
    EXPECT_EQ(chooseConverter(JETSON_NANO, true, 86400), convertPlainCopy);
}

// A source longer than the destination, or not a whole number of rows or
// blocks, must neither be read past its end nor written past the capacity.
TEST(Converters, StayInsideSourceAndDestination) {
    struct Case {
        const char* name;
        FrameConverter convert;
        size_t source;    // bytes handed over (the buffer is exactly this long)
        size_t capacity;  // destination bytes
        size_t expected;  // bytes written
    };
    const Case cases[] = {
        {"plain, long buffer", convertPlainCopy, 90112, 86400, 86400},
        {"plain, short buffer", convertPlainCopy, 1000, 86400, 1000},
        {"rows, partial last row", convertRows512, 512 * 3 + 100, 86400, 3 * 480},
        {"rows, long buffer", convertRows512, 512 * 200, 86400, 86400},
        {"blocks, partial last block", convertBlocks960, 960 * 2 + 900, 10000, 2 * 960},
        {"blocks, destination full", convertBlocks960, 960 * 4, 960 * 3 + 500, 3 * 960},
        {"unpack, long buffer", convertUnpack12, 368 * 200, 240 * 180 * 2, 240 * 180 * 2},
        {"unpack, two groups and a byte", convertUnpack12, 7, 100, 8},
        {"unpack, less than a group", convertUnpack12, 2, 100, 0},
    };
    for (const Case& c : cases) {
        // Heap blocks of the exact size, so a sanitizer sees any overrun.
        std::vector<uint8_t> src = counting(c.source);
        Destination out(c.capacity);
        size_t pos = 0;
        c.convert(src.data(), src.size(), out.bytes.data(), out.capacity, pos, 240);
        EXPECT_EQ(pos, c.expected) << c.name;
        EXPECT_TRUE(out.guardIntact()) << c.name;
    }
}

TEST(CaptureTiming, GapRuleAndMilliseconds) {
    struct Case {
        timeval prev, next;
        bool restarts;
    };
    const Case cases[] = {
        {{10, 100000}, {10, 105001}, true},
        {{10, 100000}, {10, 104999}, false},
        {{10, 999000}, {11, 2000}, false},
        {{10, 500000}, {11, 504001}, true},
        {{10, 100000}, {10, 105000}, false},
        {{10, 500000}, {11, 504000}, true},
        // A frame lost just before a second begins is a gap like any other.
        {{10, 997000}, {11, 5000}, true},
        {{10, 998000}, {11, 3000}, false},
        {{10, 999000}, {12, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(captureRestarts(c.prev, c.next), c.restarts)
            << c.prev.tv_sec << "." << c.prev.tv_usec << " -> " << c.next.tv_sec << "."
            << c.next.tv_usec;
    EXPECT_EQ(captureTimeMs(timeval{12, 345678}), 12345u);
}

}  // namespace

namespace {

using namespace Kelvora;

TEST(CaptureTiming, MeasurementClockSleepsUntilTheNextCaptureIsDue) {
    constexpr int64_t kCap = 100000;
    MeasurementClock clock;
    EXPECT_EQ(clock.sleepUs(1000000, kCap), 0) << "nothing known yet";
    clock.captured(967000);
    clock.captured(1000000);
    EXPECT_EQ(clock.sleepUs(1000500, kCap), 0) << "one interval gives no period";
    clock.captured(1033000);  // 33 ms apart twice
    struct Case {
        int64_t now_us, sleep_us;
    };
    const Case cases[] = {
        {1033500, 32500},                // just after the capture: until the next is due
        {1060000, 6000},  {1066000, 0},  // due now
        {1090000, 0},                    // late: read at once
        {1032000, 0},                    // the stamps are ahead of this clock
    };
    for (const Case& c : cases) EXPECT_EQ(clock.sleepUs(c.now_us, kCap), c.sleep_us) << c.now_us;
    // A measurement lost in between: the period stays 33 ms, so the thread
    // does not sleep past the next capture.
    clock.captured(1099000);
    EXPECT_EQ(clock.sleepUs(1100000, kCap), 32000);
    clock.captured(1132000);
    EXPECT_EQ(clock.sleepUs(1132000, kCap), 33000);
    MeasurementClock slow;
    for (int64_t t : {0, 500000, 1000000}) slow.captured(t);  // 2 fps: beyond the cap
    EXPECT_EQ(slow.sleepUs(1000100, kCap), 0);
    MeasurementClock burst;
    for (int64_t t : {1000, 1500, 2000}) burst.captured(t);  // under a millisecond
    EXPECT_EQ(burst.sleepUs(2100, kCap), 0);
    clock.reset();
    EXPECT_EQ(clock.sleepUs(1033500, kCap), 0);
}

}  // namespace
