// Replay of a recorded take through the virtual board: the recorded raw
// captures reach the unchanged library on every board, at their recorded
// pace, and give the depth the model computes from them bit for bit; takes
// the reader cannot play are refused with one line.
//
// The takes in tests/fixtures/ are written by make_replay_takes.py with the
// recorder's own writer; it documents the counts checked here.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device/hqvga_depth.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/temp_work_dir.hpp"
#include "support/virtual_board_fixture.hpp"
#include "virtual/board/recorded_take.hpp"
#include "virtual/board/virtual_options.hpp"

namespace Kelvora {
namespace {

using Testing::VirtualCamera;

// Cuts the compile-time path of this source at its last /cpp/, so /a/tests/cpp/x.cpp gives
// /a/tests. The path must contain that folder; searching from the end keeps a parent folder of the
// same name from matching first.
std::string testsFolder() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/cpp/"));
}

std::string fixture(const char* name) {
    return testsFolder() + "/fixtures/" + name;
}

// The hostile takes of the reader's fuzz corpus (make_hostile_takes.py).
std::string hostileTake(const char* name) {
    return testsFolder() + "/fuzz/corpus/replay_take/" + name;
}

// Refuses control bytes, a line break among them, so it also proves that a message is a single
// line. The loop variable is unsigned because a signed char would make bytes from 0x80 up
// negative, and they would fail the first comparison.
bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// The process's peak resident memory so far, in MiB.
long peakMiB() {
    // Linux gives ru_maxrss in KiB. It is a high-water mark: memory that was freed again still
    // counts.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

const std::string kTake = fixture("replay_hqvga.mcap");
constexpr size_t kFrameWords = 240 * 180;

// Count of phase frame k, row r, column c of capture i (make_replay_takes.py).
int fixtureCount(int i, int k, int r, int c) {
    // One turn of phase spans the 240 columns; each capture moves it by 60 columns, a quarter
    // turn, so the three captures differ in depth. For capture 0, row 0, column 60 the phase is a
    // quarter turn and the counts are -250, 0, 250, 0: S2 - S0 is 500, S3 - S1 is 0. The largest
    // count is 350, well inside the 11 bits of a sample.
    const double p = 2 * M_PI * (c + 60 * i) / 240.0 + 0.3 * (r % 2);
    const double a = 500 + 100 * i;
    const double s = a * std::sin(p) / 2, co = a * std::cos(p) / 2;
    const double v[4] = {-s, -co, s, co};
    return static_cast<int>(std::nearbyint(v[k]));
}

// Returns null when the take is refused, with the reason in error.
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
        // The counter is raised only on a mismatch, so just the first wrong word of a capture is
        // reported and not up to 172800 of them.
        size_t wrong = 0;
        for (int k = 0; k < 4; ++k)
            for (int r = 0; r < 180; ++r)
                for (int c = 0; c < 240; ++c)
                    if (words[k * kFrameWords + r * 240 + c] !=
                            Virtual::sampleWord(fixtureCount(i, k, r, c)) &&
                        wrong++ == 0)
                        ADD_FAILURE()
                            << "capture " << i << " frame " << k << " row " << r << " column " << c;
        // The last capture has a gap too: it is the pause before the loop starts again at capture
        // 0.
        EXPECT_EQ(take->gapAfter(i), std::chrono::milliseconds(50)) << i;
    }
}

// The depth the model computes from each capture of the fixture take.
std::vector<std::vector<float>> expectedDepths() {
    std::string error;
    auto take = openTake(kTake, &error);
    // An ASSERT cannot be used in a function that returns a value, so the loop condition checks
    // take as well. If opening fails, the planes stay zero and the failure is already recorded.
    EXPECT_NE(take, nullptr) << error;
    std::vector<std::vector<float>> expected(3, std::vector<float>(kFrameWords));
    std::vector<float> amplitude(kFrameWords), confidence(kFrameWords);
    std::vector<uint16_t> words;
    for (int i = 0; take && i < 3; ++i) {
        EXPECT_TRUE(take->capture(i, words));
        // The default settings must match those a camera starts with, since the tests that compare
        // against these planes set no range. Amplitude and confidence are overwritten by each
        // capture and not used.
        hqvga::computeDepthReference(reinterpret_cast<const uint8_t*>(words.data()), {},
                                     {expected[i].data(), amplitude.data(), confidence.data()});
    }
    return expected;
}

TEST(Replay, EveryBoardDeliversTheTakesDepthBitForBitAtItsPace) {
    const std::vector<std::vector<float>> expected = expectedDepths();
    for (const char* family : Testing::kCameraBoards) {
        SCOPED_TRACE(family);
        VirtualCamera v(std::string(family) + ",replay=" + kTake);
        KelvoraTOFCamera& cam = v.camera;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
        int previous = -1;
        uint64_t previous_ms = 0;
        for (int n = 0; n < 5; ++n) {
            // The cast gives null both when no frame came and when the frame is of another type,
            // so one check covers both.
            auto* frame = dynamic_cast<DepthData*>(cam.requestFrame(2000));
            ASSERT_NE(frame, nullptr) << "frame " << n;
            // Finds which capture this frame came from by comparing all 43200 floats as bytes; -1
            // means none.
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
                // The 3 keeps the difference from going negative when the loop wraps: from capture
                // 2 to capture 0 it is (0 - 2 + 3) % 3 = 1. A gap of 50 ms is one step; one of 200
                // ms is four steps, and 4 % 3 = 1 agrees as well.
                const uint64_t steps = static_cast<uint64_t>((which - previous + 3) % 3);
                EXPECT_GT(gap, 0u) << "capture " << previous << " then " << which;
                EXPECT_EQ(gap % 50, 0u) << "capture " << previous << " then " << which;
                EXPECT_EQ(gap / 50 % 3, steps) << "capture " << previous << " then " << which;
            }
            // An unmatched frame leaves -1 here, which skips the pace check for the next frame
            // instead of reporting a second failure.
            previous = which;
            // The time stamp is copied before the frame goes back to the camera, because the frame
            // must not be read after its release.
            previous_ms = frame->depth_format.timestamp;
            EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
        }
        EXPECT_EQ(cam.stop(), KelvoraSuccess);
        EXPECT_EQ(cam.close(), KelvoraSuccess);
    }
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// reader finds the whole file.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path) {
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The magic and one chunk record compressed with `compression`.
std::vector<uint8_t> takeWithOneChunk(const std::string& compression) {
    // Numbers are written with the low byte first, as MCAP wants them: put(4, 8) appends a 4 and
    // seven zero bytes.
    std::vector<uint8_t> b = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
    auto put = [&b](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The length of the chunk's content in the order written below: start time, end time,
    // uncompressed size, checksum, the compression name with its length, then the records with
    // theirs. For "bz2" it is 8 + 8 + 8 + 4 + 4 + 3 + 8 + 4 = 47. It has to match the bytes that
    // follow, or the reader could refuse the file for its length before it looks at the
    // compression.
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
    // Ten bytes, longer than the eight of the magic, so the file is refused for its content and
    // not for being cut short.
    writeBytes("text.mcap", {'h', 'e', 'l', 'l', 'o', '\n', 0, 0, 0, 0});
    writeBytes("bz2.mcap", takeWithOneChunk("bz2"));
    // A FIFO would block the camera's construction until a writer came.
    ASSERT_EQ(mkfifo("fifo.mcap", 0600), 0);
    ASSERT_EQ(mkdir("folder.mcap", 0700), 0);
    const std::vector<uint8_t> good = readBytes(kTake);
    // Each case pairs an option text with a part of the message it must give. Bare file names are
    // those just made in the temporary folder.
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
        {"jetson,replay=fifo.mcap", "is not a regular file"},
        {"jetson,replay=folder.mcap", "is not a regular file"},
        {"jetson,replay=" + hostileTake("magic_only"), "is empty or cut short"},
        {"jetson,replay=" + hostileTake("cut_before_message"), "is empty or cut short"},
        {"jetson,replay=" + hostileTake("empty_uncompressed_chunk"), "has no /kelvora/raw"},
        {"jetson,replay=" + hostileTake("uncompressed_claims_1g"), "does not match its records"},
        {"jetson,replay=" + hostileTake("zstd_bomb"), "claims 1073741824 bytes"},
        {"jetson,replay=" + hostileTake("chunk_cap_bombs"), "expand to more than 16384 times"},
        // Strings from the file are quoted printable only.
        {"jetson,replay=" + hostileTake("escape_channel"), "holds 'cdr?[31m?rm -rf?]0;title?'"},
        {"jetson,replay=" + hostileTake("escape_encoding"), "encoding '?[31m?rm -rf"},
    };
    // The take is checked while the options are parsed, so a bad one is refused before a camera
    // exists.
    for (const Case& c : cases) {
        Virtual::VirtualBoardOptions o;
        std::string error;
        EXPECT_FALSE(Virtual::parseVirtualBoardOptions(c.text, &o, &error)) << c.text;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " gave: " << error;
        EXPECT_TRUE(printable(error)) << error;
    }
}

TEST(Replay, ADeclaredSizeNeverCostsMoreThanTheFileHolds) {
    // Each of these once allocated or decompressed a gigabyte.
    const long before = peakMiB();
    // The peak does not fall when memory is freed, so a large buffer released before open returns
    // would still be seen. A gigabyte would add 1024 MiB, far over the limit of 64.
    for (const char* name : {"uncompressed_claims_1g", "zstd_bomb", "chunk_cap_bombs"}) {
        std::string error;
        EXPECT_EQ(openTake(hostileTake(name), &error), nullptr) << name;
    }
    EXPECT_LT(peakMiB() - before, 64) << "MiB of peak memory for takes of at most 8 KiB";
}

// Streams the take at `path` on a Raspberry Pi and returns what a reader
// saw: captures whose depth is one of `expected`, and any other frame.
struct Played {
    int recorded = 0, other = 0;
    bool ended = false;
};

// Stops at the first request that yields no depth frame, or after the given number of frames,
// whichever comes first. Ended is set only in the first case, which is how a caller tells a stream
// that stopped from one still playing.
Played playUntilEnd(KelvoraTOFCamera& cam, const std::vector<std::vector<float>>& expected,
                    int frames) {
    Played p;
    for (int n = 0; n < frames && !p.ended; ++n) {
        auto* frame = dynamic_cast<DepthData*>(cam.requestFrame(1000));
        if (!frame) {
            p.ended = true;
            break;
        }
        bool known = false;
        for (const auto& e : expected)
            known = known || std::memcmp(frame->depth, e.data(), kFrameWords * 4) == 0;
        ++(known ? p.recorded : p.other);
        cam.releaseFrame(frame);
    }
    return p;
}

TEST(Replay, ATakeCutOrRewrittenWhilePlayingEndsWithOneLineAndNoZeroFrame) {
    const std::vector<std::vector<float>> expected = expectedDepths();
    const std::vector<uint8_t> good = readBytes(kTake);
    std::vector<uint8_t> zeroed(good);
    // The first third stays as recorded and the rest becomes zero, so the size and the start of
    // the file give no hint of the change.
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(good.size() / 3), zeroed.end(), 0);
    struct Change {
        const char* what;
        std::function<void(const std::string&)> apply;
    } changes[] = {
        {"cut in half",
         [&](const std::string& p) {
             ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(good.size() / 2)), 0);
         }},
        {"emptied", [&](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
        // Rewritten in place: the same size, its records overwritten.
        {"rewritten",
         [&](const std::string& p) {
             // Opening for both reading and writing keeps the existing file and its length; an
             // output stream alone would empty it first, which is the case above.
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             f.write(reinterpret_cast<const char*>(zeroed.data()),
                     static_cast<std::streamsize>(zeroed.size()));
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        Testing::TempWorkDir dir;
        // Every change damages the file, so each one starts from a new copy in its own folder with
        // its own camera.
        writeBytes("take.mcap", good);
        Testing::DiagnosticsCapture diagnostics;
        VirtualCamera v("raspberry-pi,replay=take.mcap");
        KelvoraTOFCamera& cam = v.camera;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
        // Two good frames first show that the stream is running, so the end seen later comes from
        // the change.
        const Played before = playUntilEnd(cam, expected, 2);
        EXPECT_EQ(before.recorded, 2);
        change.apply("take.mcap");
        // Recorded captures may still arrive after the change, so their number is not checked.
        // Forty frames are more than thirteen rounds of the three captures, enough to reach the
        // damaged part.
        const Played after = playUntilEnd(cam, expected, 40);
        EXPECT_TRUE(after.ended) << after.recorded << " recorded captures played on";
        EXPECT_EQ(after.other, 0) << "frames that are no recorded capture (zeros)";
        const std::string text = diagnostics.take();
        const std::string line = "replay file 'take.mcap' changed while it played";
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << text;
        // If the line was not found at all, at + 1 wraps to 0 and this search finds nothing
        // either, so only the check above fails.
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "said more than once: " << text;
        cam.stop();
        cam.close();
    }
}

TEST(Replay, ATakeOfOneFrequencyModeRefusesToStartInTheOther) {
    // The variable makes the library load the depth SDK's stand-in.
    const std::string text = "raspberry-pi,replay=" + fixture("replay_vga_single.mcap");
    ASSERT_EQ(::setenv("KELVORA_VIRTUAL_CAMERA", text.c_str(), 1), 0);
    // Runs the deleter on every way out, including a failed ASSERT, so the variable does not leak
    // into later tests. The pointer only has to be non-null, as a unique_ptr skips its deleter for
    // null; nothing is freed.
    std::unique_ptr<const char, void (*)(const char*)> unset(
        "", [](const char*) { ::unsetenv("KELVORA_VIRTUAL_CAMERA"); });
    // Built after the variable is set, and destroyed before the guard above removes it.
    KelvoraTOFCamera cam;
    ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
    ASSERT_EQ(cam.setControl(CameraCtrl::MODE, static_cast<int>(TofWorkMode::DOUBLE_FREQ)),
              KelvoraSuccess);
    Testing::DiagnosticsCapture diagnostics;
    EXPECT_NE(cam.start(FrameType::DEPTH), KelvoraSuccess);
    // Compares the whole text with its line break, so a second message would fail too. Dual
    // frequency has twice the raw rows: 2 * 2405 = 4810.
    EXPECT_EQ(diagnostics.take(),
              "replay file '" + fixture("replay_vga_single.mcap") +
                  "' holds captures of 640 x 480 single-frequency mode (640 x 2405 raw); the "
                  "camera started in 640 x 480 dual-frequency mode (640 x 4810 raw)\n");
    cam.close();
}

TEST(Replay, ATakeCutShortPlaysUpToItsLastWholeRecord) {
    Testing::TempWorkDir dir;
    // A recorder killed while writing leaves no summary and a last record
    // that runs past the end of the file.
    std::vector<uint8_t> bytes = readBytes(kTake);
    std::string error;
    auto whole = openTake(kTake, &error);
    ASSERT_NE(whole, nullptr) << error;
    // Dropping the last quarter removes the end of the file while leaving the first capture whole,
    // as the next checks require.
    bytes.resize(bytes.size() * 3 / 4);
    writeBytes("cut.mcap", bytes);
    auto cut = openTake("cut.mcap", &error);
    ASSERT_NE(cut, nullptr) << error;
    // Of three captures, one or two must remain: the reader keeps what is complete and drops the
    // record that was cut.
    EXPECT_GE(cut->size(), 1u);
    EXPECT_LT(cut->size(), whole->size());
    std::vector<uint16_t> a, b;
    ASSERT_TRUE(cut->capture(0, a));
    ASSERT_TRUE(whole->capture(0, b));
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace Kelvora
