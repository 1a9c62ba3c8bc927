// Replay of a recorded take through the virtual board: the recorded raw
// captures reach the unchanged library on every board, at their recorded
// pace, and give the depth the model computes from them bit for bit; takes
// the reader cannot play are refused with one line.
//
// The takes in tests/fixtures/ are written by make_replay_takes.py with the
// recorder's own writer; it documents the counts checked here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/hqvga_depth.hpp"
#include "support/temp_work_dir.hpp"
#include "support/virtual_board_fixture.hpp"
#include "virtual/board/recorded_take.hpp"
#include "virtual/board/virtual_options.hpp"

namespace Kelvora {
namespace {

using Testing::VirtualCamera;

std::string fixture(const char* name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/cpp/")) + "/fixtures/" + name;
}

const std::string kTake = fixture("replay_hqvga.mcap");
constexpr size_t kFrameWords = 240 * 180;

// Count of phase frame k, row r, column c of capture i (make_replay_takes.py).
int fixtureCount(int i, int k, int r, int c) {
    const double p = 2 * M_PI * (c + 60 * i) / 240.0 + 0.3 * (r % 2);
    const double a = 500 + 100 * i;
    const double s = a * std::sin(p) / 2, co = a * std::cos(p) / 2;
    const double v[4] = {-s, -co, s, co};
    return static_cast<int>(std::nearbyint(v[k]));
}

std::shared_ptr<const Virtual::RecordedTake> openTake(const std::string& path, std::string* error) {
    return Virtual::RecordedTake::open(path, error);
}

TEST(Replay, ReaderGivesTheRecordedSampleWordsAndTimes) {
    std::string error;
    auto take = openTake(kTake, &error);
    ASSERT_NE(take, nullptr) << error;
    ASSERT_EQ(take->size(), 3u);
    EXPECT_EQ(take->sensor(), Virtual::SensorKind::Hqvga);
    std::vector<uint16_t> words;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(take->capture(i, words));
        ASSERT_EQ(words.size(), 4 * kFrameWords);
        size_t wrong = 0;
        for (int k = 0; k < 4; ++k)
            for (int r = 0; r < 180; ++r)
                for (int c = 0; c < 240; ++c)
                    if (words[k * kFrameWords + r * 240 + c] !=
                            Virtual::sampleWord(fixtureCount(i, k, r, c)) &&
                        wrong++ == 0)
                        ADD_FAILURE()
                            << "capture " << i << " frame " << k << " row " << r << " column " << c;
        EXPECT_EQ(take->gapAfter(i), std::chrono::milliseconds(50)) << i;
    }
}

TEST(Replay, EveryBoardDeliversTheTakesDepthBitForBitAtItsPace) {
    std::string error;
    auto take = openTake(kTake, &error);
    ASSERT_NE(take, nullptr) << error;
    // The depth the model computes from each recorded capture.
    std::vector<std::vector<float>> expected(3, std::vector<float>(kFrameWords));
    std::vector<float> amplitude(kFrameWords), confidence(kFrameWords);
    std::vector<uint16_t> words;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(take->capture(i, words));
        hqvga::computeDepthReference(reinterpret_cast<const uint8_t*>(words.data()), {},
                                     {expected[i].data(), amplitude.data(), confidence.data()});
    }
    for (const char* family : Testing::kCameraBoards) {
        SCOPED_TRACE(family);
        VirtualCamera v(std::string(family) + ",replay=" + kTake);
        KelvoraTOFCamera& cam = v.camera;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
        int previous = -1;
        uint64_t previous_ms = 0;
        for (int n = 0; n < 5; ++n) {
            auto* frame = dynamic_cast<DepthData*>(cam.requestFrame(2000));
            ASSERT_NE(frame, nullptr) << "frame " << n;
            int which = -1;
            for (int i = 0; i < 3; ++i)
                if (std::memcmp(frame->depth, expected[i].data(), kFrameWords * 4) == 0) which = i;
            EXPECT_NE(which, -1) << "frame " << n << " is no recorded capture's depth";
            if (previous >= 0 && which >= 0) {
                // The take plays in order and in a loop, 50 ms from capture
                // to capture; the time stamp is that of the last phase frame.
                // A loaded machine may drop captures in between, so the gap
                // is checked against the schedule, not against one period.
                const uint64_t gap = frame->depth_format.timestamp - previous_ms;
                const uint64_t steps = static_cast<uint64_t>((which - previous + 3) % 3);
                EXPECT_GT(gap, 0u) << "capture " << previous << " then " << which;
                EXPECT_EQ(gap % 50, 0u) << "capture " << previous << " then " << which;
                EXPECT_EQ(gap / 50 % 3, steps) << "capture " << previous << " then " << which;
            }
            previous = which;
            previous_ms = frame->depth_format.timestamp;
            EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
        }
        EXPECT_EQ(cam.stop(), KelvoraSuccess);
        EXPECT_EQ(cam.close(), KelvoraSuccess);
    }
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The magic and one chunk record compressed with `compression`.
std::vector<uint8_t> takeWithOneChunk(const std::string& compression) {
    std::vector<uint8_t> b = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
    auto put = [&b](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint64_t content = 8 + 8 + 8 + 4 + 4 + compression.size() + 8 + 4;
    b.push_back(0x06);
    put(content, 8);
    put(0, 8), put(0, 8), put(4, 8), put(0, 4);
    put(compression.size(), 4);
    b.insert(b.end(), compression.begin(), compression.end());
    put(4, 8), put(0, 4);
    return b;
}

TEST(Replay, TakesItCannotPlayAreRefusedWithOneLine) {
    Testing::TempWorkDir dir;
    writeBytes("text.mcap", {'h', 'e', 'l', 'l', 'o', '\n', 0, 0, 0, 0});
    writeBytes("bz2.mcap", takeWithOneChunk("bz2"));
    const std::vector<uint8_t> good = readBytes(kTake);
    struct Case {
        std::string text;
        const char* error_part;
    } cases[] = {
        {"jetson,replay=missing.mcap", "cannot be read"},
        {"jetson,replay=", "replay must name a take"},
        {"jetson,replay=text.mcap", "is not an MCAP file"},
        {"jetson,replay=bz2.mcap", "compressed with 'bz2'"},
        {"jetson,replay=" + fixture("replay_no_raw.mcap"), "has no /kelvora/raw messages"},
        {"jetson,replay=" + fixture("replay_odd_size.mcap"), "4 x 4 fit no sensor"},
        {"pc,replay=" + kTake, "board with a camera module"},
        {"raspberry-pi,sensor=vga,replay=" + kTake, "other sensor"},
    };
    for (const Case& c : cases) {
        Virtual::VirtualBoardOptions o;
        std::string error;
        EXPECT_FALSE(Virtual::parseVirtualBoardOptions(c.text, &o, &error)) << c.text;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(Replay, ATakeCutShortPlaysUpToItsLastWholeRecord) {
    Testing::TempWorkDir dir;
    // A recorder killed while writing leaves no summary and a last record
    // that runs past the end of the file.
    std::vector<uint8_t> bytes = readBytes(kTake);
    std::string error;
    auto whole = openTake(kTake, &error);
    ASSERT_NE(whole, nullptr) << error;
    bytes.resize(bytes.size() * 3 / 4);
    writeBytes("cut.mcap", bytes);
    auto cut = openTake("cut.mcap", &error);
    ASSERT_NE(cut, nullptr) << error;
    EXPECT_GE(cut->size(), 1u);
    EXPECT_LT(cut->size(), whole->size());
    std::vector<uint16_t> a, b;
    ASSERT_TRUE(cut->capture(0, a));
    ASSERT_TRUE(whole->capture(0, b));
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace Kelvora
