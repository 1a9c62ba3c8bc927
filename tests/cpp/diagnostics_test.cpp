// The one output path of the library's messages: the repetition filter, the
// routing to a program's sink and back to the standard error stream, and a
// flood from a real camera collapsed to two lines.
#include "platform/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/i2c_helpers.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/virtual_board_fixture.hpp"

namespace {

using namespace Kelvora;

// Nanoseconds in a millisecond: the steps below are written in milliseconds, and the filter is
// handed nanoseconds.
constexpr int64_t kMs = 1000000;

TEST(RepeatFilter, CollapsesRepeatsWithinASecondOfTheLastOne) {
    struct Step {
        const char* message;
        // Time since the start of the case, not since the step before, so the gap the filter
        // judges is the difference between two neighbouring steps.
        int64_t at_ms;
        // Exactly what this one call must put out, in order; an empty list means the line was held
        // back and counted.
        std::vector<std::string> out;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // What the final flush must still give: the count of repeats that no later line brought
        // out.
        std::vector<std::string> flushed;
    };
    const std::string a = "VIDIOC_G_CTRL: Bad file descriptor\n";
    const std::string b = "Error: I2C bus out of range!\n";
    // The gap is measured from the last repeat, not from the last line written. At 0, 900, 1800
    // and 2700 ms each gap is 900 ms, so three repeats are held although 2700 ms have passed. From
    // 500 to 1500 ms the gap is exactly 1000 ms, which already counts as quiet: the one held
    // repeat is reported, then the line is written whole. At 2600 ms nothing is pending, so the
    // line comes alone.
    const Case cases[] = {
        {"a repeat is held back and counted before the next line",
         {{a.c_str(), 0, {a}},
          {a.c_str(), 10, {}},
          {a.c_str(), 20, {}},
          {b.c_str(), 30, {RepeatFilter::countLine(2, a), b}}},
         {}},
        {"the window slides with each repeat",
         {{a.c_str(), 0, {a}}, {a.c_str(), 900, {}}, {a.c_str(), 1800, {}}, {a.c_str(), 2700, {}}},
         {RepeatFilter::countLine(3, a)}},
        {"after a quiet second the line comes out whole again",
         {{a.c_str(), 0, {a}},
          {a.c_str(), 500, {}},
          {a.c_str(), 1500, {RepeatFilter::countLine(1, a), a}},
          {a.c_str(), 2600, {a}}},
         {}},
        {"alternating lines are never collapsed",
         {{a.c_str(), 0, {a}}, {b.c_str(), 1, {b}}, {a.c_str(), 2, {a}}, {b.c_str(), 3, {b}}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A filter for each case, as a last line or a pending count carried over would change the
        // first step of the next one.
        RepeatFilter filter;
        for (const Step& s : c.steps) {
            std::vector<std::string> out;
            filter.accept(s.message, s.at_ms * kMs, &out);
            EXPECT_EQ(out, s.out) << "at " << s.at_ms << " ms";
        }
        std::vector<std::string> out;
        filter.flush(&out);
        EXPECT_EQ(out, c.flushed);
        out.clear();
        filter.flush(&out);
        EXPECT_TRUE(out.empty()) << "a count is written once";
    }
    EXPECT_EQ(RepeatFilter::countLine(130999, a),
              "previous message repeated 130999 more times: VIDIOC_G_CTRL: Bad file descriptor\n")
        << "the count names the message it counts, on one line";
}

TEST(DiagnosticSink, RoutesEveryMessageAndRestoresTheStandardErrorStream) {
    std::vector<std::string> routed;
    // The sink refers to a local vector, so it has to be removed before the test returns.
    setDiagnosticSink([&routed](const std::string& m) { routed.push_back(m); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseChipAddress("12abc"), -1);
    EXPECT_EQ(parseChipAddress("0x78"), -2);
    setDiagnosticSink(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(routed,
              (std::vector<std::string>{"Error: Chip address is not a number!\n",
                                        "Error: Chip address out of range (0x03-0x77)!\n"}));

    // This is the text the sink received last, yet it must come out whole: a change of sink also
    // ends the run of repeats.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseChipAddress("0x02"), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Chip address out of range (0x03-0x77)!\n");
    EXPECT_EQ(routed.size(), 2u) << "a removed sink receives nothing";
}

TEST(DiagnosticSink, ThePendingCountGoesToTheSinkThatSawTheLine) {
    std::string first;
    setDiagnosticSink([&first](const std::string& m) { first += m; });
    for (int i = 0; i < 3; ++i) parseChipAddress("x");
    std::string second;
    // Replacing the sink is what brings out the count: of three equal messages the first was
    // written and two were held, and those two are reported to the old sink.
    setDiagnosticSink([&second](const std::string& m) { second += m; });
    parseChipAddress("x");
    setDiagnosticSink(nullptr);
    const std::string line = "Error: Chip address is not a number!\n";
    EXPECT_EQ(first, line + RepeatFilter::countLine(2, line));
    EXPECT_EQ(second, "Error: Chip address is not a number!\n");
}

TEST(DiagnosticSink, AJetsonControlLoopPrintsItsFailureOnceAndThenTheCount) {
    Testing::VirtualCamera v("jetson");
    ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
    Testing::DiagnosticsCapture diagnostics;
    // The error text is taken from the C library, so the expected line follows the platform's
    // wording.
    const std::string line = std::string("VIDIOC_G_CTRL: ") + std::strerror(EBADF) + "\n";
    int exposure = 0;
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(v.camera.getControl(CameraCtrl::EXPOSURE, &exposure), KelvoraUnkownError);
    // Of 1000 equal failures one is written and 999 are counted; no different line follows, so
    // taking the capture has to bring out the count too.
    EXPECT_EQ(diagnostics.take(), line + RepeatFilter::countLine(999, line));
    EXPECT_EQ(v.camera.close(), KelvoraSuccess);
}

// A hold keeps what its thread writes, quiet explanations included, and
// lets everything else through: other threads' messages, and what it still
// holds when it ends (explanations excepted). Holds nest.
TEST(DiagnosticHold, KeepsItsThreadsMessagesUntilTakenOrDelivered) {
    Testing::DiagnosticsCapture diagnostics;
    const std::string nan = "Error: Chip address is not a number!\n";
    const std::string range = "Error: Chip address out of range (0x03-0x77)!\n";
    {
        DiagnosticHold hold;
        parseChipAddress("x");
        writeDiagnosticNote("no camera: %s: %s\n", "/dev/video7", "No such file or directory");
        // Joined at once, so that the message has arrived before the capture is read.
        std::thread([] { parseChipAddress("0x02"); }).join();
        EXPECT_EQ(diagnostics.take(), range) << "another thread's message is not held";
        {
            DiagnosticHold inner;
            parseChipAddress("0x02");
            // The inner hold takes this message for itself, which is why it is absent from what
            // the outer one gives below.
            EXPECT_EQ(inner.take(), std::vector<std::string>{range});
        }
        EXPECT_EQ(hold.take(), (std::vector<std::string>{
                                   nan, "no camera: /dev/video7: No such file or directory\n"}));
        EXPECT_TRUE(hold.take().empty()) << "taken texts are gone";
        // Left untaken on purpose, one message and one note, to show which of them survives the
        // end of the hold.
        parseChipAddress("x");
        writeDiagnosticNote("a quiet explanation\n");
        EXPECT_EQ(diagnostics.take(), "") << "nothing held is delivered while the hold lives";
    }
    EXPECT_EQ(diagnostics.take(), nan) << "the message left in the hold, and not the note";
    writeDiagnosticNote("without a hold a note goes nowhere\n");
    EXPECT_EQ(diagnostics.take(), "");
}

}  // namespace
