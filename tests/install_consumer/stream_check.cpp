// Streams from whatever camera /dev/video0 is (the virtual board when
// KELVORA_VIRTUAL_CAMERA is set) using the installed library only, and
// checks what a user would see.
//   stream_check open-fails            the CSI open must fail with -2
//   stream_check <median mm>           what the board offers, as its listing shows:
//                                      no device tree, no camera (the open fails
//                                      with -2); the module's controls where a
//                                      sub-device of the module exists
#include <KelvoraBoard.hpp>
#include <KelvoraTOFCamera.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks.hpp"

using namespace Kelvora;

using consumer::check;
using consumer::finish;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s open-fails | <median mm>\n", argv[0]);
        return 2;
    }
    const bool open_fails = std::string(argv[1]) == "open-fails";
    const SystemListing seen = open_fails ? SystemListing{} : listSystem();
    KelvoraTOFCamera cam;
    const TofErrorCode opened = cam.open(Connection::CSI, 0);
    if (open_fails || seen.board_model.empty()) {
        check(opened == KelvoraSystemError, "open fails with -2");
        return finish();
    }
    check(opened == KelvoraSuccess, "open");
    if (opened != KelvoraSuccess) return finish();
    const double expected = std::atof(argv[1]);

    // The module's controls live on its sub-device; a board without one (the
    // Jetsons) refuses them.
    const bool module_subdevice = std::any_of(seen.subdevices.begin(), seen.subdevices.end(),
                                              [](const DeviceNode& n) { return n.camera_module; });
    int exposure = 0;
    check(cam.getControl(CameraCtrl::EXPOSURE, &exposure) ==
              (module_subdevice ? KelvoraSuccess : KelvoraUnkownError),
          module_subdevice ? "exposure read from the module's sub-device"
                           : "exposure refused without a sub-device of the module");

    check(cam.start(FrameType::DEPTH) == KelvoraSuccess, "start depth");
    for (int i = 0; i < 5; ++i) {
        KelvoraFrameBuffer* frame = cam.requestFrame(2000);
        check(frame != nullptr, "depth frame");
        if (!frame) break;
        FrameDataFormat f{};
        frame->getFormat(FrameType::DEPTH, f);
        const float* depth = static_cast<const float*>(frame->getData(FrameType::DEPTH));
        std::vector<float> v(depth, depth + f.width * f.height);
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        const double median = v[v.size() / 2];
        std::printf("  %ux%u median %.1f mm\n", f.width, f.height, median);
        check(f.width == 240 && f.height == 180 && std::fabs(median - expected) <= 10.0,
              "240 x 180 depth with the expected median");
        cam.releaseFrame(frame);
    }
    check(cam.stop() == KelvoraSuccess, "stop depth");

    check(cam.start(FrameType::RAW) == KelvoraSuccess, "start raw");
    KelvoraFrameBuffer* raw = cam.requestFrame(2000);
    FrameDataFormat f{};
    check(raw && raw->getFormat(FrameType::RAW, f) == 0 && f.width == 240 && f.height == 720,
          "raw frame of 240 x 720 samples");
    if (raw) cam.releaseFrame(raw);
    check(cam.stop() == KelvoraSuccess, "stop raw");
    check(cam.close() == KelvoraSuccess, "close");
    return finish();
}
