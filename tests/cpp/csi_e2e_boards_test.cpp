// End to end on every virtual board: a CSI camera opens, streams depth that
// matches the scene and raw frames that hold its samples, reads its controls,
// stops and closes, leaving no descriptor or mapping behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sensor/transport_factory.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/virtual_board_fixture.hpp"
#include "virtual/board/scene.hpp"
#include "virtual/board/virtual_sensor.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora {
namespace {

using Testing::VirtualCamera;

using Testing::kCameraBoards;

// Largest and median difference between a depth plane and the scene's truth.
struct DepthError {
    // The worst position stays at (0, 0) when no pixel differs from the scene, so it says
    // something only when max_mm is above zero.
    double max_mm = 0, median_mm = 0;
    int worst_x = 0, worst_y = 0;
};

// Expects 240 x 180 floats in row order, so pixel (x, y) is at y * 240 + x. The two measures
// complement each other: the maximum catches a single bad pixel, the median a small offset across
// the whole plane.
DepthError compareWithScene(const float* depth, const Virtual::SceneOptions& scene) {
    DepthError e;
    std::vector<double> errors;
    errors.reserve(240 * 180);
    for (int y = 0; y < 180; ++y) {
        for (int x = 0; x < 240; ++x) {
            const double d =
                std::fabs(depth[y * 240 + x] - Virtual::sceneDistanceMm(scene, x, y, 240, 180));
            errors.push_back(d);
            if (d > e.max_mm) {
                e.max_mm = d;
                e.worst_x = x;
                e.worst_y = y;
            }
        }
    }
    // A partial sort is enough to place the middle element. With 43200 errors that is index 21600,
    // the upper of the two middle values. It reorders the list, which is why the worst pixel is
    // recorded in the loop above.
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    e.median_mm = errors[errors.size() / 2];
    return e;
}

// Call this only after the camera or transport has been closed, and with a board pointer that is
// still held, since both counts are read from the board.
void expectNothingLeft(const Virtual::VirtualBoard& board) {
    EXPECT_EQ(board.openDescriptors(), 0u) << "descriptors left open";
    EXPECT_EQ(board.liveMappings(), 0u) << "buffers left mapped";
}

TEST(CsiEndToEnd, DepthMatchesTheSceneOnEveryBoard) {
    for (const char* family : kCameraBoards) {
        // A flat wall at 1500 mm and then the board's default scene, so both a constant and the
        // default depth plane are compared.
        for (const char* scene : {",depth=1500", ""}) {
            const std::string text = std::string(family) + ",fps=60" + scene;
            SCOPED_TRACE(text);
            // Declared outside the inner block so that the board outlives the camera. The
            // leftovers are then counted after the camera's destructor has run.
            std::shared_ptr<Virtual::VirtualBoard> board;
            {
                VirtualCamera v(text);
                board = v.board;
                KelvoraTOFCamera& cam = v.camera;
                ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
                const CameraInfo info = cam.getCameraInfo();
                EXPECT_EQ(info.width, 240u);
                EXPECT_EQ(info.height, 180u);
                EXPECT_EQ(info.bit_width, 12u);
                EXPECT_EQ(info.device_type, HQVGA);
                ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);

                std::vector<float> first;
                for (int n = 0; n < 2; ++n) {
                    // The cast gives null both when no frame arrived and when the frame is of
                    // another type, so the assertion below covers both.
                    auto* frame = dynamic_cast<DepthData*>(cam.requestFrame(2000));
                    ASSERT_NE(frame, nullptr) << "frame " << n;
                    EXPECT_EQ(frame->depth_format.width, 240u);
                    EXPECT_EQ(frame->depth_format.height, 180u);
                    const DepthError e = compareWithScene(frame->depth, board->options().scene);
                    EXPECT_LT(e.max_mm, 5.0) << "worst pixel (" << e.worst_x << ", " << e.worst_y
                                             << "): " << frame->depth[e.worst_y * 240 + e.worst_x];
                    EXPECT_LT(e.median_mm, 3.0);
                    if (n == 0) {
                        // The samples are copied because the frame goes back to the camera at the
                        // end of this pass, and its buffer must not be read after that.
                        first.assign(frame->depth, frame->depth + 240 * 180);
                    } else {
                        // The comparison is byte for byte over 43200 * 4 = 172800 bytes, stricter
                        // than comparing the floats within a tolerance.
                        EXPECT_EQ(std::memcmp(first.data(), frame->depth, first.size() * 4), 0)
                            << "a still, noise-free scene gives identical frames";
                    }
                    EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
                }
                EXPECT_EQ(cam.stop(), KelvoraSuccess);
                EXPECT_EQ(cam.close(), KelvoraSuccess);
            }
            // By now the camera has been closed and destroyed; only the pointer kept here still
            // holds the board for the test.
            expectNothingLeft(*board);
        }
    }
}

TEST(CsiEndToEnd, RawFramesHoldTheFourPhasesRowInterleaved) {
    for (const char* family : kCameraBoards) {
        SCOPED_TRACE(family);
        VirtualCamera v(std::string(family) + ",fps=60");
        KelvoraTOFCamera& cam = v.camera;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(cam.start(FrameType::RAW), KelvoraSuccess);
        auto* frame = dynamic_cast<RawData*>(cam.requestFrame(2000));
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->format.width, 240u);
        // Four phases of 180 rows each give 720 rows.
        EXPECT_EQ(frame->format.height, 720u);
        // Counts mismatches so that a broken layout gives one failure message and not thousands.
        // The row loop stops after the first scene row with an error, and only the first mismatch
        // in it is printed.
        size_t wrong = 0;
        for (int r = 0; r < 180 && wrong == 0; ++r) {
            for (int c = 0; c < 240; ++c) {
                int counts[4];
                // The expected counts are computed for 37.5 MHz because no range is set in this
                // test, so the sensor is still at its default.
                Virtual::hqvgaPhaseCounts(v.board->options().scene, Virtual::kFreq37_5MHz, c, r,
                                          240, 180, 0, counts);
                for (int k = 0; k < 4; ++k) {
                    // The phases of one scene row are neighbours: phase 3 of scene row 2 is raw
                    // row 4 * 2 + 3 = 11, which starts at sample 11 * 240 = 2640.
                    const int16_t got = frame->data[(4 * r + k) * 240 + c];
                    // Raw samples hold the count shifted up by four bits, so a count of 100 must
                    // read as 1600. The increment runs only on a mismatch, because the left side
                    // of the && is tested first.
                    if (got != counts[k] * 16 && wrong++ == 0)
                        ADD_FAILURE() << "row " << r << " phase " << k << " column " << c << ": "
                                      << got << " != " << counts[k] * 16;
                }
            }
        }
        EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
        EXPECT_EQ(cam.stop(), KelvoraSuccess);
        EXPECT_EQ(cam.close(), KelvoraSuccess);
    }
}

TEST(CsiEndToEnd, ExposureIsReadFromTheSensorSubdeviceWhereThereIsOne) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    for (const char* family : kCameraBoards) {
        SCOPED_TRACE(family);
        VirtualCamera v(family);
        ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
        // A value that no successful read is expected to give. If it is still there after a
        // refusal, the call left the caller's variable alone.
        int exposure = -7;
        // The media graph stands for the sensor sub-device here: the boards that have one are the
        // ones where the control is expected to work.
        const bool has_subdev = v.board->mediaGraph() != nullptr;
        // Drops whatever opening the camera printed, so that only the output of the control
        // request is compared.
        diagnostics.clear();
        const TofErrorCode rc = v.camera.getControl(CameraCtrl::EXPOSURE, &exposure);
        const std::string err = diagnostics.take();
        if (has_subdev) {
            EXPECT_EQ(rc, KelvoraSuccess);
            EXPECT_EQ(exposure, Virtual::kExposureDefault);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(rc, KelvoraUnkownError);
            EXPECT_EQ(exposure, -7);
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix and leaves the system's error text open.
            EXPECT_EQ(err.rfind("VIDIOC_G_CTRL: ", 0), 0u) << err;
        }
        EXPECT_EQ(v.camera.close(), KelvoraSuccess);
    }
}

// A range of 2000 reaches the sensor where the board has a sensor
// sub-device; on the Jetsons it is refused and the model keeps 4000. Either
// way the depth of a 1500 mm wall comes out right: the model's scale and
// pairing always match the frequency the sensor modulates at.
TEST(CsiEndToEnd, RangeOf2000KeepsDepthRightWhateverTheSensorTakes) {
    for (const char* family : kCameraBoards) {
        SCOPED_TRACE(family);
        VirtualCamera v(std::string(family) + ",fps=60,depth=1500");
        KelvoraTOFCamera& cam = v.camera;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        const bool has_subdev = v.board->mediaGraph() != nullptr;
        // A refused range prints a report on the boards without a sub-device, so stderr is held
        // back here. The capture lasts until after the start, and its text is discarded.
        testing::internal::CaptureStderr();
        EXPECT_EQ(cam.setControl(CameraCtrl::RANGE, 2000),
                  has_subdev ? KelvoraSuccess : KelvoraUnkownError);
        int range = 0;
        EXPECT_EQ(cam.getControl(CameraCtrl::RANGE, &range), KelvoraSuccess);
        // After a refusal the getter must still report 4000. Reporting the requested 2000 would
        // mean that the model had moved on without the sensor.
        EXPECT_EQ(range, has_subdev ? 2000 : 4000);
        int32_t control = -1;
        // Asks the simulated sensor directly and not through the camera, so the check does not
        // rest on what the camera believes it has set.
        EXPECT_EQ(v.board->sensor().getControl(Virtual::kRangeControlId, &control), 0);
        EXPECT_EQ(control, has_subdev ? 1 : 0) << "the sensor's modulation frequency";

        ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
        testing::internal::GetCapturedStderr();
        auto* frame = dynamic_cast<DepthData*>(cam.requestFrame(2000));
        ASSERT_NE(frame, nullptr);
        // The same limits apply whether the range was taken or refused, since the wall at 1500 mm
        // lies within both 2000 and 4000.
        const DepthError e = compareWithScene(frame->depth, v.board->options().scene);
        EXPECT_LT(e.max_mm, 5.0) << "worst pixel (" << e.worst_x << ", " << e.worst_y
                                 << "): " << frame->depth[e.worst_y * 240 + e.worst_x];
        EXPECT_LT(e.median_mm, 3.0);
        EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
        EXPECT_EQ(cam.stop(), KelvoraSuccess);
        EXPECT_EQ(cam.close(), KelvoraSuccess);
    }
}

// The Jetsons have no sensor sub-device; their video-input driver may offer
// the module's controls on the capture node itself. Where it does, RANGE and
// EXPOSURE go there (and a start hands the range over again); where it does
// not, a caller's request is refused with the request's report, and a start,
// which re-applies the range on its own, says nothing.
TEST(CsiEndToEnd, JetsonControlsGoToTheCaptureNodeWhereItOffersThem) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    for (const char* family : {"jetson-nano", "jetson"}) {
        // Each board runs once without and once with controls on its capture node. Apart from that
        // option the board text is the same, so every difference expected below comes from it.
        for (const bool node_controls : {false, true}) {
            const std::string text = std::string(family) + ",fps=60,depth=1500" +
                                     (node_controls ? ",controls=node" : "");
            SCOPED_TRACE(text);
            VirtualCamera v(text);
            KelvoraTOFCamera& cam = v.camera;
            ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);

            diagnostics.clear();
            // On these boards the range can reach the module only through the capture node, so
            // success or refusal follows the option directly.
            EXPECT_EQ(cam.setControl(CameraCtrl::RANGE, 2000),
                      node_controls ? KelvoraSuccess : KelvoraUnkownError);
            // Taking the output after each request ties every message to its own call. The whole
            // line is compared, so a second report for the same refusal would fail too.
            EXPECT_EQ(
                diagnostics.take(),
                node_controls ? "" : std::string("VIDIOC_S_CTRL: ") + std::strerror(EBADF) + "\n");
            int32_t control = -1;
            EXPECT_EQ(v.board->sensor().getControl(Virtual::kRangeControlId, &control), 0);
            EXPECT_EQ(control, node_controls ? 1 : 0) << "the sensor's modulation frequency";
            int exposure = -7;
            EXPECT_EQ(cam.getControl(CameraCtrl::EXPOSURE, &exposure),
                      node_controls ? KelvoraSuccess : KelvoraUnkownError);
            EXPECT_EQ(exposure, node_controls ? Virtual::kExposureDefault : -7);
            EXPECT_EQ(
                diagnostics.take(),
                node_controls ? "" : std::string("VIDIOC_G_CTRL: ") + std::strerror(EBADF) + "\n");

            // The module forgets the range; the start hands it over again.
            ASSERT_EQ(v.board->sensor().setControl(Virtual::kRangeControlId, 0), 0);
            ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
            EXPECT_EQ(diagnostics.take(), "") << "a start says nothing";
            EXPECT_EQ(v.board->sensor().getControl(Virtual::kRangeControlId, &control), 0);
            // Without node controls the module stays at 0, and the camera's model has kept its
            // matching range, so the depth below still has to be right.
            EXPECT_EQ(control, node_controls ? 1 : 0);
            auto* frame = dynamic_cast<DepthData*>(cam.requestFrame(2000));
            ASSERT_NE(frame, nullptr);
            const DepthError e = compareWithScene(frame->depth, v.board->options().scene);
            EXPECT_LT(e.max_mm, 5.0);
            EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
            EXPECT_EQ(cam.stop(), KelvoraSuccess);
            EXPECT_EQ(cam.close(), KelvoraSuccess);
        }
    }
}

// A start on a camera that was closed has no node to hand the range to: it is
// refused without a control request on the closed node (which would print
// "VIDIOC_S_CTRL: Bad file descriptor"), and the camera opened again streams.
TEST(CsiEndToEnd, AStartAfterCloseSendsNoControlAndSaysNothing) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    // The extra entry covers the case where controls go to the capture node itself, the very node
    // that closing the camera takes away.
    std::vector<std::string> texts(std::begin(kCameraBoards), std::end(kCameraBoards));
    texts.push_back("jetson,controls=node");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        VirtualCamera v(text + ",fps=60");
        KelvoraTOFCamera& cam = v.camera;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(cam.close(), KelvoraSuccess);
        // Cleared after the close, so that only the refused start can add output.
        diagnostics.clear();
        // Any error code will do; what matters is that the start does not report success and stays
        // silent.
        EXPECT_NE(cam.start(FrameType::DEPTH), KelvoraSuccess);
        EXPECT_EQ(diagnostics.take(), "") << "a start after close says nothing";

        // Opening the same object again shows that the refused start left no state behind that
        // blocks a normal run.
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
        auto* frame = cam.requestFrame(2000);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
        EXPECT_EQ(cam.stop(), KelvoraSuccess);
        EXPECT_EQ(cam.close(), KelvoraSuccess);
        EXPECT_EQ(diagnostics.take(), "");
        // The camera object still exists here, so close itself must have released everything;
        // nothing can be left for the destructor.
        expectNothingLeft(*v.board);
    }
}

TEST(CsiEndToEnd, PcWithoutCameraModuleFailsToOpenAtTheBusLookup) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    VirtualCamera v("pc");
    diagnostics.clear();
    // The exact message shows where opening gave up: at the search for the I2C bus, not at some
    // later step.
    EXPECT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSystemError);
    EXPECT_EQ(diagnostics.take(), "Error: I2C bus name doesn't match any bus present!\n");
}

TEST(CsiEndToEnd, TransportControlsReachTheModule) {
    auto board = Testing::virtualBoard("raspberry-pi-5,depth=1500");
    // Works on the transport without the camera class on top, so results are plain zero for
    // success and not the camera's error codes.
    auto transport = makeCsiTransport("/dev/video0", RASPBERRY_PI_5, board);
    ASSERT_NE(transport, nullptr);
    CameraInfo info{};
    ASSERT_EQ(transport->open(info), 0);

    EXPECT_EQ(transport->setControl(CameraCtrl::FRAME_RATE, 15), 0);
    EXPECT_EQ(board->sensor().frameRate(), 15);
    // Read before the next control is set, so that the last transfer on record is the one for the
    // frame rate.
    const auto transfers = board->moduleTransfers();
    ASSERT_FALSE(transfers.empty());
    ASSERT_EQ(transfers.back().messages.size(), 1u);
    EXPECT_EQ(transfers.back().messages[0].address, 0x0c);
    // The rate is in the last byte: 15 is 0x0F.
    EXPECT_EQ(transfers.back().messages[0].bytes,
              (std::vector<uint8_t>{0x06, 0x33, 0x00, 0x00, 0x00, 0x0F}));

    int32_t control = -1;
    // The transport takes this range as 2, where the camera's setControl takes 2000 for the same
    // setting. Both end as control value 1 on the sensor.
    EXPECT_EQ(transport->setControl(CameraCtrl::RANGE, 2), 0);
    EXPECT_EQ(board->sensor().getControl(Virtual::kRangeControlId, &control), 0);
    EXPECT_EQ(control, 1) << "the 2000 mm range selects 75 MHz";
    int range = 0;
    // The value must come back in the unit it was given in, as 2 and not as the sensor's control
    // value 1.
    EXPECT_EQ(transport->getControl(CameraCtrl::RANGE, &range), 0);
    EXPECT_EQ(range, 2);
    EXPECT_EQ(transport->setControl(CameraCtrl::EXPOSURE, 900), 0);
    EXPECT_EQ(board->sensor().getControl(Virtual::kExposureControlId, &control), 0);
    EXPECT_EQ(control, 900);
    EXPECT_EQ(transport->close(), 0);
    // Destroys the transport before the count, so that anything it would release only in its
    // destructor is included. The test's own pointer keeps the board alive.
    transport.reset();
    expectNothingLeft(*board);
}

}  // namespace
// The public conversions take callers' buffers: any null one is refused
// instead of reaching the depth computation.
TEST(CsiEndToEnd, PublicConversionsRefuseNullBuffers) {
    VirtualCamera v("raspberry-pi");
    ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
    const size_t samples = 240 * 180;
    // Four phases of 43200 samples at two bytes each, 345600 bytes in all. The raw output needs
    // the same number of samples, as 16-bit values.
    std::vector<uint8_t> capture(4 * samples * 2);
    std::vector<int16_t> raw(4 * samples);
    std::vector<float> d(samples), a(samples), c(samples);
    // The valid calls come first: they show that the camera's state and the buffers are good, so
    // each refusal below can be due only to its null pointer.
    EXPECT_TRUE(v.camera.getPhaseImage(capture.data(), d.data(), a.data(), c.data()));
    EXPECT_TRUE(v.camera.getRawImages(capture.data(), raw.data()));
    const struct {
        bool capture, depth, amplitude, confidence;
    } nulls[] = {{true, false, false, false},
                 {false, true, false, false},
                 {false, false, true, false},
                 {false, false, false, true}};
    // One pointer is null at a time. A check that forgot one of the four would be hidden if
    // several were null together.
    for (const auto& n : nulls) {
        EXPECT_FALSE(v.camera.getPhaseImage(
            n.capture ? nullptr : capture.data(), n.depth ? nullptr : d.data(),
            n.amplitude ? nullptr : a.data(), n.confidence ? nullptr : c.data()));
    }
    EXPECT_FALSE(v.camera.getRawImages(nullptr, raw.data()));
    EXPECT_FALSE(v.camera.getRawImages(capture.data(), nullptr));
    EXPECT_EQ(v.camera.close(), KelvoraSuccess);
}

}  // namespace Kelvora
